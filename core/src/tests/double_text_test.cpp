#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "double_text.hpp"

namespace quarnel {
namespace {

constexpr double kUntouched = 12345.0;

struct Read {
  std::errc error;
  std::size_t used;
  double value;
};

Read read(const std::string& text) {
  double value = kUntouched;
  auto [end, error] = double_from_chars(text.data(), text.data() + text.size(), value);
  return {error, static_cast<std::size_t>(end - text.data()), value};
}

// Same bits, so -0.0 differs from 0.0; any NaN equals any NaN of the same sign.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(DoubleFromChars, ReadsAsStdFromCharsDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* text;
    std::errc error;
    std::size_t used;
    double value;
  };
  const Case cases[] = {
      {"0", std::errc(), 1, 0.0},
      {"-0", std::errc(), 2, -0.0},
      {"1.5", std::errc(), 3, 1.5},
      {"-2.25e2", std::errc(), 7, -225.0},
      {"1.", std::errc(), 2, 1.0},
      {".5", std::errc(), 2, 0.5},
      {"1E-2", std::errc(), 4, 0.01},
      // Correctly rounded, independent of any locale: the halfway cases and the shortest texts.
      {"0.1", std::errc(), 3, 0x1.999999999999ap-4},
      {"9007199254740993", std::errc(), 16, 0x1p53},
      {"9007199254740995", std::errc(), 16, 0x1.0000000000002p53},
      {"2.2250738585072011e-308", std::errc(), 23, 0x0.fffffffffffffp-1022},
      {"1.7976931348623157e308", std::errc(), 22, 0x1.fffffffffffffp1023},
      {"1.7976931348623158e308", std::errc(), 22, 0x1.fffffffffffffp1023},
      {"4.9e-324", std::errc(), 8, min_subnormal},
      {"2.4703282292062328e-324", std::errc(), 23, min_subnormal},
      {"00000000000000000000000000001", std::errc(), 29, 1.0},
      {"0e999999", std::errc(), 8, 0.0},
      // Out of range: reported, the value left as it was, the whole number read.
      {"1e400", std::errc::result_out_of_range, 5, kUntouched},
      {"-1e400", std::errc::result_out_of_range, 6, kUntouched},
      {"1.7976931348623159e308", std::errc::result_out_of_range, 22, kUntouched},
      {"1e-400", std::errc::result_out_of_range, 6, kUntouched},
      {"2.4703282292062327e-324", std::errc::result_out_of_range, 23, kUntouched},
      {"1e99999999999999999999", std::errc::result_out_of_range, 22, kUntouched},
      // The words, in any case; a longer word stops at the end of the shorter one.
      {"inf", std::errc(), 3, inf},
      {"-INF", std::errc(), 4, -inf},
      {"Infinity", std::errc(), 8, inf},
      {"infx", std::errc(), 3, inf},
      {"nan", std::errc(), 3, nan},
      {"-nan", std::errc(), 4, -nan},
      {"nan(123)", std::errc(), 8, nan},
      // A number followed by other text stops before it.
      {"1e", std::errc(), 1, 1.0},
      {"1e+", std::errc(), 1, 1.0},
      {"0x10", std::errc(), 1, 0.0},
      {"1.5.5", std::errc(), 3, 1.5},
      // No number: no leading "+" or white space, no bare point or sign.
      {"", std::errc::invalid_argument, 0, kUntouched},
      {"+1", std::errc::invalid_argument, 0, kUntouched},
      {" 1", std::errc::invalid_argument, 0, kUntouched},
      {".", std::errc::invalid_argument, 0, kUntouched},
      {"-", std::errc::invalid_argument, 0, kUntouched},
      {"e5", std::errc::invalid_argument, 0, kUntouched},
  };
  for (const Case& c : cases) {
    const Read got = read(c.text);
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.used, c.used) << c.text;
    EXPECT_TRUE(same(got.value, c.value)) << c.text << ": " << got.value;
  }
}

#if defined(__GLIBCXX__)
// libstdc++ has the floating-point std::from_chars: on it, the two agree on a fixed set of texts,
// half of them numbers with up to 30 digits and exponents across and beyond the double range, half
// any string of the characters numbers are made of.
TEST(DoubleFromChars, AgreesWithTheStandardLibrary) {
  constexpr std::string_view kAlphabet = "0123456789000000.eE-+infatyINFATY()_ 9";
  std::uint64_t state = 0x9e3779b97f4a7c15;
  auto next = [&] {
    state = state * 6364136223846793005 + 1442695040888963407;
    return state >> 33;
  };
  auto digits = [&](std::size_t count) {
    std::string out;
    for (std::size_t k = 0; k < count; ++k) out += static_cast<char>('0' + next() % 10);
    return out;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      text = (next() % 4 == 0 ? "-" : "") + digits(1 + next() % 20);
      if (next() % 2 == 0) text += "." + digits(next() % 12);
      text += "e" + std::to_string(static_cast<int>(next() % 700) - 350);
    } else {
      const std::size_t length = next() % 30;
      for (std::size_t k = 0; k < length; ++k) text += kAlphabet[next() % kAlphabet.size()];
    }
    double want = kUntouched;
    const auto [want_end, want_error] = std::from_chars(text.data(), text.data() + text.size(), want);
    const Read got = read(text);
    ASSERT_EQ(got.error, want_error) << text;
    ASSERT_EQ(got.used, static_cast<std::size_t>(want_end - text.data())) << text;
    ASSERT_TRUE(same(got.value, want)) << text << ": " << got.value << " against " << want;
  }
}
#endif

}  // namespace
}  // namespace quarnel
