#include "name_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// Names that trip an order read eight bytes at a time: a shared prefix longer than eight bytes, a name
// that is another's prefix, zero bytes (which read like missing ones), bytes above 0x7f, repeats.
std::vector<std::string> awkward_names(std::size_t count, unsigned seed) {
  const std::vector<std::string> stems = {"", "k", "longer_than_eight_", "longer_than_eight_bytes",
                                          std::string("a\0", 2), "a", std::string("a\0\0\0\0\0\0\0\0b", 10),
                                          "\xff\xfe", "z.y", "Z", std::string(100, 'x') + "y", std::string(100, 'x')};
  std::mt19937 random(seed);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = stems[random() % stems.size()];
    if (random() % 4 != 0) name += std::to_string(random() % (count + 1));
    if (random() % 8 == 0) name.push_back('\0');
    names.push_back(std::move(name));
  }
  return names;
}

// The order agrees with std::string's, equal names in the order listed, for few names (sorted as texts)
// and many (sorted by counting).
TEST(NameOrder, AgreesWithTheOrderOfStrings) {
  for (std::size_t count : {0, 1, 2, 15, 31, 32, 33, 200, 3000}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const std::vector<std::string> names = awkward_names(count, seed);
      const std::vector<std::string_view> views(names.begin(), names.end());
      std::vector<std::uint32_t> expected(names.size());
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint32_t>(i);
      std::ranges::stable_sort(expected, {}, [&](std::uint32_t at) { return names[at]; });
      EXPECT_EQ(name_order(views), expected) << count << " names, seed " << seed;
    }
  }
}

// However many members and in whatever order, the object is the one member-by-member inserts give.
TEST(ObjectOfDistinct, MatchesInsertsOneByOne) {
  for (std::size_t count : {0, 3, 15, 16, 17, 500}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    std::vector<std::string> sorted = keys;
    std::ranges::sort(sorted);
    std::vector<std::string> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto* listed : {&keys, &sorted, &shuffled}) {
      DistinctMembers members;
      Json inserted = Json::object();
      for (std::size_t i = 0; i < listed->size(); ++i) {
        members.emplace_back((*listed)[i], Json(i));
        inserted[(*listed)[i]] = i;
      }
      std::vector<std::string_view> views(listed->begin(), listed->end());
      const std::vector<std::uint32_t> order = name_order(views);
      const Json known = object_in_order(members, order);
      const Json built = object_of_distinct(std::move(members));
      for (const Json* object : {&built, &known}) {
        EXPECT_EQ(object->dump(), inserted.dump()) << count;
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
