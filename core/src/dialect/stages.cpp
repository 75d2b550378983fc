/*
 * Reads the values of the $sort, $skip and $limit stages and builds the ordering of a value inside
 * a JSON column. stage_kind and read_sort check a stage's shape and refuse what they cannot read.
 * Window folds successive $skip and $limit counts, in stage order, into one skip and an optional
 * limit. json_order_items ranks a value by its type first, then compares it with values of the
 * same type, using the backend's dialect templates.
 */
#include "dialect/stages.hpp"

#include <cmath>
#include <limits>

#include "dialect/group.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "sort_order.hpp"

namespace quarnel::sql {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Clamps the sum at kMax instead of overflowing; callers pass only non-negative counts.
std::int64_t add_capped(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

// A whole number that fits a signed 64-bit integer (10 and 10.0 alike), or none.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // For example, 9223372036854775808 is refused here rather than wrapping to a negative count.
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string_view> stage_kind(const Json& stage) {
  if (!stage.is_object() || stage.empty()) return std::string_view("?");
  if (stage.size() > 1) return fail(fill(msg::kStageKeys, {compact(stage)}));
  return std::string_view(stage.begin().key());
}

Result<std::vector<SortKey>> read_sort(const Json& value) {
  if (!value.is_object()) return fail(fill(msg::kSortNotObject, {compact(value)}));
  std::vector<SortKey> keys;
  keys.reserve(value.size());
  for (const auto& [path, direction] : sort_keys_of(value)) {
    // A direction that is no number reads as 0, so it is refused with the same message as an
    // explicit 0.
    double d = direction.is_number() ? direction.get<double>() : 0;
    if (d == 0 || std::isnan(d)) return fail(fill(msg::kSortDirection, {path, compact(direction)}));
    keys.push_back(SortKey{path, d < 0});
  }
  return keys;
}

Status Window::apply(std::string_view stage, const Json& value) {
  auto n = whole_number(value);
  if (!n) return fail(fill(msg::kCountNotInteger, {stage, compact(value)}));
  bool is_skip = stage == "$skip";
  if (*n < 0) return fail(fill(is_skip ? msg::kNegativeSkip : msg::kNegativeLimit, {std::to_string(*n)}));
  if (is_skip) {
    skip = add_capped(skip, *n);
    // A skip after a limit eats into it: limit 5 then skip 2 leaves 3, and skip 9 leaves 0.
    if (limit) limit = std::max<std::int64_t>(*limit - *n, 0);
  } else {
    // A limit after a skip counts rows past the skip, so the skip is untouched.
    limit = limit ? std::min(*limit, *n) : *n;
  }
  return {};
}

std::optional<std::int64_t> Window::last() const {
  if (!limit) return std::nullopt;
  return add_capped(skip, *limit);
}

std::vector<std::string> json_order_items(Backend backend, const JsonAt& at, bool desc) {
  const Dialect& d = dialect_of(backend);
  std::string type = fill(d.json_type_tpl, {at.doc, at.path});
  auto test = [&](JsonKind kind) { return type + " " + std::string(d.type_test[static_cast<int>(kind)]); };
  // Ranks are: missing or null 0, numbers 1, strings 2, other non-null types 3, booleans 4. ELSE 0
  // covers a path with no value, where the type is NULL.
  std::string rank = "CASE WHEN " + test(JsonKind::Number) + " THEN 1 WHEN " + test(JsonKind::String) +
                     " THEN 2 WHEN " + test(JsonKind::Boolean) + " THEN 4 WHEN " + d.json_null(at) +
                     " THEN 0 WHEN " + type + " IS NOT NULL THEN 3 ELSE 0 END";
  // The rank orders first. Each typed item is null for values of other types, so it only compares
  // values that share a type.
  return {d.order_item(rank, desc), d.order_item(d.json_typed(at, JsonKind::Number), desc),
          d.order_item(d.json_typed(at, JsonKind::String), desc), d.order_item(d.json_typed(at, JsonKind::Boolean), desc)};
}

}  // namespace quarnel::sql
