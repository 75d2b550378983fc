// Message texts: the one helper that fills a template, and the classification of an error text.
// Templates themselves stay with the subsystem that owns them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "types.hpp"

namespace quarnel {

// Replaces each "{}" of `pattern` once, left to right, with the next argument. Inserted text is never
// scanned again (keys may hold "{}"), and a template's literal braces other than "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace quarnel
