/*
 * Table-driven tests for the data-source layer. They check that backend names and kinds parse
 * case-insensitively into canonical names, that `unicode_lower` applies full Unicode mappings, and
 * that a JSON config loads into ordered named sources. They also check that resolving a name falls
 * back to a default source. Each case prints its result, or its error prefixed with "error: ",
 * through `shown` or `entries`, so one string comparison checks success and failure alike.
 */
#include <gtest/gtest.h>

#include "datasource.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::J;

// `Backend` results are printed with `name()` and every other result type with `kind_name()`, so
// one helper serves `Backend::parse` and the `DataSource` calls.
template <typename T>
std::string shown(const Result<T>& result) {
  if (!result) return "error: " + result.error();
  if constexpr (std::is_same_v<T, Backend>) {
    return std::string(result->name());
  } else {
    return std::string(result->kind_name());
  }
}

TEST(Backend, Parse) {
  struct Case {
    const char* name;
    const char* result;
  };
  // Matching ignores case but not white space, and the error quotes the input exactly as given. A
  // mongo name is refused here, unlike in `from_kind`.
  const Case cases[] = {
      {"mysql", "mysql"},
      {"MySQL", "mysql"},
      {"pg", "postgres"},
      {"PG", "postgres"},
      {"postgres", "postgres"},
      {"PostgreSQL", "postgres"},
      {"sqlite", "sqlite"},
      {"SQLite", "sqlite"},
      {"mongo", "error: 不支持的后端: mongo"},
      {"ORACLE", "error: 不支持的后端: ORACLE"},
      {" mysql", "error: 不支持的后端:  mysql"},
      {"", "error: 不支持的后端: "},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(Backend::parse(c.name)), c.result) << c.name;
}

TEST(DataSource, FromKind) {
  struct Case {
    const char* kind;
    const char* result;
  };
  // Unlike `Backend::parse`, the error quotes the lowercased kind, and lowercasing reaches
  // non-ASCII letters ("ÖRACLE" gives "öracle").
  const Case cases[] = {
      {"MySQL", "mysql"},
      {"PG", "postgres"},
      {"PostgreSQL", "postgres"},
      {"SQLite", "sqlite"},
      {"Mongo", "mongo"},
      {"MONGODB", "mongo"},
      {"ORACLE", "error: 不支持的后端: oracle"},
      {"ÖRACLE", "error: 不支持的后端: öracle"},
      {"mongo db", "error: 不支持的后端: mongo db"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(DataSource::from_kind(c.kind)), c.result) << c.kind;
}

TEST(UnicodeLower, FullMappings) {
  struct Case {
    const char* text;
    const char* lower;
  };
  // Mappings may change length, as "İ" becomes i plus a combining dot. Sigma takes its final form
  // only after a letter with no letter following, so a lone "Σ" stays "σ". Bytes that are not
  // valid UTF-8 pass through unchanged.
  const Case cases[] = {
      {"ABCxyz09", "abcxyz09"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ДОМ", "дом"},
      {"İ", "i\xCC\x87"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑ", "σα"},
      {"Σ", "σ"},
      {"ΑΣ Β", "ας β"},
      {"中文", "中文"},
      {"A\xFF" "B", "a\xFF" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

// Lists sources in the container's own order, which shows both sorted JSON loading and insertion
// order after `register_`.
std::string entries(const DataSourceConfig& config) {
  std::string out;
  for (const auto& [name, source] : config.sources) out += name + "=" + std::string(source.kind_name()) + ";";
  return out;
}

TEST(DataSourceConfig, FromJson) {
  struct Case {
    const char* config;
    const char* result;  // entries, or the error
  };
  // A missing, non-object or misplaced "sources" yields an empty config rather than an error. Keys
  // are read in sorted, case-sensitive order, so the first bad entry in that order is reported
  // ("a" before "b").
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"({"sources":[]})", ""},
      {R"({"sources":"mysql"})", ""},
      {R"({"other":{"a":"mysql"}})", ""},
      {R"({"sources":{"reporting":"MySQL","default":"mongodb","a":"pg"}})", "a=postgres;default=mongo;reporting=mysql;"},
      {R"({"sources":{"Main":"sqlite","main":"mysql"}})", "Main=sqlite;main=mysql;"},
      {R"({"sources":{"a":1}})", "error: 数据源 a 的 kind 必须是字符串"},
      {R"({"sources":{"a":null}})", "error: 数据源 a 的 kind 必须是字符串"},
      {R"({"sources":{"b":1,"a":"ORACLE"}})", "error: 不支持的后端: oracle"},
      {R"({"sources":{"b":"oracle","a":["x"]}})", "error: 数据源 a 的 kind 必须是字符串"},
  };
  for (const auto& c : cases) {
    auto config = DataSourceConfig::from_json(J(c.config));
    EXPECT_EQ(config ? entries(*config) : "error: " + config.error(), c.result) << c.config;
  }
}

// Registering "b" again replaces its source but keeps its first position.
TEST(DataSourceConfig, RegisterReplacesInPlace) {
  DataSourceConfig config;
  config.register_("b", DataSource::mongo());
  config.register_("a", DataSource::of(Backend::MySql));
  config.register_("b", DataSource::of(Backend::Sqlite));
  EXPECT_EQ(entries(config), "b=sqlite;a=mysql;");
}

TEST(DataSourceConfig, Resolve) {
  auto with_default = DataSourceConfig::from_json(J(R"({"sources":{"default":"mysql","reporting":"pg"}})"));
  auto without_default = DataSourceConfig::from_json(J(R"({"sources":{"reporting":"pg"}})"));
  ASSERT_TRUE(with_default && without_default);
  struct Case {
    const DataSourceConfig* config;
    std::optional<std::string_view> name;
    const char* result;
  };
  // With no name given, the "default" entry is used, or mongo when none is declared. A name given
  // explicitly, even "default", must be declared exactly, case included.
  const Case cases[] = {
      {&*with_default, std::nullopt, "mysql"},
      {&*with_default, "default", "mysql"},
      {&*with_default, "reporting", "postgres"},
      {&*with_default, "Reporting", "error: schema 绑定的数据源未在配置中声明: Reporting"},
      {&*without_default, std::nullopt, "mongo"},
      {&*without_default, "default", "error: schema 绑定的数据源未在配置中声明: default"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.config->resolve(c.name)), c.result) << show_option(c.name);
}

}  // namespace
}  // namespace quarnel
