// Helpers every core test folder uses: JSON and contexts from their text, models registered from their
// definition text, schemas built or looked up, and a result compared with its expected JSON or error
// text. A folder's own fixture header adds its models and brings these in with
// `using namespace quarnel::testing`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel::testing {

inline Json J(std::string_view text) { return parse_json_with_sort_orders(text); }

inline MaybeContext ctx_of(std::string_view text) { return context_from_value(J(text)); }

// A context from its JSON text; nullptr for none.
inline MaybeContext ctx_or_none(const char* text) { return text ? ctx_of(text) : std::nullopt; }

// Registers each definition; a refused one fails the test that asked for it.
inline void register_all(Registry& reg, std::initializer_list<const char*> defs) {
  for (const char* def : defs) {
    auto done = reg.register_(J(def));
    if (!done) ADD_FAILURE() << done.error() << "\n  in " << def;
  }
}

// A registry holding the definitions; a refused one fails the test that asked for it.
inline Registry registry_of(std::initializer_list<Json> defns) {
  Registry reg;
  for (const Json& defn : defns) {
    auto done = reg.register_(defn);
    if (!done) ADD_FAILURE() << done.error();
  }
  return reg;
}

// A schema built from its definition text alone (no registry); "M" when it names none.
inline Schema schema_of(std::string_view defn_text) {
  Json defn = J(defn_text);
  std::string name = defn.value("name", std::string("M"));
  auto schema = build_schema(defn, name, name);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error());
  return schema ? std::move(*schema) : Schema{};
}

// A registered schema; the test fails when there is none.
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

// `want` is the expected JSON text when `ok`, else the expected error text. Compared by compact text,
// so 5 and 5.0 differ.
inline void expect_outcome(const Result<Json>& got, bool ok, std::string_view want, std::string_view name) {
  if (ok) {
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    EXPECT_EQ(got->dump(), J(want).dump()) << name;
  } else {
    ASSERT_FALSE(got.has_value()) << name << ": " << got->dump();
    EXPECT_EQ(got.error(), want) << name;
  }
}

// `want_error` empty means success is expected.
inline void expect_status(const Status& got, std::string_view want_error, std::string_view name) {
  if (want_error.empty()) {
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error();
  } else {
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), want_error) << name;
  }
}

}  // namespace quarnel::testing
