// A name a caller writes reaches only the column it names, byte for byte, on real SQLite, PostgreSQL
// and MariaDB. SQLite and MariaDB match column names without regard to letter case, so "PASSWORD"
// would read the column "password"; the present list's column "__present" tells which keys a row
// has, hidden fields included. The planner's access rules compare names exactly and let such a name
// through as an undeclared one, so the translation must treat it as what it is on the document store:
// a field no document has. Each read is planned through the core entry points the host module calls
// and run on both the document evaluator (mingo) and the server.
#include <gtest/gtest.h>

#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/query_plan.hpp"
#include "command/tests/plan_road.hpp"
#include "harness.hpp"
#include "server_fixture.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

// User's password and Staff's salary are for admins and hr alone; notes belong to users.
const Registry& names_registry() {
  static const Registry reg = quarnel::testing::registry_of({
      R"({"name": "User", "collection": "users", "timestamps": false,
          "fields": {"name": "string", "password": {"type": "string", "read": ["admin"], "write": ["admin"]}},
          "relations": {"notes": {"model": "Note", "type": "many", "foreignField": "ownerId"}}})"_json,
      R"({"name": "Staff", "collection": "staff", "timestamps": false,
          "fields": {"name": "string", "salary": {"type": "number", "read": ["hr"]}}})"_json,
      R"({"name": "Note", "collection": "notes", "timestamps": false,
          "fields": {"title": "string", "ownerId": "string"},
          "relations": {"owner": {"model": "User", "type": "one", "localField": "ownerId", "foreignField": "_id"}}})"_json,
  });
  return reg;
}

const Json& collections() {
  static const Json docs = R"({
    "users": [{"_id": "u1", "name": "Ann", "password": "s3cret"}, {"_id": "u2", "name": "Bob", "password": "abc"},
              {"_id": "u3", "name": "Cy", "password": "s3same"}],
    "staff": [{"_id": "s1", "name": "Ann", "salary": 900}, {"_id": "s2", "name": "Bob", "salary": 5000},
              {"_id": "s3", "name": "Cy", "salary": 1200}],
    "notes": [{"_id": "n1", "title": "a", "ownerId": "u1"}, {"_id": "n2", "title": "b", "ownerId": "u2"},
              {"_id": "n3", "title": "c", "ownerId": "u3"}]
  })"_json;
  return docs;
}

constexpr const char* kMember = R"({"userId": "u1", "roles": ["member"]})";

MaybeContext member() { return context_from_value(Json::parse(kMember)); }

std::string no_column(std::string_view name, std::string_view table) {
  return "字段 \"" + std::string(name) + "\" 在表 " + std::string(table) +
         " 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃";
}

class CallerNames : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const char* model : {"User", "Staff", "Note"}) {
      const Schema& schema = **names_registry().get(model);
      const Json& docs = collections().at(schema.collection);
      auto seeded = harness::create_and_seed(*conn_, schema, std::vector<Json>(docs.begin(), docs.end()));
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  Result<harness::Outcome> run(const Json& command) { return harness::run(*conn_, names_registry(), command); }

  quarnel::testing::road::RunCommand on_server() {
    return [this](const Json& command) -> Result<Json> {
      auto out = run(command);
      if (!out) return failure_of(out);
      return out->ordered;
    };
  }

  // What the caller gets from the planned query on the server, after checking that the document
  // evaluator gives the very same.
  std::string query(const char* gql, const char* params, const MaybeContext& ctx) {
    auto plan = plan_query(gql, Json::parse(params), names_registry(), ctx);
    if (!plan) return plan.error();
    const Json value = std::move(*plan).to_value();
    auto on_documents = quarnel::testing::road::run_plan(value, quarnel::testing::road::mingo_runner(collections()), names_registry(), ctx);
    auto on_server = quarnel::testing::road::run_plan(value, this->on_server(), names_registry(), ctx);
    if (!on_documents) return "document store: " + on_documents.error();
    if (!on_server) return on_server.error();
    EXPECT_EQ(on_server->dump(), on_documents->dump()) << gql << " " << params << " on " << GetParam();
    return on_server->dump();
  }

  // The number of documents matching `filter` on the document evaluator.
  static std::size_t matched_by_documents(const char* collection, const Json& filter) {
    auto matched = quarnel::testing::mingo::aggregate(collections(), collection, Json::array({{{"$match", filter}}}));
    EXPECT_TRUE(matched) << (matched ? "" : matched.error());
    return matched ? matched->size() : 0;
  }

  std::unique_ptr<db::Connection> conn_;
};

// A member's condition, sort or relation condition on a look-alike of a field it may not read, or
// on the present list, selects what the document store selects: nothing matches a missing field,
// a negation matches everything, an order by it orders nothing. Without a context alike.
TEST_P(CallerNames, LookAlikesAreMissingFieldsOnEveryRoad) {
  QUARNEL_REQUIRE_MINGO();
  const std::string all = R"([{"_id":"u1","name":"Ann"},{"_id":"u2","name":"Bob"},{"_id":"u3","name":"Cy"}])";
  struct Case {
    const char* gql;
    const char* params;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"User(condition: @c) { name }", R"({"c": {"PASSWORD": {"$regex": "^s3"}}})", "[]"},
           {"User(condition: @c) { name }", R"({"c": {"Password": "abc"}})", "[]"},
           {"User(condition: @c) { name }", R"({"c": {"__present": {"$regex": ",password,"}}})", "[]"},
           {"User(condition: @c) { name }", R"({"c": {"$or": [{"PASSWORD": {"$gt": "s"}}, {"name": "Bob"}]}})",
            R"([{"_id":"u2","name":"Bob"}])"},
           {"User(condition: @c) { name }", R"({"c": {"PASSWORD": {"$ne": "abc"}}})", all},
           {"User(condition: @c) { name }", R"({"c": {"PASSWORD": {"$not": {"$regex": "^s3"}}}})", all},
           {"User(condition: @c) { name }", R"({"c": {"__present": {"$exists": false}}})", all},
           {"Staff(condition: @c) { name }", R"({"c": {"Salary": {"$gt": 1000}}})", "[]"},
           {"Staff(condition: @c) { name }", R"({"c": {"SALARY": {"$lte": 1000}}})", "[]"},
           // An order by a missing field orders nothing: the next key decides.
           {"User(sort: @s) { name }", R"({"s": {"PASSWORD": 1, "name": -1}})",
            R"([{"_id":"u3","name":"Cy"},{"_id":"u2","name":"Bob"},{"_id":"u1","name":"Ann"}])"},
           // A relation's condition runs on the related table: no owner matches.
           {"Note(sort: @s) { title owner(condition: @c) { name } }", R"({"s": {"title": 1}, "c": {"Password": {"$regex": "^s3"}}})",
            R"([{"_id":"n1","owner":null,"title":"a"},{"_id":"n2","owner":null,"title":"b"},{"_id":"n3","owner":null,"title":"c"}])"},
           // A relation predicate's filter names declared fields only: the planner refuses any other.
           {"User(condition: @c) { name }",
            R"({"c": {"notes": {"filter": {"TITLE": "a"}, "agg": {"n": {"$count": "*"}}, "having": {"n": {"$gt": 0}}}}})",
            "关系聚合谓词 \"notes\" 引用了 schema 外字段 \"TITLE\""},
       }) {
    for (const auto& [who, ctx] : {std::pair{"member", member()}, std::pair{"no context", MaybeContext{}}}) {
      EXPECT_EQ(query(c.gql, c.params, ctx), c.expected) << c.gql << " " << c.params << " (" << who << ") on " << GetParam();
    }
  }
  // The same names still read their declared columns for those who may read them.
  const MaybeContext admin = context_from_value(R"({"userId": "a1", "roles": ["admin"]})"_json);
  EXPECT_EQ(query("User(condition: @c) { name }", R"({"c": {"password": {"$regex": "^s3"}}})", admin),
            R"([{"_id":"u1","name":"Ann"},{"_id":"u3","name":"Cy"}])");
}

// A pass-through `$group` whose key or accumulated field has no column is refused by the translation:
// the server would otherwise group by, or hand back, the column it takes the name for.
TEST_P(CallerNames, GroupsOnLookAlikesAreRefused) {
  struct Case {
    const char* gql;
    const char* params;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"User(pipeline: @p) { _id p }", R"({"p": [{"$group": {"_id": "$name", "p": {"$max": "$PASSWORD"}}}]})",
            no_column("PASSWORD", "users")},
           {"User(pipeline: @p) { _id }", R"({"p": [{"$group": {"_id": "$Password"}}]})", no_column("Password", "users")},
           {"User(pipeline: @p) { _id n }", R"({"p": [{"$group": {"_id": "$__present", "n": {"$sum": 1}}}]})",
            no_column("__present", "users")},
           {"Staff(pipeline: @p) { _id s }", R"({"p": [{"$group": {"_id": null, "s": {"$sum": "$Salary"}}}]})",
            no_column("Salary", "staff")},
       }) {
    auto plan = plan_query(c.gql, Json::parse(c.params), names_registry(), member());
    ASSERT_TRUE(plan) << c.gql << ": " << plan.error();
    const Json value = std::move(*plan).to_value();
    auto out = run(value.at("commands").at(0));
    EXPECT_EQ(out ? out->rows.dump() : out.error(), c.error) << c.params << " on " << GetParam();
  }
}

// A count and a write's condition are answered the same way; a write never names a column through a
// look-alike key either (refused, the table unchanged).
TEST_P(CallerNames, CountsAndWritesNameOnlyTheirColumns) {
  QUARNEL_REQUIRE_MINGO();
  for (const char* filter : {R"({"PASSWORD": {"$regex": "^s3"}})", R"({"__present": {"$regex": ",password,"}})",
                             R"({"Password": {"$ne": "abc"}})"}) {
    Json condition = Json::parse(filter);
    auto count = plan_count("User", names_registry(), condition, member());
    ASSERT_TRUE(count) << count.error();
    auto counted = run(*count);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->rows.at(0).begin()->get<std::size_t>(), matched_by_documents("users", condition))
        << filter << " on " << GetParam();
  }
  auto update = plan_update_many("User", names_registry(), member(), R"({"PASSWORD": "abc"})"_json,
                                 R"({"$set": {"name": "X"}})"_json, 0);
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(run(update->at("command"))) << update->dump();
  auto names = run(command("find", "users", R"({"filter": {}, "projection": {"name": 1}})"_json));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->docs.dump(), R"([{"_id":"u1","name":"Ann"},{"_id":"u2","name":"Bob"},{"_id":"u3","name":"Cy"}])");

  struct Written {
    const char* update;
    const char* name;
  };
  for (const auto& w : std::vector<Written>{{R"({"$set": {"PASSWORD": "x"}})", "PASSWORD"},
                                            {R"({"$set": {"__present": ",name,"}})", "__present"},
                                            {R"({"$unset": {"Password": ""}})", "Password"},
                                            {R"({"$inc": {"NAME": 1}})", "NAME"}}) {
    auto out = run(command("updateMany", "users", Json{{"filter", Json::object()}, {"update", Json::parse(w.update)}}));
    EXPECT_EQ(out ? out->rows.dump() : out.error(), no_column(w.name, "users")) << w.update << " on " << GetParam();
  }
  auto passwords = run(command("find", "users", R"({"filter": {"password": {"$exists": true}}, "projection": {"password": 1}})"_json));
  ASSERT_TRUE(passwords) << passwords.error();
  EXPECT_EQ(passwords->docs.dump(),
            R"([{"_id":"u1","password":"s3cret"},{"_id":"u2","password":"abc"},{"_id":"u3","password":"s3same"}])");
}

INSTANTIATE_TEST_SUITE_P(Backends, CallerNames, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

}  // namespace
}  // namespace quarnel::sql
