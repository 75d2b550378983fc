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

const Schema* LocationIndex::Shelf::at(std::optional<std::string_view> ns) const {
  if (first_ && Location::of(*first_).ns == ns) return first_;
  if (!more_) return nullptr;
  auto found = more_->find(ns);
  return found == more_->end() ? nullptr : *found;
}

void LocationIndex::Shelf::put(const Schema& schema) {
  if (!first_ || Location::of(*first_).ns == Location::of(schema).ns) {
    first_ = &schema;
    return;
  }
  if (!more_) more_ = std::make_unique<More>();
  auto [entry, added] = more_->insert(&schema);
  if (!added) {
    // The schema there is being replaced: the entry changes hands, its namespace stays.
    auto node = more_->extract(entry);
    node.value() = &schema;
    more_->insert(std::move(node));
  }
}

void LocationIndex::Shelf::take(const Schema& schema) {
  if (first_ == &schema) {
    first_ = nullptr;
    if (more_ && !more_->empty()) first_ = more_->extract(more_->begin()).value();
    return;
  }
  if (!more_) return;
  if (auto entry = more_->find(&schema); entry != more_->end() && *entry == &schema) more_->erase(entry);
}

std::size_t LocationIndex::hash_of(const Location& location) {
  return hash_of_names(location.source, location.collection);
}

const Schema* LocationIndex::at(const Location& location) const { return at(location, hash_of(location)); }

const Schema* LocationIndex::at(const Location& location, std::size_t hash) const {
  const Shelf* shelf = shelf_at(location.source, location.collection, hash);
  return shelf ? shelf->at(location.ns) : nullptr;
}

const LocationIndex::Shelf* LocationIndex::in_collection(std::string_view source, std::string_view collection) const {
  return shelf_at(source, collection, hash_of_names(source, collection));
}

const LocationIndex::Shelf* LocationIndex::shelf_at(std::string_view source, std::string_view collection,
                                                    std::size_t hash) const {
  if (slots_.empty()) return nullptr;
  // The search changes nothing.
  Slot& slot = const_cast<LocationIndex&>(*this).slot_of(source, collection, hash);
  return slot.shelf.empty() ? nullptr : &slot.shelf;
}

void LocationIndex::add(const Schema& schema) {
  const auto [source, collection] = collection_of(schema);
  add(schema, hash_of_names(source, collection));
}

void LocationIndex::add(const Schema& schema, std::size_t hash) {
  if ((taken_ + 1) * 2 > slots_.size()) grow();
  const auto [source, collection] = collection_of(schema);
  Slot& slot = slot_of(source, collection, hash);
  if (slot.shelf.empty()) {
    slot.hash = hash;
    ++taken_;
  }
  slot.shelf.put(schema);
}

void LocationIndex::remove(const Schema& schema) {
  if (slots_.empty()) return;
  const auto [source, collection] = collection_of(schema);
  Slot& slot = slot_of(source, collection, hash_of_names(source, collection));
  if (slot.shelf.empty()) return;
  slot.shelf.take(schema);
  if (slot.shelf.empty()) free_slot(static_cast<std::size_t>(&slot - slots_.data()));
}

// Linear probing from the hash's own slot; the table is never full, so every walk ends.
LocationIndex::Slot& LocationIndex::slot_of(std::string_view source, std::string_view collection,
                                            std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.shelf.empty() || (slot.hash == hash && collection_of(*slot.shelf.any()) == std::pair(source, collection))) {
      return slot;
    }
  }
}

void LocationIndex::grow() {
  Slots old = std::exchange(slots_, Slots(slots_.empty() ? 16 : slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (Slot& moving : old) {
    if (moving.shelf.empty()) continue;
    std::size_t at = moving.hash & mask;
    while (!slots_[at].shelf.empty()) at = (at + 1) & mask;
    slots_[at] = std::move(moving);
  }
}

void LocationIndex::free_slot(std::size_t at) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (at + 1) & mask; !slots_[next].shelf.empty(); next = (next + 1) & mask) {
    // A slot stays where it is when its own place lies after the freed one, cyclically up to it.
    const std::size_t home = slots_[next].hash & mask;
    const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
    if (stays) continue;
    slots_[at] = std::move(slots_[next]);
    at = next;
  }
  slots_[at] = Slot();
  --taken_;
}

}  // namespace quarnel
