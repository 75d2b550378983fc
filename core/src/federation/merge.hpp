// The in-memory join of a federated plan's per-unit results: the row cap is enforced first, then
// each hash-join edge groups its unit's rows by the id key of their foreign field and places them on
// the parent objects its path reaches in the root rows. Reads nothing but its two arguments.
//
// The parts of the join that do not depend on how rows are held (reading and checking the plan, the
// key text of a value, the index of a unit's rows and what each parent picks of them) are public, so
// that a caller holding the rows in another form joins them exactly as merge_federated does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_index.hpp"
#include "types.hpp"

namespace quarnel::federation {

// The merged root rows as a JSON array, or the first failure's text. `results` holds one array of
// rows per entry of the plan's "sources", in that order (a value that is not an array holds none);
// it is taken by value so the rows can be moved into place rather than copied.
//
// A parent whose local value is missing or null relates to nothing, and a row whose foreign value is
// missing or null joins no parent: absent keys never match each other. A parent whose local value is
// an array receives the rows matching any of its elements, each row once, in the unit's order.
Result<Json> merge_federated(const Json& plan, Json results);

// Appends to `out` every value reached from `items` along `path`: each item for an empty path, else
// the value under path[0] of each object item (each element when it is an array, one level only),
// continued with the rest of the path. Items that are no object or lack the key are passed over.
void collect_at_path(Json::array_t& items, const std::vector<std::string>& path, std::vector<Json*>& out);

// One hash-join edge: the rows of unit `unit` whose `foreign` value pairs with a parent's `local`
// value are placed on the parent under `rel`; the parents are reached from the root rows along `path`.
struct JoinEdge {
  std::string rel;
  bool one = false;  // "one" places a row or null; any other cardinality an array
  std::string local;
  std::string foreign;
  std::size_t unit = 0;
  std::vector<std::string> path;
};

// A unit's result as the host passed it: whether it is an array, and then its number of rows.
struct UnitShape {
  bool is_array = false;
  std::size_t rows = 0;
};

// The plan's edges, in order, once the plan and the units' shapes pass every check merge_federated
// makes before joining; else that check's failure, the same text in the same order of checks.
Result<std::vector<JoinEdge>> read_join(const Json& plan, std::span<const UnitShape> units);

// The key text two values pair by (their id key): the text of a string, or of the string under
// "$oid", is viewed where it is; an integer is written into `spill`, as its compact text would be;
// anything else is its compact text, also in `spill`. Null has none: the caller passes it over.
std::string_view join_key(const Json& value, std::string& spill);

// The rows each parent receives, all in one list: parent i's are rows[begin[i] .. begin[i + 1]).
class Picks {
 public:
  // `parents` is a hint of how many parents will be added.
  explicit Picks(std::size_t parents);

  // The next parent, whose keys `each_key(visit)` passes to `visit(text)` one by one (an array
  // local value's elements each, null ones left out): for "one" the earliest row of any key in the
  // unit's order, else every row of every key, each once, in the unit's order. A parent that is no
  // object, or whose local value is missing or null, passes no key.
  template <typename EachKey>
  void add(const KeyIndex& index, bool one, EachKey each_key) {
    const std::size_t from = rows_.size();
    std::size_t first = kNoRow;
    std::size_t keys = 0;
    each_key([&](std::string_view text) {
      ++keys;
      const std::size_t row = index.first_row(text);
      if (one) {
        first = std::min(first, row);
        return;
      }
      for (std::size_t at = row; at != kNoRow; at = index.next_row(at)) rows_.push_back(at);
    });
    if (one && first != kNoRow) rows_.push_back(first);
    if (!one && keys > 1) keep_each_once(from);
    begin_.push_back(rows_.size());
  }

  std::span<const std::size_t> of(std::size_t parent) const {
    return std::span(rows_).subspan(begin_[parent], begin_[parent + 1] - begin_[parent]);
  }
  const RowList<std::size_t>& rows() const { return rows_; }

 private:
  void keep_each_once(std::size_t from);

  RowList<std::size_t> rows_;
  RowList<std::size_t> begin_{0};
};

}  // namespace quarnel::federation
