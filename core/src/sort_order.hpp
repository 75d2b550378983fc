// A sort order as the core reads and writes it: the keys a sort orders by, in the order they
// apply (the first is the primary order), each with the direction given for it. A Json object lists
// its keys sorted, which says nothing of which applies first: every reader of an object at a sort
// position takes its keys through `sort_keys_of` (or `read_sort_order`, which copies them), and every
// sort the core writes is made by `sort_object`, so the order is read in one place and written in one
// place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace quarnel {

// One key of a sort: a field path and the direction given for it, as given (a number, or whatever the
// caller wrote, which the sort's readers check).
struct SortKey {
  std::string path;
  Json direction;

  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// The keys of a sort in the order they apply.
struct SortOrder {
  std::vector<SortKey> keys;

  bool empty() const { return keys.empty(); }
  std::size_t size() const { return keys.size(); }
  auto begin() const { return keys.begin(); }
  auto end() const { return keys.end(); }

  friend bool operator==(const SortOrder&, const SortOrder&) = default;
};

// The members of `object` (an object at a sort position) in the order they were given, as (key,
// direction) pairs read where they lie.
inline Json::object_t::GivenOrder sort_keys_of(const Json& object) { return given_order(object); }

// The keys of the object at a sort position, in the order they were given; no key for a value that is
// no object (its readers refuse it by its own text).
SortOrder read_sort_order(const Json& value);

// The object of a sort as the host is handed it: its keys listed in the order they apply.
Json sort_object(const SortOrder& order);

// Whether an object under the member `key` is at a sort position: the value of a $sort stage, of a
// window's or an accumulator's sortBy, or of a command's sort. The top-level members of query params
// are too (an argument `sort: @s` names one). A reader that sees the order of an object's keys (the
// host converter, the JSON text reader) records it for these objects only: no other object needs it.
bool names_sort(std::string_view key);

}  // namespace quarnel
