// Projections run on real SQLite, PostgreSQL and MariaDB and compared with what the document store
// gives for the same command on the same documents (the mingo evaluator): exclusions inside JSON
// fields, "_id" left out, projection values read as the store reads them, projections one after
// another, and the stages that come after a projection.
#include <gtest/gtest.h>

#include "against_reference.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace nlohmann::literals;

const Registry& registry() {
  static const Registry reg = quarnel::testing::registry_of({
      R"({"name": "Item", "collection": "items", "timestamps": false,
          "fields": {"name": "string", "n": "int", "ok": "boolean", "tags": "array", "meta": "object"},
          "relations": {"notes": {"model": "Note", "type": "many", "foreignField": "itemId"}}})"_json,
      R"({"name": "Note", "collection": "notes", "timestamps": false,
          "fields": {"itemId": "string", "body": "string", "meta": "object"}})"_json,
  });
  return reg;
}

// The secret at every depth an exclusion reaches: in an object, below it, in the objects of an
// array and in an array inside an array (which the store leaves as it is); beside nulls, missing
// keys and values of other types.
const reference::Tables& tables() {
  static const reference::Tables docs{
      {"Item",
       {R"({"_id": "a", "name": "Ann", "n": 1, "ok": true, "tags": ["x"], "meta": {"k": 1, "secret": "s"}})"_json,
        R"({"_id": "b", "name": "Bob", "n": 2, "ok": false, "tags": [{"secret": 1, "k": 2}, [{"secret": 3}], 5],
            "meta": {"k": {"secret": null, "z": 2}, "list": [{"secret": 1}, 7]}})"_json,
        R"({"_id": "c", "name": null, "meta": null, "tags": null})"_json,
        R"({"_id": "d", "n": 3, "meta": {"secret": null}})"_json,
        R"({"_id": "e", "n": 2, "meta": 5})"_json}},
      {"Note",
       {R"({"_id": "n1", "itemId": "a", "body": "one", "meta": {"secret": "t", "k": 1}})"_json,
        R"({"_id": "n2", "itemId": "a", "body": null})"_json,
        R"({"_id": "n3", "itemId": "b", "meta": {"k": 2}})"_json}},
  };
  return docs;
}

// Runs the command (its kind and arguments, over the items) on the server and on the evaluator:
// an aggregate here orders its documents totally, a find is compared by "_id".
class ProjectionsAgainstDocumentStore : public AgainstReference<registry, tables> {
 protected:
  void expect_same(const char* text) {
    Json command{{"collection", "items"}, {"source", "default"}, {"namespace", nullptr}};
    const Json given = Json::parse(text);
    for (const auto& [key, value] : given.items()) command[key] = value;
    AgainstReference::expect_same(command, command.value("kind", "") == "aggregate");
  }
};

TEST_P(ProjectionsAgainstDocumentStore, ExclusionsKeepWhatTheDocumentStoreKeeps) {
  for (const char* text : {
           // A path inside a JSON field is cut out of it; what is not an object there stays.
           R"({"kind": "find", "filter": {}, "projection": {"meta.secret": 0}})",
           R"({"kind": "find", "filter": {}, "projection": {"meta.k.secret": 0.0, "tags.secret": false, "name": 0}})",
           R"({"kind": "find", "filter": {}, "projection": {"meta.list.secret": 0, "meta.secret": 0}})",
           R"({"kind": "find", "filter": {}, "projection": {"meta": {"secret": 0}, "n.x": 0}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"meta.secret": 0, "ok": 0}}]})",
           // An empty projection hands back whole documents.
           R"({"kind": "find", "filter": {}, "projection": {}})",
           // "_id" left out, by any value the store reads as an exclusion.
           R"({"kind": "find", "filter": {}, "projection": {"_id": 0}})",
           R"({"kind": "find", "filter": {}, "projection": {"_id": 0.0, "name": 1}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"_id": 0, "name": 1, "meta.k": 1}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"_id": false, "meta.secret": 0}}]})",
           // Any number other than 0 includes; an object of paths is its dotted paths.
           R"({"kind": "find", "filter": {}, "projection": {"name": 1.0, "n": -1, "ok": 0.5}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"meta": {"k": 1.0}, "n": 2}}]})",
           // A relation's own projection, inclusion and exclusion.
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}},
                {"$lookup": {"from": "notes", "as": "notes", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                             "pipeline": [{"$match": {"$expr": {"$eq": ["$itemId", "$$rel__id"]}}}, {"$sort": {"_id": 1}},
                                          {"$project": {"meta.secret": 0, "itemId": 0}}]}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}},
                {"$lookup": {"from": "notes", "as": "notes", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                             "pipeline": [{"$match": {"$expr": {"$eq": ["$itemId", "$$rel__id"]}}}, {"$sort": {"_id": 1}},
                                          {"$project": {"_id": 1.0, "body": 1.0, "meta.k": true}}]}},
                {"$project": {"name": 1, "notes": 1}}]})",
       }) {
    expect_same(text);
  }
}

TEST_P(ProjectionsAgainstDocumentStore, StagesAfterAProjectionSeeOnlyWhatItKept) {
  for (const char* text : {
           // A later projection sees only what the earlier one kept.
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"name": 1, "n": 1, "meta": 1}},
                                                 {"$project": {"n": 1, "ok": 1, "meta.k": 1}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"meta.secret": 0}},
                                                 {"$project": {"tags": 0, "meta.list": 0}}, {"$project": {"_id": 0}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"meta.k": 1, "n": 1}},
                                                 {"$project": {"meta": 1, "name": 1}}]})",
           // A dropped name orders nothing: the earlier order stands.
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": -1}}, {"$project": {"n": 0}}, {"$sort": {"n": 1}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}},
                {"$lookup": {"from": "notes", "as": "notes", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                             "pipeline": [{"$match": {"$expr": {"$eq": ["$itemId", "$$rel__id"]}}}, {"$sort": {"_id": -1}},
                                          {"$project": {"body": 0}}, {"$sort": {"body": 1}}]}}]})",
           // What it kept whole is read as before.
           R"({"kind": "aggregate", "pipeline": [{"$project": {"name": 1, "n": 1}}, {"$match": {"n": 2}},
                                                 {"$sort": {"name": -1, "_id": 1}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$project": {"meta.secret": 0}}, {"$match": {"n": {"$gte": 2}}},
                                                 {"$sort": {"n": 1, "_id": 1}}]})",
           R"({"kind": "aggregate", "pipeline": [{"$project": {"name": 1}},
                {"$lookup": {"from": "notes", "as": "notes", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                             "pipeline": [{"$match": {"$expr": {"$eq": ["$itemId", "$$rel__id"]}}}, {"$sort": {"_id": 1}}]}},
                {"$sort": {"_id": 1}}]})",
       }) {
    expect_same(text);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectionsAgainstDocumentStore, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
