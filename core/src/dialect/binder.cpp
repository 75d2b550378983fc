/*
 * Writes bound values' placeholders: "?" for unnumbered dialects, else "$<n>" counted up in place
 * from the last one written. Compared doubles go through the dialect's cast, and NaN binds
 * nothing.
 */
#include "dialect/binder.hpp"

#include <charconv>
#include <cmath>

#include "error.hpp"

namespace quarnel::sql {

void Binder::append_placeholder(std::string& out) {
  if (!dialect().numbered) {
    out += '?';
    return;
  }
  const std::size_t number = params.size();
  // A number that does not follow the last, or one whose count-up runs out of digits ("$9" leaves
  // at the '$'), is written whole instead, giving "$10".
  if (number != last_.number + 1 || !last_.count_up()) last_.write(number);
  last_.number = number;
  out.append(last_.text, last_.size);
}

bool Binder::Numbered::count_up() {
  std::size_t at = size - 1;
  for (; text[at] == '9'; --at) text[at] = '0';
  if (at == 0) return false;  // all nines: one more digit
  ++text[at];
  return true;
}

void Binder::Numbered::write(std::size_t n) {
  // The digits go after the '$' at text[0], and size counts both.
  size = static_cast<std::size_t>(std::to_chars(text + 1, text + sizeof text, n).ptr - text);
}

std::string Binder::bind(Json value) {
  params.push_back(std::move(value));
  std::string ph;
  append_placeholder(ph);
  return ph;
}

bool Binder::append_compared_slowly(std::string& out, const Json& value) {
  if (value.is_number_float()) {
    if (std::isnan(value.get_ref<const Json::number_float_t&>())) return false;
    if (!dialect().double_param.empty()) {
      out += fill(dialect().double_param, {bind(value)});
      return true;
    }
  }
  push_compared(value);
  append_placeholder(out);
  return true;
}

}  // namespace quarnel::sql
