// SchemaMap: a registry's schemas by name. Each entry is made once and never moves (lookups hand out
// pointers into it); a flat table of half name hashes and entry numbers finds it. Growing the table
// moves only those eight bytes a slot: a table that links its nodes through the entries
// (std::unordered_map) reads and rewrites every one of them at each growth, and one or two more at
// each lookup.
//
// The entries lie side by side in blocks, in the order they were made, and are dropped last-made
// first: a registry of a thousand models outgrows the core's cache, and entries each allocated on
// their own and freed in the table's (hash) order were read and written again at scattered places.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "json_allocator.hpp"
#include "schema/schema.hpp"

namespace quarnel {

// A registered schema, and whether the registry derived it as an archive (else the host registered it
// itself).
struct Registered {
  Schema schema;
  bool derived_archive = false;
};

class SchemaMap {
  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  // An entry by its number (the order it was made in) and its name's hash, in eight bytes: the
  // table of a thousand models is half the size it was with a hash and a pointer per slot.
  struct Slot {
    std::uint32_t hash = 0;  // the lower half of the name's hash
    std::uint32_t number = kFree;  // kFree: the slot is free
  };
  using Slots = std::vector<Slot, JsonAllocator<Slot>>;

 public:
  // The entries, in no particular order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Registered;
    using difference_type = std::ptrdiff_t;
    using pointer = const Registered*;
    using reference = const Registered&;

    const_iterator() = default;
    reference operator*() const { return *map_->entries_.at(at_->number); }
    pointer operator->() const { return map_->entries_.at(at_->number); }
    const_iterator& operator++() {
      at_ = next_taken(at_ + 1, end_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class SchemaMap;
    const_iterator(const SchemaMap* map, const Slot* at, const Slot* end)
        : map_(map), at_(next_taken(at, end)), end_(end) {}
    static const Slot* next_taken(const Slot* at, const Slot* end) {
      while (at != end && at->number == kFree) ++at;
      return at;
    }
    const SchemaMap* map_ = nullptr;
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };

  SchemaMap() = default;
  SchemaMap(const SchemaMap& other);
  SchemaMap& operator=(const SchemaMap&) = delete;
  SchemaMap(SchemaMap&& other) noexcept;
  SchemaMap& operator=(SchemaMap&& other) noexcept;
  ~SchemaMap() = default;

  std::size_t size() const { return size_; }
  const_iterator begin() const { return {this, slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {this, slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

  // Room for `more` new entries: making them then allocates nothing of the map's own.
  void reserve(std::size_t more);

  // The entry under `name`; nullptr when there is none.
  Registered* find(std::string_view name);
  const Registered* find(std::string_view name) const;

  // The entry under `name`, and whether it is new: when the name had none, made of `make()`, a schema
  // of that name built straight into the entry; else the entry already there, and `make` not called.
  template <class Make>
  std::pair<Registered*, bool> try_emplace(std::string_view name, Make&& make, bool derived_archive) {
    auto [slot, hash] = slot_for(name);
    if (slot->number != kFree) return {entries_.at(slot->number), false};
    Registered* entry = entries_.next();
    ::new (static_cast<void*>(entry)) Registered{std::forward<Make>(make)(), derived_archive};
    entries_.taken();
    *slot = Slot{hash, static_cast<std::uint32_t>(size_)};  // entries are numbered as they are made
    ++size_;
    return {entry, true};
  }

 private:
  // The slot for `name` and the name's hash, the table grown first if it would be more than half full
  // with one more entry.
  std::pair<Slot*, std::uint32_t> slot_for(std::string_view name);
  // The slot of `name` (`hash` its hash): the taken one, else the free one where it would go.
  Slot& slot_of(std::string_view name, std::uint32_t hash);
  void grow();
  void drop_entries() noexcept;

  // The entries in the order they were made, in blocks that double in size up to a limit.
  class Blocks {
   public:
    static constexpr std::size_t kFirst = 8;      // entries of the first block
    static constexpr std::size_t kLargest = 256;  // the most any block holds

    Blocks() = default;
    Blocks(Blocks&& other) noexcept
        : blocks_(std::exchange(other.blocks_, {})),
          used_(std::exchange(other.used_, 0)),
          spare_(std::exchange(other.spare_, {})) {}
    Blocks& operator=(Blocks&& other) noexcept;
    ~Blocks() { clear(); }

    // Room for the next entry, which the caller makes there and then marks `taken()`: an entry whose
    // making failed leaves the room free.
    Registered* next();
    void taken() { ++used_; }
    // Room for the next `more` entries (at most a block's worth) made ahead, so that `next()` then
    // allocates nothing.
    void reserve(std::size_t more);
    // The entry made `number`-th, counting from 0.
    Registered* at(std::uint32_t number) const {
      // The blocks that double hold `kGrowing` entries between them; every later one holds kLargest.
      constexpr std::size_t kGrowing = kFirst * (2 * kLargest / kFirst - 1);
      constexpr std::size_t kGrowingBlocks = std::bit_width(kLargest / kFirst);
      if (number < kGrowing) {
        const std::size_t block = std::bit_width(number / kFirst + 1) - 1;
        return blocks_[block].entries + (number - kFirst * ((std::size_t{1} << block) - 1));
      }
      const std::size_t past = number - kGrowing;
      return blocks_[kGrowingBlocks + past / kLargest].entries + past % kLargest;
    }
    // Destroys every entry, the last made first, and frees the blocks.
    void clear() noexcept;

   private:
    struct Block {
      Registered* entries;
      std::size_t capacity;
    };
    // The capacity of the block after the last.
    std::size_t next_capacity() const;

    std::vector<Block, JsonAllocator<Block>> blocks_;
    std::size_t used_ = 0;  // entries made in the last block
    Block spare_{nullptr, 0};  // the block after the last, allocated ahead by `reserve`
  };

  Slots slots_;  // a power of two in size, at most half taken; empty until the first entry
  std::size_t size_ = 0;
  Blocks entries_;
};

}  // namespace quarnel
