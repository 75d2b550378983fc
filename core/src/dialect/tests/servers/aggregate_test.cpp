// Aggregate commands (relation joins, paged relations, computed aggregates, ordering and paging of
// documents) run on real SQLite, PostgreSQL and MariaDB: every server must rebuild exactly the
// documents written down here by hand, in the order written down.
#include <gtest/gtest.h>

#include <set>

#include "../blog_fixture.hpp"
#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "reference.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;
using blog::registry;

// Authors with and without posts, a mentor chain, a missing age; posts with and without an author,
// a null score; comments on some posts only.
const reference::Tables& data() {
  static const reference::Tables docs{
      {"Author",
       {R"({"_id": "a1", "name": "Ann", "age": 30, "active": true, "meta": {"level": 10}, "friendIds": ["a2"], "mentorId": "a2"})"_json,
        R"({"_id": "a2", "name": "Bob", "age": 25, "active": false, "meta": {"level": 9}, "friendIds": []})"_json,
        R"({"_id": "a3", "name": "Cid", "age": null, "meta": {"level": "x"}, "mentorId": "a1", "friendIds": ["a2", "a9", "a1", "a2"]})"_json,
        R"({"_id": "a4", "name": "Dee", "age": 40, "meta": {"level": true}})"_json}},
      {"Post",
       {R"({"_id": "p1", "title": "One", "authorId": "a1", "score": 5, "published": true, "tags": ["x"], "meta": {"k": 1}})"_json,
        R"({"_id": "p2", "title": "Two", "authorId": "a1", "score": 7.5, "published": false})"_json,
        R"({"_id": "p3", "title": "Three", "authorId": "a2", "score": 2.5, "published": true})"_json,
        R"({"_id": "p4", "title": "Four", "authorId": "a3", "score": null, "published": true})"_json,
        R"({"_id": "p5", "title": "Five", "authorId": "nobody", "score": 1, "published": true})"_json}},
      {"Comment",
       {R"({"_id": "c1", "postId": "p1", "body": "first", "rating": 3})"_json,
        R"({"_id": "c2", "postId": "p1", "body": "second", "rating": 5})"_json,
        R"({"_id": "c3", "postId": "p1", "body": "third", "rating": 1})"_json,
        R"({"_id": "c4", "postId": "p3", "body": "fourth", "rating": 4})"_json,
        R"({"_id": "c5", "postId": "p2", "body": "fifth", "rating": 2})"_json}},
  };
  return docs;
}

class ServerAggregates : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const auto& [model, docs] : data()) {
      const Schema& schema = **registry().get(model);
      ASSERT_TRUE(conn_->exec(harness::create_table(conn_->backend(), schema)));
      auto seeded = harness::seed(*conn_, schema, docs);
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  // The documents of an aggregate command, in the order the rows give them, or the error.
  std::string run(const char* collection, const Json& pipeline) {
    auto out = harness::run(*conn_, registry(), blog::aggregate(collection, pipeline));
    return out ? out->ordered.dump() : out.error();
  }

  std::unique_ptr<db::Connection> conn_;
};

// Only the listed keys of every object, at every depth: related documents carry all their fields.
Json pick(const Json& value, const std::set<std::string>& keys) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(pick(element, keys));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (keys.contains(key)) out[key] = pick(member, keys);
  }
  return out;
}

// Compared with the document store's answer on the same documents: related documents carry what
// their relation selects (whole when it selects everything), nulls included.
TEST_P(ServerAggregates, RelationsAndComputedAggregatesRebuildWholeDocuments) {
  QUARNEL_REQUIRE_MINGO();
  for (const auto& [gql, params] : std::vector<std::pair<const char*, const char*>>{
           {"Author(sort: @s) { name postCount bestScore meanScore scoreSum posts(sort: @ps) { title score } mentor { name } }",
            R"({"s": {"name": 1}, "ps": {"title": 1}})"},
           {"Author(sort: @s) { name posts(sort: @ps) mentor }", R"({"s": {"name": 1}, "ps": {"title": 1}})"},
       }) {
    Json command = blog::aggregate("authors", blog::stages(gql, Json::parse(params)));
    auto out = harness::run(*conn_, registry(), command);
    ASSERT_TRUE(out) << out.error();
    auto want = reference::answer(registry(), data(), command);
    ASSERT_TRUE(want) << want.error();
    // The related rows a computed aggregate is figured from ("_postCount"...) are the planner's
    // final projection's to drop; this stage list has none.
    for (Json& doc : *want) {
      for (const char* helper : {"_postCount", "_bestScore", "_meanScore", "_scoreSum"}) doc.erase(helper);
    }
    EXPECT_EQ(reference::comparable(out->ordered).dump(), reference::comparable(*want).dump()) << gql;
  }
}

TEST_P(ServerAggregates, OrdersAndPagesCountDocuments) {
  struct Case {
    const char* collection;
    const char* gql;
    const char* params;
    const char* docs;  // _id, title, name, body and the relations, in order
  };
  for (const auto& c : std::vector<Case>{
           // Missing and null values first ascending, last descending, on every server.
           {"authors", "Author(sort: @s) { name }", R"({"s": {"age": 1}})",
            R"([{"_id":"a3","name":"Cid"},{"_id":"a2","name":"Bob"},{"_id":"a1","name":"Ann"},{"_id":"a4","name":"Dee"}])"},
           {"authors", "Author(sort: @s) { name }", R"({"s": {"age": -1}})",
            R"([{"_id":"a4","name":"Dee"},{"_id":"a1","name":"Ann"},{"_id":"a2","name":"Bob"},{"_id":"a3","name":"Cid"}])"},
           // Inside a JSON column: numbers by value (9 before 10), then strings, then booleans.
           {"authors", "Author(sort: @s) { name }", R"({"s": {"meta.level": 1}})",
            R"([{"_id":"a2","name":"Bob"},{"_id":"a1","name":"Ann"},{"_id":"a3","name":"Cid"},{"_id":"a4","name":"Dee"}])"},
           {"authors", "Author(sort: @s) { name }", R"({"s": {"meta.level": -1}})",
            R"([{"_id":"a4","name":"Dee"},{"_id":"a3","name":"Cid"},{"_id":"a1","name":"Ann"},{"_id":"a2","name":"Bob"}])"},
           // A page of documents, not of joined rows: p1 brings three comments and still counts once.
           {"posts", "Post(sort: @s, skip: @k, limit: @l) { title author { name } comments(sort: @cs) { body } }",
            R"({"s": {"author.name": -1, "title": 1}, "k": 1, "l": 2, "cs": {"rating": 1}})",
            R"([{"_id":"p3","author":{"_id":"a2","name":"Bob"},"comments":[{"_id":"c4","body":"fourth"}],"title":"Three"},)"
            R"({"_id":"p1","author":{"_id":"a1","name":"Ann"},"comments":[{"_id":"c3","body":"third"},{"_id":"c1","body":"first"},)"
            R"({"_id":"c2","body":"second"}],"title":"One"}])"},
           {"posts", "Post(sort: @s, limit: @l) { title comments(sort: @cs) { body } }", R"({"s": {"title": 1}, "l": 3, "cs": {"body": 1}})",
            R"([{"_id":"p5","comments":[],"title":"Five"},{"_id":"p4","comments":[],"title":"Four"},)"
            R"({"_id":"p1","comments":[{"_id":"c1","body":"first"},{"_id":"c2","body":"second"},{"_id":"c3","body":"third"}],"title":"One"}])"},
           // Ordered by a field of a "many" relation: each author where its best (or least) post puts it.
           {"authors", "Author(sort: @s, skip: @k, limit: @l) { name posts { title } }",
            R"({"s": {"posts.score": -1, "name": 1}, "k": 1, "l": 2})",
            R"([{"_id":"a2","name":"Bob","posts":[{"_id":"p3","title":"Three"}]},{"_id":"a3","name":"Cid","posts":[{"_id":"p4","title":"Four"}]}])"},
           // An array of ids joins the documents it lists, each once; an unknown id joins nothing.
           {"authors", "Author(sort: @s) { name friendCount friends(sort: @fs) { name } }", R"({"s": {"_id": 1}, "fs": {"name": -1}})",
            R"([{"_id":"a1","friendCount":1,"friends":[{"_id":"a2","name":"Bob"}],"name":"Ann"},)"
            R"({"_id":"a2","friendCount":0,"friends":[],"name":"Bob"},)"
            R"({"_id":"a3","friendCount":2,"friends":[{"_id":"a2","name":"Bob"},{"_id":"a1","name":"Ann"}],"name":"Cid"},)"
            R"({"_id":"a4","friendCount":0,"friends":[],"name":"Dee"}])"},
           // A paged relation: its best two comments, in its order; then only the second best.
           {"posts", "Post(sort: @s) { title comments(sort: @cs, limit: @cl) { body } }",
            R"({"s": {"title": 1}, "cs": {"rating": -1}, "cl": 2})",
            R"([{"_id":"p5","comments":[],"title":"Five"},{"_id":"p4","comments":[],"title":"Four"},)"
            R"({"_id":"p1","comments":[{"_id":"c2","body":"second"},{"_id":"c1","body":"first"}],"title":"One"},)"
            R"({"_id":"p3","comments":[{"_id":"c4","body":"fourth"}],"title":"Three"},{"_id":"p2","comments":[{"_id":"c5","body":"fifth"}],"title":"Two"}])"},
           {"posts", "Post(condition: @c, sort: @s) { title comments(sort: @cs, skip: @ck, limit: @cl) { body } }",
            R"({"c": {"_id": {"$in": ["p1", "p3"]}}, "s": {"_id": 1}, "cs": {"rating": -1}, "ck": 1, "cl": 1})",
            R"([{"_id":"p1","comments":[{"_id":"c1","body":"first"}],"title":"One"},{"_id":"p3","comments":[],"title":"Three"}])"},
           // Nested relations, a relation's own condition, and a paged relation with a relation below it.
           {"authors", "Author(sort: @s) { name posts(sort: @ps, condition: @pc) { title comments(sort: @cs) { body } } }",
            R"({"s": {"_id": 1}, "ps": {"title": -1}, "pc": {"published": true}, "cs": {"rating": -1}})",
            R"([{"_id":"a1","name":"Ann","posts":[{"_id":"p1","comments":[{"_id":"c2","body":"second"},{"_id":"c1","body":"first"},)"
            R"({"_id":"c3","body":"third"}],"title":"One"}]},{"_id":"a2","name":"Bob","posts":[{"_id":"p3","comments":[{"_id":"c4","body":"fourth"}],"title":"Three"}]},)"
            R"({"_id":"a3","name":"Cid","posts":[{"_id":"p4","comments":[],"title":"Four"}]},{"_id":"a4","name":"Dee","posts":[]}])"},
           {"authors", "Author(condition: @c) { name posts(sort: @ps, limit: @pl) { title comments(sort: @cs) { body } } }",
            R"({"c": {"_id": "a1"}, "ps": {"score": -1}, "pl": 1, "cs": {"rating": 1}})",
            R"([{"_id":"a1","name":"Ann","posts":[{"_id":"p2","comments":[{"_id":"c5","body":"fifth"}],"title":"Two"}]}])"},
       }) {
    auto out = harness::run(*conn_, registry(), blog::aggregate(c.collection, blog::stages(c.gql, Json::parse(c.params))));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(pick(out->ordered, {"_id", "title", "name", "body", "author", "comments", "posts", "friends", "friendCount"}).dump(),
              c.docs)
        << c.gql;
  }
}

TEST_P(ServerAggregates, GroupsAndRelationPredicatesThroughTheCommand) {
  struct Case {
    const char* collection;
    const char* gql;
    const char* params;
    const char* docs;
  };
  for (const auto& c : std::vector<Case>{
           {"posts", "Post(condition: @c, group: @g, sort: @s) { authorId n best }",
            R"({"c": {"published": true}, "g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}, "best": {"$max": "score"}}}, "s": {"authorId": 1}})",
            R"([{"authorId":"a1","best":5.0,"n":1},{"authorId":"a2","best":2.5,"n":1},{"authorId":"a3","best":null,"n":1},)"
            R"({"authorId":"nobody","best":1.0,"n":1}])"},
           {"posts", "Post(condition: @c, sort: @s) { title }", R"({"c": {"comments": {"$count": {"$gte": 2}}}, "s": {"title": 1}})",
            R"([{"_id":"p1","authorId":"a1","meta":{"k":1},"published":true,"score":5.0,"tags":["x"],"title":"One"}])"},
           {"posts", "Post(condition: @c, sort: @s, limit: @l) { title comments { body } }",
            R"({"c": {"comments": {"$exists": false}}, "s": {"title": -1}, "l": 1})",
            R"([{"_id":"p4","authorId":"a3","comments":[],"published":true,"score":null,"title":"Four"}])"},
       }) {
    auto out = harness::run(*conn_, registry(), blog::aggregate(c.collection, blog::stages(c.gql, Json::parse(c.params))));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->ordered.dump(), c.docs) << c.gql;
  }
}

TEST_P(ServerAggregates, HostPipelines) {
  struct Case {
    const char* collection;
    const char* pipeline;
    const char* docs;
  };
  for (const auto& c : std::vector<Case>{
           // Skip and limit count in stage order.
           {"authors", R"([{"$sort": {"name": 1}}, {"$limit": 3}, {"$skip": 1}])", R"([{"_id":"a2"},{"_id":"a3"}])"},
           {"authors", R"([{"$sort": {"name": 1}}, {"$skip": 1}, {"$skip": 1}])", R"([{"_id":"a3"},{"_id":"a4"}])"},
           {"authors", R"([{"$sort": {"name": 1}}, {"$limit": 3}, {"$skip": 1}, {"$lookup": {"as": "posts"}}])",
            R"([{"_id":"a2","posts":[{"_id":"p3"}]},{"_id":"a3","posts":[{"_id":"p4"}]}])"},
           // A later $sort is the primary order.
           {"posts", R"([{"$sort": {"title": 1}}, {"$sort": {"published": 1}}, {"$project": {"_id": 1}}])",
            R"([{"_id":"p2"},{"_id":"p5"},{"_id":"p4"},{"_id":"p1"},{"_id":"p3"}])"},
           // A computed aggregate with a condition of its own, and the count of a post without comments.
           {"posts", R"([{"$match": {"_id": {"$in": ["p1", "p4"]}}}, {"$sort": {"_id": 1}},
                         {"$lookup": {"as": "_commentCount", "from": "comments", "pipeline": [{"$match": {"$and": [
                            {"$expr": {"$eq": ["$postId", "$$aggv"]}}, {"rating": {"$gte": 3}}]}}]}},
                         {"$lookup": {"as": "_ratingSum"}}, {"$addFields": {"commentCount": 1, "ratingSum": 1}}])",
            R"([{"_id":"p1","commentCount":2,"ratingSum":9},{"_id":"p4","commentCount":0,"ratingSum":null}])"},
       }) {
    auto out = harness::run(*conn_, registry(), blog::aggregate(c.collection, Json::parse(c.pipeline)));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(pick(out->ordered, {"_id", "posts", "commentCount", "ratingSum"}).dump(), c.docs) << c.pipeline;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerAggregates, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
