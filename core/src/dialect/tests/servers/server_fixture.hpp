// The schemas and documents the real-server tests write, read and expect back, shared by the read and
// the write tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "harness.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

using namespace quarnel::literals;

inline const Registry& registry() {
  static const Registry reg = testing::registry_of({
             R"({"name": "User", "collection": "users",
                 "fields": {"name": "string", "age": "int", "score": "double", "active": "boolean",
                            "tags": "array", "meta": "object", "createdBy": "string"}})"_json,
             R"({"name": "Account", "collection": "accounts", "timestamps": false,
                 "fields": {"name": "string", "email": "string", "age": "int", "tags": "array", "meta": "object",
                            "active": "boolean"},
                 "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}]})"_json,
             // Names a request controls: quotes, backslashes, LIKE wildcards, commas, letter case.
             R"({"name": "Hostile", "collection": "hostile", "timestamps": false,
                 "fields": {"it's": "string", "we\"ird": "string", "back\\slash": "string",
                            "per%cent": "string", "perXcent": "string", "under_score": "string",
                            "underXscore": "string", "Name": "string", "obj": "object"}})"_json,
  });
  return reg;
}

// Null versus missing, 5 versus 5.0, "Ann" versus "ann", a name with "_", true and false, empty and
// non-empty arrays, objects with a sub-key, a null sub-key, {} and none.
inline const std::vector<Json>& users() {
  static const std::vector<Json> docs{
      R"({"_id": "u1", "name": "Ann", "age": 30, "score": 5, "active": true, "tags": ["red", "blue"],
          "meta": {"color": "red", "level": 5, "sub": {"x": 1}}, "createdBy": "sys"})"_json,
      R"({"_id": "u2", "name": "ann", "age": 25, "score": 5.0, "active": false, "tags": [],
          "meta": {"color": null, "level": "5"}, "createdBy": "sys"})"_json,
      R"({"_id": "u3", "name": "a_b", "age": null, "score": 7.5, "active": true, "tags": ["green", 1, true],
          "meta": {}})"_json,
      R"({"_id": "u4", "age": 40, "active": false, "score": null, "undeclared": 1})"_json,
      R"({"_id": "u5", "name": "Bob", "age": 10, "score": 2.5, "tags": ["red"], "meta": {"level": 9, "flag": true}})"_json,
      R"({"_id": "u6", "name": "axb", "age": 5, "active": true, "tags": [[1]],
          "meta": {"level": 10, "flag": false, "note": "n"}})"_json,
      R"({"_id": "u7", "name": "Name", "createdBy": null})"_json,
  };
  return docs;
}

// The documents as they come back: the double column gives 5.0 for 5; undeclared keys have no column.
inline const std::map<std::string, std::string>& restored_users() {
  static const std::map<std::string, std::string> docs{
      {"u1", R"({"_id":"u1","active":true,"age":30,"createdBy":"sys","meta":{"color":"red","level":5,"sub":{"x":1}},"name":"Ann","score":5.0,"tags":["red","blue"]})"},
      {"u2", R"({"_id":"u2","active":false,"age":25,"createdBy":"sys","meta":{"color":null,"level":"5"},"name":"ann","score":5.0,"tags":[]})"},
      {"u3", R"({"_id":"u3","active":true,"age":null,"meta":{},"name":"a_b","score":7.5,"tags":["green",1,true]})"},
      {"u4", R"({"_id":"u4","active":false,"age":40,"score":null})"},
      {"u5", R"({"_id":"u5","age":10,"meta":{"flag":true,"level":9},"name":"Bob","score":2.5,"tags":["red"]})"},
      {"u6", R"({"_id":"u6","active":true,"age":5,"meta":{"flag":false,"level":10,"note":"n"},"name":"axb","tags":[[1]]})"},
      {"u7", R"({"_id":"u7","createdBy":null,"name":"Name"})"},
  };
  return docs;
}

inline const std::vector<Json>& hostile() {
  static const std::vector<Json> docs{
      R"({"_id": "h1", "underXscore": "v", "perXcent": "v", "obj": {"a'b": 1, "x\\y": 2, "a b": 3, "q%": 4}})"_json,
      R"({"_id": "h2", "under_score": null, "Name": "N", "it's": "q", "obj": {"a,b": 5, "a.b": 6, "name": 7}})"_json,
      R"({"_id": "h3", "per%cent": null, "we\"ird": null, "back\\slash": null})"_json,
  };
  return docs;
}

inline const std::vector<Json>& accounts() {
  static const std::vector<Json> docs{
      R"({"_id": "a1", "name": "Ann", "email": "ann@x", "age": 30, "tags": ["a"], "active": true})"_json,
      R"({"_id": "a2", "name": "Bob", "email": "bob@x", "age": 20})"_json,
  };
  return docs;
}

// A command document as the planner writes it, at the location of `collection`.
inline Json command(const char* kind, const char* collection, Json extra) {
  Json cmd{{"kind", kind}, {"collection", collection}, {"source", "default"}, {"namespace", nullptr}};
  for (auto& [key, value] : extra.items()) cmd[key] = std::move(value);
  return cmd;
}

// A fresh database per test on the backend the test's parameter names ("sqlite", "postgres",
// "mysql"), with the fixture's tables created and seeded.
class OnServer : public ::testing::TestWithParam<const char*> {
 protected:
  void open(const std::vector<std::pair<const char*, std::vector<Json>>>& tables) {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    for (const auto& [model, docs] : tables) {
      auto seeded = harness::create_and_seed(*conn_, **registry().get(model), docs);
      ASSERT_TRUE(seeded) << seeded.error();
    }
  }

  Result<harness::Outcome> run(const Json& cmd) { return harness::run(*conn_, registry(), cmd); }

  bool is(const char* name) const { return std::string(GetParam()) == name; }

  std::unique_ptr<db::Connection> conn_;
};

inline std::string backend_test_name(const ::testing::TestParamInfo<const char*>& info) {
  return info.param == std::string("mysql") ? "mariadb" : info.param;
}

}  // namespace quarnel::sql
