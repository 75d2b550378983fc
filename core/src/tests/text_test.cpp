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

// before_in_byte_order compares short texts byte by byte in place and long ones partly through the
// library: at every length around its limit, with the first difference anywhere (a byte above 0x7f
// included), and for a text and its own prefix, it orders as `<` of views does.
TEST(BeforeInByteOrder, AgreesWithViewOrderAtEveryLengthAndPosition) {
  auto expect_order = [](const std::string& a, const std::string& b) {
    EXPECT_EQ(before_in_byte_order(a, b), std::string_view(a) < std::string_view(b)) << a << " | " << b;
    EXPECT_EQ(before_in_byte_order(b, a), std::string_view(b) < std::string_view(a)) << b << " | " << a;
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text(n, 'm');
    expect_order(text, text);
    expect_order(text, text + "a");
    expect_order(text + "z", text);
    for (std::size_t at = 0; at < n; ++at) {
      for (char other_byte : {'a', 'z', '\xe4', '\x01'}) {
        std::string other = text;
        other[at] = other_byte;
        expect_order(text, other);
        expect_order(text + "a", other);
        expect_order(text, other.substr(0, at + 1));
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
