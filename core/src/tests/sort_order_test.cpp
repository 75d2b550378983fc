#include <gtest/gtest.h>

#include <string>

#include "sort_order.hpp"

namespace quarnel {
namespace {

using namespace literals;

std::string paths(const SortOrder& order) {
  std::string out;
  for (const auto& [path, direction] : order) out += path + "=" + direction.dump() + ",";
  return out;
}

// A sort's keys are read in the order they apply, directions as given, whatever their kind: the
// readers check them, and a refusal names the first bad key in that order.
TEST(SortOrder, ReadsTheKeysInTheOrderGiven) {
  struct Case {
    const char* name;
    Json value;
    const char* keys;
  };
  const Json given = R"({"order": {"rank": -1, "name": 1, "age": 1.5},
                         "alphabetical": {"age": 1, "name": -1},
                         "kinds": {"z": {"$meta": "textScore"}, "a": "x", "m": null},
                         "dotted": {"b.c": 1, "a": -1}})"_json;
  const Case cases[] = {
      {"out of alphabetical order", given["order"], "rank=-1,name=1,age=1.5,"},
      {"already alphabetical", given["alphabetical"], "age=1,name=-1,"},
      {"directions of any kind", given["kinds"], R"(z={"$meta":"textScore"},a="x",m=null,)"},
      {"dotted paths", given["dotted"], "b.c=1,a=-1,"},
      {"empty", Json::object(), ""},
      {"no object", R"([{"a": 1}])"_json, ""},
      {"a text", Json("a"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(read_sort_order(c.value)), c.keys) << c.name;
}

// The object a sort is written as lists its keys to the host in the order they apply, and reads back
// as the same list; it compares and prints as any object does.
TEST(SortOrder, WrittenObjectKeepsTheOrder) {
  const SortOrder order{{{"rank", Json(-1)}, {"name", Json(1)}, {"big", Json(18446744073709551615u)}}};
  const Json object = sort_object(order);
  EXPECT_EQ(read_sort_order(object), order);
  EXPECT_TRUE(object.get_ref<const Json::object_t&>().shows_given_order());
  EXPECT_EQ(object.dump(), R"({"big":18446744073709551615,"name":1,"rank":-1})");
  const Json copied = object;
  EXPECT_EQ(read_sort_order(copied), order);

  // Two keys written as one (a grouped query's keys both read from "_id"): the first place, the last
  // direction.
  const SortOrder twice{{{"n", Json(1)}, {"_id", Json(-1)}, {"n", Json(-1)}}};
  EXPECT_EQ(paths(read_sort_order(sort_object(twice))), "n=-1,_id=-1,");
  EXPECT_EQ(sort_object(SortOrder{}), Json::object());
}

}  // namespace
}  // namespace quarnel
