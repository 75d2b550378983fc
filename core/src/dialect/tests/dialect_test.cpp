#include <gtest/gtest.h>

#include "dialect/binder.hpp"
#include "dialect/columns.hpp"
#include "dialect/dialect.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

TEST(Dialect, NamesComeFromTheParsedBackend) {
  struct Case {
    const char* given;
    const char* name;
  };
  for (auto [given, name] : std::vector<Case>{{"PostgreSQL", "postgres"}, {"PG", "postgres"}, {"Postgres", "postgres"},
                                              {"MySQL", "mysql"}, {"SQLite", "sqlite"}}) {
    auto b = Backend::parse(given);
    ASSERT_TRUE(b) << given;
    EXPECT_EQ(dialect_of(*b).name, name) << given;
  }
  EXPECT_EQ(Backend::parse("mongo").error(), "不支持的后端: mongo");
  EXPECT_EQ(Backend::parse(" pg").error(), "不支持的后端:  pg");
}

TEST(Dialect, QuotesIdentifiersAndTables) {
  struct Case {
    const char* backend;
    const char* ident;
    const char* quoted;
  };
  for (auto c : std::vector<Case>{{"pg", "a\"b", "\"a\"\"b\""},
                                  {"sqlite", "a\"b", "\"a\"\"b\""},
                                  {"mysql", "a`b", "`a``b`"},
                                  {"mysql", "a\"b", "`a\"b`"}}) {
    EXPECT_EQ(dialect_of(backend(c.backend)).quote_ident(c.ident), c.quoted) << c.backend << " " << c.ident;
  }
  const Dialect& sqlite = dialect_of(Backend::Sqlite);
  EXPECT_EQ(sqlite.qualified_table(std::string(""), "users"), "\"users\"");
  EXPECT_EQ(sqlite.qualified_table(std::nullopt, "users"), "\"users\"");
  EXPECT_EQ(sqlite.qualified_table(std::string("crm"), "users"), "\"crm\".\"users\"");
  EXPECT_EQ(dialect_of(Backend::MySql).qualified_table(std::string("crm"), "users"), "`crm`.`users`");
}

TEST(Dialect, LiteralsReadBackExactlyOnEveryBackend) {
  struct Case {
    const char* backend;
    std::string text;
    std::string literal;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite", "it's", "'it''s'"},
           {"sqlite", "a\\b", "'a\\b'"},
           {"pg", "it's", "'it''s'"},
           // E'' reads the backslash the same way whatever standard_conforming_strings says.
           {"pg", "a\\b'", "E'a\\\\b'''"},
           {"mysql", "it's", "'it''s'"},
           {"mysql", "a\\b", "'a\\\\b'"},
       }) {
    auto lit = dialect_of(backend(c.backend)).literal(c.text);
    ASSERT_TRUE(lit) << lit.error();
    EXPECT_EQ(*lit, c.literal) << c.backend << " " << c.text;
  }
  EXPECT_EQ(dialect_of(Backend::Sqlite).literal(std::string("a\0b", 3)).error(), "文本 \"a\\u0000b\" 含 NUL 字符，无法写入 SQL 字面量");
}

// The check at the exit of every translation: placeholders inside literals and quoted names are
// text, and a literal's own escapes (doubled quotes, backslashes where the backend reads them) do not
// end it early.
TEST(Dialect, PlaceholdersMatchTheBoundValues) {
  struct Case {
    const char* backend;
    std::string text;
    std::size_t params;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite", "SELECT ? AND ?", 2, true},
           {"sqlite", "SELECT ? AND ?", 1, false},
           {"sqlite", "SELECT ? AND ?", 3, false},
           {"sqlite", R"(SELECT "a?" FROM t WHERE x = '?''?' AND y = ?)", 1, true},
           {"sqlite", R"(SELECT 'a\' = ?)", 1, true},  // no backslash escape: the literal ends at \'
           {"mysql", R"(SELECT `a?` FROM t WHERE x REGEXP CONCAT('(?-i)', ?))", 1, true},
           {"mysql", R"(SELECT 'a\'?' = ?)", 1, true},
           {"mysql", R"(SELECT 'a\\' = ? AND ?)", 2, true},
           {"pg", "SELECT $1, $2, CAST($3 AS double precision)", 3, true},
           {"pg", "SELECT $1, $1", 1, true},
           {"pg", "SELECT $1, $3", 3, false},  // $2 bound but never named
           {"pg", "SELECT $1, $3", 2, false},  // $3 names no value
           {"pg", "SELECT $0", 1, false},
           {"pg", "SELECT $1", 0, false},
           {"pg", R"(SELECT t."a$2" #> '{$2}' FROM t WHERE x = $1 AND y = E'\'$2' AND z = '$3''')", 1, true},
           {"pg", R"(SELECT 'a\' = $1)", 1, true},  // a plain literal reads no backslash escape
           {"pg", "SELECT ? = $1", 1, true},
       }) {
    EXPECT_EQ(dialect_of(backend(c.backend)).placeholders_match(c.text, c.params), c.match)
        << c.backend << " " << c.text << " " << c.params;
  }
}

// Long statements are read sixteen bytes at a time where only quoted names hold quotes: a name holding
// "?", "$<n>" or a doubled quote, wherever it falls across the blocks, stays text, as does everything
// after a name left open; a literal anywhere, even far in, is read as before.
TEST(Dialect, PlaceholdersMatchAcrossLongTexts) {
  struct Case {
    const char* backend;
    std::string tail;  // written after a run of filler that moves it across the blocks
    std::size_t marks;  // the values the tail names; the statement names one more after it
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite", R"(t."a?" = ? AND t."b""?" = ?)", 2},
           {"sqlite", R"(t."a""" = ? OR t."""?" = ?)", 2},
           {"sqlite", R"(t."a" = ? OR t."b ? ?)", 0},  // a name left open runs to the end, past the last mark
           {"sqlite", R"(t."a" = ? OR x = '"?' OR y = ?)", 2},
           {"sqlite", R"(t."a" = ? OR `b?` = ?)", 2},
           {"mysql", R"(t.`a?` = ? AND t.`b``?` = ?)", 2},
           {"mysql", R"(t.`a` = ? OR x = 'it\'s ?' OR y = ?)", 2},
           {"mysql", R"(t.`a` = ? OR "b?" = ?)", 2},
           {"pg", R"(t."a$3" = $1 AND t."b""$9" = $2)", 2},
           {"pg", R"(t."a""" = $2 OR t."""$3" = $1 OR t."c" = $2)", 2},
           {"pg", R"(t."a" = $1 OR t."b $2 $3)", 0},  // a name left open runs to the end, past the last mark
           {"pg", R"(t."a" = $1 OR x = '"$5' OR y = $2)", 2},
           {"pg", R"(t."a" = $1 OR `b$3` = $2)", 2},
           {"pg", R"(t."a" = $1 OR x = $ OR y = $2 OR z = $$)", 2},
           {"pg", R"(t."a" IN ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12))", 12},
       }) {
    const Dialect& d = dialect_of(backend(c.backend));
    const std::string last = d.numbered ? "$" + std::to_string(c.marks + 1) : "?";
    for (std::size_t filler = 0; filler < 40; ++filler) {
      const std::string text = "SELECT " + std::string(filler, 'x') + " WHERE " + c.tail + " AND " +
                               std::string(filler % 7, ' ') + "z = " + last;
      EXPECT_TRUE(d.placeholders_match(text, c.marks + 1)) << c.backend << " " << text;
      EXPECT_FALSE(d.placeholders_match(text, c.marks)) << c.backend << " " << text;
      EXPECT_FALSE(d.placeholders_match(text, c.marks + 2)) << c.backend << " " << text;
    }
  }
}

// Each placeholder names its value's place among those bound: counted on from the one written before
// across every change in the number of digits, and written afresh after values rolled back, after
// values given with the binder and after values bound without a placeholder.
TEST(Dialect, PlaceholdersNumberTheValuesBound) {
  struct Step {
    std::size_t keep;    // the values kept of those bound before (a rollback), or all of them
    std::size_t values;  // then bound, each with its placeholder
  };
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  const std::vector<Step> steps = {{kAll, 12}, {3, 120}, {99, 5}, {98, 1}, {kAll, 1}, {1, 1000}, {kAll, 9000},
                                   {9999, 2},  {kAll, 0}, {9, 1}, {0, 3}};
  for (const char* backend_name : {"sqlite", "pg", "mysql"}) {
    const Dialect& d = dialect_of(backend(backend_name));
    for (std::size_t given : {0, 9, 99}) {
      Binder binder{backend(backend_name), std::vector<Json>(given)};
      std::size_t checked = 0;
      for (const Step& step : steps) {
        if (step.keep != kAll) binder.rollback(std::min(step.keep, binder.params.size()));
        for (std::size_t i = 0; i < step.values; ++i) {
          std::string text;
          if (i % 3 == 0) {
            text = binder.bind(Json(i));
          } else {
            ASSERT_TRUE(binder.append_compared(text, Json(i % 2 ? Json("x") : Json(i))));
          }
          const std::string expected = d.numbered ? "$" + std::to_string(binder.params.size()) : "?";
          ASSERT_EQ(text, expected) << backend_name << " given " << given << " after " << checked;
          ++checked;
          if (i % 97 == 96) binder.params.emplace_back(0);  // a value bound without a placeholder
        }
      }
    }
  }
}

TEST(Dialect, JsonPathTexts) {
  struct Case {
    const char* backend;
    std::vector<std::string> segments;
    bool array_root;
    std::string scalar;  // the scalar extraction, or the error
  };
  for (const auto& c : std::vector<Case>{
           {"pg", {"a", "b"}, false, "(t.\"meta\" #>> '{a,b}')"},
           {"sqlite", {"a", "b"}, false, "json_extract(t.\"meta\", '$.a.b')"},
           {"mysql", {"a", "b"}, false, "JSON_UNQUOTE(JSON_EXTRACT(t.\"meta\", '$.a.b'))"},
           // An index into an array column; a key of digits anywhere else.
           {"sqlite", {"0"}, true, "json_extract(t.\"meta\", '$[0]')"},
           {"mysql", {"0"}, false, "JSON_UNQUOTE(JSON_EXTRACT(t.\"meta\", '$.\"0\"'))"},
           {"pg", {"0"}, true, "(t.\"meta\" #>> '{0}')"},
           // PostgreSQL would index an array with these (from the end for "-1"); "->" reads a key only.
           {"pg", {"a", "-1", "b"}, false, "(((t.\"meta\" #> '{a}') -> '-1') #>> '{b}')"},
           {"pg", {"+2"}, false, "(((t.\"meta\" #> '{}') -> '+2') #>> '{}')"},
           // Below the first level a digit segment is a position on an array, a key on an object:
           // "#>" reads both, the "$" paths one only. A key of an array column's elements: no server
           // walks the elements as the document store does.
           {"pg", {"a", "0"}, false, "(t.\"meta\" #>> '{a,0}')"},
           {"sqlite", {"a", "0"}, false,
            "字段 \"meta.q\\\"x\" 的 JSON 路径段 \"0\" 是数字，而它的上一层可能是数组：sqlite 后端的 JSON 路径只能把它当作键或只能当作位置，与文档库不同，拒绝翻译"},
           {"mysql", {"0", "1"}, true,
            "字段 \"meta.q\\\"x\" 的 JSON 路径段 \"1\" 是数字，而它的上一层可能是数组：mysql 后端的 JSON 路径只能把它当作键或只能当作位置，与文档库不同，拒绝翻译"},
           {"pg", {"+2"}, true,
            "字段 \"meta.q\\\"x\" 的 JSON 路径以非数字段 \"+2\" 进入数组字段的元素：SQL 后端不逐个元素比较或排序，与文档库不同，拒绝翻译"},
           // Keys a request controls: quoted or escaped for the exact literal they stand in.
           {"pg", {"a,b", "it's"}, false, "(t.\"meta\" #>> '{\"a,b\",it''s}')"},
           {"pg", {"x\\y", "NULL", "a b"}, false, "(t.\"meta\" #>> E'{\"x\\\\\\\\y\",\"NULL\",\"a b\"}')"},
           {"mysql", {"a.b", "q\"x", "x\\y"}, false,
            "JSON_UNQUOTE(JSON_EXTRACT(t.\"meta\", '$.\"a.b\".\"q\\\\\"x\".\"x\\\\\\\\y\"'))"},
           {"sqlite", {"a.b", "it's", "名字"}, false, "json_extract(t.\"meta\", '$.\"a.b\".\"it''s\".\"名字\"')"},
           {"sqlite", {"q\"x"}, false,
            "字段 \"meta.q\\\"x\" 的 JSON 路径段 \"q\\\"x\" 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译"},
           {"mysql", {"a", ""}, false, "字段 \"meta.q\\\"x\" 的 JSON 路径含空段，拒绝翻译"},
           {"pg", {""}, false, "字段 \"meta.q\\\"x\" 的 JSON 路径含空段，拒绝翻译"},
       }) {
    const Dialect& d = dialect_of(backend(c.backend));
    auto at = d.json_at("t.\"meta\"", c.segments, c.array_root, "meta.q\"x");
    EXPECT_EQ(at ? d.json_scalar(*at) : at.error(), c.scalar) << c.backend;
  }
}

TEST(Dialect, PresentTestIsExactAndRefusesTheSeparator) {
  struct Case {
    const char* backend;
    const char* key;
    std::string test;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite", "na_me%", "instr(COALESCE(t.__present, ','), ',na_me%,') > 0"},
           {"pg", "it's", "strpos(COALESCE(t.__present, ','), ',it''s,') > 0"},
           {"pg", "a\\b", "strpos(COALESCE(t.__present, ','), E',a\\\\b,') > 0"},
           {"mysql", "a\\b", "INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',a\\\\b,') > 0"},
           {"sqlite", "a,b", "字段名 \"a,b\" 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断"},
       }) {
    auto test = dialect_of(backend(c.backend)).present_test("t", c.key);
    EXPECT_EQ(test ? *test : test.error(), c.test) << c.backend << " " << c.key;
  }
}

TEST(Columns, FieldPathsReachColumnsOrJsonPaths) {
  const Schema& user = schema("User");
  struct Case {
    const char* path;
    ColumnRef ref;
  };
  for (const auto& c : std::vector<Case>{
           {"tags", {ColumnRef::JsonWhole, "tags", true, {}}},
           {"meta", {ColumnRef::JsonWhole, "meta", false, {}}},
           {"meta.color", {ColumnRef::JsonPath, "meta", false, {"color"}}},
           {"meta.a.b", {ColumnRef::JsonPath, "meta", false, {"a", "b"}}},
           {"tags.0", {ColumnRef::JsonPath, "tags", true, {"0"}}},
           {"meta.", {ColumnRef::JsonPath, "meta", false, {""}}},
           {"list", ColumnRef::plain("list")},  // "Array" is not "array"
           // No column: below a scalar field, undeclared, another letter case, the present list.
           {"name.first", ColumnRef::absent()},
           {"x.y", ColumnRef::absent()},
           {"list.0", ColumnRef::absent()},
           {"nosuch", ColumnRef::absent()},
           {"NAME", ColumnRef::absent()},
           {"_ID", ColumnRef::absent()},
           {"Meta.color", ColumnRef::absent()},
           {"__present", ColumnRef::absent()},
           // Plain columns carry the JSON type of their declared type.
           {"age", ColumnRef::plain("age", JsonKind::Number)},
           {"score", ColumnRef::plain("score", JsonKind::Number)},
           {"name", ColumnRef::plain("name", JsonKind::String)},
           {"_id", ColumnRef::plain("_id", JsonKind::String)},
           {"active", ColumnRef::plain("active", JsonKind::Boolean)},
           {"Flag", ColumnRef::plain("Flag", JsonKind::Boolean)},
       }) {
    EXPECT_EQ(field_column_ref(user, c.path), c.ref) << c.path;
  }
  EXPECT_EQ(scalar_column(user, "meta.color"), std::nullopt);
  EXPECT_EQ(scalar_column(user, "tags"), std::nullopt);
  EXPECT_EQ(scalar_column(user, "list.0"), "list.0");
  EXPECT_EQ(scalar_column(user, "name.first"), "name.first");
}

// A name has a column only as "_id", a declared field or a path into a JSON field, byte for byte:
// SQLite and MariaDB match column names without regard to letter case, so a look-alike must not reach
// them. The present list's column is the table's own, declared or not.
TEST(Columns, OnlyExactNamesHaveColumns) {
  struct Case {
    const char* model;
    const char* path;
    bool has;
  };
  for (const auto& c : std::vector<Case>{
           {"User", "_id", true}, {"User", "name", true}, {"User", "meta.Color", true}, {"User", "tags.0", true},
           {"User", "list", true}, {"Hostile", "a,b", true},
           {"User", "_ID", false}, {"User", "Name", false}, {"User", "NAME", false}, {"User", "Meta.color", false},
           {"User", "list.0", false}, {"User", "name.first", false}, {"User", "nosuch", false},
           {"User", "__present", false}, {"Hostile", "__present", false}, {"Hostile", "__present.x", false},
           {"Order", "user.name", false}, {"Order", "label", false},
       }) {
    EXPECT_EQ(has_column(schema(c.model), c.path), c.has) << c.model << " " << c.path;
    EXPECT_EQ(field_column_ref(schema(c.model), c.path).kind == ColumnRef::Absent, !c.has) << c.model << " " << c.path;
  }
  EXPECT_EQ(require_column(schema("User"), "Name").error(),
            "字段 \"Name\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃");
  EXPECT_TRUE(require_column(schema("User"), "name"));
}

TEST(Columns, BooleanFieldsIgnoreAsciiCaseAndMatchWholeNames) {
  const Schema& user = schema("User");
  EXPECT_TRUE(field_is_bool(user, "active"));
  EXPECT_TRUE(field_is_bool(user, "Flag"));  // declared "Boolean"
  EXPECT_FALSE(field_is_bool(user, "flag"));
  EXPECT_FALSE(field_is_bool(user, "active.x"));
  EXPECT_FALSE(field_is_bool(user, "name"));
}

TEST(Columns, PresentListNamesIdAndDeclaredKeys) {
  const Schema& person = schema("Person");
  EXPECT_EQ(present_value(person, R"({"_id": "p1", "name": null, "extra": 1})"_json), ",_id,name,");
  EXPECT_EQ(present_value(person, R"({"extra": 1})"_json), ",,");
  EXPECT_EQ(present_value(person, R"([1])"_json), ",,");
  EXPECT_EQ(present_value(person, R"({"name": "x", "active": true, "_id": 1})"_json), ",_id,active,name,");
}

}  // namespace
}  // namespace quarnel::sql
