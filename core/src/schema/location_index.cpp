#include "schema/location_index.hpp"

#include <functional>

namespace quarnel {
namespace {

std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::size_t combined(std::size_t seed, std::size_t hash) {
  return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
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

std::size_t LocationIndex::CollectionHash::operator()(const Collection& key) const {
  // Most schemas are in the default data source: its hash is worked out once.
  static const std::size_t default_source = hash_text("default");
  return combined(key.first == "default" ? default_source : hash_text(key.first), hash_text(key.second));
}

const Schema* LocationIndex::Shelf::at(std::optional<std::string_view> ns) const {
  if (first_ && Location::of(*first_).ns == ns) return first_;
  auto found = more_.find(ns);
  return found == more_.end() ? nullptr : *found;
}

void LocationIndex::Shelf::put(const Schema& schema) {
  if (!first_ || Location::of(*first_).ns == Location::of(schema).ns) {
    first_ = &schema;
    return;
  }
  auto [entry, added] = more_.insert(&schema);
  if (!added) {
    // The schema there is being replaced: the entry changes hands, its namespace stays.
    auto node = more_.extract(entry);
    node.value() = &schema;
    more_.insert(std::move(node));
  }
}

void LocationIndex::Shelf::take(const Schema& schema) {
  if (first_ == &schema) {
    first_ = nullptr;
    if (!more_.empty()) first_ = more_.extract(more_.begin()).value();
    return;
  }
  if (auto entry = more_.find(&schema); entry != more_.end() && *entry == &schema) more_.erase(entry);
}

const Schema* LocationIndex::at(const Location& location) const {
  const Shelf* shelf = in_collection(location.source, location.collection);
  return shelf ? shelf->at(location.ns) : nullptr;
}

const LocationIndex::Shelf* LocationIndex::in_collection(std::string_view source, std::string_view collection) const {
  auto found = by_collection_.find(Collection(source, collection));
  return found == by_collection_.end() ? nullptr : &found->second;
}

void LocationIndex::add(const Schema& schema) {
  auto [entry, fresh] = by_collection_.try_emplace(collection_of(schema));
  const Schema* before = entry->second.any();
  entry->second.put(schema);
  if (!fresh && entry->second.any() != before) rekey(entry);
}

void LocationIndex::remove(const Schema& schema) {
  auto entry = by_collection_.find(collection_of(schema));
  if (entry == by_collection_.end()) return;
  const Schema* before = entry->second.any();
  entry->second.take(schema);
  if (entry->second.empty()) {
    by_collection_.erase(entry);
  } else if (entry->second.any() != before) {
    rekey(entry);
  }
}

void LocationIndex::rekey(Shelves::iterator entry) {
  auto node = by_collection_.extract(entry);
  node.key() = collection_of(*node.mapped().any());
  by_collection_.insert(std::move(node));
}

}  // namespace quarnel
