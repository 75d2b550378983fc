#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel {
namespace {

using namespace literals;

// The keys of an object in the order the sort readers see them.
std::string given_keys(const Json& object) {
  std::string keys;
  for (const auto& [key, value] : given_order(object)) keys += key + ",";
  return keys;
}

// Only an object at a sort position holds the order its keys were given in, and only where a reader
// saw that order (JSON text here): every other object, however it was built, reads in key order.
// Either way it prints, iterates and compares by sorted keys.
TEST(GivenOrder, HeldAtSortPositionsOnly) {
  struct Case {
    const char* name;
    Json object;
    const char* given;
  };
  Json assigned = Json::object();
  assigned["rank"] = -1;
  assigned["name"] = 1;
  const Json text = R"({"s": {"rank": -1, "name": 1, "age": 1},
                        "sorted": {"age": 1, "name": 1, "rank": -1},
                        "stages": [{"$sort": {"rank": -1, "name": 1}},
                                   {"$setWindowFields": {"sortBy": {"z": 1, "y": 1}, "output": {"b": 1, "a": 1}}}],
                        "find": {"sort": {"b": 1, "a": -1}, "filter": {"b": 1, "a": 1}},
                        "doc": {"inner": {"b": 1, "a": 1}},
                        "twice": {"b": 1, "a": 1, "b": 2}})"_json;
  const Case cases[] = {
      {"a member of the outermost object", text["s"], "rank,name,age,"},
      {"given sorted", text["sorted"], "age,name,rank,"},
      {"a $sort stage", text["stages"][0]["$sort"], "rank,name,"},
      {"a sortBy", text["stages"][1]["$setWindowFields"]["sortBy"], "z,y,"},
      {"beside a sortBy", text["stages"][1]["$setWindowFields"]["output"], "a,b,"},
      {"a command's sort", text["find"]["sort"], "b,a,"},
      {"a command's filter", text["find"]["filter"], "a,b,"},
      {"deeper in a member", text["doc"]["inner"], "a,b,"},
      {"a key given twice keeps its first place", text["twice"], "b,a,"},
      {"the outermost object itself", R"({"b": 1, "a": 1})"_json, "a,b,"},
      {"parsed without a reader of orders", Json::parse(R"({"s": {"b": 1, "a": 1}})")["s"], "a,b,"},
      {"built member by member", assigned, "name,rank,"},
      {"braced list", Json{{"rank", -1}, {"name", 1}}, "name,rank,"},
      {"make_object", make_object("rank", -1, "name", 1), "name,rank,"},
      {"empty", Json::object(), ""},
      {"not an object", Json::array({1, 2}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(given_keys(c.object), c.given) << c.name;
    if (!c.object.is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : given_order(c.object)) keys.push_back(key);
    std::ranges::sort(keys);
    std::vector<std::string> sorted;
    for (const auto& [key, value] : c.object.items()) sorted.push_back(key);
    EXPECT_EQ(keys, sorted) << c.name;
  }
  EXPECT_EQ(text["s"].dump(), R"({"age":1,"name":1,"rank":-1})");
  EXPECT_EQ(text["twice"].dump(), R"({"a":1,"b":2})");
  EXPECT_EQ(text["s"], Json::parse(R"({"age": 1, "name": 1, "rank": -1})"));
}

// make_object places each member hinted at the end; a key out of order or given twice must still be
// placed and refused exactly as a plain insert does (the first of two equal keys wins).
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
  }
}

// A held order goes with the object through copies, assignments and moves, into stages and nested
// copies; a member added later arrives last, an erased one leaves it.
TEST(GivenOrder, FollowsCopiesMovesAndErasures) {
  Json sort = R"({"s": {"c": 1, "a": 1, "b": 1, "d": 1}})"_json["s"];
  Json copy = sort;
  copy["e"] = 1;
  EXPECT_EQ(given_keys(sort), "c,a,b,d,");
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
  Json nested = R"({"pipeline": [{"$sort": {"z": -1, "y": 1}}]})"_json;
  Json nested_copy = nested;
  EXPECT_EQ(given_keys(nested_copy["pipeline"][0]["$sort"]), "z,y,");
  moved.clear();
  moved["y"] = 1;
  moved["x"] = 1;
  EXPECT_EQ(given_keys(moved), "x,y,");  // cleared: what it holds now is built, not given

  // A sort given in sorted order that later gains a key before the others lists it last.
  Json sorted = R"({"s": {"a": 1, "c": 1}})"_json["s"];
  sorted = as_sort(std::move(sorted));
  sorted["b"] = 1;
  EXPECT_EQ(given_keys(sorted), "a,c,b,");
}

// Copies share what the original holds, yet each changes on its own: a key added to or erased from
// one leaves the other's order alone; swaps and assignments carry the order with the members, and
// an assignment drops what the target held before.
TEST(GivenOrder, CopiesChangeApart) {
  const Json given = as_sort(R"({"s": {"c": 1, "a": -1, "b": 1}})"_json["s"]);
  std::vector<Json> copies(4, given);
  copies[0]["0"] = 1;
  copies[1].erase("a");
  Json other = R"({"s": {"z": 1, "y": 1}})"_json["s"];
  copies[2].swap(other);
  copies[3] = Json::object({{"y", 1}, {"x", 1}});
  EXPECT_EQ(given_keys(given), "c,a,b,");
  EXPECT_EQ(given_keys(copies[0]), "c,a,b,0,");
  EXPECT_EQ(given_keys(copies[1]), "c,b,");
  EXPECT_EQ(given_keys(copies[2]), "z,y,");
  EXPECT_EQ(given_keys(other), "c,a,b,");
  EXPECT_TRUE(other.get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_FALSE(copies[2].get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(given_keys(copies[3]), "x,y,");
  EXPECT_FALSE(copies[3].get_ref<const Json::object_t&>().shows_given_order());
  copies[1]["a"] = 2;
  copies[1]["0"] = 3;
  EXPECT_EQ(given_keys(copies[1]), "c,a,b,0,");  // the recorded keys keep their places
  EXPECT_EQ(copies[1].dump(), R"({"0":3,"a":2,"b":1,"c":1})");
}

// Only the sort builder marks an object to be shown in its given order; copies keep the mark and
// nothing else about the value changes (number kinds included).
TEST(GivenOrder, SortOrderMarksOnlyItsObject) {
  Json sort = as_sort(R"({"s": {"rank": -1, "name": 1, "score": 1.5, "big": 18446744073709551615}})"_json["s"]);
  EXPECT_TRUE(sort.get_ref<const Json::object_t&>().shows_given_order());
  Json stage = Json{{"$sort", sort}};
  EXPECT_FALSE(stage.get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_TRUE(stage["$sort"].get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(given_keys(stage["$sort"]), "rank,name,score,big,");
  EXPECT_TRUE(sort["rank"].is_number_integer() && !sort["rank"].is_number_unsigned());
  EXPECT_TRUE(sort["name"].is_number_unsigned());
  EXPECT_TRUE(sort["score"].is_number_float());
  EXPECT_EQ(sort["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_FALSE(Json::parse(R"({"b": 1, "a": 1})").get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(as_sort(Json(5)), Json(5));
}

}  // namespace
}  // namespace quarnel
