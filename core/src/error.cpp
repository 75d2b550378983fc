/*
 * Fills message templates and sorts error texts into kinds by their leading code.
 */
#include "error.hpp"

namespace quarnel {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  std::size_t at = 0;
  while (at < pattern.size()) {
    std::size_t hole = pattern.find("{}", at);
    // Once the arguments run out, the rest of the pattern is kept as written, holes included, and
    // extra arguments are ignored: fill("{} of {}", {"a"}) gives "a of {}".
    if (hole == std::string_view::npos || next == args.end()) break;
    out.append(pattern, at, hole - at);
    out.append(*next++);
    at = hole + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

}  // namespace quarnel

namespace quarnel {

CoreError CoreError::from(std::string text) {
  Kind kind = Message;
  if (text.starts_with(kErrPermission)) {
    kind = Permission;
  } else if (text.starts_with(kNoContextMessage)) {
    kind = NoContext;
  }
  return CoreError{kind, std::move(text)};
}

}  // namespace quarnel
