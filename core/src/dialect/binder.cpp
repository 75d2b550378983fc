#include "dialect/binder.hpp"

#include <charconv>
#include <cmath>

#include "error.hpp"

namespace quarnel::sql {

namespace {

// The placeholder of the value bound as number `number` (from 1).
void append_placeholder(std::string& out, const Dialect& d, std::size_t number) {
  if (!d.numbered) {
    out += '?';
    return;
  }
  char placeholder[24] = {'$'};
  auto end = std::to_chars(placeholder + 1, placeholder + sizeof placeholder, number).ptr;
  out.append(placeholder, end);
}

}  // namespace

std::string Binder::bind(Json value) {
  params.push_back(std::move(value));
  std::string ph;
  append_placeholder(ph, dialect(), params.size());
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
  append_placeholder(out, dialect(), params.size());
  return true;
}

}  // namespace quarnel::sql
