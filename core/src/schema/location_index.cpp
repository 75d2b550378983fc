/*
 * Indexes schemas by data source, collection and namespace in an open-addressing table with linear
 * probing. Each slot is keyed by the hash of source and collection, keeps that hash's lower 32
 * bits, and holds one schema in `first`. Schemas of the same collection in other namespaces go to
 * a set in `mores_`, which the slot refers to by a 1-based index where 0 means none. Sets freed by
 * emptied slots wait in `spare_` for reuse. The table size is a power of two, and the table grows
 * before it is more than half taken, so probes always meet an empty slot; removal shifts later
 * entries back instead of leaving markers.
 */
#include "schema/location_index.hpp"

#include <functional>

namespace quarnel {
namespace {

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::size_t combined(std::size_t seed, std::size_t hash) {
  return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_of_names(std::string_view source, std::string_view collection) {
  // Most schemas are in the default data source: its hash is worked out once.
  static const std::size_t default_source = hash_text("default");
  return combined(source == "default" ? default_source : hash_text(source), hash_text(collection));
}

// A schema's data source and collection, as views of its names.
std::pair<std::string_view, std::string_view> collection_of(const Schema& schema) {
  return {schema.source_name(), schema.collection};
}

}  // namespace

Location::Location(std::string_view source, std::optional<std::string_view> ns, std::string_view collection)
    : source(source), ns(ns && !ns->empty() ? ns : std::nullopt), collection(collection) {}

Location Location::of(const Schema& schema) {
  std::optional<std::string_view> ns;
  if (schema.namespace_) ns = *schema.namespace_;
  return Location(schema.source_name(), ns, schema.collection);
}

std::size_t LocationIndex::hash_of(const Location& location) {
  return hash_of_names(location.source, location.collection);
}

const Schema* LocationIndex::in_slot(const Slot& slot, std::optional<std::string_view> ns) const {
  // The schema in `first` answers when its namespace matches; any other schema of the collection
  // is looked up by namespace in the slot's extra set.
  if (Location::of(*slot.first).ns == ns) return slot.first;
  if (slot.more == 0) return nullptr;
  const More& more = *mores_[slot.more - 1];
  auto found = more.find(ns);
  return found == more.end() ? nullptr : *found;
}

void LocationIndex::put(Slot& slot, const Schema& schema) {
  // An empty slot, or one whose first schema has the same namespace, takes the schema in `first`,
  // replacing any schema that was there.
  if (!slot.first || Location::of(*slot.first).ns == Location::of(schema).ns) {
    slot.first = &schema;
    return;
  }
  // The first schema of a second namespace needs an extra set: a spare one is reused before a new
  // one is made, and the stored index is one past its position because 0 marks none.
  if (slot.more == 0) {
    if (spare_.empty()) {
      mores_.push_back(std::make_unique<More>());
      slot.more = static_cast<std::uint32_t>(mores_.size());
    } else {
      slot.more = spare_.back();
      spare_.pop_back();
    }
  }
  More& more = *mores_[slot.more - 1];
  auto [entry, added] = more.insert(&schema);
  if (!added) {
    // The schema there is being replaced: the entry changes hands, its namespace stays.
    auto node = more.extract(entry);
    node.value() = &schema;
    more.insert(std::move(node));
  }
}

void LocationIndex::take(Slot& slot, const Schema& schema) {
  if (slot.more == 0) {
    if (slot.first == &schema) slot.first = nullptr;
    return;
  }
  More& more = *mores_[slot.more - 1];
  if (slot.first == &schema) {
    // Removing `first` promotes a schema from the extra set, so `first` is empty only when the
    // whole slot is.
    slot.first = more.empty() ? nullptr : more.extract(more.begin()).value();
  } else if (auto entry = more.find(&schema); entry != more.end() && *entry == &schema) {
    more.erase(entry);
  }
  if (!slot.first) spare_.push_back(std::exchange(slot.more, 0));  // emptied: the set serves another slot
}

const Schema* LocationIndex::at(const Location& location) const { return at(location, hash_of(location)); }

const Schema* LocationIndex::at(const Location& location, std::size_t hash) const {
  const Slot* slot = taken_at(location.source, location.collection, hash);
  return slot ? in_slot(*slot, location.ns) : nullptr;
}

LocationIndex::Tenants LocationIndex::in_collection(std::string_view source, std::string_view collection) const {
  const Slot* slot = taken_at(source, collection, hash_of_names(source, collection));
  if (!slot) return {};
  return {1 + (slot->more == 0 ? 0 : mores_[slot->more - 1]->size()), slot->first};
}

const LocationIndex::Slot* LocationIndex::taken_at(std::string_view source, std::string_view collection,
                                                   std::size_t hash) const {
  if (slots_.empty()) return nullptr;
  // The search changes nothing.
  const Slot& slot = const_cast<LocationIndex&>(*this).slot_of(source, collection, hash);
  return slot.first ? &slot : nullptr;
}

void LocationIndex::add(const Schema& schema) {
  const auto [source, collection] = collection_of(schema);
  add(schema, hash_of_names(source, collection));
}

void LocationIndex::reserve(std::size_t more) {
  while ((taken_ + more) * 2 > slots_.size()) grow();
}

void LocationIndex::add(const Schema& schema, std::size_t hash) {
  // Growing comes before the probe because it replaces `slots_`, which would leave a reference
  // found earlier dangling.
  if ((taken_ + 1) * 2 > slots_.size()) grow();
  const auto [source, collection] = collection_of(schema);
  Slot& slot = slot_of(source, collection, hash);
  if (!slot.first) {
    slot.hash = static_cast<std::uint32_t>(hash);
    ++taken_;
  }
  put(slot, schema);
}

void LocationIndex::remove(const Schema& schema) {
  if (slots_.empty()) return;
  const auto [source, collection] = collection_of(schema);
  Slot& slot = slot_of(source, collection, hash_of_names(source, collection));
  if (!slot.first) return;
  take(slot, schema);
  // The slot's position comes from its address in `slots_`; it is freed only once no schema of its
  // collection is left.
  if (!slot.first) free_slot(static_cast<std::size_t>(&slot - slots_.data()));
}

// Linear probing from the hash's own slot; the table is never full, so every walk ends.
LocationIndex::Slot& LocationIndex::slot_of(std::string_view source, std::string_view collection,
                                            std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  const auto lower = static_cast<std::uint32_t>(hash);
  // `mask` relies on the power-of-two size that `grow` keeps, and `slots_` must not be empty,
  // which every caller checks or ensures first.
  for (std::size_t at = lower & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (!slot.first || (slot.hash == lower && collection_of(*slot.first) == std::pair(source, collection))) {
      return slot;
    }
  }
}

void LocationIndex::grow() {
  // Entries are reinserted by their stored hash without comparing names, since no two slots of the
  // old table hold the same collection.
  Slots old = std::exchange(slots_, Slots(slots_.empty() ? 16 : slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& moving : old) {
    if (!moving.first) continue;
    std::size_t at = moving.hash & mask;
    while (slots_[at].first) at = (at + 1) & mask;
    slots_[at] = moving;
  }
}

void LocationIndex::free_slot(std::size_t at) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (at + 1) & mask; slots_[next].first; next = (next + 1) & mask) {
    // A slot stays where it is when its own place lies after the freed one, cyclically up to it.
    const std::size_t home = slots_[next].hash & mask;
    // In 16 slots, freeing 3 with an entry at 5 whose home is 4 leaves that entry in place, while
    // a home of 2 moves it into 3 and the freed place moves on to 5. In a wrapped run, with the
    // freed slot at 14 and next at 1, homes 15 and 0 stay and home 13 moves.
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    slots_[at] = slots_[next];
    at = next;
  }
  slots_[at] = Slot();
  --taken_;
}

}  // namespace quarnel
