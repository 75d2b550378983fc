#include "dialect/binder.hpp"

#include "error.hpp"

namespace quarnel::sql {

std::string Binder::bind(Json value) {
  params.push_back(std::move(value));
  return dialect().numbered ? "$" + std::to_string(params.size()) : "?";
}

std::string Binder::bind_compared(const Json& value) {
  bool cast = value.is_number_float() && !dialect().double_param.empty();
  std::string ph = bind(value);
  return cast ? fill(dialect().double_param, {ph}) : ph;
}

}  // namespace quarnel::sql
