// Shared models for the pipeline tests: a user, a post and a comment with a relation of each kind
// ("one", "many", an array local field, a dotted local field) and a computed field of each kind
// (Host function, asynchronous Host function, relation aggregate, plain), plus the request contexts
// the tests use. Tests extend it by registering more definitions on their own copy of the registry.
#pragma once

#include <cstdlib>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"
#include "types.hpp"

namespace quarnel::fixture {

using namespace quarnel::testing;

// users: "salary" is readable only by "hr"; "postCount" and "nickname" are declared both as fields
// and as computed fields; "profile" is an object with nested fields, "address" one without.
inline Json user_def() {
  return Json::parse(R"({
    "name": "User", "collection": "users",
    "fields": {
      "name": "string", "email": "string", "nickname": "string", "postCount": "number",
      "salary": {"type": "number", "read": ["hr"]},
      "tags": "array", "friendIds": "array", "bestFriendId": "string",
      "profile": {"type": "object", "fields": {"city": "string", "zip": "string"}},
      "address": "object"
    },
    "relations": {
      "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
      "friends": {"model": "User", "type": "many", "localField": "friendIds", "foreignField": "_id"},
      "bestFriend": {"model": "User", "type": "one", "localField": "bestFriendId", "foreignField": "_id"}
    },
    "computes": {
      "displayName": {"type": "string", "fn": true, "depends": ["name", "email", "profile"]},
      "postDigest": {"type": "object", "asyncFn": true,
                     "depends": ["posts { title, body }", "address.city", "\u3000\u00a0{ ignored }"]},
      "postCount": {"type": "number", "agg": {"$count": "posts"}},
      "nickname": {"type": "string"}
    }
  })");
}

// posts: "meta" is an object, "tagIds" an array; "owner" joins on a dotted local field.
inline Json post_def() {
  return Json::parse(R"({
    "name": "Post", "collection": "posts",
    "fields": {
      "title": "string", "body": "string", "authorId": "string", "status": "number",
      "tagIds": "array", "meta": "object", "createdBy": "string"
    },
    "relations": {
      "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
      "owner": {"model": "User", "type": "one", "localField": "meta.ownerId", "foreignField": "_id"},
      "comments": {"model": "Comment", "type": "many", "foreignField": "postId"}
    },
    "computes": {
      "summary": {"type": "string", "fn": true, "depends": ["title", "body"]},
      "commentCount": {"type": "number", "agg": {"$count": "comments"}},
      "topScore": {"type": "number", "agg": {"$max": "comments.score"}}
    }
  })");
}

// comments: readable by moderators and, for everyone else, only their own ("creator").
inline Json comment_def() {
  return Json::parse(R"({
    "name": "Comment", "collection": "comments",
    "read": ["creator", "moderator"],
    "fields": {"body": "string", "postId": "string", "authorId": "string", "score": "number", "createdBy": "string"},
    "relations": {
      "post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"},
      "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}
    },
    "computes": {
      "excerpt": {"type": "string", "fn": true, "depends": ["body"]}
    }
  })");
}

inline Registry registry(Profile profile = Profile::Standard) {
  Registry reg;
  for (const Json& defn : {user_def(), post_def(), comment_def()}) {
    if (!reg.register_(defn)) std::abort();
  }
  reg.profile = profile;
  return reg;
}

// A user who may read neither "salary" nor other users' comments.
inline MaybeContext member() { return ctx_of(R"({"userId": "u1", "roles": ["member"]})"); }
// A user who may read "salary".
inline MaybeContext hr() { return ctx_of(R"({"userId": "u2", "roles": ["hr"]})"); }

}  // namespace quarnel::fixture
