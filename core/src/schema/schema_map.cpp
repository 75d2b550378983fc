#include "schema/schema_map.hpp"

#include <algorithm>
#include <functional>
#include <memory>

namespace quarnel {
namespace {

constexpr std::size_t kFirstSize = 16;

std::uint32_t hash_of(std::string_view name) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
}

}  // namespace

SchemaMap::SchemaMap(const SchemaMap& other) {
  try {
    for (const Registered& copied : other) {
      try_emplace(copied.schema.name, [&] { return copied.schema; }, copied.derived_archive);
    }
  } catch (...) {
    drop_entries();
    throw;
  }
}

SchemaMap::SchemaMap(SchemaMap&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)), entries_(std::move(other.entries_)) {
  other.slots_.clear();
}

SchemaMap& SchemaMap::operator=(SchemaMap&& other) noexcept {
  if (this != &other) {
    drop_entries();
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    entries_ = std::move(other.entries_);
    other.slots_.clear();
  }
  return *this;
}

SchemaMap::~SchemaMap() { drop_entries(); }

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
  }
  return *this;
}

Registered* SchemaMap::Blocks::next() {
  if (blocks_.empty() || used_ == blocks_.back().capacity) {
    const std::size_t capacity = blocks_.empty() ? kFirst : std::min(blocks_.back().capacity * 2, kLargest);
    blocks_.reserve(blocks_.size() + 1);  // so that the block is never lost once allocated
    blocks_.push_back(Block{JsonAllocator<Registered>().allocate(capacity), capacity});
    used_ = 0;
  }
  return blocks_.back().entries + used_;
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
}

Registered* SchemaMap::find(std::string_view name) {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slot_of(name, hash_of(name));
  return slot.number == kFree ? nullptr : entries_.at(slot.number);
}

const Registered* SchemaMap::find(std::string_view name) const { return const_cast<SchemaMap&>(*this).find(name); }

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
    if (slot.number == kFree || (slot.hash == hash && entries_.at(slot.number)->schema.name == name)) return slot;
  }
}

void SchemaMap::grow() {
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
