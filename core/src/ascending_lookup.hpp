// Lookups by name in a map kept in ascending order of name (a schema's fields, an object's members)
// for names that come in ascending order themselves, as a document's keys and a statement's columns
// do: each is reached by stepping on from the one asked before, where a search from the top would
// compare its way down again for every name.
#pragma once

#include <string_view>

namespace quarnel {

template <class Map>
class AscendingLookup {
 public:
  using Value = typename Map::value_type::second_type;

  explicit AscendingLookup(const Map& map) : map_(map), at_(map.begin()), end_(map.end()) {}

  // The entry of `name`, or nullptr when there is none. A name before the one asked before steps on
  // from the first entry again, so names in any order are found, only more slowly.
  const Value* find(std::string_view name) {
    if (name < asked_) at_ = map_.begin();
    asked_ = name;
    for (; at_ != end_; ++at_) {
      const auto& [entry_name, value] = *at_;
      const int order = std::string_view(entry_name).compare(name);
      if (order == 0) return &value;
      if (order > 0) break;
    }
    return nullptr;
  }

 private:
  const Map& map_;
  typename Map::const_iterator at_;
  typename Map::const_iterator end_;
  std::string_view asked_;
};

}  // namespace quarnel
