// NameMap: the ordered map by name that holds a schema's fields and relations. Its entries sit in
// one block, ascending by name, so a map is one allocation however many entries it has: registration
// builds the maps of every model and of its archive, and a tree would allocate (and the registry's end
// free) one node per entry. Lookups search by views; an entry that arrives in name order, as the
// members of a definition do, goes in at the end without a search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_allocator.hpp"

namespace quarnel {

template <class Value>
class NameMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using Entries = std::vector<value_type, JsonAllocator<value_type>>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t count) { entries_.reserve(count); }

  iterator find(std::string_view name) { return found(entries_, name); }
  const_iterator find(std::string_view name) const { return found(entries_, name); }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The first entry whose name is not less than `name`.
  iterator lower_bound(std::string_view name) { return position(entries_, name); }
  const_iterator lower_bound(std::string_view name) const { return position(entries_, name); }

  // Places a value made from `args` under `name` unless the name is already there.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args) {
    iterator at = position(entries_, name);
    if (at != end() && at->first == name) return {at, false};
    return {entries_.emplace(at, std::piecewise_construct, std::forward_as_tuple(name),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }

  // Places `value` under `name`, replacing the value already there.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view name, V&& value) {
    auto [at, placed] = try_emplace(name, std::forward<V>(value));
    if (!placed) at->second = std::forward<V>(value);
    return {at, placed};
  }

  std::size_t erase(std::string_view name) {
    iterator at = find(name);
    if (at == end()) return 0;
    entries_.erase(at);
    return 1;
  }

 private:
  // Where `name` is or would go in `entries` (this map's, const or not): the end at once when it
  // sorts after every name there.
  template <class Block>
  static auto position(Block& entries, std::string_view name) {
    if (entries.empty() || entries.back().first < name) return entries.end();
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const value_type& entry, std::string_view wanted) { return entry.first < wanted; });
  }
  template <class Block>
  static auto found(Block& entries, std::string_view name) {
    auto at = position(entries, name);
    return at != entries.end() && at->first == name ? at : entries.end();
  }

  Entries entries_;
};

}  // namespace quarnel
