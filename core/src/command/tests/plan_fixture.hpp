// Models for the planner tests: posts with an author ("one") and comments ("many"), a computed
// aggregate and an asynchronous computed field; a model readable only by its creators; one readable
// only by admins.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "permission.hpp"
#include "schema/registry.hpp"

namespace quarnel::testing {

inline Json J(std::string_view text) { return Json::parse(text); }
inline MaybeContext ctx_of(std::string_view text) { return context_from_value(J(text)); }

inline void register_blog(Registry& reg) {
  const char* defs[] = {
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
  };
  for (const char* def : defs) {
    auto done = reg.register_(J(def));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
}

}  // namespace quarnel::testing
