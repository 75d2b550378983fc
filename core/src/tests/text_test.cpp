#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace quarnel {
namespace {

// same_text reads short texts a word at a time from both ends: a byte that differs anywhere, at any
// length around the word sizes, must still tell the texts apart.
TEST(SameText, AgreesWithEqualityAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text(n, 'a');
    const std::string copy = text;  // another buffer: equal texts, not the same bytes
    EXPECT_TRUE(same_text(text, copy)) << n;
    EXPECT_FALSE(same_text(text, copy + "a")) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = text;
      other[at] = 'b';
      EXPECT_FALSE(same_text(text, other)) << n << " at " << at;
      EXPECT_FALSE(same_text(other, text)) << n << " at " << at;
    }
  }
  EXPECT_TRUE(same_text("\xe4\xb8\xad", "\xe4\xb8\xad"));
  EXPECT_FALSE(same_text("\xe4\xb8\xad", "\xe4\xb8\xae"));
}

}  // namespace
}  // namespace quarnel
