// The bound values of one SQL statement and the numbering of their placeholders: every part of a
// statement (joins, computed aggregates, WHERE, HAVING, relation subqueries, the page) binds through
// one `Binder`, so a placeholder's number is always its value's place in the params.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/dialect.hpp"
#include "dialect/kept_buffers.hpp"
#include "types.hpp"

namespace quarnel {
struct Schema;
}

namespace quarnel::sql {

// Values are bound in statement text order: "?" backends number nothing, so the order is the only
// link between a placeholder and its value.
struct Binder {
  Binder(Backend backend, std::vector<Json> params) : backend(backend), params(std::move(params)) {}

  Backend backend;
  std::vector<Json> params;
  const Dialect* dialect_of_backend = &dialect_of(backend);  // looked up once: every bind reads it

  const Dialect& dialect() const { return *dialect_of_backend; }

  // "?", or "$<n>" with n the number of values bound so far.
  std::string bind(Json value);
  // Appends to `out` the placeholder of a value a condition compares with: doubles are cast where the
  // backend needs it. False, with nothing bound or appended, for a NaN, which no condition compares
  // with (see `Dialect::stores_nan`).
  [[nodiscard]] bool append_compared(std::string& out, const Json& value) {
    if (value.is_number_float() || dialect().numbered) return append_compared_slowly(out, value);
    push_compared(value);
    out += '?';
    return true;
  }

  // append_compared of a value handed over (an element of a list of compared values): a text is moved
  // into the bound values rather than copied (a number's copy costs no more than its move). The value
  // offered (below) stays offered.
  [[nodiscard]] bool append_taken(std::string& out, Json& value) {
    if (!value.is_string()) return append_compared(out, value);
    Json* const offered = std::exchange(offered_, &value);
    Json* const stand_in = std::exchange(stand_in_, nullptr);
    const bool appended = append_compared(out, value);
    offered_ = offered;
    stand_in_ = stand_in;
    return appended;
  }

  // A value of a condition handed over: when it is the value compared next, it is moved into the
  // bound values rather than copied; or, when `stand_in` is given, that is moved there in its place
  // (a value of the caller's that stands for `value` and is read back as it, the value itself left
  // as it is). Withdrawn once its condition is written.
  void offer(Json& value, Json* stand_in = nullptr) {
    offered_ = &value;
    stand_in_ = stand_in;
  }
  void withdraw() {
    offered_ = nullptr;
    stand_in_ = nullptr;
  }
  // The member `value` of the value offered, an operator object ({"$in": [...]}), as its own.
  Json* offered_member(const Json& value) {
    if (!offered_ || !offered_->is_object()) return nullptr;
    for (auto& [name, member] : offered_->get_ref<Json::object_t&>()) {
      if (&member == &value) return &member;
    }
    return nullptr;
  }
  // The value written for the field `name` (`bind_value`), cast where the column holds JSON.
  std::string bind_field(const Schema& schema, std::string_view name, const Json& value);

  // Room for `count` more values, the list growing as push_back grows it (so that a part asking for
  // room again and again stays linear); a long list in a buffer kept from an earlier statement.
  void make_room(std::size_t count) {
    const std::size_t needed = params.size() + count;
    if (needed > params.capacity()) reserve_values(params, std::max(needed, 2 * params.capacity()));
  }

  // The most bytes the placeholders of the next `count` values take ("?" or "$<n>").
  std::size_t placeholders_size(std::size_t count) const {
    if (!dialect().numbered) return count;
    std::size_t digits = 1;
    for (std::size_t last = params.size() + count; last >= 10; last /= 10) ++digits;
    return count * (1 + digits);
  }

  // Where a tentative part of the statement begins: `rollback` drops what was bound since, and its
  // placeholder numbers are free again.
  std::size_t mark() const { return params.size(); }
  void rollback(std::size_t mark) { params.resize(mark); }

 private:
  // append_compared where the value is a double or the placeholder is numbered.
  bool append_compared_slowly(std::string& out, const Json& value);
  // Appends the placeholder of the value bound last: "?", or "$<n>" with n the number of values bound.
  void append_placeholder(std::string& out);

  // The numbered placeholder written last, "$<number>": the next one, the number after it, is counted
  // up from its digits rather than written out again. Numbers start anew after a rollback or a value
  // given with the binder.
  struct Numbered {
    std::size_t number = 0;  // none written yet
    std::size_t size = 1;
    char text[24] = {'$'};
    // The text of the number after `number`; false when its digits were all nines.
    bool count_up();
    void write(std::size_t n);
  };
  void push_compared(const Json& value) {
    if (&value == offered_) {
      params.push_back(std::move(stand_in_ ? *stand_in_ : *offered_));
      withdraw();
    } else {
      params.push_back(value);
    }
  }

  Json* offered_ = nullptr;
  Json* stand_in_ = nullptr;
  Numbered last_;
};

}  // namespace quarnel::sql
