// Numbers that are no numbers (±infinity, NaN) in conditions and written data, run on real SQLite,
// PostgreSQL and MariaDB: a condition answers as the document store does (the mingo evaluator on the
// same documents) or is refused, and a written value is stored as it is or refused before any
// statement runs; it never becomes NULL.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "reference.hpp"
#include "server_fixture.hpp"

namespace quarnel::sql {
namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// JSON text that tells the non-finite doubles apart from null and from each other.
Json shown(Json value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    const double d = value.get<double>();
    return std::isnan(d) ? "<NaN>" : d > 0 ? "<Infinity>" : "<-Infinity>";
  }
  if (value.is_structured()) {
    for (auto& member : value) member = shown(std::move(member));
  }
  return value;
}

std::string text_of(const Json& value) { return reference::comparable(shown(value)).dump(); }

// The users of the shared fixture and two whose score is infinite, where the backend stores them.
std::vector<Json> scored_users(bool with_infinities) {
  std::vector<Json> docs = users();
  for (Json& doc : docs) doc.erase("undeclared");
  if (with_infinities) {
    docs.push_back(Json{{"_id", "i1"}, {"name", "Top"}, {"score", inf}, {"age", 1}, {"meta", {{"level", 2}}}});
    docs.push_back(Json{{"_id", "i2"}, {"name", "Bottom"}, {"score", -inf}, {"age", 2}});
  }
  return docs;
}

class NonFinite : public OnServer {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_MINGO();
    tables_ = {{"User", scored_users(!is("mysql"))}};
    open({{"User", tables_.front().second}});
  }

  Json find(const Json& filter) { return command("find", "users", {{"filter", filter}}); }

  // The server's documents for the command, or its error.
  std::string got(const Json& cmd) {
    auto out = run(cmd);
    return out ? text_of(out->docs) : out.error();
  }

  std::string expected(const Json& cmd) {
    auto want = reference::answer(registry(), tables_, cmd);
    return want ? text_of(reference::by_id(*want)) : want.error();
  }

  reference::Tables tables_;
};

TEST_P(NonFinite, InfinityInAConditionAnswersAsTheDocumentStoreOrIsRefused) {
  const std::vector<Json> filters{
      {{"score", {{"$lt", inf}}}},
      {{"score", {{"$gt", -inf}}}},
      {{"score", {{"$lte", inf}}}},
      {{"score", {{"$gte", -inf}}}},
      {{"score", {{"$gte", inf}}}},
      {{"score", {{"$lt", -inf}}}},
      {{"score", {{"$ne", inf}}}},
      {{"score", inf}},
      {{"score", {{"$eq", -inf}}}},
      {{"score", {{"$in", {inf, 2.5}}}}},
      {{"score", {{"$nin", {-inf, 5}}}}},
      {{"age", {{"$lt", inf}}}},
      {{"age", {{"$gt", -inf}, {"$lt", 20}}}},
      {{"meta.level", {{"$lt", inf}}}},
      {{"meta.level", {{"$gt", -inf}}}},
      {{"meta.level", {{"$ne", inf}}}},
      {{"$or", {{{"score", {{"$gte", inf}}}}, {{"age", {{"$lte", -inf}}}}}}},
      {{"$nor", {{{"score", {{"$lt", inf}}}}}}},
  };
  for (const Json& filter : filters) {
    SCOPED_TRACE(text_of(filter));
    const Json cmd = find(filter);
    if (is("mysql")) {
      EXPECT_NE(got(cmd).find("后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）"), std::string::npos) << got(cmd);
    } else {
      EXPECT_EQ(got(cmd), expected(cmd));
    }
  }
  if (is("mysql")) {
    EXPECT_EQ(got(find({{"score", {{"$lt", inf}}}})),
              "第 1 个绑定参数是 Infinity：mysql 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）");
    EXPECT_EQ(got(find({{"name", "Ann"}, {"score", {{"$gt", -inf}}}})),
              "第 2 个绑定参数是 -Infinity：mysql 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）");
  }
}

TEST_P(NonFinite, NanInAConditionIsRefusedOnEveryBackend) {
  struct Case {
    Json filter;
    const char* field;
  };
  for (const auto& c : std::vector<Case>{
           {{{"score", nan}}, "score"},
           {{{"score", {{"$lt", nan}}}}, "score"},
           {{{"score", {{"$ne", nan}}}}, "score"},
           {{{"age", {{"$in", {1, nan}}}}}, "age"},
           {{{"meta.level", {{"$gte", nan}}}}, "meta.level"},
           {{{"$or", {{{"name", "Ann"}}, {{"score", {{"$nin", {nan}}}}}}}}, "score"},
       }) {
    SCOPED_TRACE(text_of(c.filter));
    EXPECT_EQ(got(find(c.filter)), "字段 " + std::string(c.field) +
                                       " 的条件值是 NaN：SQL 后端把 NaN 排在所有数值之上，文档库排在所有数值之下，比较结果不同，拒绝翻译");
  }
}

// Written data: ±infinity stored where the backend holds it (SQLite, PostgreSQL), NaN where it keeps it
// (PostgreSQL); anything else refused before any statement, so nothing of the write lands.
TEST_P(NonFinite, WrittenNumbersAreStoredAsTheyAreOrRefused) {
  struct Case {
    const char* id;
    double score;
    bool stored;  // on this backend
  };
  const bool pg = is("postgres");
  const bool sqlite = is("sqlite");
  for (const auto& c : std::vector<Case>{
           {"w1", inf, pg || sqlite},
           {"w2", -inf, pg || sqlite},
           {"w3", nan, pg},
       }) {
    SCOPED_TRACE(c.id);
    const Json doc{{"_id", c.id}, {"name", "written"}, {"score", c.score}};
    const std::string inserted = got(command("insertOne", "users", {{"doc", doc}}));
    const std::string read_back = got(find({{"_id", c.id}}));
    if (c.stored) {
      EXPECT_EQ(inserted, "[]");
      EXPECT_EQ(read_back, text_of(Json::array({doc})));
    } else {
      const char* shown_value = std::isnan(c.score) ? "NaN" : c.score > 0 ? "Infinity" : "-Infinity";
      // Which parameter it is follows the backend's column order.
      EXPECT_NE(inserted.find(std::string(" 个绑定参数是 ") + shown_value + "：" + GetParam() +
                              " 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）"),
                std::string::npos)
          << inserted;
      EXPECT_EQ(read_back, "[]");
    }
  }

  // An update writes the value the same way; its condition is a condition.
  const Json set_top = {{"$set", {{"score", inf}}}};
  const std::string updated = got(command("updateMany", "users", {{"filter", {{"_id", "u5"}}}, {"update", set_top}}));
  const std::string u5 = got(find({{"_id", "u5"}}));
  if (is("mysql")) {
    EXPECT_NE(updated.find("Infinity：mysql 后端无法保存或比较这个数值"), std::string::npos) << updated;
    EXPECT_NE(u5.find("\"score\":2.5"), std::string::npos) << u5;
  } else {
    EXPECT_EQ(updated, "[]");
    EXPECT_NE(u5.find("\"score\":\"<Infinity>\""), std::string::npos) << u5;
  }
  const Json set_nan = {{"$set", {{"score", nan}}}};
  EXPECT_EQ(got(command("updateMany", "users", {{"filter", {{"score", {{"$lt", nan}}}}}, {"update", set_nan}})),
            "字段 score 的条件值是 NaN：SQL 后端把 NaN 排在所有数值之上，文档库排在所有数值之下，比较结果不同，拒绝翻译");

  // A JSON column holds JSON text, which has no such number; an integer column holds none either.
  EXPECT_EQ(got(command("insertOne", "users", {{"doc", {{"_id", "j1"}, {"meta", {{"deep", {1, -inf}}}}}}})),
            "字段 meta 的值在 deep.1 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）");
  EXPECT_EQ(got(command("insertOne", "users", {{"doc", {{"_id", "j2"}, {"tags", {nan}}}}})),
            "字段 tags 的值在 0 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）");
  EXPECT_TRUE(got(command("insertOne", "users", {{"doc", {{"_id", "j3"}, {"age", inf}}}}))
                  .starts_with("字段 \"age\" 声明为 int（整数列），写入的值 "));
  EXPECT_EQ(got(find({{"_id", {{"$in", {"j1", "j2", "j3"}}}}})), "[]");
}

INSTANTIATE_TEST_SUITE_P(Backends, NonFinite, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

}  // namespace
}  // namespace quarnel::sql
