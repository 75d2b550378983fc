#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/name_map.hpp"

namespace quarnel {
namespace {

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
  const Case cases[] = {
      {"ascending", {"a", "b", "c"}, "a=0 b=1 c=2 "},
      {"descending", {"c", "b", "a"}, "a=2 b=1 c=0 "},
      {"into the middle", {"a", "c", "b"}, "a=0 b=2 c=1 "},
      {"repeated names keep their first value", {"b", "a", "b", "a"}, "a=1 b=0 "},
      {"prefixes", {"ab", "a", "abc", ""}, "=3 a=1 ab=0 abc=2 "},
  };
  for (const Case& c : cases) {
    NameMap<int> map;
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
  EXPECT_FALSE(map.contains("B"));
  EXPECT_FALSE(map.insert_or_assign("d", 4).second);
  EXPECT_TRUE(map.insert_or_assign("c", 3).second);
  EXPECT_EQ(listed(map), "a=1 b=1 c=3 d=4 ");
  EXPECT_EQ(map.erase("b"), 1u);
  EXPECT_EQ(map.erase("b"), 0u);
  EXPECT_EQ(map.find("b"), map.end());
  EXPECT_EQ(map.find("c")->second, 3);
  EXPECT_EQ(map.lower_bound("b")->first, "c");
  EXPECT_EQ(map.lower_bound("c")->first, "c");
  EXPECT_EQ(map.lower_bound("e"), map.end());
  EXPECT_EQ(listed(map), "a=1 c=3 d=4 ");
}

}  // namespace
}  // namespace quarnel
