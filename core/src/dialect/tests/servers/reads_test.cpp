// find, findOne and countDocuments run on real SQLite, PostgreSQL and MariaDB: every server must
// select exactly the documents written down here by hand and rebuild them exactly.
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"
#include "server_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

using harness::join;

// Before each test, SetUp hands `open` the User and Hostile documents, so every case in a test
// reads the same seeded rows whatever ran before it.
class ServerReads : public OnServer {
 protected:
  void SetUp() override { open({{"User", users()}, {"Hostile", hostile()}}); }

  // The ids a find selects, checked against findOne (the same rows) and countDocuments.
  std::string select(const char* collection, const Json& filter) {
    // A failed find hands back its error text in place of ids. This lets a case expect a refusal
    // message, as the "tags.+1" and "a,b" cases do.
    auto found = run(command("find", collection, {{"filter", filter}, {"projection", nullptr}}));
    if (!found) return found.error();
    // The projection keeps only "_id" because only the ids of findOne's documents are compared
    // with the find's.
    auto one = run(command("findOne", collection, {{"filter", filter}, {"projection", {{"_id", 1}}}}));
    auto count = run(command("countDocuments", collection, {{"filter", filter}}));
    // `one ? count.error() : one.error()` reports countDocuments' error when findOne succeeded,
    // and findOne's otherwise.
    if (!one || !count) return "findOne/countDocuments failed: " + (one ? count.error() : one.error());
    std::string ids = join(harness::ids(found->docs));
    // EXPECT rather than ASSERT, so a mismatch here is reported while the find's ids are still
    // returned for the caller's own comparison.
    EXPECT_EQ(join(harness::ids(one->docs)), ids) << filter.dump();
    // The count cell is compared as dumped text. A numeric count of 3 dumps as "3", which matches
    // std::to_string of the find's size.
    EXPECT_EQ(count_text(*count), std::to_string(found->docs.size())) << filter.dump();
    return ids;
  }

  // The one cell of a count row, whatever name the server gives its column.
  static std::string count_text(const harness::Outcome& count) {
    // Anything but exactly one row holding one column falls back to the whole rows dump, so the
    // failure message shows what the server sent.
    if (count.rows.size() != 1 || !count.rows[0].is_object() || count.rows[0].size() != 1) return count.rows.dump();
    // begin() takes the row's only value whatever its key, since servers name the count column
    // differently.
    return count.rows[0].begin()->dump();
  }

};

// Compares dumped text, so the order of documents, the order of keys and how numbers are written
// must all match restored_users() exactly.
TEST_P(ServerReads, FindRebuildsEveryDocument) {
  auto found = run(command("find", "users", {{"filter", Json::object()}, {"projection", nullptr}}));
  ASSERT_TRUE(found) << found.error();
  std::string expected = "[";
  // The comma goes in only once the text holds more than the opening "[": before the first
  // document the size is 1, so no comma; after it, every document is preceded by one.
  for (const auto& [id, doc] : restored_users()) expected += (expected.size() > 1 ? "," : "") + doc;
  EXPECT_EQ(found->docs.dump(), expected + "]");
}

// Each case gives the comma-joined ids it must select, "" for none, or the refusal text that
// select returns in their place.
TEST_P(ServerReads, FiltersSelectExactlyTheirDocuments) {
  struct Case {
    const char* filter;
    const char* ids;
  };
  // Spellings the document store reads as one are paired: 30 and 30.0, null and {"$eq": null}, {}
  // and null as whole filters. Edge cases sit beside them: {"$in": []} selects nothing, while
  // {"$nin": []} and {"age": {}} select every user.
  const std::vector<Case> cases{
      {R"({})", "u1,u2,u3,u4,u5,u6,u7"},
      {R"(null)", "u1,u2,u3,u4,u5,u6,u7"},
      {R"({"name": "Ann"})", "u1"},
      {R"({"name": "a_b"})", "u3"},
      {R"({"age": 30})", "u1"},
      {R"({"age": {"$gt": 10}})", "u1,u2,u4"},
      {R"({"age": {"$gte": 10, "$lt": 30}})", "u2,u5"},
      {R"({"age": {"$lte": 5}})", "u6"},
      {R"({"age": 30.0})", "u1"},
      {R"({"score": 5})", "u1,u2"},
      {R"({"score": 5.0})", "u1,u2"},
      {R"({"score": {"$gt": 2.5}})", "u1,u2,u3"},
      {R"({"age": {"$ne": 30}})", "u2,u3,u4,u5,u6,u7"},
      {R"({"age": null})", "u3"},
      {R"({"age": {"$eq": null}})", "u3"},
      {R"({"age": {"$ne": null}})", "u1,u2,u4,u5,u6"},
      {R"({"age": {"$in": [10, 40]}})", "u4,u5"},
      {R"({"age": {"$in": [10, null]}})", "u3,u5"},
      {R"({"age": {"$in": [null]}})", "u3"},
      {R"({"age": {"$nin": [10, 40]}})", "u1,u2,u3,u6,u7"},
      {R"({"age": {"$nin": [10, null]}})", "u1,u2,u4,u6,u7"},
      {R"({"age": {"$in": []}})", ""},
      {R"({"age": {"$nin": []}})", "u1,u2,u3,u4,u5,u6,u7"},
      {R"({"age": {"$not": {"$gt": 20}}})", "u3,u5,u6,u7"},
      {R"({"name": {"$exists": true}})", "u1,u2,u3,u5,u6,u7"},
      {R"({"name": {"$exists": false}})", "u4"},
      {R"({"createdBy": {"$exists": true}})", "u1,u2,u7"},
      {R"({"createdBy": null})", "u7"},
      {R"({"undeclared": {"$exists": true}, "name": {"$exists": false}})", ""},
      {R"({"name": {"$regex": "^a"}})", "u2,u3,u6"},
      {R"({"name": {"$regex": "^a.b$"}})", "u3,u6"},
      {R"({"name": {"$not": {"$regex": "^a"}}})", "u1,u4,u5,u7"},
      {R"({"$or": [{"age": 10}, {"name": "Ann"}]})", "u1,u5"},
      {R"({"$and": [{"active": true}, {"age": {"$gt": 5}}]})", "u1"},
      {R"({"$nor": [{"active": true}, {"age": 40}]})", "u2,u5,u7"},
      {R"({"$nor": [{}, {"age": 1}]})", ""},
      {R"({"$or": [{}, {"age": 1}]})", "u1,u2,u3,u4,u5,u6,u7"},
      {R"({"$or": [{"age": 25}, {"name": "Bob"}], "active": {"$ne": true}})", "u2,u5"},
      {R"({"active": true})", "u1,u3,u6"},
      {R"({"active": false})", "u2,u4"},
      {R"({"active": {"$ne": true}})", "u2,u4,u5,u7"},
      {R"({"tags": "red"})", "u1,u5"},
      {R"({"tags": 1})", "u3"},
      {R"({"tags": true})", "u3"},
      {R"({"tags": {"$ne": "red"}})", "u2,u3,u4,u6,u7"},
      {R"({"tags": ["red", "blue"]})", "u1"},
      {R"({"tags": ["blue", "red"]})", ""},
      {R"({"tags": []})", "u2"},
      {R"({"tags": {"$ne": []}})", "u1,u3,u4,u5,u6,u7"},
      {R"({"tags": {"$exists": false}})", "u4,u7"},
      {R"({"meta": {"color": "red", "level": 5, "sub": {"x": 1}}})", "u1"},
      {R"({"meta": {"$exists": false}})", "u4,u7"},
      {R"({"meta.color": "red"})", "u1"},
      {R"({"meta.color": null})", "u2"},
      {R"({"meta.color": {"$ne": null}})", "u1"},
      {R"({"meta.color": {"$exists": true}})", "u1,u2"},
      {R"({"meta.color": {"$exists": false}})", "u3,u4,u5,u6,u7"},
      {R"({"meta.level": 5})", "u1"},
      {R"({"meta.level": "5"})", "u2"},
      {R"({"meta.level": {"$gt": 9}})", "u6"},
      {R"({"meta.level": {"$lt": 10}})", "u1,u5"},
      {R"({"meta.level": {"$ne": 5}})", "u2,u3,u4,u5,u6,u7"},
      {R"({"meta.level": {"$in": [5, "5"]}})", "u1,u2"},
      {R"({"meta.level": {"$nin": [9, 10]}})", "u1,u2,u3,u4,u7"},
      {R"({"meta.level": {"$not": {"$lt": 10}}})", "u2,u3,u4,u6,u7"},
      {R"({"meta.flag": true})", "u5"},
      {R"({"meta.flag": false})", "u6"},
      {R"({"meta.sub.x": 1})", "u1"},
      {R"({"meta.note": {"$regex": "^n"}})", "u6"},
      {R"({"tags.0": "red"})", "u1,u5"},
      // "-1" and "+1" are keys, never positions: a key of an array's elements, which the document
      // store looks for in every element and no server does, so it is refused everywhere.
      {R"({"tags.+1": "blue"})", "字段 \"tags.+1\" 的 JSON 路径以非数字段 \"+1\" 进入数组字段的元素：SQL 后端不逐个元素比较或排序，与文档库不同，拒绝翻译"},
      {R"({"tags.-1": {"$exists": true}})", "字段 \"tags.-1\" 的 JSON 路径以非数字段 \"-1\" 进入数组字段的元素：SQL 后端不逐个元素比较或排序，与文档库不同，拒绝翻译"},
      {R"({"age": {}})", "u1,u2,u3,u4,u5,u6,u7"},
  };
  // Streaming c.filter names the failing case, since one test runs every filter.
  for (const auto& c : cases) EXPECT_EQ(select("users", Json::parse(c.filter)), c.ids) << c.filter;
}

// An "i" option asks for a case-insensitive match; how it comes out depends on the backend under
// test.
TEST_P(ServerReads, CaseInsensitiveRegexWhereTheBackendCanSayIt) {
  Json filter = R"({"name": {"$regex": "^a", "$options": "i"}})"_json;
  auto found = run(command("find", "users", {{"filter", filter}}));
  ASSERT_TRUE(found) << found.error();
  // `is` checks the backend this instance was instantiated with.
  if (is("sqlite")) {
    // SQLite has no way to ask for it: the warning says so and the match stays case-sensitive.
    EXPECT_EQ(join(harness::ids(found->docs)), "u2,u3,u6");
    // Warnings are compared as dumped JSON, so exactly one warning with this exact text is
    // expected.
    EXPECT_EQ(found->warnings.dump(),
              R"(["$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t.\"name\"）"])");
  } else {
    // Only the case-insensitive match adds u1 ("Ann"), and no warning is expected.
    EXPECT_EQ(join(harness::ids(found->docs)), "u1,u2,u3,u6");
    EXPECT_EQ(found->warnings.dump(), "[]");
  }
}

// Dumped text makes JSON types part of the comparison: "level" 5 and "5", true and 1 must come
// back as they were written. The expected objects list their keys sorted, as the dumped objects
// do.
TEST_P(ServerReads, ProjectionsKeepJsonTypes) {
  struct Case {
    const char* projection;
    const char* docs;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"name": 1, "meta.level": 1, "meta.sub": 1, "tags": 1})",
            R"([{"_id":"u1","meta":{"level":5,"sub":{"x":1}},"name":"Ann","tags":["red","blue"]},)"
            R"({"_id":"u2","meta":{"level":"5"},"name":"ann","tags":[]},)"
            R"({"_id":"u3","meta":{},"name":"a_b","tags":["green",1,true]},)"
            R"({"_id":"u4"},)"
            R"({"_id":"u5","meta":{"level":9},"name":"Bob","tags":["red"]},)"
            R"({"_id":"u6","meta":{"level":10},"name":"axb","tags":[[1]]},)"
            R"({"_id":"u7","name":"Name"}])"},
           // A document without "meta" gets no "meta" key, one whose "meta" lacks the paths an empty one.
           {R"({"meta.flag": 1, "meta.color": 1, "active": 1})",
            R"([{"_id":"u1","active":true,"meta":{"color":"red"}},)"
            R"({"_id":"u2","active":false,"meta":{"color":null}},)"
            R"({"_id":"u3","active":true,"meta":{}},)"
            R"({"_id":"u4","active":false},)"
            R"({"_id":"u5","meta":{"flag":true}},)"
            R"({"_id":"u6","active":true,"meta":{"flag":false}},)"
            R"({"_id":"u7"}])"},
           // An exclusion keeps every other field and never brings back the ones it names (a
           // reader's hidden fields are excluded this way).
           {R"({"meta": 0, "tags": 0, "age": 0, "score": 0, "createdBy": 0})",
            R"([{"_id":"u1","active":true,"name":"Ann"},{"_id":"u2","active":false,"name":"ann"},)"
            R"({"_id":"u3","active":true,"name":"a_b"},{"_id":"u4","active":false},{"_id":"u5","name":"Bob"},)"
            R"({"_id":"u6","active":true,"name":"axb"},{"_id":"u7","name":"Name"}])"},
       }) {
    // A null filter selects every user, as the null case among the filters does.
    auto found = run(command("find", "users", {{"filter", nullptr}, {"projection", Json::parse(c.projection)}}));
    ASSERT_TRUE(found) << found.error();
    // c.projection names which of the three projections failed.
    EXPECT_EQ(found->docs.dump(), c.docs) << c.projection;
  }
}

// Keys holding quotes, backslashes, "%" and "_" (the LIKE wildcards), and differing only in case,
// must match only the document that has exactly that key. Each case names either the selected ids
// or the refusal text.
TEST_P(ServerReads, HostileKeysNeverWidenTheSelection) {
  struct Case {
    const char* filter;
    const char* ids;  // or the error
  };
  // The case built like an injected SQL condition must select nothing: the whole string is one
  // path.
  std::vector<Case> cases{
      {R"({"under_score": {"$exists": true}})", "h2"},
      {R"({"under_score": null})", "h2"},
      {R"({"underXscore": {"$exists": true}})", "h1"},
      {R"({"per%cent": {"$exists": true}})", "h3"},
      {R"({"per%cent": null})", "h3"},
      {R"({"perXcent": {"$exists": false}})", "h2,h3"},
      {R"({"Name": {"$exists": true}})", "h2"},
      {R"({"name": {"$exists": true}})", ""},
      {R"({"we\"ird": null})", "h3"},
      {R"({"back\\slash": null})", "h3"},
      {R"({"back\\slash": {"$exists": true}})", "h3"},
      {R"({"it's": "q"})", "h2"},
      {R"({"it's": {"$exists": true}})", "h2"},
      {R"({"obj.a'b": 1})", "h1"},
      {R"({"obj.a b": 3})", "h1"},
      {R"({"obj.q%": 4})", "h1"},
      {R"({"obj.a,b": 5})", "h2"},
      {R"({"obj.a.b": 6})", ""},
      {R"({"obj.Name": 7})", ""},
      {R"({"obj.name": 7})", "h2"},
      {R"({"obj.a'b') OR ('1'='1": 1})", ""},
      {R"({"a,b": null})", "字段名 \"a,b\" 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断"},
  };
  // Added after the list because the expectation depends on the backend: SQLite refuses a
  // backslash in a path segment, while the other servers select h1.
  cases.push_back({R"({"obj.x\\y": 2})",
                   is("sqlite") ? "字段 \"obj.x\\\\y\" 的 JSON 路径段 \"x\\\\y\" 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译"
                                : "h1"});
  // Each filter goes through select, so find, findOne and countDocuments must agree on the hostile
  // keys too.
  for (const auto& c : cases) EXPECT_EQ(select("hostile", Json::parse(c.filter)), c.ids) << c.filter;

  // A projection with a comma inside a nested key, a quote in a key, and a key differing from
  // "name" only by case, together with a filter on the quoted key.
  auto found = run(command("find", "hostile", {{"filter", {{"it's", "q"}}}, {"projection", R"({"obj.a,b": 1, "it's": 1, "Name": 1})"_json}}));
  ASSERT_TRUE(found) << found.error();
  // Only h2 matches. The nested "a,b" comes back under "obj", and "Name" keeps its case.
  EXPECT_EQ(found->docs.dump(), R"([{"Name":"N","_id":"h2","it's":"q","obj":{"a,b":5}}])");
}

// backend_test_name turns each backend parameter into the instance's test name.
INSTANTIATE_TEST_SUITE_P(Backends, ServerReads, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

// The same commands on the three servers give the same documents, text for text.
TEST(ServersAgree, SameDocumentsEverywhere) {
  // The connections stay open across all the commands below, so each server is seeded once and
  // then queried repeatedly.
  std::vector<std::unique_ptr<db::Connection>> conns;
  for (const char* name : {"sqlite", "postgres", "mysql"}) {
    auto conn = harness::connect(*Backend::parse(name));
    ASSERT_TRUE(conn) << conn.error();
    // Only the User model is seeded here; every command below reads "users".
    auto seeded = harness::create_and_seed(**conn, **registry().get("User"), users());
    ASSERT_TRUE(seeded) << seeded.error();
    conns.push_back(std::move(*conn));
  }
  // Each entry holds the command's arguments, merged into a find on "users".
  for (const char* extra : {
           R"({"filter": {"$or": [{"meta.level": {"$gte": 5}}, {"tags": {"$ne": "red"}}]}})",
           R"({"filter": {"score": {"$nin": [5, 2.5]}}, "projection": {"meta": 1, "score": 1}})",
           R"({"filter": {"name": {"$in": ["Ann", "ann", "NAME"]}}, "projection": {"_id": 0, "name": 1}})",
       }) {
    std::vector<std::string> outputs;
    for (auto& conn : conns) {
      auto found = harness::run(*conn, registry(), command("find", "users", Json::parse(extra)));
      // A failure is compared as its message, so servers agree only if they give the same
      // documents or the same error text.
      outputs.push_back(found ? found->docs.dump() : found.error());
    }
    // SQLite's output, first in the list, is the yardstick for the other two.
    EXPECT_EQ(outputs[1], outputs[0]) << extra;
    EXPECT_EQ(outputs[2], outputs[0]) << extra;
  }
}

}  // namespace
}  // namespace quarnel::sql
