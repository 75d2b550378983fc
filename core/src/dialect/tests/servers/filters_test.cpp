// Filters that stress the translation run on real SQLite, PostgreSQL and MariaDB, each compared with the
// documents the independent evaluator (mingo) selects from the same documents: long logical groups and
// value lists, malformed groups, values of another JSON type than their column, and the MariaDB details
// of JSON paths, numbers and strings.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "server_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

using harness::join;

class ServerFilters : public OnServer {
 protected:
  void SetUp() override { open({{"User", users()}}); }

  // The ids a find selects on the server, or the error.
  std::string on_server(const Json& filter) {
    auto found = run(command("find", "users", {{"filter", filter}, {"projection", {{"_id", 1}}}}));
    return found ? join(harness::ids(found->docs)) : found.error();
  }

  // The ids mingo selects from the same documents, in id order.
  static std::string by_mingo(const std::vector<Json>& docs, const Json& filter) {
    auto matched = ::quarnel::testing::mingo::aggregate(Json{{"docs", docs}}, "docs", Json::array({{{"$match", filter}}}));
    if (!matched) return matched.error();
    std::vector<std::string> ids = harness::ids(*matched);
    std::ranges::sort(ids);
    return join(ids);
  }

  // Inserts `extra` beside the seeded users; every document of the table then.
  std::vector<Json> add(const std::vector<Json>& extra) {
    auto inserted = run(command("insertMany", "users", {{"docs", extra}}));
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error());
    std::vector<Json> docs = users();
    docs.insert(docs.end(), extra.begin(), extra.end());
    return docs;
  }

  // A delete of the users `condition` selects: the server keeps what mingo keeps of the seeded users,
  // and what is written down here (the deletes before it in a test must have removed none).
  void expect_delete_keeps(const Json& condition, const std::string& kept) {
    auto deleted = run(command("deleteMany", "users", {{"filter", condition}}));
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(by_mingo(users(), {{"$nor", Json::array({condition})}}), kept) << condition.dump();
    EXPECT_EQ(on_server(nullptr), kept) << condition.dump();
  }

  // The server selects what mingo selects, and what is written down here.
  void expect_selects(const Json& filter, const std::string& ids, const std::vector<Json>& docs = users()) {
    std::string label = filter.dump().substr(0, 200);
    EXPECT_EQ(by_mingo(docs, filter), ids) << label;
    EXPECT_EQ(on_server(filter), ids) << label;
  }

  struct Selects {
    const char* filter;
    std::string ids;
  };

  // Each filter of a table, on the seeded users.
  void expect_each_selects(const std::vector<Selects>& cases) {
    for (const auto& c : cases) expect_selects(Json::parse(c.filter), c.ids);
  }
};

TEST_P(ServerFilters, LongGroupsAndListsRun) {
  QUARNEL_REQUIRE_MINGO();
  Json ages = Json::array(), names = Json::array(), nor = Json::array();
  for (int i = 0; i < 10000; ++i) {
    ages.push_back({{"age", i}});
    names.push_back("n" + std::to_string(i));
    nor.push_back({{"score", {{"$gt", 100 + i}}}});
  }
  names.back() = "Bob";
  expect_selects({{"$or", ages}}, "u1,u2,u4,u5,u6");
  expect_selects({{"name", {{"$in", names}}}}, "u5");
  expect_selects({{"name", {{"$nin", names}}}}, "u1,u2,u3,u4,u6,u7");
  expect_selects({{"$nor", nor}, {"$and", Json::array({{{"age", {{"$in", Json::array({10, 30})}}}}})}}, "u1,u5");
  // 90 keys into the JSON column in one filter, beside a long group of them.
  Json paths = {{"meta.level", 5}};
  Json any = Json::array();
  for (int i = 0; i < 90; ++i) {
    paths["meta.k" + std::to_string(i)] = {{"$exists", false}};
    any.push_back({{"meta.k" + std::to_string(i), i}});
  }
  expect_selects(paths, "u1");
  any.push_back({{"meta.flag", true}});
  expect_selects({{"$or", any}}, "u5");
}

TEST_P(ServerFilters, MalformedGroupsNeverWidenAStatement) {
  struct Case {
    const char* filter;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"$and": []})", "$and 需要非空数组"},
           {R"({"$or": []})", "$or 需要非空数组"},
           {R"({"$or": [null, {"name": "Ann"}]})", "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
           {R"({"$and": [null]})", "$and 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
           {R"({"$nor": {"name": "Ann"}})", "$nor 需要数组"},
           {R"({"age": 30, "$or": [{"name": "Ann"}, "x"]})", "$or 的元素必须是条件对象：第 2 个是 string（拒绝静默按「无过滤」处理）"},
       }) {
    Json filter = Json::parse(c.filter);
    for (const char* kind : {"find", "countDocuments", "deleteMany"}) {
      auto out = run(command(kind, "users", {{"filter", filter}}));
      EXPECT_EQ(out ? out->rows.dump() : out.error(), c.error) << kind << " " << c.filter;
    }
    auto updated = run(command("updateMany", "users", {{"filter", filter}, {"update", R"({"$set": {"name": "X"}})"_json}}));
    EXPECT_EQ(updated ? updated->rows.dump() : updated.error(), c.error) << c.filter;
  }
  EXPECT_EQ(on_server(nullptr), "u1,u2,u3,u4,u5,u6,u7");
}

TEST_P(ServerFilters, ValuesOfAnotherTypeGiveTheDocumentStoresAnswer) {
  QUARNEL_REQUIRE_MINGO();
  const std::string all = "u1,u2,u3,u4,u5,u6,u7";
  expect_each_selects({
      {R"({"age": "30"})", ""},
      {R"({"active": "true"})", ""},
      {R"({"active": 1})", ""},
      {R"({"active": 0})", ""},
      {R"({"score": {"$gt": "x"}})", ""},
      {R"({"name": {"$lt": 5}})", ""},
      {R"({"name": 0})", ""},
      {R"({"_id": 1})", ""},
      {R"({"age": [30]})", ""},
      {R"({"age": {"$regex": "3"}})", ""},
      {R"({"age": {"$ne": "30"}})", all},
      {R"({"active": {"$ne": 1}})", all},
      {R"({"age": {"$not": {"$gt": "x"}}})", all},
      {R"({"age": {"$in": ["30", 10, true]}})", "u5"},
      {R"({"age": {"$nin": ["30", 10]}})", "u1,u2,u3,u4,u6,u7"},
      {R"({"$or": [{"age": "40"}, {"name": "Bob"}]})", "u5"},
      {R"({"$nor": [{"score": "5"}]})", all},
      {R"({"age": 30.0, "score": 5, "active": true})", "u1"},
  });
}

// A name without a column (another letter case, which SQLite and MariaDB would take for the declared
// column; the present list's column; a path below a scalar field; an undeclared name) is a field no
// document has: it selects what the document store selects, in a read and in a delete.
TEST_P(ServerFilters, NamesWithoutAColumnAreMissingFields) {
  QUARNEL_REQUIRE_MINGO();
  const std::string all = "u1,u2,u3,u4,u5,u6,u7";
  expect_each_selects({
      {R"({"NAME": "Ann"})", ""},
      {R"({"Age": {"$gte": 10}})", ""},
      {R"({"_ID": "u1"})", ""},
      {R"({"__present": {"$regex": ",name,"}})", ""},
      {R"({"Meta.color": "red"})", ""},
      {R"({"TAGS": "red"})", ""},
      {R"({"name.first": {"$exists": true}})", ""},
      {R"({"nosuch": {"$in": [1, "x"]}})", ""},
      {R"({"NAME": {"$ne": "Ann"}})", all},
      {R"({"Age": {"$nin": [30]}})", all},
      {R"({"__present": {"$exists": false}})", all},
      {R"({"ACTIVE": {"$not": {"$eq": true}}})", all},
      {R"({"$or": [{"AGE": 30}, {"name": "Bob"}]})", "u5"},
      {R"({"$nor": [{"Name": {"$regex": "^A"}}, {"age": {"$gt": 20}}]})", "u3,u5,u6,u7"},
      {R"({"age": 30, "AGE": {"$exists": false}})", "u1"},
  });
  // Equality with null asks for the key holding null, here as on every column: none holds it.
  EXPECT_EQ(on_server(R"({"NAME": null})"_json), "");
  // A delete on such a name removes what the document store removes.
  expect_delete_keeps(R"({"NAME": "Ann"})"_json, all);
  expect_delete_keeps(R"({"__present": {"$regex": ",age,"}})"_json, all);
  expect_delete_keeps(R"({"NAME": {"$ne": "Ann"}, "age": {"$gt": 20}})"_json, "u3,u5,u6,u7");
}

// "$exists" reads its operand as the document store does: 0, null and "" ask for the field missing,
// any other value but false for it there; a delete with such a condition removes only what it selects.
TEST_P(ServerFilters, ExistsReadsItsOperandAsTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  expect_each_selects({
      {R"({"score": {"$exists": 0}})", "u6,u7"},
      {R"({"score": {"$exists": null}})", "u6,u7"},
      {R"({"score": {"$exists": ""}})", "u6,u7"},
      {R"({"score": {"$exists": 1}})", "u1,u2,u3,u4,u5"},
      {R"({"meta": {"$exists": 0}})", "u4,u7"},
      {R"({"meta.color": {"$exists": 0}})", "u3,u4,u5,u6,u7"},
      {R"({"SCORE": {"$exists": 0}})", "u1,u2,u3,u4,u5,u6,u7"},
      {R"({"score": {"$not": {"$exists": 0}}})", "u1,u2,u3,u4,u5"},
  });
  expect_delete_keeps(R"({"score": {"$exists": 0}})"_json, "u1,u2,u3,u4,u5");
}

// Null in a range comparison: "$gte"/"$lte" null select the documents holding null there, "$gt"/"$lt"
// null none, in columns and inside JSON; a negation keeps exactly the others, in a read and a delete.
TEST_P(ServerFilters, NullInARangeComparison) {
  QUARNEL_REQUIRE_MINGO();
  const std::string all = "u1,u2,u3,u4,u5,u6,u7";
  expect_each_selects({
      {R"({"age": {"$gte": null}})", "u3"},
      {R"({"age": {"$lte": null}})", "u3"},
      {R"({"score": {"$lte": null}})", "u4"},
      {R"({"createdBy": {"$gte": null}})", "u7"},
      {R"({"active": {"$lte": null}})", ""},
      {R"({"age": {"$gt": null}})", ""},
      {R"({"createdBy": {"$lt": null}})", ""},
      {R"({"age": {"$gte": null, "$lt": 100}})", ""},
      {R"({"meta.color": {"$gte": null}})", "u2"},
      {R"({"meta.color": {"$lte": null}})", "u2"},
      {R"({"meta.level": {"$gt": null}})", ""},
      {R"({"$or": [{"age": {"$lte": null}}, {"name": "Bob"}]})", "u3,u5"},
      {R"({"$nor": [{"createdBy": {"$lte": null}}]})", "u1,u2,u3,u4,u5,u6"},
      {R"({"age": {"$not": {"$gte": null}}})", "u1,u2,u4,u5,u6,u7"},
      {R"({"meta.color": {"$not": {"$lte": null}}})", "u1,u3,u4,u5,u6,u7"},
      {R"({"age": {"$not": {"$gt": null}}})", all},
      {R"({"$nor": [{"meta.color": {"$lt": null}}]})", all},
  });
  // A delete removes what the find selects and keeps the rest.
  expect_delete_keeps(R"({"createdBy": {"$gt": null}})"_json, all);
  expect_delete_keeps(R"({"$nor": [{"createdBy": {"$lte": null}}]})"_json, "u7");
}

TEST_P(ServerFilters, WritesOfValuesTheColumnCannotHoldAreRefusedBeforeAnyStatement) {
  struct Case {
    const char* update;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"$inc": {"name": 1}})", "$inc 只能用于数值字段：字段 \"name\" 声明为 string，拒绝写入"},
           {R"({"$inc": {"age": 0.5}})", "$inc 对整数字段 \"age\"（声明为 int）的增量须为整数，收到 0.5：列无法存放小数结果，拒绝写入"},
           {R"({"$inc": {"score": "1"}})", "$inc 的增量须为数字：字段 \"score\" 收到 \"1\"，拒绝写入"},
           {R"({"$set": {"age": "31"}})", "字段 \"age\" 声明为 int，写入的值 \"31\"（string）不是该类型，列无法如实存放，拒绝写入"},
           {R"({"$set": {"active": "false"}})",
            "字段 \"active\" 声明为 boolean，写入的值 \"false\"（string）不是该类型，列无法如实存放，拒绝写入"},
       }) {
    auto out = run(command("updateMany", "users", {{"filter", {{"_id", "u1"}}}, {"update", Json::parse(c.update)}}));
    EXPECT_EQ(out ? out->rows.dump() : out.error(), c.error) << c.update;
  }
  auto inserted = run(command("insertOne", "users", {{"doc", R"({"_id": "u9", "age": 4.5})"_json}}));
  EXPECT_EQ(inserted ? inserted->rows.dump() : inserted.error(),
            "字段 \"age\" 声明为 int（整数列），写入的值 4.5 不是 64 位范围内的整数，列无法如实存放，拒绝写入");
  // What the columns hold is written; the documents read back as the document store keeps them.
  auto updated = run(command("updateMany", "users", {{"filter", {{"_id", "u1"}}}, {"update", R"({"$inc": {"age": 2.0, "score": 0.5}})"_json}}));
  ASSERT_TRUE(updated) << updated.error();
  auto found = run(command("find", "users", {{"filter", {{"_id", "u1"}}}, {"projection", R"({"age": 1, "score": 1, "name": 1})"_json}}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->docs.dump(), R"([{"_id":"u1","age":32,"name":"Ann","score":5.5}])");
  EXPECT_EQ(on_server(nullptr), "u1,u2,u3,u4,u5,u6,u7");
}

// Strings compare as the document store compares them: byte for byte, trailing spaces and letter case
// included, in columns and inside JSON alike, in conditions and in sorts.
TEST_P(ServerFilters, StringsCompareExactly) {
  QUARNEL_REQUIRE_MINGO();
  std::vector<Json> spaced{
      R"({"_id": "s0", "meta": {"note": "Ann"}})"_json,
      R"({"_id": "s1", "name": "Ann ", "meta": {"note": "Ann "}})"_json,
      R"({"_id": "s2", "name": "Ann  ", "meta": {"note": "Ann  "}})"_json,
      R"({"_id": "s3", "name": "ANN", "meta": {"note": "ANN"}})"_json,
      R"({"_id": "s4", "name": "Ann\t", "meta": {"note": "Ann\t"}})"_json,
  };
  std::vector<Json> docs = add(spaced);
  struct Case {
    const char* filter;
    const char* ids;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"name": "Ann"})", "u1"},
           {R"({"name": "Ann "})", "s1"},
           {R"({"name": "ann"})", "u2"},
           {R"({"name": {"$ne": "Ann"}})", "s0,s1,s2,s3,s4,u2,u3,u4,u5,u6,u7"},
           {R"({"name": {"$gt": "Ann"}})", "s1,s2,s4,u2,u3,u5,u6,u7"},
           {R"({"name": {"$lte": "Ann "}})", "s1,s3,s4,u1"},
           {R"({"name": {"$in": ["Ann ", "ann", "BOB"]}})", "s1,u2"},
           {R"({"name": {"$nin": ["Ann", "Ann\t"]}})", "s0,s1,s2,s3,u2,u3,u4,u5,u6,u7"},
           {R"({"_id": {"$in": ["u1 ", "U1", "s0"]}})", "s0"},
           {R"({"meta.note": "Ann"})", "s0"},
           {R"({"meta.note": "Ann  "})", "s2"},
           {R"({"meta.note": {"$ne": "Ann"}})", "s1,s2,s3,s4,u1,u2,u3,u4,u5,u6,u7"},
           {R"({"meta.note": {"$gt": "Ann"}})", "s1,s2,s4,u6"},
           {R"({"meta.note": {"$lt": "Ann "}})", "s0,s3,s4"},
           {R"({"meta.note": {"$in": ["Ann ", "ann", "ANN"]}})", "s1,s3"},
           {R"({"meta.note": {"$nin": ["Ann", "n"]}})", "s1,s2,s3,s4,u1,u2,u3,u4,u5,u7"},
       }) {
    expect_selects(Json::parse(c.filter), c.ids, docs);
  }
  // Sorted by bytes: "Ann" before "Ann\t" before "Ann " before "Ann  "; upper case first.
  auto order = [&](const Json& sort) {
    Json pipeline = Json::array({{{"$match", {{"_id", {{"$regex", "^s|^u1$"}}}}}}, {{"$sort", sort}}});
    auto mingo = ::quarnel::testing::mingo::aggregate(Json{{"docs", docs}}, "docs", pipeline);
    EXPECT_TRUE(mingo) << (mingo ? "" : mingo.error());
    auto found = run(command("aggregate", "users", {{"pipeline", pipeline}}));
    EXPECT_TRUE(found) << (found ? "" : found.error());
    if (!mingo || !found) return;
    EXPECT_EQ(join(harness::ids(found->ordered)), join(harness::ids(*mingo))) << sort.dump();
  };
  order({{"name", 1}});
  order({{"name", -1}});
  order({{"meta.note", 1}});
  order({{"meta.note", -1}});
}

// Integers inside JSON compare exactly: 2^53 and 2^53 + 1 are two numbers on every server.
TEST_P(ServerFilters, JsonIntegersCompareExactly) {
  auto inserted = run(command("insertOne", "users", {{"doc", R"({"_id": "b1", "meta": {"big": 9007199254740993}})"_json}}));
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(on_server(R"({"meta.big": 9007199254740993})"_json), "b1");
  EXPECT_EQ(on_server(R"({"meta.big": 9007199254740992})"_json), "");
  EXPECT_EQ(on_server(R"({"meta.big": {"$gt": 9007199254740992}})"_json), "b1");
  EXPECT_EQ(on_server(R"({"meta.big": {"$in": [9007199254740992, 1]}})"_json), "");
  EXPECT_EQ(on_server(R"({"meta.big": {"$gt": 1e300}})"_json), "");
}

// Keys that begin with "-" are keys like any other, letter case, LIKE wildcards and trailing spaces
// included, at any depth of the path.
TEST_P(ServerFilters, KeysThatBeginWithADash) {
  QUARNEL_REQUIRE_MINGO();
  std::vector<Json> dashed{
      R"({"_id": "d1", "meta": {"-1": 8, "-a": 1, "-a_b": 3, "-x": {"-y": {"z": 5}}}})"_json,
      R"({"_id": "d2", "meta": {"-A": 1, "-axb": 3, "-a ": 2, "-x": {"-y": {"z": 6}}, "-n": null}})"_json,
      R"({"_id": "d3", "meta": {"-1": "8", "-x": [{"-y": 1}]}})"_json,
  };
  std::vector<Json> docs = add(dashed);
  struct Case {
    const char* filter;
    const char* ids;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"meta.-1": 8})", "d1"},
           {R"({"meta.-1": "8"})", "d3"},
           {R"({"meta.-a": 1})", "d1"},
           {R"({"meta.-A": {"$exists": true}})", "d2"},
           {R"({"meta.-a ": 2})", "d2"},
           {R"({"meta.-a_b": {"$exists": true}})", "d1"},
           {R"({"meta.-axb": 3})", "d2"},
           {R"({"meta.-x.-y.z": {"$gt": 5}})", "d2"},
           {R"({"meta.-x.-y.z": 5})", "d1"},
           {R"({"meta.-1": {"$ne": 8}})", "d2,d3,u1,u2,u3,u4,u5,u6,u7"},
       }) {
    expect_selects(Json::parse(c.filter), c.ids, docs);
  }
  // Null under such a key, not a missing one (the layer's rule for null).
  EXPECT_EQ(on_server(R"({"meta.-n": null})"_json), "d2");
  // Sorted by the value under such a key.
  Json pipeline = R"([{"$match": {"_id": {"$in": ["d1", "d2"]}}}, {"$sort": {"meta.-x.-y.z": -1}}])"_json;
  auto sorted = run(command("aggregate", "users", {{"pipeline", pipeline}}));
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(join(harness::ids(sorted->ordered)), "d2,d1");
}

// Membership in an array column: integers beyond 2^53 are told apart, or refused where the server
// would compare them as doubles (MariaDB).
TEST_P(ServerFilters, ArrayMembershipOfLargeIntegers) {
  QUARNEL_REQUIRE_MINGO();
  std::vector<Json> big{R"({"_id": "b1", "tags": [9007199254740993, -9007199254740991]})"_json};
  std::vector<Json> docs = add(big);
  expect_selects(R"({"tags": -9007199254740991})"_json, "b1", docs);
  expect_selects(R"({"tags": {"$ne": -9007199254740991}})"_json, "u1,u2,u3,u4,u5,u6,u7", docs);
  // The evaluator holds numbers as doubles itself: what the document store answers is written here.
  EXPECT_EQ(on_server(R"({"tags": 9007199254740992})"_json),
            is("mysql") ? "字段 tags 的数组成员条件：整数 9007199254740992 不在 ±2^53 之内，mysql 后端（MariaDB）按双精度比较数组成员，会把相邻的整数当成相等，拒绝翻译"
                        : "");
  EXPECT_EQ(on_server(R"({"tags": 9007199254740993})"_json), is("mysql") ? "字段 tags 的数组成员条件：整数 9007199254740993 不在 ±2^53 之内，mysql 后端（MariaDB）按双精度比较数组成员，会把相邻的整数当成相等，拒绝翻译" : "b1");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerFilters, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

}  // namespace
}  // namespace quarnel::sql
