// A find's sort, skip and limit run on real SQLite, PostgreSQL and MariaDB and compared with what the
// document store's cursor gives for the same command on the same documents (the mingo evaluator):
// keys applied in the order given, ties broken by the next key, nulls and missing values, values of
// mixed types inside a JSON field, and the page cut after sorting. A findOne hands back the same rows.
#include <gtest/gtest.h>

#include "../blog_fixture.hpp"
#include "against_reference.hpp"

namespace quarnel::sql {
namespace {

using blog::registry;

// Scores that tie, a null and a missing one; flags true, false, null and missing; a JSON value of
// every type at one path.
const reference::Tables& tables() {
  static const reference::Tables docs{
      {"Post",
       {R"({"_id": "p1", "title": "Kite", "score": 2.5, "published": true, "meta": {"n": 10}})"_json,
        R"({"_id": "p2", "title": "Ant", "score": 4, "published": false, "meta": {"n": "b"}})"_json,
        R"({"_id": "p3", "title": "Bee", "score": 2.5, "meta": {"n": 9}})"_json,
        R"({"_id": "p4", "title": "Cat", "score": null, "published": true, "meta": {"n": true}})"_json,
        R"({"_id": "p5", "title": "Dog", "published": null, "meta": {"n": null}})"_json,
        R"({"_id": "p6", "title": "Eel", "score": 4, "published": true, "meta": {"n": "a"}})"_json,
        R"({"_id": "p7", "title": "Fox", "score": 1, "published": false, "meta": {}})"_json}},
  };
  return docs;
}

using FindOrderAgainstDocumentStore = AgainstReference<registry, tables>;

Json find(const char* kind, const char* members) {
  Json command = R"({"collection": "posts", "source": "default", "namespace": null})"_json;
  command["kind"] = kind;
  const Json given = parse_json_with_sort_orders(members);
  for (const auto& [key, value] : given.items()) command[key] = value;
  return command;
}

TEST_P(FindOrderAgainstDocumentStore, SortsThenSkipsThenLimits) {
  for (const char* members : {
           // Keys in an order that is not the sorted one: ties on score fall to the flag, then the id.
           R"({"sort": {"score": -1, "published": 1, "_id": 1}})",
           R"({"sort": {"score": 1, "published": -1, "_id": -1}})",
           R"({"sort": {"published": 1, "_id": -1}})",
           // Inside a JSON field: by type (missing and null, numbers, strings, booleans), then value.
           R"({"sort": {"meta.n": 1, "_id": 1}})",
           R"({"sort": {"meta.n": -1, "_id": 1}})",
           // The page is taken after sorting, whatever order the members come in.
           R"({"limit": 3, "sort": {"score": -1, "published": 1, "_id": 1}})",
           R"({"skip": 2, "sort": {"score": -1, "published": 1, "_id": 1}})",
           R"({"limit": 2, "skip": 1, "sort": {"title": -1}})",
           R"({"skip": 10, "sort": {"title": 1}})",
           // The sort reads what the filter keeps and the projection leaves out.
           R"({"filter": {"score": {"$gte": 2}}, "projection": {"title": 1}, "sort": {"score": 1, "_id": -1},
               "skip": 1, "limit": 2})",
           R"({"projection": {"_id": 0, "title": 1}, "sort": {"published": -1, "title": 1}, "limit": 4})",
       }) {
    const Json command = find("find", members);
    const harness::Outcome found = expect_same(command, true);
    // A findOne is the same find: its first row is its document.
    auto one = harness::run(*conn_, registry(), find("findOne", members));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->ordered.dump(), found.ordered.dump()) << members;
  }
}

// A name no document has orders nothing: the next key decides. A name the evaluator refuses to sort
// by, or a page it refuses, is refused by the translation too.
TEST_P(FindOrderAgainstDocumentStore, AgreesOnWhatOrdersNothingAndOnRefusals) {
  expect_same(find("find", R"({"sort": {"nosuch": -1, "title": 1}, "limit": 5})"), true);
  for (const char* members : {R"({"limit": -1})", R"({"skip": -2})"}) {
    EXPECT_FALSE(reference::answer(registry(), tables(), find("find", members))) << members;
    EXPECT_FALSE(harness::run(*conn_, registry(), find("find", members))) << members;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FindOrderAgainstDocumentStore, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
