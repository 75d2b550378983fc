// Models with relations of every kind for the aggregation tests, unit and real-server alike: authors
// with their posts, posts with their author and comments, computed aggregates over posts and
// comments, relations over an array field and over a path inside an object, and the stage lists the
// pipeline builder makes of a GQL query over them.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "pipeline/builder.hpp"
#include "pipeline/gql.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"
#include "types.hpp"

namespace quarnel::sql::blog {

using namespace quarnel::literals;

inline const Registry& registry() {
  static const Registry reg = quarnel::testing::registry_of({
             R"({"name": "Author", "collection": "authors", "timestamps": false,
                 "fields": {"name": "string", "age": "int", "active": "boolean", "meta": "object",
                            "friendIds": "array", "mentorId": "string"},
                 "relations": {
                   "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
                   "mentor": {"model": "Author", "type": "one", "localField": "mentorId", "foreignField": "_id"},
                   "friends": {"model": "Author", "type": "many", "localField": "friendIds", "foreignField": "_id"},
                   "metaMentor": {"model": "Author", "type": "one", "localField": "meta.mentor", "foreignField": "_id"}},
                 "computes": {
                   "postCount": {"type": "number", "agg": {"$count": "posts"}},
                   "bestScore": {"type": "number", "agg": {"$max": "posts.score"}},
                   "meanScore": {"type": "number", "agg": {"$avg": "posts.score"}},
                   "scoreSum": {"type": "number", "agg": {"$sum": "posts.score"}},
                   "friendCount": {"type": "number", "agg": {"$count": "friends"}},
                   "label": {"type": "string", "fn": true, "depends": ["name"]}}})"_json,
             R"({"name": "Post", "collection": "posts", "timestamps": false,
                 "fields": {"title": "string", "authorId": "string", "score": "double", "published": "boolean",
                            "tags": "array", "meta": "object"},
                 "relations": {
                   "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "type": "many", "foreignField": "postId"}},
                 "computes": {"commentCount": {"type": "number", "agg": {"$count": "comments"}},
                              "ratingSum": {"type": "number", "agg": {"$sum": "comments.rating"}}}})"_json,
             R"({"name": "Comment", "collection": "comments", "timestamps": false,
                 "fields": {"body": "string", "postId": "string", "rating": "int"},
                 "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}})"_json,
  });
  return reg;
}

// The stage list the pipeline builder makes of a GQL query with its params (no context).
inline Json stages(std::string_view gql, const Json& params = Json::object()) {
  auto ast = parse_gql(gql);
  if (!ast) {
    ADD_FAILURE() << ast.error();
    return Json::array();
  }
  auto built = build_pipeline(*ast, params, registry(), std::nullopt);
  if (!built) {
    ADD_FAILURE() << built.error();
    return Json::array();
  }
  return *built;
}

// An aggregate command over `collection` as the planner writes it.
inline Json aggregate(std::string_view collection, Json pipeline) {
  return Json{{"kind", "aggregate"}, {"collection", collection}, {"source", "default"}, {"namespace", nullptr},
              {"pipeline", std::move(pipeline)}};
}

}  // namespace quarnel::sql::blog
