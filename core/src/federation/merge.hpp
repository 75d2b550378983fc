// The in-memory join of a federated plan's per-unit results: the row cap is enforced first, then
// each hash-join edge groups its unit's rows by the id key of their foreign field and places them on
// the parent objects its path reaches in the root rows. Reads nothing but its two arguments.
//
// The parts of the join that do not depend on how rows are held (reading and checking the plan, the
// key text of a value, the index of a unit's rows and what each parent picks of them) are public, so
// that a caller holding the rows in another form joins them exactly as merge_federated does.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_allocator.hpp"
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

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// A list sized by the rows of one merge and dropped when it ends. It comes from the allocator of Json
// values, which keeps freed pages for the next call: from the C heap, lists of this size left its top
// above the trim threshold, so that every call gave the pages back and faulted fresh ones in.
template <typename T>
using MergeList = std::vector<T, JsonAllocator<T>>;

// The rows of one unit grouped by their key text, each key's rows in the unit's order: one flat
// table probed by the text's hash, the rows of a key chained through `next_`, so that indexing
// allocates nothing per row or per key. Rows are added in the unit's order and numbered in 32 bits (a
// unit holds fewer than 2^32 - 1 of them). A short key text is kept in the key itself, so that a probe
// reads no row; a longer one is viewed where it lies, unless it is in `spill`, and must stay there
// while the index is read.
class JoinIndex {
 public:
  explicit JoinIndex(std::size_t rows);

  // `row` carries the key `text`; a text in `spill` is taken over by the index.
  void add(std::size_t row, std::string_view text, std::string& spill);

  // The first row of the key in the unit's order, or kNoRow when no row carries it.
  std::size_t first_row(std::string_view text) const;

  // The row after `row` with the same key, or kNoRow.
  std::size_t next_row(std::size_t row) const { return next_[row] == kNone ? kNoRow : next_[row]; }

 private:
  using Number = std::uint32_t;
  static constexpr Number kNone = std::numeric_limits<Number>::max();
  static constexpr std::size_t kInline = 16;

  struct Key {
    std::uint32_t hash;  // the upper half of the text's hash (the lower half places it in the table)
    std::uint32_t size;
    Number first;  // rows of the key: first, then along next_ up to last
    Number last;
    std::array<char, kInline> chars;  // the text when it fits, else where it lies

    std::string_view text() const;
  };

  std::size_t slot_of(std::string_view text, std::size_t hash) const;

  MergeList<Number> slots_;  // key positions in keys_, at most half of them taken
  MergeList<Key> keys_;
  MergeList<Number> next_;         // by row
  std::deque<std::string> spilled_;  // long key texts not viewed in a row; a deque never moves them
};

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
  void add(const JoinIndex& index, bool one, EachKey each_key) {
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
  const MergeList<std::size_t>& rows() const { return rows_; }

 private:
  void keep_each_once(std::size_t from);

  MergeList<std::size_t> rows_;
  MergeList<std::size_t> begin_{0};
};

}  // namespace quarnel::federation
