/*
 * Tests merge_federated, which takes a plan (sources with keys, join edges) and one result array
 * per source, and returns the first source's rows with related rows placed under each edge's
 * relation name, or an error text. Table-driven cases go through expect, which compares either
 * outcome as text and checks that the plan reads the same after the merge. Further tests check
 * pairing against id_key, the row cap, the order of input checks, release on deep values and
 * collect_at_path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/merge.hpp"
#include "fixture.hpp"

namespace quarnel::federation {
namespace {

using namespace fixture;

// The plan and results are JSON text. A want starting with '[' is compared as JSON; any other want
// is the exact error text.
struct Case {
  const char* name;
  const char* plan;
  const char* results;
  const char* want;  // the merged rows as JSON, or the error text
};

// Folds success and failure into one string, so a single comparison covers both. The results are
// moved in, so each call parses a fresh copy.
std::string merged_text(const Json& plan, Json results) {
  auto merged = merge_federated(plan, std::move(results));
  return merged ? merged->dump() : merged.error();
}

void expect(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const Json plan = J(c.plan);
    // Parsing and re-dumping the wanted rows lets the literal use any spacing and key order, since
    // objects print their keys sorted.
    const std::string want = c.want[0] == '[' ? J(c.want).dump() : c.want;
    EXPECT_EQ(merged_text(plan, J(c.results)), want) << c.name;
    // The plan is parsed again from its text and compared, so any change the merge made to the
    // plan it was given shows up.
    EXPECT_EQ(plan.dump(), J(c.plan).dump()) << c.name << ": the plan changed";
  }
}

// Orders (unit "0") with their customer (unit "1", "one") and their lines (unit "2", "many").
constexpr const char* kOrders = R"({"sources": [{"key": "0"}, {"key": "1"}, {"key": "2"}], "join": {"edges": [
    {"rel": "customer", "cardinality": "one", "local": "customerId", "foreign": "_id", "key": "1", "path": []},
    {"rel": "lines", "cardinality": "many", "local": "_id", "foreign": "orderId", "key": "2", "path": []}]}})";

TEST(FederatedMerge, JoinsByIdKey) {
  // Order o2 shows the empty cases: its customerId c9 matches no customer, so "customer" is null,
  // and no line has orderId o2, so "lines" is []. Order o1 gets the first c1 row, "Ann", and not
  // "Ann again". Only the exact text "one" merges as one, and when two sources share key "1", the
  // later source is the one joined.
  expect({
      {"one source without edges gives its rows back, whatever they are", R"({"sources": [{"key": "0"}]})",
       R"([[{"_id": 1}, 5, null, [1]]])", R"([{"_id": 1}, 5, null, [1]])"},
      {"empty units with a valid edge", kOrders, "[[], [], []]", "[]"},
      {"one places the first match or null, many every match in the unit's order or []", kOrders,
       R"([[{"_id": "o1", "customerId": "c1"}, {"_id": "o2", "customerId": "c9"}],
           [{"_id": "c1", "name": "Ann"}, {"_id": "c1", "name": "Ann again"}],
           [{"_id": "l2", "orderId": "o1"}, {"_id": "l1", "orderId": "o1"}, {"_id": "l3", "orderId": "o3"}]])",
       R"([{"_id": "o1", "customer": {"_id": "c1", "name": "Ann"}, "customerId": "c1",
            "lines": [{"_id": "l2", "orderId": "o1"}, {"_id": "l1", "orderId": "o1"}]},
           {"_id": "o2", "customer": null, "customerId": "c9", "lines": []}])"},
      {"keys compare as id key text: 5 and \"5\" and {$oid} match, 5 and 5.0 do not", kOrders,
       R"([[{"_id": 5, "customerId": {"$oid": "c1"}}, {"_id": 5.0, "customerId": 7}],
           [{"_id": "c1"}, {"_id": "7"}],
           [{"_id": "l1", "orderId": "5"}, {"_id": "l2", "orderId": 5.0}]])",
       R"([{"_id": 5, "customer": {"_id": "c1"}, "customerId": {"$oid": "c1"}, "lines": [{"_id": "l1", "orderId": "5"}]},
           {"_id": 5.0, "customer": {"_id": "7"}, "customerId": 7, "lines": [{"_id": "l2", "orderId": 5.0}]}])"},
      {"a value already under the relation name is replaced; rows that are no object are passed over", kOrders,
       R"([[{"_id": "o1", "customerId": "c1", "customer": "stale", "lines": "stale"}, 7],
           [{"_id": "c1"}, "junk"], [null, {"_id": "l1", "orderId": "o1"}]])",
       R"([{"_id": "o1", "customer": {"_id": "c1"}, "customerId": "c1", "lines": [{"_id": "l1", "orderId": "o1"}]}, 7])"},
      {"a cardinality other than one merges as many",
       R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
           {"rel": "c", "cardinality": "One", "local": "cid", "foreign": "_id", "key": "1"}]}})",
       R"([[{"cid": "c1"}], [{"_id": "c1"}]])", R"([{"c": [{"_id": "c1"}], "cid": "c1"}])"},
      {"two sources under one key: the later one's rows are joined",
       R"({"sources": [{"key": "0"}, {"key": "1"}, {"key": "1"}, {"nokey": true}, 5],
           "join": {"edges": [{"rel": "c", "cardinality": "one", "local": "cid", "foreign": "_id", "key": "1"}]}})",
       R"([[{"cid": "c1"}], [{"_id": "c1", "from": "first"}], [{"_id": "c1", "from": "second"}], [], []])",
       R"([{"c": {"_id": "c1", "from": "second"}, "cid": "c1"}])"},
      {"a join edge without an edges array, or without join, changes nothing",
       R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": {"rel": "c"}}})", R"([[{"a": 1}], [{"b": 2}]])",
       R"([{"a": 1}])"},
  });
}

// Missing or null keys pair with nothing. The text "null" is an ordinary key: the third order has
// customerId "null" and finds the customer whose _id is the text "null".
TEST(FederatedMerge, AbsentKeysMatchNothing) {
  // A parent without a local value has no related rows; rows without a foreign value belong to no
  // parent. Absent keys must never pair up with each other (nor with the text "null").
  expect({
      {"missing and null keys on either side", kOrders,
       R"([[{"_id": "o1"}, {"_id": "o2", "customerId": null}, {"customerId": "null"}],
           [{"name": "no id"}, {"_id": null}, {"_id": "null", "name": "text null"}],
           [{"_id": "l1"}, {"_id": "l2", "orderId": null}, {"_id": "l3", "orderId": "null"}]])",
       R"([{"_id": "o1", "customer": null, "lines": []},
           {"_id": "o2", "customer": null, "customerId": null, "lines": []},
           {"customer": {"_id": "null", "name": "text null"}, "customerId": "null", "lines": []}])"},
  });
}

// Each element of an array local value is a key. For o1, ["l3", null, "l1", "l3"] picks l1 and
// then l3, in the unit's order, each once; null is skipped. The nested ["l1"] of o3 matches only a
// row whose _id is ["l1"], so its "first" is null.
TEST(FederatedMerge, ArrayLocalValuesMatchTheirElements) {
  constexpr const char* plan = R"({"sources": [{"key": "0"}, {"key": "1"}, {"key": "2"}], "join": {"edges": [
      {"rel": "picked", "cardinality": "many", "local": "lineIds", "foreign": "_id", "key": "1", "path": []},
      {"rel": "first", "cardinality": "one", "local": "lineIds", "foreign": "_id", "key": "2", "path": []}]}})";
  // In the second case, o1 looks up l1 and l3. The unit's first row for either key is {"_id":
  // "l3", "n": 1}, so "first" takes it, even though l1 comes first in lineIds.
  expect({
      {"each matching row once, in the unit's order; one takes the earliest in that order", plan,
       R"([[{"_id": "o1", "lineIds": ["l3", null, "l1", "l3"]}, {"_id": "o2", "lineIds": []}, {"_id": "o3", "lineIds": [["l1"]]}],
           [{"_id": "l1"}, {"_id": "l2"}, {"_id": "l3"}, {"_id": ["l1"]}],
           [{"_id": "l1"}, {"_id": "l2"}, {"_id": "l3"}]])",
       R"([{"_id": "o1", "first": {"_id": "l1"}, "lineIds": ["l3", null, "l1", "l3"], "picked": [{"_id": "l1"}, {"_id": "l3"}]},
           {"_id": "o2", "first": null, "lineIds": [], "picked": []},
           {"_id": "o3", "first": null, "lineIds": [["l1"]], "picked": [{"_id": ["l1"]}]}])"},
      {"keys with several rows each: one takes the earliest row of any key, not the first key's first", plan,
       R"([[{"_id": "o1", "lineIds": ["l1", "l3"]}, {"_id": "o2", "lineIds": ["l1"]}],
           [],
           [{"_id": "l3", "n": 1}, {"_id": "l1", "n": 2}, {"_id": "l3", "n": 3}, {"_id": "l1", "n": 4}]])",
       R"([{"_id": "o1", "first": {"_id": "l3", "n": 1}, "lineIds": ["l1", "l3"], "picked": []},
           {"_id": "o2", "first": {"_id": "l1", "n": 2}, "lineIds": ["l1"], "picked": []}])"},
  });
}

// A path makes an edge match its local field in rows reached through earlier placements rather
// than in root rows. The region edge therefore reads the customers already placed under
// "customer", and the product edge reads whatever the root rows carry under "lines".
TEST(FederatedMerge, FollowsPathsThroughPlacedRows) {
  // Customers (unit "1") placed on orders, then each customer's region (unit "2") placed on them; lines
  // already nested by the root's own lookup get their product (unit "3").
  constexpr const char* plan = R"({"sources": [{"key": "0"}, {"key": "1"}, {"key": "2"}, {"key": "3"}], "join": {"edges": [
      {"rel": "customer", "cardinality": "one", "local": "customerId", "foreign": "_id", "key": "1", "path": []},
      {"rel": "region", "cardinality": "one", "local": "regionId", "foreign": "_id", "key": "2", "path": ["customer"]},
      {"rel": "product", "cardinality": "one", "local": "sku", "foreign": "code", "key": "3", "path": ["lines"]}]}})";
  // Customer c1 is placed on both o1 and o2, and both copies receive region r1. "lines" works
  // whether it is an array (o1, each element filled) or a single object (o2); o3's null lines are
  // passed over.
  expect({
      {"a row matched by two parents is placed in both, and the deeper edge fills both copies", plan,
       R"([[{"_id": "o1", "customerId": "c1", "lines": [{"sku": "p1"}, {"sku": "p2"}]},
            {"_id": "o2", "customerId": "c1", "lines": {"sku": "p1"}},
            {"_id": "o3", "customerId": "c9", "lines": null}],
           [{"_id": "c1", "regionId": "r1"}],
           [{"_id": "r1", "name": "North"}],
           [{"code": "p1", "title": "Pen"}]])",
       R"([{"_id": "o1", "customer": {"_id": "c1", "region": {"_id": "r1", "name": "North"}, "regionId": "r1"}, "customerId": "c1",
            "lines": [{"product": {"code": "p1", "title": "Pen"}, "sku": "p1"}, {"product": null, "sku": "p2"}]},
           {"_id": "o2", "customer": {"_id": "c1", "region": {"_id": "r1", "name": "North"}, "regionId": "r1"}, "customerId": "c1",
            "lines": {"product": {"code": "p1", "title": "Pen"}, "sku": "p1"}},
           {"_id": "o3", "customer": null, "customerId": "c9", "lines": null}])"},
      {"an edge reading the root unit joins the rows as the host passed them",
       R"({"sources": [{"key": "0"}], "join": {"edges": [
           {"rel": "boss", "cardinality": "one", "local": "bossId", "foreign": "_id", "key": "0", "path": []},
           {"rel": "reports", "cardinality": "many", "local": "_id", "foreign": "bossId", "key": "0", "path": []}]}})",
       R"([[{"_id": "a", "bossId": "b"}, {"_id": "b"}]])",
       R"([{"_id": "a", "boss": {"_id": "b"}, "bossId": "b", "reports": []},
           {"_id": "b", "boss": null, "reports": [{"_id": "a", "bossId": "b"}]}])"},
  });
}

// The edge "one" uses the value itself as its local key (k), and the edge "many" uses it as an
// element of an array (ks). Both must agree with id_key equality for every pair of values in the
// list.
TEST(FederatedMerge, KeysPairAsTheirIdKeysDo) {
  // The index reads strings and integers as key text without id_key; every pair of these values must
  // still pair up exactly when their id keys are equal, as a local value of its own (an array's
  // elements are its keys, so an array is given inside one) and inside an array.
  const Json values = J(R"([0, -0.0, 0.0, "0", 5, "5", 5.0, -1, "-1", 18446744073709551615, "18446744073709551615",
      -9223372036854775808, "-9223372036854775808", 9223372036854775807, true, "true", false, "false",
      1.5, "1.5", "", " ", {"$oid": "5"}, {"$oid": 5}, "{\"$oid\":5}", [5], "[5]", {"a": 1}, "{\"a\":1}", "null"])");
  constexpr const char* plan = R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
      {"rel": "one", "cardinality": "one", "local": "k", "foreign": "_id", "key": "1"},
      {"rel": "many", "cardinality": "many", "local": "ks", "foreign": "_id", "key": "1"}]}})";
  // For each local value, every listed value becomes a foreign row, and the expected "many" result
  // is the rows whose _id has the same id_key, in list order.
  for (const Json& local : values) {
    Json rows = Json::array();
    Json want_many = Json::array();
    for (const Json& foreign : values) {
      rows.push_back(Json{{"_id", foreign}});
      if (id_key(foreign) == id_key(local)) want_many.push_back(rows.back());
    }
    // An array given as k is wrapped so that the array itself is the single key, matching what ks
    // supplies.
    Json merged = merge_federated(J(plan), Json::array({Json::array({Json{{"k", local.is_array() ? Json::array({local}) : local}, {"ks", Json::array({local})}}}), rows}))
                      .value_or(Json());
    // A failed merge yields an empty Json through value_or, so this assertion stops before
    // merged[0] is read.
    ASSERT_EQ(merged.size(), 1u) << local.dump();
    EXPECT_EQ(merged[0]["many"], want_many) << local.dump();
    // "one" must be the earliest expected row, or null where nothing pairs.
    EXPECT_EQ(merged[0]["one"], want_many.empty() ? Json(nullptr) : want_many[0]) << local.dump();
  }
}

TEST(FederatedMerge, ReleaseLeavesNullWhateverTheDepth) {
  Json deep = Json::array();
  Json* inner = &deep;
  // Builds kMaxDepth + 10 nested levels, past kMaxDepth, each level an array whose first object's
  // "k" holds the next array.
  for (int i = 0; i < kMaxDepth + 10; ++i) {
    inner->push_back(Json{{"k", Json::array()}, {"s", "text"}});
    inner = &(*inner)[0]["k"];
  }
  // Each value is a copy, so release works on its own tree; scalars and an empty array must end
  // null too.
  for (Json value : {deep, J(R"({"a": [1, {"b": "c"}], "d": {}})"), Json("text"), Json(5), Json::array()}) {
    release(value);
    EXPECT_TRUE(value.is_null());
  }
}

TEST(FederatedMerge, EnforcesTheRowCap) {
  // A cap of 2: results of exactly 2 rows pass, and 3 rows fail. For [[1, 2, 3], 5], unit 0's row
  // count is reported before unit 1's non-array result, so results are checked one by one in
  // position order.
  constexpr const char* two = R"({"sources": [{"key": "0"}, {"key": "1"}], "maxRowsPerSource": 2})";
  expect({
      {"exactly the cap passes", two, "[[1, 2], [3, 4]]", "[1, 2]"},
      {"one more row fails, naming the position from 0", two, "[[1, 2], [3, 4, 5]]",
       "第 1 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"},
      {"the first offending result by position", two, "[[1, 2, 3], 5]",
       "第 0 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"},
      {"a cap of 0 admits only empty units", R"({"sources": [{"key": "0"}], "maxRowsPerSource": 0})", "[[1]]",
       "第 0 个取数单元返回 1 行，超过联邦内存 join 上限 0（拒绝静默全表拉取）"},
  });
  // A cap that is no non-negative integer falls back to 100000.
  Json big = Json::array();
  // The loop runs 0 through 100000, giving 100001 rows, one over the default cap.
  for (int i = 0; i <= 100000; ++i) big.push_back(i);
  // An absent cap, 2.5, -1, 1e1 (a floating number even though its value is whole) and the string
  // "5" all fall back to the default 100000.
  for (const char* cap : {"", R"(, "maxRowsPerSource": 2.5)", R"(, "maxRowsPerSource": -1)",
                          R"(, "maxRowsPerSource": 1e1)", R"(, "maxRowsPerSource": "5")"}) {
    const Json plan = J(std::string(R"({"sources": [{"key": "0"}])") + cap + "}");
    // The first 100000 rows pass, and the full 100001 fail with the default cap named in the
    // error.
    Json at_cap = Json::array({Json(big.begin(), big.end() - 1)});
    EXPECT_EQ(merge_federated(plan, std::move(at_cap)).value_or(Json()).size(), 100000u) << cap;
    EXPECT_EQ(merged_text(plan, Json::array({big})),
              "第 0 个取数单元返回 100001 行，超过联邦内存 join 上限 100000（拒绝静默全表拉取）")
        << cap;
  }
}

// The checks run in a fixed order: the plan's sources, then the result count (results that are no
// array count as 0), then each result, then each edge's rel and cardinality, then each edge's key.
// "edges are checked after every result" shows that a bad result at position 1 is reported before
// the bad second edge.
TEST(FederatedMerge, RefusesMalformedInput) {
  constexpr const char* one_edge = R"({"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
      {"rel": "c", "cardinality": "one", "local": "cid", "foreign": "_id", "key": "1"}, {"rel": "d"}]}})";
  expect({
      {"a plan that is no object", "[]", "[]", "联邦计划缺少 sources"},
      {"sources that are no array", R"({"sources": {"0": {}}})", "[]", "联邦计划缺少 sources"},
      {"fewer results than sources", kOrders, "[[], []]", "联邦结果数与取数单元数不一致: results = 2, sources = 3"},
      {"results that are no array hold none", kOrders, "{}", "联邦结果数与取数单元数不一致: results = 0, sources = 3"},
      {"a result that is no array", kOrders, R"([[], {"rows": []}, []])", "第 1 个取数单元的结果必须是数组"},
      {"edges are checked after every result", one_edge, "[[], 5]", "第 1 个取数单元的结果必须是数组"},
      {"an edge without cardinality fails even after a good edge", one_edge, "[[], []]", "非法 join 边：缺少 rel / cardinality"},
      {"an empty rel", R"({"sources": [{"key": "0"}], "join": {"edges": [{"rel": "", "cardinality": "one", "key": "0"}]}})",
       "[[]]", "非法 join 边：缺少 rel / cardinality"},
      {"an edge that is no object", R"({"sources": [{"key": "0"}], "join": {"edges": [5]}})", "[[]]",
       "非法 join 边：缺少 rel / cardinality"},
      {"an unknown key, even with empty root rows",
       R"({"sources": [{"key": "0"}], "join": {"edges": [{"rel": "c", "cardinality": "one", "key": "7"}]}})", "[[]]",
       "join 边引用了不存在的取数单元 key: 7"},
      {"a key that is no string reads as the empty key",
       R"({"sources": [{"key": "0"}], "join": {"edges": [{"rel": "c", "cardinality": "one", "key": 0}]}})", "[[]]",
       "join 边引用了不存在的取数单元 key: "},
  });
}

// collect_at_path collects pointers to the values found by following the path keys from each item.
// The value at a key that is an array adds its elements, one level per step. Items that are not
// objects or lack the key are passed over, so the top-level array item and 5 never contribute.
TEST(FederatedMerge, CollectsAlongPaths) {
  struct PathCase {
    const char* name;
    std::vector<std::string> path;
    const char* want;
  };
  const Json items = J(R"([{"a": [{"b": 1}, {"b": [2, 3]}, 9]}, {"a": {"b": 4}}, {"a": null}, {"c": 1}, 5, [{"a": {"b": 6}}]])");
  for (const auto& c : std::initializer_list<PathCase>{
           {"an empty path reaches every item", {}, R"([{"a": [{"b": 1}, {"b": [2, 3]}, 9]}, {"a": {"b": 4}}, {"a": null}, {"c": 1}, 5, [{"a": {"b": 6}}]])"},
           {"arrays are entered one level per step", {"a"}, R"([{"b": 1}, {"b": [2, 3]}, 9, {"b": 4}, null])"},
           {"no object or no key is passed over", {"a", "b"}, "[1, 2, 3, 4]"},
           {"a path longer than the values", {"a", "b", "c"}, "[]"},
       }) {
    // The output holds pointers into the items, so the walk runs on a local copy that outlives
    // them.
    Json copy = items;
    std::vector<Json*> out;
    collect_at_path(copy.get_ref<Json::array_t&>(), c.path, out);
    Json reached = Json::array();
    // The pointed-to values are copied out so they can be compared as one JSON array.
    for (const Json* value : out) reached.push_back(*value);
    EXPECT_EQ(reached.dump(), J(c.want).dump()) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::federation
