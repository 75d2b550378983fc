// Helpers shared by the registry layer's tests (beside tests/shared_fixture.hpp): strict JSON
// comparison by text and a whole Schema written out as JSON so a table row can state the
// members it cares about.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "schema/schema.hpp"
#include "tests/shared_fixture.hpp"
#include "types.hpp"

namespace quarnel::testing {

// Compares kinds and values strictly: 5 and 5.0 differ.
inline std::string text(const Json& value) { return value.dump(); }

inline Json rules_json(const RuleList& rules) { return rules ? Json(*rules) : Json(); }

inline Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Every member of a Schema; an absent optional is written as null.
inline Json describe(const Schema& schema) {
  Json fields = Json::object();
  for (const auto& [name, f] : schema.fields) {
    fields[name] = {{"type", f.type},
                    {"required", f.required},
                    {"read", rules_json(f.read)},
                    {"write", rules_json(f.write)},
                    {"default", f.default_.value_or(Json())},
                    {"fields", f.fields.value_or(Json())}};
  }
  Json relations = Json::object();
  for (const auto& [name, r] : schema.relations) {
    relations[name] = {{"model", r.model},
                       {"type", r.type},
                       {"localField", r.localField},
                       {"foreignField", r.foreignField},
                       {"read", rules_json(r.read)}};
  }
  Json computes = Json::array();
  for (const auto& [name, c] : schema.computes) {
    computes.push_back({name,
                        {{"type", c.type},
                         {"depends", c.depends},
                         {"fnRef", optional_json(c.fnRef)},
                         {"read", rules_json(c.read)},
                         {"agg", c.agg.value_or(Json())},
                         {"fn", c.fn},
                         {"asyncFn", c.asyncFn}}});
  }
  return {{"name", schema.name},
          {"collection", schema.collection},
          {"idPrefix", schema.idPrefix},
          {"timestamps", schema.timestamps},
          {"fields", fields},
          {"relations", relations},
          {"computes", computes},
          {"indexes", schema.indexes},
          {"read", rules_json(schema.read)},
          {"write", rules_json(schema.write)},
          {"datasource", optional_json(schema.datasource)},
          {"namespace", optional_json(schema.namespace_)}};
}

// Checks only the members that `expected` names, each compared strictly.
inline void expect_members(const Json& actual, const Json& expected) {
  for (const auto& [key, value] : expected.items()) {
    auto it = actual.find(key);
    ASSERT_NE(it, actual.end()) << "no member " << key;
    EXPECT_EQ(text(*it), text(value)) << "member " << key;
  }
}

}  // namespace quarnel::testing
