#include "double_text.hpp"

#include <cmath>
#include <fast_float/fast_float.h>

namespace quarnel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the number's digits before any exponent hold one that is not zero.
bool has_nonzero_digit(const char* first, const char* last) {
  for (; first != last && *first != 'e' && *first != 'E'; ++first) {
    if (*first >= '1' && *first <= '9') return true;
  }
  return false;
}

}  // namespace

std::from_chars_result double_from_chars(const char* first, const char* last, double& value) {
  double parsed = 0;
  const auto [end, error] = fast_float::from_chars(first, last, parsed, fast_float::chars_format::general);
  if (error != std::errc()) return {first, error};
  const char* body = (first != last && *first == '-') ? first + 1 : first;
  const bool decimal = body != last && (is_digit(*body) || *body == '.');
  // fast_float gives the rounded infinity or zero where the value is out of range; std::from_chars
  // reports it instead.
  if (decimal && (std::isinf(parsed) || (parsed == 0 && has_nonzero_digit(body, end)))) {
    return {end, std::errc::result_out_of_range};
  }
  value = parsed;
  return {end, std::errc()};
}

}  // namespace quarnel
