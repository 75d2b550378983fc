// Reading a double from decimal text the same way on every standard library. Some (libc++ before
// 20) have no floating-point std::from_chars, and strtod follows the C locale's decimal point.
#pragma once

#include <charconv>

namespace quarnel {

// std::from_chars(first, last, value) for double in the general format: an optional "-", digits
// with at most one point, an optional exponent, or inf / infinity / nan / nan(chars) in any case;
// no leading "+" and no white space. The nearest double, rounded correctly and independent of the
// locale. A finite text whose value overflows to an infinity or underflows to zero reports
// std::errc::result_out_of_range and leaves `value` as it was, as does text that is no number
// (std::errc::invalid_argument); `ptr` is the end of the longest number read.
std::from_chars_result double_from_chars(const char* first, const char* last, double& value);

}  // namespace quarnel
