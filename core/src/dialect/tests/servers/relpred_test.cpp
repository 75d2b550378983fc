// Relation predicates run on real SQLite, PostgreSQL and MariaDB: the EXISTS subqueries must select
// exactly the posts the document store's `$lookup` / `$group` / `$match` selects, written down by hand.
#include <gtest/gtest.h>

#include "dialect/relpred.hpp"
#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

const Registry& registry() {
  static const Registry reg = quarnel::testing::registry_of({
             R"({"name": "Post", "collection": "posts", "timestamps": false, "fields": {"title": "string", "tagIds": "array"},
                 "relations": {"comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
                               "tags": {"model": "Tag", "type": "many", "localField": "tagIds", "foreignField": "_id"}}})"_json,
             R"({"name": "Tag", "collection": "tags", "timestamps": false, "fields": {"label": "string"}})"_json,
             R"({"name": "Comment", "collection": "comments", "timestamps": false,
                 "fields": {"postId": "string", "status": "string", "score": "double", "votes": "int", "authorId": "string",
                            "likedBy": "array"},
                 "relations": {"author": {"model": "Person", "type": "one", "localField": "authorId", "foreignField": "_id"},
                               "likers": {"model": "Person", "type": "many", "localField": "likedBy", "foreignField": "_id"}}})"_json,
             R"({"name": "Person", "collection": "people", "timestamps": false,
                 "fields": {"name": "string", "active": "boolean"}})"_json,
  });
  return reg;
}

// p4 has no comment; votes and scores are null or missing here and there.
const std::vector<std::pair<const char*, std::vector<Json>>>& tables() {
  static const std::vector<std::pair<const char*, std::vector<Json>>> data{
      {"Post", {R"({"_id": "p1", "title": "a", "tagIds": ["t1", "t2"]})"_json, R"({"_id": "p2", "title": "b", "tagIds": ["t2", "t9"]})"_json,
                R"({"_id": "p3", "title": "c", "tagIds": []})"_json, R"({"_id": "p4", "title": "d"})"_json}},
      {"Tag", {R"({"_id": "t1", "label": "x"})"_json, R"({"_id": "t2", "label": "y"})"_json, R"({"_id": "t3", "label": "z"})"_json}},
      {"Person", {R"({"_id": "u1", "name": "Ann", "active": true})"_json, R"({"_id": "u2", "name": "Bob", "active": false})"_json,
                  R"({"_id": "u3", "name": "Cy", "active": true})"_json}},
      {"Comment",
       {R"({"_id": "c1", "postId": "p1", "status": "ok", "score": 5, "votes": 2, "authorId": "u1", "likedBy": ["u1", "u3"]})"_json,
        R"({"_id": "c2", "postId": "p1", "status": "ok", "score": 3, "votes": null, "authorId": "u2"})"_json,
        R"({"_id": "c3", "postId": "p1", "status": "spam", "score": 1, "votes": 1, "authorId": "u3"})"_json,
        R"({"_id": "c4", "postId": "p2", "status": "ok", "score": null, "authorId": "u2", "likedBy": ["u1"]})"_json,
        R"({"_id": "c5", "postId": "p2", "status": "ok", "score": 4, "votes": 4, "authorId": "u3", "likedBy": ["u2"]})"_json,
        R"({"_id": "c6", "postId": "p3", "status": "spam", "score": 2})"_json}},
  };
  return data;
}

// Turns the proxy keys of the predicates into their subqueries, as the aggregation translation does.
class Proxies : public RelPredResolver {
 public:
  Proxies(Backend backend, std::vector<SqlRelPredicate> preds) : backend_(backend), preds_(std::move(preds)) {}

  Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& value, Binder& binder,
                                             std::vector<std::string>* warnings) override {
    if (!key.starts_with("__rp")) return std::optional<WhereClause>{};
    auto pred = std::ranges::find(preds_, key.substr(0, key.rfind('.')), &SqlRelPredicate::as);
    auto exists = value.find("$exists");
    if (pred == preds_.end() || exists == value.end() || !exists->is_boolean()) return fail("bad proxy");
    auto clause = exists_clause(backend_, "t", Table{post(), std::nullopt}, registry(), *pred, !exists->get<bool>(),
                                binder, warnings);
    if (!clause) return failure_of(clause);
    return std::optional<WhereClause>{std::move(*clause)};
  }

  static const Schema& post() { return **registry().get("Post"); }

 private:
  Backend backend_;
  std::vector<SqlRelPredicate> preds_;
};

// The predicate stage the planner writes: `$match` on the join test and `filter`, `$group` by the
// foreign key with `aggs`, then `having`. A `nested` lookup ("__rn0__author" or "__rn0__likers") comes first.
Json stage(const char* filter, const char* aggs, const char* having, const char* nested = nullptr,
           const char* as = "__rp0__comments") {
  Json clauses = Json::array({R"({"$expr": {"$eq": ["$postId", "$$rel__id"]}})"_json});
  for (const auto& c : Json::parse(filter)) clauses.push_back(c);
  Json group = Json::parse(aggs);
  group["_id"] = "$postId";
  Json pipeline = Json::array();
  if (nested) {
    pipeline.push_back(Json{{"$lookup", {{"as", nested}, {"from", "people"},
                                         {"pipeline", R"([{"$match": {"$expr": {"$eq": ["$_id", "$$nrel_x"]}}}])"_json}}}});
  }
  pipeline.push_back(Json{{"$match", {{"$and", clauses}}}});
  pipeline.push_back(Json{{"$group", group}});
  pipeline.push_back(Json{{"$match", Json::parse(having)}});
  return Json{{"as", as}, {"pipeline", pipeline}};
}

class ServerRelationPredicates : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const auto& [model, docs] : tables()) {
      const Schema& schema = **registry().get(model);
      ASSERT_TRUE(conn_->exec(harness::create_table(conn_->backend(), schema)));
      auto seeded = harness::seed(*conn_, schema, docs);
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  // The ids of the posts the root condition selects, in id order, or the error.
  std::string select(const Json& lookup, const Json& condition) {
    Backend backend = conn_->backend();
    auto pred = relpred::parse(lookup, Proxies::post(), registry(), backend);
    if (!pred) return pred.error();
    Proxies proxies(backend, {std::move(*pred)});
    Binder binder{backend, {}};
    std::vector<std::string> warnings;
    FilterScope scope{.alias = "t", .col = col_fn(Proxies::post()), .rel = &proxies, .binder = binder,
                      .warnings = &warnings};
    auto where = scope.root(condition);
    if (!where) return where.error();
    const Dialect& d = dialect_of(backend);
    std::string sql = "SELECT t." + d.quote_ident("_id") + " AS " + d.quote_ident("id") + " FROM " +
                      d.quote_ident("posts") + " t WHERE " + where->sql + " ORDER BY t." + d.quote_ident("_id");
    auto rows = conn_->query(sql, binder.params);
    if (!rows) return rows.error();
    std::string ids;
    for (const auto& row : *rows) ids += (ids.empty() ? "" : ",") + row["id"].get<std::string>();
    return ids;
  }

  std::unique_ptr<db::Connection> conn_;
};

TEST_P(ServerRelationPredicates, SelectExactlyTheirPosts) {
  struct Case {
    Json lookup;
    const char* condition;
    const char* ids;
  };
  const char* holds = R"({"__rp0__comments.0": {"$exists": true}})";
  const char* fails = R"({"__rp0__comments.0": {"$exists": false}})";
  const char* count = R"({"n": {"$sum": 1}})";
  const char* tagged = R"({"__rp0__tags.0": {"$exists": true}})";
  const char* untagged = R"({"__rp0__tags.0": {"$exists": false}})";
  for (const auto& c : std::vector<Case>{
           {stage(R"([{"status": "ok"}])", count, R"({"n": {"$gt": 1}})"), holds, "p1,p2"},
           {stage(R"([{"status": "ok"}])", count, R"({"n": {"$gt": 1}})"), fails, "p3,p4"},
           // Placeholders of the root condition and of the subquery number on together.
           {stage(R"([{"status": "ok"}])", count, R"({"n": {"$gt": 1}})"),
            R"({"title": {"$ne": "a"}, "__rp0__comments.0": {"$exists": true}})", "p2"},
           {stage("[]", count, R"({"n": {"$gte": 1}})"), R"({"$or": [{"title": "d"}, {"__rp0__comments.0": {"$exists": true}}]})",
            "p1,p2,p3,p4"},
           // A post whose comments carry no votes sums to 0, as the document store sums it.
           {stage("[]", R"({"s": {"$sum": "$votes"}})", R"({"s": {"$lt": 1}})"), holds, "p3"},
           {stage("[]", R"({"s": {"$sum": "$votes"}})", R"({"s": {"$gte": 3}})"), holds, "p1,p2"},
           {stage("[]", R"({"a": {"$avg": "$score"}})", R"({"a": {"$gt": 3.5}})"), holds, "p2"},
           {stage("[]", R"({"m": {"$max": "$score"}, "l": {"$min": "$score"}})", R"({"m": {"$gte": 5}, "l": {"$lte": 1}})"),
            holds, "p1"},
           {stage("[]", R"({"v": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$votes", null]}, null]}, 0, 1]}}})",
                  R"({"v": 2})"),
            holds, "p1"},
           // Conditions on the comment's author, through the nested lookup.
           {stage(R"([{"__rn0__author.name": "Cy"}])", count, R"({"n": {"$gte": 1}})", "__rn0__author"), holds, "p1,p2"},
           {stage(R"([{"status": "ok"}, {"__rn0__author.active": true}])", count, R"({"n": {"$gte": 1}})", "__rn0__author"), holds,
            "p1,p2"},
           {stage(R"([{"status": "ok"}, {"__rn0__author.name": {"$in": ["Ann", "Bob"]}}])", count, R"({"n": 2})", "__rn0__author"),
            holds, "p1"},
           {stage(R"([{"__rn0__author.name": {"$gt": "B"}}])", count, R"({"n": {"$gte": 1}})", "__rn0__author"), fails, "p3,p4"},
           // Over an array local field all related rows of a post form one group: two tags reach 2.
           {stage("[]", count, R"({"n": {"$gte": 2}})", nullptr, "__rp0__tags"), tagged, "p1"},
           {stage("[]", count, R"({"n": {"$gte": 2}})", nullptr, "__rp0__tags"), untagged, "p2,p3,p4"},
           {stage(R"([{"label": "y"}])", count, R"({"n": 1})", nullptr, "__rp0__tags"), tagged, "p1,p2"},
           // A nested relation through an array field of the comment.
           {stage(R"([{"__rn0__likers.name": "Ann"}])", count, R"({"n": {"$gte": 1}})", "__rn0__likers"), holds, "p1,p2"},
           {stage(R"([{"status": "ok"}, {"__rn0__likers.active": false}])", count, R"({"n": {"$gte": 1}})", "__rn0__likers"),
            holds, "p2"},
       }) {
    EXPECT_EQ(select(c.lookup, Json::parse(c.condition)), c.ids) << c.lookup.dump() << " " << c.condition;
  }
}

// The posts whose comments' group, by `aggs`, the document store keeps through each `$match` in turn.
std::string kept_by_mingo(const char* aggs, const std::vector<const char*>& havings) {
  Json group = Json::parse(aggs);
  group["_id"] = "$postId";
  Json pipeline = Json::array({{{"$group", group}}});
  for (const char* having : havings) pipeline.push_back({{"$match", Json::parse(having)}});
  auto groups = ::quarnel::testing::mingo::aggregate(Json{{"comments", tables().back().second}}, "comments", pipeline);
  if (!groups) return groups.error();
  std::vector<std::string> ids = harness::ids(*groups);
  std::ranges::sort(ids);
  return harness::join(ids);
}

// A condition on an accumulator compares within the JSON type of its values, as on a column: a count or
// sum is a number, a "$min"/"$max" has its field's type. The posts selected are those whose comments'
// group the document store keeps.
TEST_P(ServerRelationPredicates, ConditionsOnAccumulatorsCompareWithinATypeAsTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  const char* status = R"({"m": {"$max": "$status"}, "l": {"$min": "$status"}})";
  const char* numbers = R"({"n": {"$sum": 1}, "s": {"$sum": "$votes"}, "a": {"$avg": "$score"}})";
  for (const auto& [aggs, having] : std::vector<std::pair<const char*, const char*>>{
           {status, R"({"m": {"$gt": 5}})"},
           {status, R"({"l": {"$lt": 5}})"},
           {status, R"({"m": {"$ne": 5}})"},
           {status, R"({"l": {"$in": [1, "spam"]}})"},
           {status, R"({"$nor": [{"m": {"$gte": 0}}]})"},
           {status, R"({"m": {"$gte": "spam"}, "l": {"$lt": "p"}})"},
           {numbers, R"({"n": {"$gt": "1"}})"},
           {numbers, R"({"s": {"$lt": "9"}})"},
           {numbers, R"({"a": {"$ne": "3"}})"},
           {numbers, R"({"n": {"$gte": 2}, "s": {"$lte": 3}})"},
       }) {
    EXPECT_EQ(select(stage("[]", aggs, having), R"({"__rp0__comments.0": {"$exists": true}})"_json),
              kept_by_mingo(aggs, {having}))
        << aggs << " " << having;
  }
}

// Every `$match` after the group holds, as in the document store: none is passed over.
TEST_P(ServerRelationPredicates, EveryMatchAfterTheGroupHolds) {
  QUARNEL_REQUIRE_MINGO();
  const char* aggs = R"({"n": {"$sum": 1}, "s": {"$sum": "$votes"}})";
  for (const auto& havings : std::vector<std::vector<const char*>>{
           {R"({"n": {"$gte": 1}})", R"({"n": {"$gte": 2}})"},
           {R"({"n": {"$gte": 2}})", R"({"s": {"$lt": 3}})", R"({"$or": [{"n": 3}, {"s": 4}]})"},
           {"{}", R"({"s": {"$gt": 0}})"},
       }) {
    Json lookup = stage("[]", aggs, havings.front());
    for (std::size_t i = 1; i < havings.size(); ++i) lookup["pipeline"].push_back({{"$match", Json::parse(havings[i])}});
    EXPECT_EQ(select(lookup, R"({"__rp0__comments.0": {"$exists": true}})"_json), kept_by_mingo(aggs, havings))
        << lookup.dump();
  }
}

// A `$group` key that makes the same groups as the foreign key (a constant, a field no comment holds)
// selects the posts the document store selects with the whole predicate stage.
TEST_P(ServerRelationPredicates, GroupKeysOfTheSameGroupsAnswerAsTheDocumentStore) {
  QUARNEL_REQUIRE_MINGO();
  auto selected_by_mingo = [](Json lookup) {
    lookup["from"] = "comments";
    lookup["let"] = R"({"rel__id": "$_id"})"_json;
    Json pipeline = Json::array({{{"$lookup", std::move(lookup)}}, R"({"$match": {"__rp0__comments.0": {"$exists": true}}})"_json});
    Json collections = {{"posts", tables()[0].second}, {"comments", tables().back().second}};
    auto posts = ::quarnel::testing::mingo::aggregate(collections, "posts", pipeline);
    if (!posts) return posts.error();
    std::vector<std::string> ids = harness::ids(*posts);
    std::ranges::sort(ids);
    return harness::join(ids);
  };
  for (const char* key : {"null", "7", R"("all")", R"("$zzz")", R"("$PostId")", R"("$postId")"}) {
    for (const char* having : {R"({"n": {"$gte": 2}})", R"({"n": 1})"}) {
      Json lookup = stage("[]", R"({"n": {"$sum": 1}})", having);
      lookup["pipeline"][1]["$group"]["_id"] = Json::parse(key);
      EXPECT_EQ(select(lookup, R"({"__rp0__comments.0": {"$exists": true}})"_json), selected_by_mingo(lookup))
          << key << " " << having;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerRelationPredicates, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
