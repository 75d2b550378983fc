/*
 * Checks a name-keyed map whose iteration always runs in name order, whatever order the names were
 * inserted in. It also checks exact-name lookup, assignment, erasure and `lower_bound`, and
 * `joined`, which builds one map from another map's entries plus a static array. Every expectation
 * compares one string made by `listed`, so order and values are checked in a single comparison.
 * The last test checks that copies and joined maps stay separate from the maps they were made
 * from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/name_map.hpp"

namespace quarnel {
namespace {

// Prints each entry as "name=value " in iteration order, with a trailing space, so an empty map
// gives "".
std::string listed(const NameMap<int>& map) {
  std::string out;
  for (const auto& [name, value] : map) out += name + "=" + std::to_string(value) + " ";
  return out;
}

// Entries stay in name order however they arrive; a name already there keeps its value unless it is
// assigned.
TEST(NameMap, KeepsNameOrderWhateverTheArrivalOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* listed;
  };
  // The "prefixes" case expects the empty name first and each prefix before its longer names: "" <
  // "a" < "ab" < "abc".
  const Case cases[] = {
      {"ascending", {"a", "b", "c"}, "a=0 b=1 c=2 "},
      {"descending", {"c", "b", "a"}, "a=2 b=1 c=0 "},
      {"into the middle", {"a", "c", "b"}, "a=0 b=2 c=1 "},
      {"repeated names keep their first value", {"b", "a", "b", "a"}, "a=1 b=0 "},
      {"prefixes", {"ab", "a", "abc", ""}, "=3 a=1 ab=0 abc=2 "},
  };
  for (const Case& c : cases) {
    NameMap<int> map;
    // Each value is the name's arrival index, and `try_emplace` leaves an existing entry alone. So
    // in "b","a","b","a", b keeps 0 and a keeps 1.
    for (std::size_t i = 0; i < c.names.size(); ++i) map.try_emplace(c.names[i], static_cast<int>(i));
    EXPECT_EQ(listed(map), c.listed) << c.label;
  }
}

TEST(NameMap, FindsAssignsAndErasesByExactName) {
  NameMap<int> map;
  for (const char* name : {"b", "d", "a"}) map.try_emplace(name, 1);
  EXPECT_TRUE(map.contains("d"));
  EXPECT_FALSE(map.contains("c"));
  EXPECT_FALSE(map.contains("e"));
  // Lookups are exact: "b" is present but "B" is not found.
  EXPECT_FALSE(map.contains("B"));
  EXPECT_FALSE(map.insert_or_assign("d", 4).second);
  EXPECT_TRUE(map.insert_or_assign("c", 3).second);
  EXPECT_EQ(listed(map), "a=1 b=1 c=3 d=4 ");
  EXPECT_EQ(map.erase("b"), 1u);
  EXPECT_EQ(map.erase("b"), 0u);
  EXPECT_EQ(map.find("b"), map.end());
  EXPECT_EQ(map.find("c")->second, 3);
  // "b" was just erased, so `lower_bound` lands on the next name, "c".
  EXPECT_EQ(map.lower_bound("b")->first, "c");
  EXPECT_EQ(map.lower_bound("c")->first, "c");
  EXPECT_EQ(map.lower_bound("e"), map.end());
  EXPECT_EQ(listed(map), "a=1 c=3 d=4 ");
}

// A map joined from another's entries and a few kept elsewhere reads as one map; it and its copies
// change only themselves.
TEST(NameMap, JoinedMapsReadAsOneAndChangeAlone) {
  NameMap<int> base;
  for (const char* name : {"b", "d"}) base.try_emplace(name, 1);
  static const NameMap<int>::value_type kept[] = {{"a", 7}, {"c", 8}, {"e", 9}};
  const NameMap<int> joined = NameMap<int>::joined(base, kept);
  EXPECT_EQ(listed(joined), "a=7 b=1 c=8 d=1 e=9 ");
  EXPECT_EQ(joined.size(), 5u);
  for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_EQ(joined.find(name)->first, name);
  EXPECT_EQ(joined.find("bb"), joined.end());
  // "bb" sits between base's "b" and kept's "c", so the search covers both sources of the joined
  // map.
  EXPECT_EQ(joined.lower_bound("bb")->first, "c");
  static const NameMap<int>::value_type more[] = {{"f", 10}};
  EXPECT_EQ(listed(NameMap<int>::joined(joined, more)), "a=7 b=1 c=8 d=1 e=9 f=10 ");

  NameMap<int> changed = joined;
  changed.insert_or_assign("b", 2);
  changed.erase("c");
  EXPECT_EQ(listed(changed), "a=7 b=2 d=1 e=9 ");
  EXPECT_EQ(listed(joined), "a=7 b=1 c=8 d=1 e=9 ");
  EXPECT_EQ(listed(base), "b=1 d=1 ");
  base.erase("d");
  EXPECT_EQ(listed(joined), "a=7 b=1 c=8 d=1 e=9 ");
}

}  // namespace
}  // namespace quarnel
