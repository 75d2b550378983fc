// Planned queries run the whole road a host takes, on the document evaluator (mingo) and on real
// SQLite, PostgreSQL and MariaDB: plan, run each command (translated for the server), rebuild the
// rows, post-process. Both roads must give what is written down here: the documents the host's
// asynchronous functions see and the documents the caller finally gets.
#include <gtest/gtest.h>

#include "command/paging.hpp"
#include "command/query_plan.hpp"
#include "command/tests/plan_road.hpp"
#include "harness.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

// Customers with orders, a secret relation only admins may read, computed aggregates over the
// orders and two asynchronous computed fields: one only admins get, one for everyone whose
// dependency texts are spaced, dotted through a relation and a fragment on an object field.
const Registry& road_registry() {
  static const Registry reg = quarnel::testing::registry_of({
             R"({"name": "Customer", "collection": "customers", "timestamps": false,
                 "fields": {"name": "string", "tier": "int", "region": "object"},
                 "relations": {"orders": {"model": "Order", "type": "many", "foreignField": "custId"},
                               "sec": {"model": "Secret", "type": "many", "foreignField": "custId", "read": ["admin"]}},
                 "computes": {"nO": {"type": "int", "agg": {"$count": "orders"}},
                              "spent": {"type": "int", "agg": {"$sum": "orders.amt"}},
                              "nSec": {"type": "int", "agg": {"$count": "sec"}, "read": ["admin"]},
                              "audit": {"type": "int", "asyncFn": true, "fnRef": "audit", "read": ["admin"],
                                        "depends": ["sec { amt }"]},
                              "label": {"type": "string", "asyncFn": true, "fnRef": "label",
                                        "depends": [" name ", "orders.amt", "region { code }"]}}})"_json,
             R"({"name": "Order", "collection": "orders", "timestamps": false,
                 "fields": {"amt": "int", "custId": "string"},
                 "relations": {"cust": {"model": "Customer", "type": "one", "localField": "custId", "foreignField": "_id"}}})"_json,
             R"({"name": "Secret", "collection": "secrets", "timestamps": false, "read": ["admin"],
                 "fields": {"amt": "int", "custId": "string"}})"_json,
  });
  return reg;
}

// Ann has one order and a secret, Bob three orders, Cid none; one order's customer does not exist.
const Json& collections() {
  static const Json docs = R"({
    "customers": [{"_id": "k1", "name": "Ann", "tier": 1, "region": {"code": "N", "zone": 4}},
                  {"_id": "k2", "name": "Bob", "tier": 2, "region": {"code": "S"}},
                  {"_id": "k3", "name": "Cid", "tier": 3, "region": {"code": "W"}}],
    "orders": [{"_id": "o1", "custId": "k1", "amt": 5}, {"_id": "o2", "custId": "k2", "amt": 7},
               {"_id": "o3", "custId": "k2", "amt": 1}, {"_id": "o4", "custId": "k2", "amt": 2},
               {"_id": "o5", "custId": "k9", "amt": 9}],
    "secrets": [{"_id": "s1", "custId": "k1", "amt": 100}]
  })"_json;
  return docs;
}

constexpr const char* kMember = R"({"userId": "u1", "roles": ["member"]})";
constexpr const char* kAdmin = R"({"userId": "a1", "roles": ["admin"]})";

struct Case {
  const char* name;
  const char* gql;
  const char* params;
  const char* ctx;       // nullptr: no context
  const char* finished;  // what the caller gets, or the planner's refusal
  const char* prepared = nullptr;  // the documents the asynchronous functions see, when checked
  const char* fn_refs = nullptr;
};

class PlanRoad : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const char* model : {"Customer", "Order", "Secret"}) {
      const Schema& schema = **road_registry().get(model);
      const Json& docs = collections().at(schema.collection);
      auto seeded = harness::create_and_seed(*conn_, schema, std::vector<Json>(docs.begin(), docs.end()));
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  testing::road::RunCommand on_server() {
    return [this](const Json& command) -> Result<Json> {
      auto out = harness::run(*conn_, road_registry(), command);
      if (!out) return failure_of(out);
      return out->ordered;
    };
  }

  // The plan (or its refusal) of `c`, then both roads.
  void check(const Case& c, const Result<Json>& plan) {
    const MaybeContext ctx = c.ctx ? context_from_value(Json::parse(c.ctx)) : std::nullopt;
    if (c.finished[0] != '[') {
      ASSERT_FALSE(plan.has_value()) << c.name << ": " << plan->dump();
      EXPECT_EQ(plan.error(), c.finished) << c.name;
      return;
    }
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    for (auto& [road, run] : {std::pair{"mingo", testing::road::mingo_runner(collections())},
                              std::pair{GetParam(), on_server()}}) {
      auto out = testing::road::run_plan_steps(*plan, run, road_registry(), ctx);
      ASSERT_TRUE(out.has_value()) << c.name << " on " << road << ": " << out.error() << "\n" << plan->dump();
      EXPECT_EQ(out->finished.dump(), Json::parse(c.finished).dump()) << c.name << " on " << road;
      if (c.prepared) {
        EXPECT_EQ(out->prepared.dump(), Json::parse(c.prepared).dump()) << c.name << " on " << road;
      }
      if (c.fn_refs) {
        EXPECT_EQ(out->fn_refs.dump(), Json::parse(c.fn_refs).dump()) << c.name << " on " << road;
      }
    }
  }

  // Each case planned by `plan` (plan_query or plan_query_with_count), then run on both roads.
  template <typename Plan>
  void run_cases(Plan plan, const std::vector<Case>& cases) {
    QUARNEL_REQUIRE_MINGO();
    for (const auto& c : cases) {
      const MaybeContext ctx = c.ctx ? context_from_value(Json::parse(c.ctx)) : std::nullopt;
      auto planned = plan(c.gql, parse_json_with_sort_orders(c.params), road_registry(), ctx);
      check(c, planned ? Result<Json>(std::move(*planned).to_value()) : failure_of(planned));
    }
  }

  void queries(const std::vector<Case>& cases) {
    run_cases([](auto&&... args) { return plan_query(std::forward<decltype(args)>(args)...); }, cases);
  }

  void counted(const std::vector<Case>& cases) {
    run_cases([](auto&&... args) { return plan_query_with_count(std::forward<decltype(args)>(args)...); }, cases);
  }

  std::unique_ptr<db::Connection> conn_;
};

// Only the asynchronous fields a context gets have their dependencies fetched: a member never runs
// "audit", so the admin-only relation it depends on is neither fetched nor refused. Dependency texts
// are read exactly: " name " is the field name, "orders.amt" the related field, "region { code }" the
// path region.code; the caller gets only what it selected.
TEST_P(PlanRoad, FetchesWhatTheAsynchronousFieldsOfTheContextNeed) {
  const char* ann_and_cid = R"({"c": {"_id": {"$in": ["k1", "k3"]}}, "s": {"name": 1}})";
  const char* finished = R"([{"_id":"k1","tier":1},{"_id":"k3","tier":3}])";
  queries({
      {"a member", "Customer(condition: @c, sort: @s) { tier }", ann_and_cid, kMember, finished,
       R"([{"_id":"k1","name":"Ann","orders":[{"amt":5}],"region":{"code":"N"},"tier":1},)"
       R"({"_id":"k3","name":"Cid","orders":[],"region":{"code":"W"},"tier":3}])",
       R"(["label"])"},
      {"an admin", "Customer(condition: @c, sort: @s) { tier }", ann_and_cid, kAdmin, finished,
       R"([{"_id":"k1","name":"Ann","orders":[{"amt":5}],"region":{"code":"N"},"sec":[{"amt":100}],"tier":1},)"
       R"({"_id":"k3","name":"Cid","orders":[],"region":{"code":"W"},"sec":[],"tier":3}])",
       R"(["audit","label"])"},
      {"no context", "Customer(condition: @c, sort: @s) { tier }", ann_and_cid, nullptr, finished, nullptr,
       R"(["audit","label"])"},
      {"a member selecting the admin-only relation is still refused", "Customer(condition: @c) { tier sec { amt } }",
       ann_and_cid, kMember, "ERR_PERMISSION:无访问权限"},
  });
}

// A relation selected twice is one lookup with both selections; arguments must agree.
TEST_P(PlanRoad, ARelationSelectedTwiceKeepsBothSelections) {
  queries({
      {"fields of both", "Customer(condition: @c) { name orders(sort: @os) { amt } orders(sort: @os) { custId } }",
       R"({"c": {"_id": "k2"}, "os": {"amt": 1}})", kMember,
       R"([{"_id":"k2","name":"Bob","orders":[{"amt":1,"custId":"k2"},{"amt":2,"custId":"k2"},{"amt":7,"custId":"k2"}]}])"},
      {"inside a relation, arguments by equal values", "Order(condition: @c) { amt cust { name } cust { tier orders(limit: @a, sort: @os) { amt } } cust { orders(limit: @b, sort: @os) { _id } } }",
       R"({"c": {"_id": "o3"}, "a": 2, "b": 2, "os": {"amt": -1}})", nullptr,
       R"([{"_id":"o3","amt":1,"cust":{"name":"Bob","orders":[{"_id":"o2","amt":7},{"_id":"o4","amt":2}],"tier":2}}])"},
      {"disagreeing arguments", "Customer { orders(limit: @a) { amt } orders { custId } }", R"({"a": 1})", nullptr,
       "关系 \"orders\" 被选择了多次，参数 limit 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
  });
}

// A relation-aggregate computed field selected inside a relation is computed there, at any depth,
// through a "one" and a "many" relation, paged or not.
TEST_P(PlanRoad, AggregatesInsideRelationsAreComputed) {
  queries({
      {"through a one relation", "Order(sort: @s) { amt cust { name nO spent } }", R"({"s": {"amt": 1}})", kMember,
       R"([{"_id":"o3","amt":1,"cust":{"nO":3,"name":"Bob","spent":10}},{"_id":"o4","amt":2,"cust":{"nO":3,"name":"Bob","spent":10}},)"
       R"({"_id":"o1","amt":5,"cust":{"nO":1,"name":"Ann","spent":5}},{"_id":"o2","amt":7,"cust":{"nO":3,"name":"Bob","spent":10}},)"
       R"({"_id":"o5","amt":9,"cust":null}])"},
      {"two levels down, in a paged relation", "Customer(condition: @c) { name orders(sort: @os, limit: @l) { amt cust { nO } } }",
       R"({"c": {"_id": "k2"}, "os": {"amt": -1}, "l": 2})", nullptr,
       R"([{"_id":"k2","name":"Bob","orders":[{"amt":7,"cust":{"nO":3}},{"amt":2,"cust":{"nO":3}}]}])"},
      {"no related document, no aggregate", "Order(condition: @c) { amt cust { nO } }",
       R"({"c": {"_id": "o5"}})", nullptr, R"([{"_id":"o5","amt":9,"cust":null}])"},
  });
}

// A sort on a relation-aggregate computed field orders by its value: it is computed before the sort
// and the page, selected or not, with relations beside it or not.
TEST_P(PlanRoad, SortsOnComputedAggregates) {
  queries({
      {"the most orders first", "Customer(sort: @s, limit: @l) { name nO }", R"({"s": {"nO": -1}, "l": 1})", kMember,
       R"([{"_id":"k2","nO":3,"name":"Bob"}])"},
      {"not selected", "Customer(sort: @s, limit: @l) { name }", R"({"s": {"nO": -1, "name": 1}, "l": 2})", nullptr,
       R"([{"_id":"k2","name":"Bob"},{"_id":"k1","name":"Ann"}])"},
      {"a sum, none first, paged", "Customer(sort: @s, skip: @k, limit: @l) { name spent }",
       R"({"s": {"spent": 1}, "k": 1, "l": 1})", nullptr, R"([{"_id":"k1","name":"Ann","spent":5}])"},
      {"beside a relation", "Customer(sort: @s, limit: @l) { name orders(sort: @os) { amt } }",
       R"({"s": {"nO": -1}, "l": 1, "os": {"amt": 1}})", kAdmin,
       R"([{"_id":"k2","name":"Bob","orders":[{"amt":1},{"amt":2},{"amt":7}]}])"},
      {"an aggregate only admins read, by an admin", "Customer(sort: @s, limit: @l) { name }",
       R"({"s": {"nSec": -1}, "l": 1})", kAdmin, R"([{"_id":"k1","name":"Ann"}])"},
      {"an aggregate the member may not read", "Customer(sort: @s, limit: @l) { name }", R"({"s": {"nSec": -1}, "l": 1})",
       kMember, "ERR_PERMISSION:无访问权限"},
      {"a field the host computes later", "Customer(sort: @s) { name }", R"({"s": {"label": 1}})", nullptr,
       "不能按计算列 \"label\" 排序：它由 Host 函数在查询之后计算，排序时还不存在"},
  });
}

// A counted query whose skip has no limit returns every document after the skip.
TEST_P(PlanRoad, CountedSkipWithoutLimit) {
  counted({
      {"from the second", "Customer(skip: @k, sort: @s) { name }", R"({"k": 1, "s": {"name": 1}})", nullptr,
       R"([{"_id":"k2","name":"Bob"},{"_id":"k3","name":"Cid"}])"},
  });
}

// A sort applies its keys in the order the caller gave them, not in alphabetical order: by customer,
// then the newest order first; a single key and keys already in alphabetical order still work.
TEST_P(PlanRoad, SortsInTheCallersKeyOrder) {
  const char* by_customer_newest_first = R"([{"_id":"o1","custId":"k1"},{"_id":"o4","custId":"k2"},)"
                                         R"({"_id":"o3","custId":"k2"},{"_id":"o2","custId":"k2"},{"_id":"o5","custId":"k9"}])";
  queries({
      {"customer, then _id descending", "Order(sort: @s) { custId }", R"({"s": {"custId": 1, "_id": -1}})", nullptr,
       by_customer_newest_first},
      {"the same for a member", "Order(sort: @s) { custId }", R"({"s": {"custId": 1, "_id": -1}})", kMember,
       by_customer_newest_first},
      {"customer descending, then amount", "Order(sort: @s, limit: @l) { amt }", R"({"s": {"custId": -1, "amt": 1}, "l": 4})",
       kAdmin, R"([{"_id":"o5","amt":9},{"_id":"o3","amt":1},{"_id":"o4","amt":2},{"_id":"o2","amt":7}])"},
      {"keys already in alphabetical order", "Order(sort: @s) { amt }", R"({"s": {"_id": -1, "amt": 1}})", nullptr,
       R"([{"_id":"o5","amt":9},{"_id":"o4","amt":2},{"_id":"o3","amt":1},{"_id":"o2","amt":7},{"_id":"o1","amt":5}])"},
      {"one key", "Order(sort: @s) { amt }", R"({"s": {"amt": -1}})", nullptr,
       R"([{"_id":"o5","amt":9},{"_id":"o2","amt":7},{"_id":"o1","amt":5},{"_id":"o4","amt":2},{"_id":"o3","amt":1}])"},
      {"pass-through", "Order(pipeline: @p) { amt }", R"({"p": [{"$sort": {"custId": -1, "amt": 1}}, {"$limit": 3}]})",
       nullptr, R"([{"_id":"o5","amt":9},{"_id":"o3","amt":1},{"_id":"o4","amt":2}])"},
      {"grouped", "Order(group: @g, sort: @s) { custId n }",
       R"({"g": {"by": ["custId"], "agg": {"n": {"$count": "*"}}}, "s": {"n": 1, "custId": -1}})", nullptr,
       R"([{"custId":"k9","n":1},{"custId":"k1","n":1},{"custId":"k2","n":3}])"},
      {"a relation", "Customer(condition: @c) { name orders(sort: @os) { amt } }",
       R"({"c": {"_id": "k2"}, "os": {"custId": 1, "_id": -1}})", kMember,
       R"([{"_id":"k2","name":"Bob","orders":[{"amt":2},{"amt":1},{"amt":7}]}])"},
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, PlanRoad, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
