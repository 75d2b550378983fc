#include "ascending_lookup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "schema/name_map.hpp"
#include "types.hpp"

namespace quarnel {
namespace {

// Names whose order trips a careless step: a name that is another's prefix, a root before its own
// dotted path ("a!" sorts before "a" followed by "."), bytes above 0x7f, zero bytes, the empty name.
const std::vector<std::string> kStems = {"",  "a", "a!", "a.b", "a0", "ab", "_id", "Z", "\xc3\xa9", "\xff",
                                         std::string("a\0", 2), "zz", "title", "tags"};

// Every name asked finds what a search from the top finds, whatever the order of the names asked:
// ascending (the road it is made for), repeated, descending, shuffled, absent names among them.
template <class Map, class Put>
void agrees_with_find(Put put) {
  std::mt19937 random(29);
  for (int round = 0; round < 300; ++round) {
    Map map;
    std::map<std::string, int> plain;
    for (std::size_t i = 0; i < kStems.size(); ++i) {
      if (random() % 2 == 0) continue;
      put(map, kStems[i], static_cast<int>(i));
      plain.emplace(kStems[i], static_cast<int>(i));
    }
    std::vector<std::string> asked;
    for (int i = 0; i < 20; ++i) asked.push_back(kStems[random() % kStems.size()] + (random() % 5 == 0 ? "x" : ""));
    if (round % 3 == 0) std::ranges::sort(asked);
    if (round % 3 == 1) std::ranges::sort(asked, std::greater<>());
    AscendingLookup lookup(map);
    for (const std::string& name : asked) {
      auto found = plain.find(name);
      const auto* got = lookup.find(name);
      if (found == plain.end()) {
        EXPECT_EQ(got, nullptr) << "round " << round << ": " << name;
      } else {
        ASSERT_NE(got, nullptr) << "round " << round << ": " << name;
        EXPECT_EQ(*got, found->second) << "round " << round << ": " << name;
      }
    }
  }
}

TEST(AscendingLookup, FindsWhatASearchFindsInAnObject) {
  agrees_with_find<Json::object_t>([](Json::object_t& map, const std::string& name, int value) {
    map.emplace(name, value);
  });
}

TEST(AscendingLookup, FindsWhatASearchFindsInANameMap) {
  agrees_with_find<NameMap<Json>>([](NameMap<Json>& map, const std::string& name, int value) {
    map.try_emplace(name, value);
  });
}

}  // namespace
}  // namespace quarnel
