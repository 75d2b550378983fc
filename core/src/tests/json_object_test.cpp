#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel {
namespace {

// The keys of an object in the order the sort readers see them.
std::string given_keys(const Json& object) {
  std::string keys;
  for (const auto& [key, value] : given_order(object)) keys += key + ",";
  return keys;
}

// However an object was built, it prints, iterates and compares by sorted keys; only given_order
// shows the order its keys arrived in.
TEST(GivenOrder, KeptBesideTheSortedOrder) {
  struct Case {
    const char* name;
    Json object;
    const char* given;
  };
  Json assigned = Json::object();
  assigned["rank"] = -1;
  assigned["name"] = 1;
  assigned["rank"] = 2;  // a key given again keeps its first place
  const Case cases[] = {
      {"parsed text", Json::parse(R"({"rank": -1, "name": 1, "age": 1})"), "rank,name,age,"},
      {"already sorted", Json::parse(R"({"age": 1, "name": 1, "rank": -1})"), "age,name,rank,"},
      {"braced list", Json{{"rank", -1}, {"name", 1}}, "rank,name,"},
      {"make_object", make_object("rank", -1, "name", 1), "rank,name,"},
      {"assigned", assigned, "rank,name,"},
      {"empty", Json::object(), ""},
      {"not an object", Json::array({1, 2}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(given_keys(c.object), c.given) << c.name;
    if (!c.object.is_object()) continue;
    std::string sorted;
    for (const auto& [key, value] : c.object.items()) sorted += key + ",";
    std::vector<std::string> keys;
    for (const auto& [key, value] : given_order(c.object)) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string resorted;
    for (const auto& key : keys) resorted += key + ",";
    EXPECT_EQ(sorted, resorted) << c.name;
  }
  EXPECT_EQ(cases[0].object.dump(), R"({"age":1,"name":1,"rank":-1})");
  EXPECT_EQ(assigned.dump(), R"({"name":1,"rank":2})");
  EXPECT_EQ(cases[0].object, Json::parse(R"({"age": 1, "name": 1, "rank": -1})"));
}

// make_object places each member hinted at the end; a key out of order or given twice must still be
// placed, recorded and refused exactly as a plain insert does (the first of two equal keys wins).
TEST(GivenOrder, MakeObjectAgreesWithPlainInserts) {
  struct Case {
    const char* name;
    Json built;
    std::vector<std::pair<std::string, int>> members;
  };
  const Case cases[] = {
      {"in order", make_object("a", 1, "b", 2, "c", 3), {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"last before the rest", make_object("b", 1, "c", 2, "a", 3), {{"b", 1}, {"c", 2}, {"a", 3}}},
      {"in the middle", make_object("a", 1, "c", 2, "b", 3, "d", 4), {{"a", 1}, {"c", 2}, {"b", 3}, {"d", 4}}},
      {"the last key again", make_object("a", 1, "b", 2, "b", 3), {{"a", 1}, {"b", 2}, {"b", 3}}},
      {"an earlier key again", make_object("a", 1, "b", 2, "a", 3), {{"a", 1}, {"b", 2}, {"a", 3}}},
  };
  for (const auto& c : cases) {
    Json inserted = Json::object();
    for (const auto& [key, value] : c.members) inserted.get_ref<Json::object_t&>().emplace(key, value);
    EXPECT_EQ(c.built.dump(), inserted.dump()) << c.name;
    EXPECT_EQ(given_keys(c.built), given_keys(inserted)) << c.name;
  }
}

TEST(GivenOrder, FollowsCopiesMovesAndErasures) {
  Json spec = Json::parse(R"({"c": 1, "a": 1, "b": 1, "d": 1})");
  Json copy = spec;
  copy["e"] = 1;
  EXPECT_EQ(given_keys(spec), "c,a,b,d,");
  EXPECT_EQ(given_keys(copy), "c,a,b,d,e,");
  Json assigned = Json::object();
  assigned = copy;
  assigned.erase("a");
  EXPECT_EQ(given_keys(assigned), "c,b,d,e,");
  assigned.erase(assigned.find("d"));
  EXPECT_EQ(given_keys(assigned), "c,b,e,");
  Json moved = std::move(assigned);
  EXPECT_EQ(given_keys(moved), "c,b,e,");
  Json stage = Json{{"$sort", moved}};
  EXPECT_EQ(given_keys(stage["$sort"]), "c,b,e,");
  Json nested = Json::parse(R"({"pipeline": [{"$sort": {"z": -1, "y": 1}}]})");
  Json nested_copy = nested;
  EXPECT_EQ(given_keys(nested_copy["pipeline"][0]["$sort"]), "z,y,");
  moved.clear();
  moved["y"] = 1;
  moved["x"] = 1;
  EXPECT_EQ(given_keys(moved), "y,x,");
}

// A member placed in key order keeps an object whose keys came sorted without a recorded order, and
// arrives last where an order is recorded; either way it is placed once, as emplace places it.
TEST(GivenOrder, PlacedInKeyOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* given;
  };
  const Case cases[] = {
      {"sorted so far", R"({"a": 1, "c": 1})", "a,b,c,"},
      {"recorded order", R"({"c": 1, "a": 1})", "c,a,b,"},
      {"empty", "{}", "b,"},
      {"the key there already", R"({"b": 0, "a": 1})", "b,a,"},
  };
  for (const auto& c : cases) {
    Json object = Json::parse(c.text);
    auto [placed, added] = object.get_ref<Json::object_t&>().emplace_in_key_order("b", 2);
    EXPECT_EQ(added, !Json::parse(c.text).contains("b")) << c.name;
    EXPECT_EQ(placed->first, "b") << c.name;
    EXPECT_EQ(given_keys(object), c.given) << c.name;
    object["d"] = 1;  // a member given later still arrives last
    EXPECT_EQ(given_keys(object), std::string(c.given) + "d,") << c.name;
  }
}

// Only the sort builder marks an object to be shown in its given order; copies keep the mark and
// nothing else about the value changes (number kinds included).
TEST(GivenOrder, SortSpecMarksOnlyItsObject) {
  Json spec = sort_spec(Json::parse(R"({"rank": -1, "name": 1, "score": 1.5, "big": 18446744073709551615})"));
  EXPECT_TRUE(spec.get_ref<const Json::object_t&>().shows_given_order());
  Json stage = Json{{"$sort", spec}};
  EXPECT_FALSE(stage.get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_TRUE(stage["$sort"].get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(given_keys(stage["$sort"]), "rank,name,score,big,");
  EXPECT_TRUE(spec["rank"].is_number_integer() && !spec["rank"].is_number_unsigned());
  EXPECT_TRUE(spec["name"].is_number_unsigned());
  EXPECT_TRUE(spec["score"].is_number_float());
  EXPECT_EQ(spec["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_FALSE(Json::parse(R"({"b": 1, "a": 1})").get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(sort_spec(Json(5)), Json(5));
}

}  // namespace
}  // namespace quarnel
