// Grouped queries run on real SQLite, PostgreSQL and MariaDB: every server must give exactly the
// documents the document store gives for the same `$group`, written down here by hand, in order.
#include <gtest/gtest.h>

#include "dialect/group.hpp"
#include "dialect/restore.hpp"
#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "reference.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

const Registry& registry() {
  static const Registry reg = [] {
    Registry r;
    auto ok = r.register_(R"({"name": "Sale", "collection": "sales", "timestamps": false,
                              "fields": {"city": "string", "amount": "int", "price": "double",
                                         "paid": "boolean", "note.text": "string"}})"_json);
    if (!ok) ADD_FAILURE() << ok.error();
    return r;
  }();
  return reg;
}

// A null city and a missing one group together; amount and price are null or missing here and there.
const std::vector<Json>& sales() {
  static const std::vector<Json> docs{
      R"({"_id": "s1", "city": "A", "amount": 10, "price": 1.5, "paid": true, "note.text": "x"})"_json,
      R"({"_id": "s2", "city": "A", "amount": 5, "price": 2.5, "paid": false, "note.text": "x"})"_json,
      R"({"_id": "s3", "city": "B", "amount": 7, "paid": true})"_json,
      R"({"_id": "s4", "city": "B", "amount": null, "price": 4.0})"_json,
      R"({"_id": "s5", "city": null, "amount": 3, "paid": false})"_json,
      R"({"_id": "s6", "city": "C", "price": 1.0, "paid": true, "note.text": "y"})"_json,
      R"({"_id": "s7", "amount": 1})"_json,
  };
  return docs;
}

struct Query {
  const char* group;
  const char* conditions = "[]";
  const char* having = nullptr;
  const char* sort = "[]";
  std::int64_t skip = 0;
  std::optional<std::int64_t> limit;
  const char* projection = nullptr;
};

class ServerGroups : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    const Schema& schema = **registry().get("Sale");
    ASSERT_TRUE(conn_->exec(harness::create_table(conn_->backend(), schema)));
    auto seeded = harness::seed(*conn_, schema, sales());
    ASSERT_TRUE(seeded) << seeded.error();
  }

  // The documents in the order the statement gives them, or the error.
  std::string run(const Query& q) {
    auto group_spec = parse_group(Json::parse(q.group));
    if (!group_spec) return group_spec.error();
    auto conditions = Json::parse(q.conditions).get<std::vector<Json>>();
    std::vector<SortEntry> sort;
    for (const auto& e : Json::parse(q.sort)) sort.emplace_back(e[0].get<std::string>(), e[1].get<std::int64_t>());
    Json having = q.having ? Json::parse(q.having) : Json();
    Json projection = q.projection ? Json::parse(q.projection) : Json();
    Binder binder{conn_->backend(), {}};
    std::vector<std::string> warnings;
    auto stmt = translate_group(Table{**registry().get("Sale"), std::nullopt}, *group_spec, conditions,
                                q.having ? &having : nullptr, sort, q.skip, q.limit,
                                q.projection ? &projection : nullptr, binder, warnings);
    if (!stmt) return stmt.error();
    auto rows = conn_->query(stmt->text, binder.params);
    if (!rows) return rows.error();
    auto docs = restore_rows(*stmt->row_shape, *rows);
    if (!docs) return docs.error();
    return docs->dump();
  }

  // The groups a `$group` stage keeps under the condition `having`, on the server and in the document
  // store, sorted by "_id": the same documents.
  void expect_kept_as_in_the_document_store(const Json& group, const char* having) {
    Json command{{"kind", "aggregate"}, {"collection", "sales"}, {"source", "default"}, {"namespace", nullptr},
                 {"pipeline", Json::array({group, {{"$match", Json::parse(having)}}})}};
    auto out = harness::run(*conn_, registry(), command);
    auto want = reference::answer(registry(), {{"Sale", sales()}}, command);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(out ? reference::comparable(out->docs).dump() : out.error(),
              reference::comparable(reference::by_id(*want)).dump())
        << having;
  }

  std::unique_ptr<db::Connection> conn_;
};

TEST_P(ServerGroups, SameDocumentsAsTheDocumentStore) {
  struct Case {
    Query query;
    const char* docs;
  };
  const char* per_city = R"({"_id": "$city", "n": {"$sum": 1}, "total": {"$sum": "$amount"},
                             "avgPrice": {"$avg": "$price"}, "lo": {"$min": "$paid"}, "hi": {"$max": "$paid"}})";
  for (const auto& c : std::vector<Case>{
           // The builder's shape: key renamed by the projection. Integer sums stay integers, a group
           // without any amount sums to 0, booleans come back as booleans, null sorts first.
           {{.group = per_city, .sort = R"([["_id", 1]])",
             .projection = R"({"city": "$_id", "_id": 0, "n": 1, "total": 1, "avgPrice": 1, "lo": 1, "hi": 1})"},
            R"([{"avgPrice":null,"city":null,"hi":false,"lo":false,"n":2,"total":4},)"
            R"({"avgPrice":2.0,"city":"A","hi":true,"lo":false,"n":2,"total":15},)"
            R"({"avgPrice":4.0,"city":"B","hi":true,"lo":true,"n":2,"total":7},)"
            R"({"avgPrice":1.0,"city":"C","hi":true,"lo":true,"n":1,"total":0}])"},
           // Having, descending order and paging over the outputs.
           {{.group = per_city, .having = R"({"n": {"$gte": 2}})", .sort = R"([["total", -1]])", .skip = 1, .limit = 2,
             .projection = R"({"city": "$_id", "_id": 0, "n": 1, "total": 1})"},
            R"([{"city":"B","n":2,"total":7},{"city":null,"n":2,"total":4}])"},
           {{.group = per_city, .having = R"({"$or": [{"_id": null}, {"hi": false}]})", .sort = R"([["_id", -1]])",
             .projection = R"({"_id": 1, "n": 1})"},
            R"([{"_id":null,"n":2}])"},
           // Without a projection the key is the document's "_id"; null sorts last descending.
           {{.group = R"({"_id": "$city", "n": {"$sum": 1}})", .sort = R"([["_id", -1]])"},
            R"([{"_id":"C","n":1},{"_id":"B","n":2},{"_id":"A","n":2},{"_id":null,"n":2}])"},
           // Several keys nest under "_id"; a missing boolean is left out of it (a group apart from null).
           {{.group = R"({"_id": {"c": "$city", "p": "$paid"}, "n": {"$sum": 1}})",
             .conditions = R"([{"city": {"$in": ["A", "B"]}}])", .sort = R"([["_id.c", 1], ["_id.p", 1]])"},
            R"([{"_id":{"c":"A","p":false},"n":1},{"_id":{"c":"A","p":true},"n":1},)"
            R"({"_id":{"c":"B"},"n":1},{"_id":{"c":"B","p":true},"n":1}])"},
           // No key: one group over the selected rows; none selected gives the builder's default row.
           {{.group = R"({"_id": null, "n": {"$sum": 1}, "total": {"$sum": "$amount"},
                          "priced": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$price", null]}, null]}, 0, 1]}}})",
             .projection = R"({"_id": 0, "n": 1, "total": 1, "priced": 1})"},
            R"([{"n":7,"priced":4,"total":26}])"},
           {{.group = R"({"_id": null, "n": {"$sum": 1}, "total": {"$sum": "$amount"}})",
             .conditions = R"([{"city": "Z"}])", .projection = R"({"_id": 0, "n": 1, "total": 1})"},
            R"([{"n":0,"total":null}])"},
           {{.group = R"({"_id": null, "n": {"$sum": 1}})", .having = R"({"n": {"$gt": 100}})", .projection = R"({"_id": 0, "n": 1})"},
            "[]"},
           {{.group = R"({"_id": null, "n": {"$sum": 1}})", .having = R"({"n": {"$gt": 1}})", .projection = R"({"_id": 0, "n": 1})"},
            R"([{"n":7}])"},
           // A column whose name holds a dot.
           {{.group = R"({"_id": "$note.text", "n": {"$sum": 1}})", .conditions = R"([{"note.text": {"$ne": null}}])",
             .sort = R"([["_id", 1]])", .projection = R"({"note": "$_id", "_id": 0, "n": 1})"},
            R"([{"n":2,"note":"x"},{"n":1,"note":"y"}])"},
       }) {
    EXPECT_EQ(run(c.query), c.docs) << c.query.group;
  }
}

// A condition on a grouped output compares within the JSON type of its values, as on a column: a count,
// sum or average is a number, a "$min"/"$max" and a key have their field's type. A value of another type
// never meets it and its negations select every group; the servers would convert it (SQLite, MariaDB)
// or refuse the statement (PostgreSQL). Compared with what the document store gives for the same
// pipeline on the same documents.
TEST_P(ServerGroups, GroupedConditionsCompareWithinATypeAsTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  const Json per_paid = R"({"$group": {"_id": "$paid", "lo": {"$min": "$city"}, "hi": {"$max": "$city"},
                                         "p": {"$min": "$paid"}, "q": {"$max": "$paid"}, "n": {"$sum": 1},
                                         "total": {"$sum": "$amount"}, "avgPrice": {"$avg": "$price"}}})"_json;
  for (const char* having : {
           // Strings against numbers; a boolean against numbers and strings.
           R"({"lo": {"$gt": 5}})", R"({"hi": {"$lt": 5}})", R"({"lo": {"$gte": 0, "$lte": "Z"}})",
           R"({"lo": {"$ne": 5}})", R"({"lo": {"$in": [5, "A"]}})", R"({"lo": {"$nin": [5, "A"]}})",
           R"({"p": 1})", R"({"p": {"$ne": 1}})", R"({"q": {"$gte": 0}})", R"({"q": {"$lt": "x"}})",
           R"({"_id": {"$gt": 0}})", R"({"_id": {"$nin": [1, true]}})",
           // Numbers against strings and booleans.
           R"({"n": {"$gt": "1"}})", R"({"n": {"$lt": "9"}})", R"({"total": {"$ne": "15"}})", R"({"avgPrice": true})",
           R"({"n": {"$in": ["2", 3]}})",
           // Negations select every group such a comparison leaves out.
           R"({"$nor": [{"lo": {"$gt": 5}}]})", R"({"hi": {"$not": {"$lt": 5}}})", R"({"$nor": [{"n": "3"}]})",
           // Within the type the servers compare as before.
           R"({"lo": {"$gte": "B"}})", R"({"p": true})", R"({"q": {"$ne": true}})", R"({"n": {"$gte": 3}})",
           R"({"total": {"$lt": 15}, "avgPrice": {"$gte": 1}})", R"({"lo": {"$gte": null}})", R"({"avgPrice": {"$lte": null}})",
       }) {
    expect_kept_as_in_the_document_store(per_paid, having);
  }
}

// Every output of a `$group` is in its document, null or not, except a key inside an "_id" object
// whose field the group's documents lack: "$exists", null and null in a range comparison read that
// as the document store does (a null city and a missing one are two groups here).
TEST_P(ServerGroups, OutputsAreThereAsInTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  const Json by_city_paid = R"({"$group": {"_id": {"c": "$city", "p": "$paid"}, "lo": {"$min": "$amount"},
                                            "n": {"$sum": 1}}})"_json;
  const Json by_city = R"({"$group": {"_id": "$city", "lo": {"$min": "$amount"}}})"_json;
  for (const auto& [group, having] : std::vector<std::pair<const Json*, const char*>>{
           {&by_city_paid, R"({"_id.c": {"$gte": null}})"},
           {&by_city_paid, R"({"_id.c": {"$lte": null}, "_id.p": false})"},
           {&by_city_paid, R"({"_id.c": null})"},
           {&by_city_paid, R"({"_id.p": {"$exists": false}})"},
           {&by_city_paid, R"({"_id.p": {"$exists": true}})"},
           {&by_city_paid, R"({"_id.c": {"$not": {"$gte": null}}})"},
           {&by_city_paid, R"({"$nor": [{"_id.c": {"$exists": true}}]})"},
           {&by_city_paid, R"({"lo": {"$exists": false}})"},
           {&by_city_paid, R"({"lo": {"$exists": true}, "n": {"$gte": 1}})"},
           {&by_city_paid, R"({"lo": {"$lte": null}})"},
           {&by_city, R"({"_id": {"$exists": false}})"},
           {&by_city, R"({"_id": {"$exists": true}})"},
           {&by_city, R"({"_id": {"$gte": null}})"},
           {&by_city, R"({"lo": {"$exists": true}})"},
       }) {
    expect_kept_as_in_the_document_store(*group, having);
  }
}

// The grouped documents hold "_id" and the accumulated outputs alone: a stage after the `$group` that
// names anything else, the key's own source field among them, finds it missing in every document, as
// the document store does, however the table's column reads. Whole pipelines, compared in order.
TEST_P(ServerGroups, NamesTheGroupDidNotWriteAreMissingAsInTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  const char* by_city = R"({"$group": {"_id": "$city", "n": {"$sum": 1}, "total": {"$sum": "$amount"}}})";
  const char* by_city_paid = R"({"$group": {"_id": {"c": "$city", "p": "$paid"}, "n": {"$sum": 1}}})";
  for (const auto& [group, after] : std::vector<std::pair<const char*, const char*>>{
           {by_city, R"([{"$match": {"city": "A"}}])"},
           {by_city, R"([{"$match": {"city": {"$in": ["A", "B"]}}}])"},
           {by_city, R"([{"$match": {"region": "north"}}])"},
           {by_city, R"([{"$match": {"city": {"$exists": false}}}, {"$sort": {"_id": 1}}])"},
           {by_city, R"([{"$match": {"amount": {"$exists": true}}}])"},
           {by_city, R"([{"$match": {"city": {"$ne": "A"}}}, {"$sort": {"_id": -1}}])"},
           {by_city, R"([{"$match": {"$or": [{"city": "A"}, {"n": 1}]}}])"},
           {by_city, R"([{"$match": {"n": 2}}, {"$match": {"city": {"$nin": ["A"]}}}, {"$sort": {"_id": 1}}])"},
           {by_city, R"([{"$match": {"_id.x": {"$exists": false}, "total.y": {"$not": {"$gte": 0}}}}, {"$sort": {"_id": 1}}])"},
           {by_city, R"([{"$sort": {"city": 1, "amount": -1, "total": -1, "_id": 1}}])"},
           {by_city, R"([{"$sort": {"_id": -1}}, {"$sort": {"city": 1}}, {"$limit": 3}])"},
           {by_city_paid, R"([{"$match": {"c": "A"}}])"},
           {by_city_paid, R"([{"$match": {"city": "B", "_id.c": "B"}}])"},
           {by_city_paid, R"([{"$match": {"p": {"$exists": false}, "_id.c": "B"}}, {"$sort": {"_id.p": 1}}])"},
           {by_city_paid, R"([{"$sort": {"c": -1, "paid": 1, "_id.c": 1, "_id.p": -1}}])"},
       }) {
    Json pipeline = Json::parse(after);
    pipeline.insert(pipeline.begin(), Json::parse(group));
    Json command{{"kind", "aggregate"}, {"collection", "sales"}, {"source", "default"}, {"namespace", nullptr},
                 {"pipeline", pipeline}};
    auto out = harness::run(*conn_, registry(), command);
    auto want = reference::answer(registry(), {{"Sale", sales()}}, command);
    ASSERT_TRUE(want) << want.error();
    // Without a sort the order of the groups is the server's own.
    const bool ordered = std::ranges::any_of(pipeline, [](const Json& stage) { return stage.contains("$sort"); });
    EXPECT_EQ(out ? reference::comparable(ordered ? out->ordered : out->docs).dump() : out.error(),
              reference::comparable(ordered ? *want : reference::by_id(*want)).dump())
        << group << " " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerGroups, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
