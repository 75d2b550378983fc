// Shared pieces of the computed-field tests: a registry of related models and a host-function table
// that records its calls.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::testing {

// Host functions by fn ref; each call is recorded as (fn ref, input).
class FakeFns : public FnRegistry {
 public:
  using Fn = std::function<Result<Json>(const Json&)>;

  // Adds or replaces the function under fn_ref and returns *this, so registrations chain as in
  // returns(...).on(...).
  FakeFns& on(std::string fn_ref, Fn fn) {
    fns_[std::move(fn_ref)] = std::move(fn);
    return *this;
  }
  // A function that returns a constant.
  FakeFns& returns(std::string fn_ref, Json value) {
    // The lambda captures value by copy, so every call returns the same Json.
    return on(std::move(fn_ref), [value](const Json&) -> Result<Json> { return value; });
  }

  // The call is recorded before the lookup, so calls also lists unregistered and failing
  // functions; an unknown ref fails with the missing-function text the tests compare against.
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    calls.emplace_back(std::string(fn_ref), input);
    auto it = fns_.find(std::string(fn_ref));
    if (it == fns_.end()) return fail("计算列 " + std::string(fn_ref) + " 未注册同步实现");
    return it->second(input);
  }
  // Asynchronous calls are never served or recorded; each fails with "async " followed by the ref.
  Result<Json> call_async(std::string_view fn_ref, const Json&) override {
    return fail("async " + std::string(fn_ref));
  }

  // Calls in order as (ref, input) pairs; the input is held by value, so later changes to the
  // document do not alter the record.
  std::vector<std::pair<std::string, Json>> calls;

 private:
  std::map<std::string, Fn> fns_;
};

// Models for post-processing and injection: users with orders and a team, and object fields.
inline void register_shop(Registry& reg) {
  // User's "ghost" relation targets the unregistered model "Nobody"; "salary" is admin-only,
  // "note" and the "team" relation need "creator"; the computed fields' depends include a relation
  // sub-selection, text padded with spaces, "_id" and an empty string.
  register_all(reg, {
      R"({"name": "User", "timestamps": false,
          "fields": {"name": "string", "age": "int", "nick": {"type": "string", "default": "anon"},
                     "salary": {"type": "object", "read": ["admin"], "fields": {"grade": "string", "base": "int"}},
                     "address": {"type": "object", "fields": {"city": "string", "zip": {"type": "string", "default": "000"}}},
                     "note": {"type": "string", "read": ["creator"]},
                     "teamId": "string", "createdBy": "string"},
          "relations": {"orders": {"model": "Order", "localField": "_id", "foreignField": "userId"},
                        "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id",
                                 "read": ["creator"]},
                        "ghost": {"model": "Nobody"}},
          "computes": {"display": {"type": "string", "fn": true, "depends": ["name", "nick"]},
                       "level": {"type": "int", "fn": true, "fnRef": "levelFn", "depends": ["age"]},
                       "risk": {"type": "number", "asyncFn": true, "read": ["admin"],
                                "depends": ["orders { total }", " address.city "]},
                       "summary": {"type": "string", "asyncFn": true, "depends": ["orders", "_id", ""]}}})",
      R"({"name": "Order", "timestamps": false,
          "fields": {"total": "int", "status": {"type": "string", "default": "new"}, "userId": "string"},
          "computes": {"label": {"type": "string", "fn": true}}})",
      R"({"name": "Team", "timestamps": false, "fields": {"title": "string"}})",
  });
}

}  // namespace quarnel::testing
