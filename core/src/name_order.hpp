// Many names put in key order at once, and objects built through that order. An object keeps its
// members in a tree sorted by key, so adding members one at a time searches the tree for each; with
// thousands of members (a grouped query's keys) sorting the names once and placing each member at the
// end of the tree costs far less. The sort compares each name's first eight bytes as one number, so
// most comparisons never reach the text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel {

// Below this many names, sorting them costs more than searching among them one by one: objects of
// fewer members are filled a member at a time, and fewer names are best searched where they are.
inline constexpr std::size_t kFewNames = 16;

// The positions of `names` in the order of the names' bytes (the order of std::string and of object
// keys); equal names keep the order they are listed in.
std::vector<std::uint32_t> name_order(std::span<const std::string_view> names);

// Members whose keys are all distinct, listed in the order given. The keys are read where they are: they
// must outlive the object's making.
using DistinctMembers = std::vector<std::pair<std::string_view, Json>>;

// The object of `members`, as if each had been inserted in turn.
Json object_of_distinct(DistinctMembers members);

// The same, with the members' positions in key order as name_order gives them, or an empty `order`
// when they are not known yet.
Json object_in_order(DistinctMembers members, std::span<const std::uint32_t> order);

}  // namespace quarnel
