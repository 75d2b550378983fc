// Where the registry's schemas are stored: the schema at each location (data source, namespace,
// collection), and the schemas of each data source and collection whatever their namespace. The
// index points at schemas the registry keeps in place; the registry takes a schema out before
// changing or replacing it and puts it back once placed. Lookups hash views of the names they are
// given, and the index keeps no names of its own: no name is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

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
  using More = std::set<const Schema*, ByNamespace, JsonAllocator<const Schema*>>;

 public:
  // The schemas of one data source and collection: how many, and one of them (the only one when
  // there is one).
  struct Tenants {
    std::size_t count = 0;
    const Schema* any = nullptr;
  };

  LocationIndex() = default;
  // The pointers name another registry's schemas: a copied registry indexes its own.
  LocationIndex(const LocationIndex&) = delete;
  LocationIndex& operator=(const LocationIndex&) = delete;
  LocationIndex(LocationIndex&&) noexcept = default;
  LocationIndex& operator=(LocationIndex&&) noexcept = default;
  ~LocationIndex() = default;

  // The hash by which a location's data source and collection are found, for a registration that both
  // looks at a schema's location and then adds it there: worked out once for both.
  static std::size_t hash_of(const Location& location);

  // The schema at `location`; nullptr when there is none. `hash` is `hash_of` a schema there.
  const Schema* at(const Location& location) const;
  const Schema* at(const Location& location, std::size_t hash) const;
  // The schemas of that data source and collection (a count of 0 when there are none).
  Tenants in_collection(std::string_view source, std::string_view collection) const;

  // Room for `more` new locations: adding them then allocates nothing, unless a collection gets a
  // further namespace (its set takes a node).
  void reserve(std::size_t more);

  // Indexes `schema` at its location, in place of whichever schema was there.
  void add(const Schema& schema);
  void add(const Schema& schema, std::size_t hash);
  // Takes `schema` out; the entry at its location stays when another schema has taken it since.
  void remove(const Schema& schema);

 private:
  // The schemas of one data source and collection, one per namespace, in a flat table by the hash of
  // their data source and collection, whose names are read from the `first` schema: growing the
  // table moves slots, never reads a schema. Nearly every collection has a single model: the first
  // placed sits in the slot itself, and only further namespaces take a set, kept by the index (so a
  // slot is sixteen bytes that nothing needs to destroy: the table of 2,000 collections is two thirds
  // of the size it was with a hash and an owning pointer).
  struct Slot {
    const Schema* first = nullptr;  // null: the slot is free
    std::uint32_t hash = 0;         // the lower half of the hash
    std::uint32_t more = 0;         // 1 + the position of the further namespaces' set in `mores_`, or 0
  };
  using Slots = std::vector<Slot, JsonAllocator<Slot>>;

  // The slot of that data source and collection (`hash` their hash): the taken one, else the free one
  // where it would go. The table must not be empty.
  Slot& slot_of(std::string_view source, std::string_view collection, std::size_t hash);
  const Slot* taken_at(std::string_view source, std::string_view collection, std::size_t hash) const;
  void grow();
  // Frees the slot at `at`, moving later slots of the same run back so that none is cut off.
  void free_slot(std::size_t at);

  // The slot's schema of exactly that namespace; nullptr when there is none.
  const Schema* in_slot(const Slot& slot, std::optional<std::string_view> ns) const;
  // Puts `schema` in the slot in place of whichever schema its namespace had.
  void put(Slot& slot, const Schema& schema);
  // Takes `schema` out of the slot when it is the one its namespace has.
  void take(Slot& slot, const Schema& schema);

  Slots slots_;  // a power of two in size, at most half taken; empty until the first schema
  std::size_t taken_ = 0;
  std::vector<std::unique_ptr<More>> mores_;  // the further namespaces' sets, by slot
  std::vector<std::uint32_t> spare_;          // sets of slots since freed, empty, for the next slot
};

}  // namespace quarnel
