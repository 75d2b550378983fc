/*
 * Checks how schema overlays are laid over derived definitions. merge_schema matches each overlay
 * to every base definition with exactly the same name, merges it in with merge_one, and appends
 * overlays that match none. Within one definition, fields and relations are merged entry by entry;
 * read, write, idPrefix and collection are replaced; computes and indexes are replaced whole. A
 * matched overlay's namespace, datasource, timestamps and unknown keys are ignored. Inputs that
 * are not lists or objects are tolerated rather than refused, and the cases fix what each one
 * leaves behind.
 */
#include <gtest/gtest.h>

#include "dialect/overlay.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// A definition as derivation leaves it, to lay overlays over.
const Json kUsers = R"({"name": "users", "collection": "users", "idPrefix": "", "timestamps": false,
  "fields": {"_id": {"required": true, "type": "string"}, "email": {"required": true, "type": "string"}},
  "relations": {"posts": {"model": "posts", "type": "many", "localField": "_id", "foreignField": "author_id"}}})"_json;

// Each case gives the base list, the overlay list and the merged list expected.
TEST(SchemaOverlay, MergesOverlaysIntoBaseDefinitionsByName) {
  struct Case {
    const char* name;
    Json base;
    Json overlay;
    Json expected;
  };
  // A second base that no users overlay names, so it must come through unchanged and in its place.
  const Json other = R"({"name": "tags", "fields": {"label": "string"}})"_json;
  // A non-list base counts as no bases, and a non-list overlay as no overlays. Overlays of one
  // name stack in order: read ["b"] wins, while email from the first and age from the second both
  // stay. A base without a string name is matched by the overlay named "", which is still
  // appended. An unnamed overlay, or one that is not an object like 7, is appended only when no
  // base is named "".
  for (const auto& c : std::vector<Case>{
           {"no overlay keeps the base", Json::array({kUsers, other}), Json::array(), Json::array({kUsers, other})},
           {"no base takes the overlays whole", Json::array(),
            R"([{"name": "a", "namespace": "x", "datasource": "pg"}, {"name": "b"}])"_json,
            R"([{"name": "a", "namespace": "x", "datasource": "pg"}, {"name": "b"}])"_json},
           {"a single object is no list", kUsers, Json::array({other}), Json::array({other})},
           {"a single object overlay is no list", Json::array({kUsers}), R"({"name": "users", "read": ["admin"]})"_json,
            Json::array({kUsers})},
           {"field entries are replaced whole or added, the others stay", Json::array({kUsers}),
            R"([{"name": "users", "fields": {"email": {"type": "number"}, "age": "int"}}])"_json,
            R"([{"name": "users", "collection": "users", "idPrefix": "", "timestamps": false,
                 "fields": {"_id": {"required": true, "type": "string"}, "email": {"type": "number"}, "age": "int"},
                 "relations": {"posts": {"model": "posts", "type": "many", "localField": "_id",
                                         "foreignField": "author_id"}}}])"_json},
           {"relation entries likewise", Json::array({kUsers}),
            R"([{"name": "users", "relations": {"posts": {"model": "posts", "type": "one"},
                                                "team": {"model": "teams", "type": "one"}}}])"_json,
            R"([{"name": "users", "collection": "users", "idPrefix": "", "timestamps": false,
                 "fields": {"_id": {"required": true, "type": "string"}, "email": {"required": true, "type": "string"}},
                 "relations": {"posts": {"model": "posts", "type": "one"}, "team": {"model": "teams", "type": "one"}}}])"_json},
           {"rules, id prefix and collection replace or join", Json::array({kUsers}),
            R"([{"name": "users", "read": ["admin"], "write": null, "idPrefix": "u_", "collection": "people"}])"_json,
            R"([{"name": "users", "collection": "people", "idPrefix": "u_", "timestamps": false, "read": ["admin"],
                 "write": null,
                 "fields": {"_id": {"required": true, "type": "string"}, "email": {"required": true, "type": "string"}},
                 "relations": {"posts": {"model": "posts", "type": "many", "localField": "_id",
                                         "foreignField": "author_id"}}}])"_json},
           {"computes and indexes replace whole",
            R"([{"name": "a", "computes": {"x": {"fn": true}, "y": {"fn": true}}, "indexes": [{"fields": ["p"]}]}])"_json,
            R"([{"name": "a", "computes": {"z": {"fn": true}}, "indexes": []}])"_json,
            R"([{"name": "a", "computes": {"z": {"fn": true}}, "indexes": []}])"_json},
           {"location and timestamps of a matched overlay do nothing",
            R"([{"name": "a", "timestamps": false, "fields": {}}])"_json,
            R"([{"name": "a", "namespace": "x", "datasource": "pg", "timestamps": true, "extra": 1}])"_json,
            R"([{"name": "a", "timestamps": false, "fields": {}}])"_json},
           {"names match exactly", Json::array({kUsers}), R"([{"name": "Users", "read": ["admin"]}])"_json,
            Json::array({kUsers, R"({"name": "Users", "read": ["admin"]})"_json})},
           {"every base of the name takes the overlay",
            R"([{"name": "a", "fields": {"x": "int"}}, {"name": "a"}])"_json,
            R"([{"name": "a", "read": ["r"]}])"_json,
            R"([{"name": "a", "fields": {"x": "int"}, "read": ["r"]}, {"name": "a", "read": ["r"]}])"_json},
           // Overlays stack: a second overlay of a name is laid over the first, never lost.
           {"overlays of one name apply in order", Json::array({kUsers}),
            R"([{"name": "users", "read": ["a"], "fields": {"email": "string"}},
                {"name": "users", "read": ["b"], "fields": {"age": "int"}}])"_json,
            R"([{"name": "users", "collection": "users", "idPrefix": "", "timestamps": false, "read": ["b"],
                 "fields": {"_id": {"required": true, "type": "string"}, "email": "string", "age": "int"},
                 "relations": {"posts": {"model": "posts", "type": "many", "localField": "_id",
                                         "foreignField": "author_id"}}}])"_json},
           {"unmatched overlays of one name are all kept", Json::array(),
            R"([{"name": "a", "read": ["x"]}, {"name": "a", "read": ["y"]}])"_json,
            R"([{"name": "a", "read": ["x"]}, {"name": "a", "read": ["y"]}])"_json},
           // ...and the overlay is still appended: no base has the empty text as its name.
           {"a base without a name takes an overlay named with the empty text",
            R"([{"fields": {}}, {"name": 5}])"_json, R"([{"name": "", "read": ["r"]}])"_json,
            R"([{"fields": {}, "read": ["r"]}, {"name": 5, "read": ["r"]}, {"name": "", "read": ["r"]}])"_json},
           {"an overlay without a name is appended when no base is named with the empty text",
            R"([{"fields": {}}])"_json, R"([{"read": ["r"]}, 7])"_json,
            R"([{"fields": {}}, {"read": ["r"]}, 7])"_json},
           {"an overlay without a name is dropped when a base is named with the empty text",
            R"([{"name": ""}])"_json, R"([{"read": ["r"]}, 7])"_json, R"([{"name": ""}])"_json},
           {"bases that are not objects stay", R"([5, null, "a"])"_json, R"([{"name": "", "read": []}])"_json,
            R"([5, null, "a", {"name": "", "read": []}])"_json},
       }) {
    // Compared as dumped text, with the case name shown on a mismatch.
    EXPECT_EQ(dump(merge_schema(c.base, c.overlay)), dump(c.expected)) << c.name;
  }
}

// merge_one on a single definition: how its fields and relations maps are formed when either side
// lacks them or holds something other than an object.
TEST(SchemaOverlay, FieldsAndRelationsKeysOfOneDefinition) {
  struct Case {
    const char* name;
    Json base;
    Json overlay;
    Json expected;
  };
  // When the overlay is an object, a base entry that is not an object becomes {} if the overlay
  // brings no entries, or the overlay's entries if it does. A base lacking the key gains it only
  // from an overlay object. Overlay entries that are not an object are ignored. A non-object
  // overlay or base leaves the base untouched, so fields null survives there.
  for (const auto& c : std::vector<Case>{
           {"overlay with other keys rewrites the base's entries unchanged",
            R"({"name": "a", "fields": {"x": "int"}, "relations": {}})"_json, R"({"name": "a", "read": null})"_json,
            R"({"name": "a", "fields": {"x": "int"}, "relations": {}, "read": null})"_json},
           {"a base value that is not an object starts from no entries",
            R"({"name": "a", "fields": null, "relations": [1]})"_json, R"({"name": "a"})"_json,
            R"({"name": "a", "fields": {}, "relations": {}})"_json},
           {"a base value that is not an object takes the overlay's entries",
            R"({"name": "a", "fields": "x"})"_json, R"({"name": "a", "fields": {"y": "int"}})"_json,
            R"({"name": "a", "fields": {"y": "int"}})"_json},
           // The overlay's entries are never lost to a base that lacks the key.
           {"a base without the keys takes the overlay's entries", R"({"name": "a"})"_json,
            R"({"name": "a", "fields": {"y": "int"}, "relations": {"r": {"model": "b", "type": "one"}}})"_json,
            R"({"name": "a", "fields": {"y": "int"}, "relations": {"r": {"model": "b", "type": "one"}}})"_json},
           {"a base without the keys stays without them when the overlay brings none", R"({"name": "a"})"_json,
            R"({"name": "a", "fields": null, "relations": 5})"_json, R"({"name": "a"})"_json},
           {"overlay entries that are not an object change nothing",
            R"({"name": "a", "fields": {"x": "int"}})"_json, R"({"name": "a", "fields": ["y"]})"_json,
            R"({"name": "a", "fields": {"x": "int"}})"_json},
           {"an overlay that is not an object leaves the base as it is",
            R"({"name": "a", "fields": null})"_json, Json(5), R"({"name": "a", "fields": null})"_json},
           {"a base that is not an object stays", Json::array({1}), R"({"read": ["r"]})"_json, Json::array({1})},
       }) {
    // The inputs are single definitions rather than lists, so the result is one merged object or
    // the untouched base.
    EXPECT_EQ(dump(merge_one(c.base, c.overlay)), dump(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::sql
