// Planned pipelines run by an independent evaluator of the document query language (the npm package
// mingo, under Node.js) on a tiny data set, compared with result documents written by hand: this
// checks what the stages mean, not only how they are spelled. Skipped only when Node.js is missing.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "mingo_runner.hpp"
#include "pipeline/builder.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

// Three small collections that every expected result below is worked out from. In users, ann (u1)
// has friends u2 and u3, bob (u2) has an empty friend list, and cy (u3) has no friendIds field at
// all. In posts, u1 wrote p1 and p2 (statuses 5 and 7, so 12 in all) and u2 wrote p3 (status 1).
// In comments, c1 was written by u9 and c2 and c3 by u1.
Json collections() {
  return Json::parse(R"({
    "users": [
      {"_id": "u1", "name": "ann", "friendIds": ["u2", "u3"]},
      {"_id": "u2", "name": "bob", "friendIds": []},
      {"_id": "u3", "name": "cy"}
    ],
    "posts": [
      {"_id": "p1", "authorId": "u1", "title": "x", "status": 5},
      {"_id": "p2", "authorId": "u1", "title": "y", "status": 7},
      {"_id": "p3", "authorId": "u2", "title": "z", "status": 1}
    ],
    "comments": [
      {"_id": "c1", "postId": "p1", "score": 3, "createdBy": "u9"},
      {"_id": "c2", "postId": "p1", "score": 4, "createdBy": "u1"},
      {"_id": "c3", "postId": "p3", "score": 1, "createdBy": "u1"}
    ]
  })");
}

// The documents that `pipeline` yields on `root`, or the evaluator's complaint.
Result<Json> evaluate(std::string_view root, const Json& pipeline) {
  // Each call parses the data set afresh, so no case can see another case's data; `root` names the
  // collection the pipeline starts from.
  return testing::mingo::aggregate(collections(), root, pipeline);
}

// `params` is JSON text passed to the builder with the query. `context`, when set, is a reader's
// JSON (userId and roles) that the fixture turns into a context, so the owner and read rules
// apply.
struct Case {
  const char* name;
  const char* gql;
  const char* params;
  const char* projection;  // appended as the planner would, or nullptr
  const char* want;        // the documents, in order
  const char* context = nullptr;
};

// Each case is parsed, planned with its params and context, run on its model's collection, and
// compared as compact JSON text, so the order of documents matters. A failed ASSERT returns from
// run, so one case that fails to parse, plan or evaluate stops the rest of the table.
void run(const std::vector<Case>& cases) {
  QUARNEL_REQUIRE_MINGO();
  const Registry reg = fixture::registry();
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast) << c.name;
    const MaybeContext ctx = fixture::ctx_or_none(c.context);
    auto stages = build_pipeline(*ast, Json::parse(c.params), reg, ctx);
    ASSERT_TRUE(stages) << c.name << ": " << stages.error();
    // The projection goes last, after every planned stage, so it shapes only the final documents,
    // as the planner's own projection would.
    if (c.projection) stages->push_back(Json{{"$project", Json::parse(c.projection)}});
    // The collection name comes from the model's schema in the registry, so it must be one of the
    // keys of the data set (users, posts, comments).
    auto docs = evaluate(fixture::schema_of(reg, ast->model).collection, *stages);
    ASSERT_TRUE(docs) << c.name << ": " << docs.error() << "\npipeline: " << stages->dump();
    // Both sides go through dump, so spacing in `want` does not matter, but key order and number
    // kinds must match exactly.
    EXPECT_EQ(docs->dump(), Json::parse(c.want).dump()) << c.name << "\npipeline: " << stages->dump();
  }
}

// Worked results: ann's statuses sum to 5+7=12 > 10, while bob's sum to 1. Only cy has no posts.
// Only ann has two friend ids, and cy has no friend array at all. Reader u9 sees only its own
// comment c1 (score 3), which lies under ann's p1. The condition score >= 4 would need c2, which
// u1 wrote, so nothing is left. For ann, n=2 but top=7 fails < 6. For bob, n=1 and top=1, so both
// conditions hold.
TEST(MingoDifferential, RelationPredicates) {
  run({
      {"semi-join on a sum", "User(condition: @c, sort: @s) { name }",
       R"({"c": {"posts": {"$sum": {"$of": "status", "$gt": 10}}}, "s": {"name": 1}})", R"({"name": 1})",
       R"([{"_id": "u1", "name": "ann"}])"},
      {"anti-join: users without posts", "User(condition: @c, sort: @s) { name }",
       R"({"c": {"$not": {"posts": {"$exists": true}}}, "s": {"name": 1}})", R"({"name": 1})",
       R"([{"_id": "u3", "name": "cy"}])"},
      {"count through an array local field", "User(condition: @c, sort: @s) { name }",
       R"({"c": {"friends": {"$count": {"$gte": 2}}}, "s": {"name": 1}})", R"({"name": 1})",
       R"([{"_id": "u1", "name": "ann"}])"},
      {"nested filter with its owner condition", "User(condition: @c, sort: @s) { name }",
       R"({"c": {"posts": {"$filter": {"comments.score": {"$gte": 3}}, "$exists": true}}, "s": {"name": 1}})",
       R"({"name": 1})", R"([{"_id": "u1", "name": "ann"}])", R"({"userId": "u9", "roles": ["member"]})"},
      {"owner condition hides the other user's comments", "User(condition: @c) { name }",
       R"({"c": {"posts": {"$filter": {"comments.score": {"$gte": 4}}, "$exists": true}}})", R"({"name": 1})", "[]",
       R"({"userId": "u9", "roles": ["member"]})"},
      {"main form with having over two aggregates", "User(condition: @c, sort: @s) { name }",
       R"({"c": {"posts": {"agg": {"n": {"$count": "*"}, "top": {"$max": "status"}}, "having": {"n": {"$gte": 1}, "top": {"$lt": 6}}}}, "s": {"name": 1}})",
       R"({"name": 1})", R"([{"_id": "u2", "name": "bob"}])"},
  });
}

// Worked results: u1 gives n=2 and total=5+7=12, and u2 gives n=1 and total=1. Sorting on total
// puts u2 (1) before u1 (12) even though total is not selected. The whole table gives n=3 and
// total=13. Status 99 matches nothing, yet one row still comes back, with count 0 and a null sum.
TEST(MingoDifferential, GroupedQueries) {
  run({
      {"count and sum per key", "Post(group: @g, sort: @s) { authorId, n, total }",
       R"({"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "status"}}}, "s": {"authorId": 1}})",
       nullptr, R"([{"authorId": "u1", "n": 2, "total": 12}, {"authorId": "u2", "n": 1, "total": 1}])"},
      {"having on a computed-only aggregate", "Post(group: @g, having: @h) { authorId }",
       R"({"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}, "h": {"n": {"$gt": 1}}})", nullptr,
       R"([{"authorId": "u1"}])"},
      {"sort on an aggregate that is not selected", "Post(group: @g, sort: @s) { authorId }",
       R"({"g": {"by": ["authorId"], "agg": {"total": {"$sum": "status"}}}, "s": {"total": 1}})", nullptr,
       R"([{"authorId": "u2"}, {"authorId": "u1"}])"},
      {"whole table", "Post(group: @g) { n, total }",
       R"({"g": {"agg": {"n": {"$count": "*"}, "total": {"$sum": "status"}}}})", nullptr, R"([{"n": 3, "total": 13}])"},
      {"whole table with nothing matching still yields a row", "Post(group: @g, condition: @c) { n, total }",
       R"({"g": {"agg": {"n": {"$count": "*"}, "total": {"$sum": "status"}}}, "c": {"status": 99}})", nullptr,
       R"([{"n": 0, "total": null}])"},
  });
}

// p1 has c1 and c2 (scores 3 and 4), p2 has none, and p3 has c3 (score 1). With no related
// documents, a count gives 0 but a maximum gives null. For reader u1, p1 keeps only c2, because c1
// belongs to u9.
TEST(MingoDifferential, ComputedAggregates) {
  run({
      {"count and max of related documents", "Post(sort: @s) { title, commentCount, topScore }", R"({"s": {"title": 1}})",
       R"({"title": 1, "commentCount": 1, "topScore": 1})",
       R"([{"_id": "p1", "commentCount": 2, "title": "x", "topScore": 4},
           {"_id": "p2", "commentCount": 0, "title": "y", "topScore": null},
           {"_id": "p3", "commentCount": 1, "title": "z", "topScore": 1}])"},
      {"only the reader's own related documents", "Post(sort: @s) { title, commentCount }", R"({"s": {"title": 1}})",
       R"({"title": 1, "commentCount": 1})",
       R"([{"_id": "p1", "commentCount": 1, "title": "x"}, {"_id": "p2", "commentCount": 0, "title": "y"},
           {"_id": "p3", "commentCount": 1, "title": "z"}])",
       R"({"userId": "u1", "roles": ["member"]})"},
  });
}

}  // namespace
}  // namespace quarnel
