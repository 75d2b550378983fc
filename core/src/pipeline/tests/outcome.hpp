// Comparing a result with its expected outcome in table tests: a JSON document compared by its
// compact text (so 5 and 5.0 differ), or the exact error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "types.hpp"

namespace quarnel::testing {

// `want` is the expected JSON text when `ok`, else the expected error text.
inline void expect_outcome(const Result<Json>& got, bool ok, std::string_view want, std::string_view name) {
  if (ok) {
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    EXPECT_EQ(got->dump(), Json::parse(want).dump()) << name;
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
