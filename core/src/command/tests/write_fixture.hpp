// Shared pieces of the write-planning tests: one registry of models covering the write rules (role,
// creator-only, none, empty), timestamps, id prefixes, unique indexes and relations,
// and the contexts that exercise them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::writes_test {

using namespace quarnel::testing;

// Contexts: an editor writes by role; a member only as creator; an internal guest is still a guest.
inline const char* const kEditor = R"({"userId": "e1", "roles": ["editor"]})";
inline const char* const kMember = R"({"userId": "u1", "roles": ["member"]})";
inline const char* const kGuest = R"({"userId": "g1", "roles": ["guest"], "internal": true})";
inline const char* const kAdmin = R"({"userId": "a1", "roles": ["admin"]})";
inline const char* const kInternal = R"({"internal": true})";

// Account: role or creator writers, timestamps, idPrefix, a guarded field, a synchronous compute,
//          a unique index on email and a plain one on name.
// Note:    creator-only writers, no timestamps, no idPrefix, no "creator" read rule.
// Open:    no rules, idPrefix, no timestamps.
// Locked:  write [] (admins and internal callers only).
// Post:    relations of every kind nested mutations meet; Comment and Cover are its children.
inline Registry make_registry() {
  Registry reg;
  register_all(reg, {
      R"({"name": "Account", "idPrefix": "acc", "read": ["creator", "editor"], "write": ["creator", "editor"],
          "fields": {"name": "string", "email": "string", "level": {"type": "int", "default": 1},
                     "salary": {"type": "int", "write": ["hr"]}, "createdBy": "string"},
          "computes": {"label": {"type": "string", "fn": true, "depends": ["name"]}},
          "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}, {"keys": {"name": 1}}]})",
      R"({"name": "Note", "timestamps": false, "write": ["creator"], "fields": {"title": "string"}})",
      R"({"name": "Open", "idPrefix": "o", "timestamps": false, "fields": {"a": "int", "b": "string"}})",
      R"({"name": "Locked", "idPrefix": "l", "timestamps": false, "write": [], "fields": {"a": "int"}})",
      R"({"name": "Post", "idPrefix": "p", "timestamps": false, "fields": {"title": "string", "slug": "string"},
          "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                        "cover": {"model": "Cover", "type": "one", "foreignField": "postId"},
                        "secret": {"model": "Comment", "foreignField": "postId", "read": ["admin"]},
                        "bySlug": {"model": "Comment", "localField": "slug", "foreignField": "postSlug"},
                        "odd": {"model": "Comment", "type": "One", "foreignField": "postId"},
                        "lost": {"model": "Nowhere", "foreignField": "postId"}}})",
      R"({"name": "Comment", "idPrefix": "c", "timestamps": false,
          "fields": {"body": "string", "postSlug": "string", "parentId": "string",
                     "postId": {"type": "string", "write": ["editor"]}},
          "relations": {"replies": {"model": "Comment", "foreignField": "parentId"}}})",
      R"({"name": "Cover", "idPrefix": "cv", "timestamps": false, "write": ["editor"],
          "fields": {"url": "string", "postId": "string"}})",
  });
  return reg;
}

// Host functions that answer by fn ref with the input's "name" decorated, recording each call.
class LabelFns : public FnRegistry {
 public:
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    ++calls;
    if (fn_ref != "label") return fail("计算列 " + std::string(fn_ref) + " 未注册同步实现");
    auto name = input.find("name");
    return Json("label:" + (name != input.end() && name->is_string() ? name->get<std::string>() : "-"));
  }
  Result<Json> call_async(std::string_view fn_ref, const Json&) override { return fail(std::string(fn_ref)); }

  int calls = 0;
};

}  // namespace quarnel::writes_test
