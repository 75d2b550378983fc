// Shared pieces of the write-planning tests: one registry of models covering the write rules (role,
// creator-only, none, empty), timestamps, id prefixes, unique indexes and relations, the contexts that
// exercise them, and a comparison of an outcome with an expected JSON text or error text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"

namespace quarnel::writes_test {

inline Json J(std::string_view text) { return Json::parse(text); }

inline MaybeContext ctx_of(std::string_view text) { return context_from_value(J(text)); }

// A context from its JSON text; nullptr for none.
inline MaybeContext ctx_or_none(const char* text) { return text ? ctx_of(text) : std::nullopt; }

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
  const char* defs[] = {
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
  };
  Registry reg;
  for (const char* def : defs) {
    auto done = reg.register_(J(def));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
  }
  return reg;
}

inline const Schema& schema_of(const Registry& reg, std::string_view name) {
  auto schema = reg.get(name);
  EXPECT_TRUE(schema.has_value()) << name;
  return **schema;
}

// `want` is the expected JSON text, or the expected error text when it is not JSON.
inline void expect_outcome(const Result<Json>& got, std::string_view want, std::string_view name) {
  Json expected = Json::parse(want, nullptr, false);
  if (expected.is_discarded()) {
    ASSERT_FALSE(got.has_value()) << name << ": planned " << got->dump();
    EXPECT_EQ(got.error(), want) << name;
  } else {
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    EXPECT_EQ(got->dump(), expected.dump()) << name;
  }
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
