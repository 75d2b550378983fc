#include "dialect/binder.hpp"

#include <charconv>

#include "error.hpp"

namespace quarnel::sql {

std::string Binder::bind(Json value) {
  std::string ph;
  append_bound(ph, std::move(value));
  return ph;
}

std::string Binder::bind_compared(const Json& value) {
  std::string ph;
  append_compared(ph, value);
  return ph;
}

void Binder::append_bound(std::string& out, Json value) {
  params.push_back(std::move(value));
  if (!dialect().numbered) {
    out += '?';
    return;
  }
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, params.size()).ptr;
  out += '$';
  out.append(digits, end);
}

void Binder::append_compared(std::string& out, const Json& value) {
  if (value.is_number_float() && !dialect().double_param.empty()) {
    out += fill(dialect().double_param, {bind(value)});
    return;
  }
  append_bound(out, value);
}

}  // namespace quarnel::sql
