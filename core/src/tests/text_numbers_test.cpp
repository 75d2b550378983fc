#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "key_index.hpp"

namespace quarnel {
namespace {

// Texts that trip a careless index: the empty text, texts kept inline and texts viewed where they lie
// (longer than the inline room), two long texts alike in their first bytes, a zero byte.
const std::vector<std::string> kTexts = {"",
                                         "_id",
                                         "author_0__present",
                                         "author_0__presenT",
                                         "reviews_1__present_by_the_way",
                                         std::string("a\0b", 3),
                                         "a",
                                         "0123456789abcdef",
                                         "0123456789abcdefg"};

// Every text gets the number a map of first appearances gives, new exactly once, and is found by it.
TEST(TextNumbers, NumbersTextsInTheOrderTheyFirstCome) {
  std::mt19937 random(29);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> given;
    for (std::size_t i = random() % 40; i > 0; --i) given.push_back(kTexts[random() % kTexts.size()]);
    TextNumbers numbers(given.size());
    std::map<std::string, std::size_t> first;
    for (const std::string& text : given) {
      const auto [number, fresh] = numbers.number(text);
      const auto [it, new_here] = first.try_emplace(text, first.size());
      EXPECT_EQ(number, it->second) << text;
      EXPECT_EQ(fresh, new_here) << text;
    }
    EXPECT_EQ(numbers.size(), first.size());
    for (const std::string& text : kTexts) {
      const auto it = first.find(text);
      EXPECT_EQ(numbers.find(text), it == first.end() ? std::nullopt : std::optional(it->second)) << text;
    }
  }
}

}  // namespace
}  // namespace quarnel
