#include "schema/location_index.hpp"

#include <functional>

namespace quarnel {
namespace {

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::size_t combined(std::size_t seed, std::size_t hash) {
  return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

Location::Location(std::string_view source, std::optional<std::string_view> ns, std::string_view collection)
    : source(source), ns(ns && !ns->empty() ? ns : std::nullopt), collection(collection) {}

Location Location::of(const Schema& schema) {
  std::optional<std::string_view> ns;
  if (schema.namespace_) ns = *schema.namespace_;
  return Location(schema.source_name(), ns, schema.collection);
}

std::size_t LocationIndex::CollectionHash::operator()(const CollectionView& key) const {
  return combined(hash_text(key.first), hash_text(key.second));
}

const Schema* LocationIndex::at(const Location& location) const {
  const Schemas* shelf = in_collection(location.source, location.collection);
  if (!shelf) return nullptr;
  auto found = shelf->find(location.ns);
  return found == shelf->end() ? nullptr : *found;
}

const LocationIndex::Schemas* LocationIndex::in_collection(std::string_view source,
                                                           std::string_view collection) const {
  auto found = by_collection_.find(CollectionView(source, collection));
  return found == by_collection_.end() ? nullptr : &found->second;
}

void LocationIndex::add(const Schema& schema) {
  Schemas& shelf = by_collection_[Collection(schema.source_name(), schema.collection)];
  auto [entry, added] = shelf.insert(&schema);
  if (!added) {
    // The schema there is being replaced: the entry changes hands, its namespace stays.
    auto node = shelf.extract(entry);
    node.value() = &schema;
    shelf.insert(std::move(node));
  }
}

void LocationIndex::remove(const Schema& schema) {
  auto shelf = by_collection_.find(CollectionView(schema.source_name(), schema.collection));
  if (shelf == by_collection_.end()) return;
  if (auto entry = shelf->second.find(&schema); entry != shelf->second.end() && *entry == &schema) {
    shelf->second.erase(entry);
  }
  if (shelf->second.empty()) by_collection_.erase(shelf);
}

}  // namespace quarnel
