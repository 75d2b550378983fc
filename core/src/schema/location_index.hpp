// Where the registry's schemas are stored: the schema at each location (data source, namespace,
// collection), and the schemas of each data source and collection whatever their namespace. The
// index points at schemas the registry keeps in place; the registry takes a schema out before
// changing or replacing it and puts it back once placed. Lookups hash views of the names they are
// given: no key is built to find a schema.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "schema/schema.hpp"

namespace quarnel {

// A location; an absent and an empty namespace are the same one.
struct Location {
  std::string_view source;
  std::optional<std::string_view> ns;  // never empty
  std::string_view collection;

  Location(std::string_view source, std::optional<std::string_view> ns, std::string_view collection);
  static Location of(const Schema& schema);

  friend bool operator==(const Location&, const Location&) = default;
};

class LocationIndex {
  struct ByNamespace;

 public:
  // The schemas of one data source and collection, one per namespace.
  using Schemas = std::set<const Schema*, ByNamespace, JsonAllocator<const Schema*>>;

  LocationIndex() = default;
  // The pointers name another registry's schemas: a copied registry indexes its own.
  LocationIndex(const LocationIndex&) = delete;
  LocationIndex& operator=(const LocationIndex&) = delete;
  LocationIndex(LocationIndex&&) noexcept = default;
  LocationIndex& operator=(LocationIndex&&) noexcept = default;
  ~LocationIndex() = default;

  // The schema at `location`; nullptr when there is none.
  const Schema* at(const Location& location) const;
  // The schemas of that data source and collection; nullptr when there are none.
  const Schemas* in_collection(std::string_view source, std::string_view collection) const;

  // Indexes `schema` at its location, in place of whichever schema was there.
  void add(const Schema& schema);
  // Takes `schema` out; the entry at its location stays when another schema has taken it since.
  void remove(const Schema& schema);

 private:
  // Schemas ordered by namespace (none first), found by a namespace.
  struct ByNamespace {
    using is_transparent = void;
    static std::optional<std::string_view> of(std::optional<std::string_view> ns) { return ns; }
    static std::optional<std::string_view> of(const Schema* schema) { return Location::of(*schema).ns; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) < of(b);
    }
  };
  // A data source and collection, owned: the schema they were first seen on may leave while others
  // stay. Found by views of the names.
  using Collection = std::pair<std::string, std::string>;
  using CollectionView = std::pair<std::string_view, std::string_view>;
  struct CollectionHash {
    using is_transparent = void;
    std::size_t operator()(const CollectionView& key) const;
    std::size_t operator()(const Collection& key) const { return (*this)(CollectionView(key)); }
  };
  struct SameCollection {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return CollectionView(a) == CollectionView(b);
    }
  };

  // Entries from the allocator of Json values, as the schemas' own maps.
  std::unordered_map<Collection, Schemas, CollectionHash, SameCollection, JsonAllocator<std::pair<const Collection, Schemas>>>
      by_collection_;
};

}  // namespace quarnel
