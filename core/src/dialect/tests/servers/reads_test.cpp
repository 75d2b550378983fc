// find, findOne and countDocuments run on real SQLite, PostgreSQL and MariaDB: every server must
// select exactly the documents written down here by hand and rebuild them exactly.
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"

namespace quarnel::sql {
namespace {

using namespace nlohmann::literals;

const Registry& registry() {
  static const Registry reg = [] {
    Registry r;
    for (const Json& defn : {
             R"({"name": "User", "collection": "users",
                 "fields": {"name": "string", "age": "int", "score": "double", "active": "boolean",
                            "tags": "array", "meta": "object", "createdBy": "string"}})"_json,
             // Names a request controls: quotes, backslashes, LIKE wildcards, commas, letter case.
             R"({"name": "Hostile", "collection": "hostile", "timestamps": false,
                 "fields": {"it's": "string", "we\"ird": "string", "back\\slash": "string",
                            "per%cent": "string", "perXcent": "string", "under_score": "string",
                            "underXscore": "string", "Name": "string", "obj": "object"}})"_json,
         }) {
      auto ok = r.register_(defn);
      if (!ok) ADD_FAILURE() << ok.error();
    }
    return r;
  }();
  return reg;
}

// Null versus missing, 5 versus 5.0, "Ann" versus "ann", a name with "_", true and false, empty and
// non-empty arrays, objects with a sub-key, a null sub-key, {} and none.
const std::vector<Json>& users() {
  static const std::vector<Json> docs{
      R"({"_id": "u1", "name": "Ann", "age": 30, "score": 5, "active": true, "tags": ["red", "blue"],
          "meta": {"color": "red", "level": 5, "sub": {"x": 1}}, "createdBy": "sys"})"_json,
      R"({"_id": "u2", "name": "ann", "age": 25, "score": 5.0, "active": false, "tags": [],
          "meta": {"color": null, "level": "5"}, "createdBy": "sys"})"_json,
      R"({"_id": "u3", "name": "a_b", "age": null, "score": 7.5, "active": true, "tags": ["green", 1, true],
          "meta": {}})"_json,
      R"({"_id": "u4", "age": 40, "active": false, "score": null, "undeclared": 1})"_json,
      R"({"_id": "u5", "name": "Bob", "age": 10, "score": 2.5, "tags": ["red"], "meta": {"level": 9, "flag": true}})"_json,
      R"({"_id": "u6", "name": "axb", "age": 5, "active": true, "tags": [[1]],
          "meta": {"level": 10, "flag": false, "note": "n"}})"_json,
      R"({"_id": "u7", "name": "Name", "createdBy": null})"_json,
  };
  return docs;
}

// The documents as they come back: the double column gives 5.0 for 5; undeclared keys have no column.
const std::map<std::string, std::string>& restored_users() {
  static const std::map<std::string, std::string> docs{
      {"u1", R"({"_id":"u1","active":true,"age":30,"createdBy":"sys","meta":{"color":"red","level":5,"sub":{"x":1}},"name":"Ann","score":5.0,"tags":["red","blue"]})"},
      {"u2", R"({"_id":"u2","active":false,"age":25,"createdBy":"sys","meta":{"color":null,"level":"5"},"name":"ann","score":5.0,"tags":[]})"},
      {"u3", R"({"_id":"u3","active":true,"age":null,"meta":{},"name":"a_b","score":7.5,"tags":["green",1,true]})"},
      {"u4", R"({"_id":"u4","active":false,"age":40,"score":null})"},
      {"u5", R"({"_id":"u5","age":10,"meta":{"flag":true,"level":9},"name":"Bob","score":2.5,"tags":["red"]})"},
      {"u6", R"({"_id":"u6","active":true,"age":5,"meta":{"flag":false,"level":10,"note":"n"},"name":"axb","tags":[[1]]})"},
      {"u7", R"({"_id":"u7","createdBy":null,"name":"Name"})"},
  };
  return docs;
}

const std::vector<Json>& hostile() {
  static const std::vector<Json> docs{
      R"({"_id": "h1", "underXscore": "v", "perXcent": "v", "obj": {"a'b": 1, "x\\y": 2, "a b": 3, "q%": 4}})"_json,
      R"({"_id": "h2", "under_score": null, "Name": "N", "it's": "q", "obj": {"a,b": 5, "a.b": 6, "name": 7}})"_json,
      R"({"_id": "h3", "per%cent": null, "we\"ird": null, "back\\slash": null})"_json,
  };
  return docs;
}

Json command(const char* kind, const char* collection, Json extra) {
  Json cmd{{"kind", kind}, {"collection", collection}, {"source", "default"}, {"namespace", nullptr}};
  for (auto& [key, value] : extra.items()) cmd[key] = std::move(value);
  return cmd;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

class ServerReads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const char* model : {"User", "Hostile"}) {
      const Schema& schema = **registry().get(model);
      ASSERT_TRUE(conn_->exec(harness::create_table(conn_->backend(), schema)));
      auto seeded = harness::seed(*conn_, schema, model == std::string("User") ? users() : hostile());
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  Result<harness::Outcome> run(const Json& cmd) { return harness::run(*conn_, registry(), cmd); }

  // The ids a find selects, checked against findOne (the same rows) and countDocuments.
  std::string select(const char* collection, const Json& filter) {
    auto found = run(command("find", collection, {{"filter", filter}, {"projection", nullptr}}));
    if (!found) return found.error();
    auto one = run(command("findOne", collection, {{"filter", filter}, {"projection", {{"_id", 1}}}}));
    auto count = run(command("countDocuments", collection, {{"filter", filter}}));
    if (!one || !count) return "findOne/countDocuments failed: " + (one ? count.error() : one.error());
    std::string ids = join(harness::ids(found->docs));
    EXPECT_EQ(join(harness::ids(one->docs)), ids) << filter.dump();
    EXPECT_EQ(count_text(*count), std::to_string(found->docs.size())) << filter.dump();
    return ids;
  }

  // The one cell of a count row, whatever name the server gives its column.
  static std::string count_text(const harness::Outcome& count) {
    if (count.rows.size() != 1 || !count.rows[0].is_object() || count.rows[0].size() != 1) return count.rows.dump();
    return count.rows[0].begin()->dump();
  }

  bool is(const char* name) const { return std::string(GetParam()) == name; }

  std::unique_ptr<db::Connection> conn_;
};

TEST_P(ServerReads, FindRebuildsEveryDocument) {
  auto found = run(command("find", "users", {{"filter", Json::object()}, {"projection", nullptr}}));
  ASSERT_TRUE(found) << found.error();
  std::string expected = "[";
  for (const auto& [id, doc] : restored_users()) expected += (expected.size() > 1 ? "," : "") + doc;
  EXPECT_EQ(found->docs.dump(), expected + "]");
}

TEST_P(ServerReads, FiltersSelectExactlyTheirDocuments) {
  struct Case {
    const char* filter;
    const char* ids;
  };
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
      {R"({"age": {}})", "u1,u2,u3,u4,u5,u6,u7"},
  };
  for (const auto& c : cases) EXPECT_EQ(select("users", Json::parse(c.filter)), c.ids) << c.filter;
}

TEST_P(ServerReads, CaseInsensitiveRegexWhereTheBackendCanSayIt) {
  Json filter = R"({"name": {"$regex": "^a", "$options": "i"}})"_json;
  auto found = run(command("find", "users", {{"filter", filter}}));
  ASSERT_TRUE(found) << found.error();
  if (is("sqlite")) {
    // SQLite has no way to ask for it: the warning says so and the match stays case-sensitive.
    EXPECT_EQ(join(harness::ids(found->docs)), "u2,u3,u6");
    EXPECT_EQ(found->warnings.dump(),
              R"(["$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t.\"name\"）"])");
  } else {
    EXPECT_EQ(join(harness::ids(found->docs)), "u1,u2,u3,u6");
    EXPECT_EQ(found->warnings.dump(), "[]");
  }
}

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
            R"({"_id":"u4","meta":{}},)"
            R"({"_id":"u5","meta":{"level":9},"name":"Bob","tags":["red"]},)"
            R"({"_id":"u6","meta":{"level":10},"name":"axb","tags":[[1]]},)"
            R"({"_id":"u7","meta":{},"name":"Name"}])"},
           {R"({"meta.flag": 1, "meta.color": 1, "active": 1, "tags.0": 1})",
            R"([{"_id":"u1","active":true,"meta":{"color":"red"},"tags":{"0":"red"}},)"
            R"({"_id":"u2","active":false,"meta":{},"tags":{}},)"
            R"({"_id":"u3","active":true,"meta":{},"tags":{"0":"green"}},)"
            R"({"_id":"u4","active":false,"meta":{},"tags":{}},)"
            R"({"_id":"u5","meta":{"flag":true},"tags":{"0":"red"}},)"
            R"({"_id":"u6","active":true,"meta":{"flag":false},"tags":{"0":[1]}},)"
            R"({"_id":"u7","meta":{},"tags":{}}])"},
       }) {
    auto found = run(command("find", "users", {{"filter", nullptr}, {"projection", Json::parse(c.projection)}}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->docs.dump(), c.docs) << c.projection;
  }
}

TEST_P(ServerReads, HostileKeysNeverWidenTheSelection) {
  struct Case {
    const char* filter;
    const char* ids;  // or the error
  };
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
  cases.push_back({R"({"obj.x\\y": 2})",
                   is("sqlite") ? "字段 \"obj.x\\\\y\" 的 JSON 路径段 \"x\\\\y\" 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译"
                                : "h1"});
  for (const auto& c : cases) EXPECT_EQ(select("hostile", Json::parse(c.filter)), c.ids) << c.filter;

  auto found = run(command("find", "hostile", {{"filter", {{"it's", "q"}}}, {"projection", R"({"obj.a,b": 1, "it's": 1, "Name": 1})"_json}}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->docs.dump(), R"([{"Name":"N","_id":"h2","it's":"q","obj":{"a,b":5}}])");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerReads, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

// The same commands on the three servers give the same documents, text for text.
TEST(ServersAgree, SameDocumentsEverywhere) {
  std::vector<std::unique_ptr<db::Connection>> conns;
  for (const char* name : {"sqlite", "postgres", "mysql"}) {
    auto conn = harness::connect(*Backend::parse(name));
    ASSERT_TRUE(conn) << conn.error();
    const Schema& schema = **registry().get("User");
    ASSERT_TRUE((*conn)->exec(harness::create_table((*conn)->backend(), schema)));
    ASSERT_TRUE(harness::seed(**conn, schema, users()));
    conns.push_back(std::move(*conn));
  }
  for (const char* extra : {
           R"({"filter": {"$or": [{"meta.level": {"$gte": 5}}, {"tags": {"$ne": "red"}}]}})",
           R"({"filter": {"score": {"$nin": [5, 2.5]}}, "projection": {"meta": 1, "score": 1}})",
           R"({"filter": {"name": {"$in": ["Ann", "ann", "NAME"]}}, "projection": {"_id": 0, "name": 1}})",
       }) {
    std::vector<std::string> outputs;
    for (auto& conn : conns) {
      auto found = harness::run(*conn, registry(), command("find", "users", Json::parse(extra)));
      outputs.push_back(found ? found->docs.dump() : found.error());
    }
    EXPECT_EQ(outputs[1], outputs[0]) << extra;
    EXPECT_EQ(outputs[2], outputs[0]) << extra;
  }
}

}  // namespace
}  // namespace quarnel::sql
