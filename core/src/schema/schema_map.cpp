#include "schema/schema_map.hpp"

#include <functional>
#include <memory>

namespace quarnel {
namespace {

constexpr std::size_t kFirstSize = 16;

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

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
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
}

SchemaMap& SchemaMap::operator=(SchemaMap&& other) noexcept {
  if (this != &other) {
    drop_entries();
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    other.slots_.clear();
  }
  return *this;
}

SchemaMap::~SchemaMap() { drop_entries(); }

void SchemaMap::drop_entries() noexcept {
  for (Slot& slot : slots_) {
    if (!slot.entry) continue;
    std::destroy_at(slot.entry);
    deallocate_entry(std::exchange(slot.entry, nullptr));
  }
  size_ = 0;
}

Registered* SchemaMap::find(std::string_view name) {
  if (slots_.empty()) return nullptr;
  return slot_of(name, hash_of(name)).entry;
}

const Registered* SchemaMap::find(std::string_view name) const { return const_cast<SchemaMap&>(*this).find(name); }

std::pair<SchemaMap::Slot*, std::size_t> SchemaMap::slot_for(std::string_view name) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t hash = hash_of(name);
  return {&slot_of(name, hash), hash};
}

// Entries come from the allocator of Json values, as the schemas' own maps.
Registered* SchemaMap::allocate_entry() { return JsonAllocator<Registered>().allocate(1); }

void SchemaMap::deallocate_entry(Registered* entry) noexcept { JsonAllocator<Registered>().deallocate(entry, 1); }

// Linear probing from the hash's own slot; the table is never full, so every walk ends.
SchemaMap::Slot& SchemaMap::slot_of(std::string_view name, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (!slot.entry || (slot.hash == hash && slot.entry->schema.name == name)) return slot;
  }
}

void SchemaMap::grow() {
  Slots old = std::exchange(slots_, Slots(slots_.empty() ? kFirstSize : slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& moving : old) {
    if (!moving.entry) continue;
    std::size_t at = moving.hash & mask;
    while (slots_[at].entry) at = (at + 1) & mask;
    slots_[at] = moving;
  }
}

}  // namespace quarnel
