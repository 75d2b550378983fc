/*
 * Out-of-line parts of SchemaMap: a linear-probing table of eight-byte slots, kept at most half
 * full, whose entry numbers index into Blocks, where entries stay where they were made. A lookup
 * hashes the name once, probes the table, and resolves the slot's number through `Blocks::at`.
 * Growing rehashes only the slots, using their stored hashes, so entries are never read or moved
 * then.
 */
#include "schema/schema_map.hpp"

#include <algorithm>
#include <functional>
#include <memory>

namespace quarnel {
namespace {

// Must be a power of two, because `slot_of` and `grow` reduce hashes with `size - 1` as a mask.
constexpr std::size_t kFirstSize = 16;

std::uint32_t hash_of(std::string_view name) {
  // Only the lower 32 bits are kept in a slot; comparing them first skips most name comparisons
  // while probing.
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
}

}  // namespace

// A copy cut short frees what it made as its members are destroyed.
SchemaMap::SchemaMap(const SchemaMap& other) {
  for (const Registered& copied : other) {
    // Entries are remade in `other`'s slot order, so their numbers here can differ from those in
    // `other`.
    try_emplace(copied.schema.name, [&] { return copied.schema; }, copied.derived_archive);
  }
}

SchemaMap::SchemaMap(SchemaMap&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)), entries_(std::move(other.entries_)) {
  // A moved-from vector's contents are unspecified; emptying it makes `other.find` return nullptr
  // at once and lets `other` be reused.
  other.slots_.clear();
}

SchemaMap& SchemaMap::operator=(SchemaMap&& other) noexcept {
  if (this != &other) {
    // Our own entries are destroyed and freed before `other`'s are taken over.
    drop_entries();
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    entries_ = std::move(other.entries_);
    other.slots_.clear();
  }
  return *this;
}

void SchemaMap::drop_entries() noexcept {
  entries_.clear();
  slots_.clear();
  size_ = 0;
}

SchemaMap::Blocks& SchemaMap::Blocks::operator=(Blocks&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::exchange(other.blocks_, {});
    used_ = std::exchange(other.used_, 0);
    spare_ = std::exchange(other.spare_, {});
  }
  return *this;
}

std::size_t SchemaMap::Blocks::next_capacity() const {
  return blocks_.empty() ? kFirst : std::min(blocks_.back().capacity * 2, kLargest);
}

Registered* SchemaMap::Blocks::next() {
  if (blocks_.empty() || used_ == blocks_.back().capacity) {
    reserve(1);
    blocks_.push_back(std::exchange(spare_, Block{nullptr, 0}));
    used_ = 0;
  }
  return blocks_.back().entries + used_;
}

void SchemaMap::Blocks::reserve(std::size_t more) {
  const std::size_t room = blocks_.empty() ? 0 : blocks_.back().capacity - used_;
  // Nothing to do when the last block has room or a spare already waits; a waiting spare also
  // means `blocks_` was reserved for it earlier.
  if (room >= more || spare_.entries) return;
  blocks_.reserve(blocks_.size() + 1);  // so that the spare block is never lost once it is taken
  const std::size_t capacity = next_capacity();
  spare_ = Block{JsonAllocator<Registered>().allocate(capacity), capacity};
}

// The last made first: what was made last is the likeliest to be in the cache still.
void SchemaMap::Blocks::clear() noexcept {
  while (!blocks_.empty()) {
    const Block block = blocks_.back();
    for (std::size_t i = used_; i-- > 0;) std::destroy_at(block.entries + i);
    JsonAllocator<Registered>().deallocate(block.entries, block.capacity);
    blocks_.pop_back();
    used_ = blocks_.empty() ? 0 : blocks_.back().capacity;  // every block before the last is full
  }
  if (spare_.entries) JsonAllocator<Registered>().deallocate(spare_.entries, spare_.capacity);
  spare_ = Block{nullptr, 0};
}

Registered* SchemaMap::find(std::string_view name) {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slot_of(name, hash_of(name));
  return slot.number == kFree ? nullptr : entries_.at(slot.number);
}

const Registered* SchemaMap::find(std::string_view name) const { return const_cast<SchemaMap&>(*this).find(name); }

void SchemaMap::reserve(std::size_t more) {
  while ((size_ + more) * 2 > slots_.size()) grow();
  entries_.reserve(more);
}

std::pair<SchemaMap::Slot*, std::uint32_t> SchemaMap::slot_for(std::string_view name) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint32_t hash = hash_of(name);
  return {&slot_of(name, hash), hash};
}

// Linear probing from the hash's own slot; the table is never full, so every walk ends.
SchemaMap::Slot& SchemaMap::slot_of(std::string_view name, std::uint32_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    // Stops at a free slot or at the taken slot whose hash and name both match.
    if (slot.number == kFree || (slot.hash == hash && entries_.at(slot.number)->schema.name == name)) return slot;
  }
}

void SchemaMap::grow() {
  // Names in the table are distinct, so reinsertion needs no name comparison, only the first free
  // slot after each hash.
  Slots old = std::exchange(slots_, Slots(slots_.empty() ? kFirstSize : slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& moving : old) {
    if (moving.number == kFree) continue;
    std::size_t at = moving.hash & mask;
    while (slots_[at].number != kFree) at = (at + 1) & mask;
    slots_[at] = moving;
  }
}

}  // namespace quarnel
