/*
 * KeyIndex keeps one Key per distinct text and a power-of-two slot table of positions in keys_.
 * slot_of probes linearly from the hash's low bits until it finds an empty slot or a Key with the
 * same upper hash, size and text. add either links the row after that key's last row through
 * next_, or appends a new Key. first_row and next_row then walk each key's chain. TextNumbers adds
 * every given text as a row and numbers a repeat by its key's first row.
 */
#include "key_index.hpp"

#include <cstring>
#include <functional>
#include <utility>

namespace quarnel {

namespace {

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

KeyIndex::KeyIndex(std::size_t rows) : next_(rows, kNone) {
  // The smallest power of two, at least 8, that is no less than twice the rows: 5 rows give 16
  // slots. A table at most half full keeps probes short.
  std::size_t capacity = 8;
  while (capacity < 2 * rows) capacity *= 2;
  slots_.assign(capacity, kNone);
  keys_.reserve(rows);
}

std::string_view KeyIndex::Key::text() const {
  if (size <= kInline) return {chars.data(), size};
  const char* at = nullptr;
  // A long text's Key holds the text's address, copied into chars byte by byte.
  std::memcpy(&at, chars.data(), sizeof at);
  return {at, size};
}

// The slot holding the key of `text`, or the empty slot where it would go.
std::size_t KeyIndex::slot_of(std::string_view text, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto upper = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Number key = slots_[slot];
    if (key == kNone) return slot;
    const Key& found = keys_[key];
    if (found.hash == upper && found.size == text.size() && found.text() == text) return slot;
  }
}

std::size_t KeyIndex::first_row(std::string_view text) const {
  const Number key = slots_[slot_of(text, hash_of(text))];
  return key == kNone ? kNoRow : keys_[key].first;
}

bool KeyIndex::add(std::size_t row, std::string_view text, std::string& spill) {
  const std::size_t hash = hash_of(text);
  Number& key = slots_[slot_of(text, hash)];
  const auto number = static_cast<Number>(row);
  if (key != kNone) {
    // The row joins the end of the key's chain, so the chain keeps the ascending order in which
    // rows are added.
    next_[keys_[key].last] = number;
    keys_[key].last = number;
    return false;
  }
  Key made{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(text.size()), number, number, {}};
  if (text.size() <= kInline) {
    std::memcpy(made.chars.data(), text.data(), text.size());
  } else {
    // A text lying in spill is moved into the deque, and the Key views the deque's copy.
    if (text.data() == spill.data()) {
      if (!spilled_) spilled_.emplace();
      text = spilled_->emplace_back(std::move(spill));
    }
    const char* at = text.data();
    std::memcpy(made.chars.data(), &at, sizeof at);
  }
  key = static_cast<Number>(keys_.size());
  keys_.push_back(made);
  return true;
}

std::pair<std::size_t, bool> TextNumbers::number(std::string_view text) {
  std::string viewed;  // stays empty: every text is viewed where it lies
  const std::size_t given = number_by_given_.size();
  const bool fresh = index_.add(given, text, viewed);
  // A repeat takes the number from its first giving. For "a", "b", "a" the numbers are 0, 1 and 0.
  const std::size_t number = fresh ? size_++ : number_by_given_[index_.first_row(text)];
  number_by_given_.push_back(number);
  return {number, fresh};
}

std::optional<std::size_t> TextNumbers::find(std::string_view text) const {
  const std::size_t first = index_.first_row(text);
  if (first == kNoRow) return std::nullopt;
  return number_by_given_[first];
}

}  // namespace quarnel
