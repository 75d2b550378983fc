// Models for the planner tests: posts with an author ("one") and comments ("many"), a computed
// aggregate and an asynchronous computed field; a model readable only by its creators; one readable
// only by admins.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::testing {

inline void register_blog(Registry& reg) {
  register_all(reg, {
      R"({"name": "Author", "timestamps": false, "fields": {"name": "string"}})",
      R"({"name": "Comment", "timestamps": false, "fields": {"body": "string", "postId": "string"}})",
      R"({"name": "Post", "timestamps": false,
          "fields": {"title": "string", "status": "string", "authorId": "string", "views": "int",
                     "meta": {"type": "object", "fields": {"a": "string", "b": "string"}}},
          "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
                        "comments": {"model": "Comment", "localField": "_id", "foreignField": "postId"},
                        "vault": {"model": "Vault", "type": "one", "localField": "_id", "foreignField": "postId"},
                        "notes": {"model": "Note", "localField": "_id", "foreignField": "postId"}},
          "computes": {"ccount": {"type": "int", "agg": {"$count": "comments"}},
                       "summary": {"type": "string", "asyncFn": true, "depends": ["comments { body }", "views"]}}})",
      R"({"name": "Note", "timestamps": false, "read": ["creator", "editor"],
          "fields": {"text": "string", "postId": "string", "createdBy": "string",
                     "secret": {"type": "string", "read": ["creator"]}}})",
      R"({"name": "Vault", "timestamps": false, "read": ["admin"], "fields": {"postId": "string"}})",
  });
}

}  // namespace quarnel::testing
