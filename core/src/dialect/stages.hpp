// The values of the stages that a SELECT takes over: sort keys with their directions, and the
// counts of $skip and $limit composed in stage order into one window of rows; and the ordering of a
// value inside a JSON column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/dialect.hpp"
#include "types.hpp"

namespace quarnel::sql {

// What a stage is: the key of an object of one key, or "?" for a stage that is no object or an empty
// one (refused by the stage's reader as a stage it cannot translate). A stage of several keys is
// refused here: the document store refuses it whole, and reading one of its keys would drop the
// others without a word.
Result<std::string_view> stage_kind(const Json& stage);

struct SortKey {
  std::string key;
  bool desc = false;
};

// A $sort value: an object of keys with non-zero numeric directions (negative: descending), in the
// order the keys were given (the first is the primary order); {} sorts nothing. Anything else is refused, as the document store refuses it.
Result<std::vector<SortKey>> read_sort(const Json& value);

// The rows that the $skip and $limit stages met so far leave, in stage order: a skip after a limit
// shortens the limit, two skips add up, two limits keep the smaller.
struct Window {
  std::int64_t skip = 0;
  std::optional<std::int64_t> limit;

  // `stage` is "$skip" or "$limit"; the value must be a whole, non-negative number.
  Status apply(std::string_view stage, const Json& value);
  // Rows are cut: a later sort or filter would no longer see the rows the window dropped.
  bool cuts() const { return skip > 0 || limit.has_value(); }
  // The last row number the window keeps (skip + limit), when it has a limit.
  std::optional<std::int64_t> last() const;
};

// The ordering of a value inside a JSON column by the document store's order of types (missing and
// null, numbers, strings, objects and arrays, booleans), then by value within its type: the value
// as text would put 10 before 9.
std::vector<std::string> json_order_items(Backend backend, const JsonAt& at, bool desc);

}  // namespace quarnel::sql
