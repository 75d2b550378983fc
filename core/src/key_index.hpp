// Rows grouped by a key text without allocating per row or per key: one flat table probed by the
// text's hash, each key's rows chained in the order they were added. The federated merge indexes a
// unit's rows by their foreign key with it; row restoration groups rows into documents by root id, and
// the rows of each relation level into related documents by child id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_allocator.hpp"

namespace quarnel {

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// A list sized by the rows of one call and dropped when it ends. It comes from the allocator of Json
// values, which keeps freed pages for the next call: from the C heap, lists of this size left its top
// above the trim threshold, so that every call gave the pages back and faulted fresh ones in.
template <typename T>
using RowList = std::vector<T, JsonAllocator<T>>;

// Rows numbered 0 .. rows - 1 (fewer than 2^32 - 1, numbered in 32 bits), each added at most once, in
// ascending order, so that each key's rows chain in that order. A short key text is kept in the key
// itself, so that a probe reads no row; a longer one is viewed where it lies, unless it is in `spill`,
// and must stay there while the index is read.
class KeyIndex {
 public:
  explicit KeyIndex(std::size_t rows);

  // `row` carries the key `text`; a text in `spill` is taken over by the index. True when no row
  // added before carries the key.
  bool add(std::size_t row, std::string_view text, std::string& spill);

  // The first row of the key, or kNoRow when no row carries it.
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

  RowList<Number> slots_;  // key positions in keys_, at most half of them taken
  RowList<Key> keys_;
  RowList<Number> next_;             // by row
  // Long key texts not viewed in a row; a deque never moves them. Made at the first such text: an
  // empty deque already allocates, and an index is made per document and relation level.
  std::optional<std::deque<std::string>> spilled_;
};

// Distinct texts numbered 0, 1, ... in the order they first come, through a KeyIndex: no allocation
// per text. Texts are viewed where they lie and must stay there while the numbers are asked for.
class TextNumbers {
 public:
  // Room for `texts` texts given, counting each time a text is given again.
  explicit TextNumbers(std::size_t texts) : index_(texts) { number_by_given_.reserve(texts); }

  // The number of `text`, and whether it is new. At most `texts` texts are given in all.
  std::pair<std::size_t, bool> number(std::string_view text);
  // The number of `text`, or nullopt where it was never given.
  std::optional<std::size_t> find(std::string_view text) const;
  // How many distinct texts were given.
  std::size_t size() const { return size_; }

 private:
  KeyIndex index_;                        // by the place of each text given
  RowList<std::size_t> number_by_given_;  // the number of each text given
  std::size_t size_ = 0;
};

}  // namespace quarnel
