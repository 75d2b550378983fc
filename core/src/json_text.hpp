// JSON text from outside (cells a database hands back) read into values. Text that is not JSON, or
// that nests deeper than kMaxDepth, gives no value. Integers keep their kinds as everywhere else: a
// non-negative literal is unsigned, a negative one signed, one beyond 64 bits or with a fraction or
// exponent a double. Duplicate keys: the last value wins, at the first key's place.
#pragma once

#include <optional>
#include <string_view>

#include "types.hpp"

namespace quarnel {

std::optional<Json> parse_json_text(std::string_view text);

}  // namespace quarnel
