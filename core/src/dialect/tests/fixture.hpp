// The schemas the dialect tests translate against, and small helpers shared by the test files.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datasource.hpp"
#include "schema/registry.hpp"
#include "tests/shared_fixture.hpp"
#include "types.hpp"

namespace quarnel::sql::testing {

using namespace quarnel::literals;

using quarnel::testing::registry_of;

// User: every kind of column (timestamps on, so createdAt and updatedAt are declared too).
// Person: two fields only. Order: lives in the namespace "crm", with a relation and computed fields.
// Account: the target of the writes, with a unique index on email and a plain one on name.
// Hostile: fields whose names a request could use against the statement text (quotes, backslashes,
// LIKE wildcards, a comma, the name of the present list's own column).
inline const Registry& registry() {
  static const Registry reg = registry_of({
             R"({"name": "User", "collection": "users",
                 "fields": {"name": "string", "age": "int", "score": "double", "active": "boolean",
                            "tags": "array", "meta": "object", "createdBy": "string",
                            "Flag": "Boolean", "list": "Array"}})"_json,
             R"({"name": "Person", "collection": "people", "timestamps": false,
                 "fields": {"name": "string", "active": "boolean"}})"_json,
             R"({"name": "Order", "collection": "orders", "namespace": "crm", "timestamps": false,
                 "fields": {"total": "double", "userId": "string"},
                 "relations": {"user": {"model": "User", "type": "one", "localField": "userId",
                                        "foreignField": "_id"}},
                 "computes": {"label": {"type": "string", "fn": true}}})"_json,
             R"({"name": "Account", "collection": "accounts", "timestamps": false,
                 "fields": {"name": "string", "email": "string", "age": "int", "score": "double",
                            "active": "boolean", "tags": "array", "meta": "object", "it's": "string",
                            "a,b": "string"},
                 "indexes": [{"keys": {"name": 1}}, {"keys": {"email": 1}, "options": {"unique": true}}]})"_json,
             R"({"name": "Hostile", "collection": "hostile", "timestamps": false,
                 "fields": {"it's": "string", "we\"ird": "string", "back\\slash": "string", "na_me%": "string",
                            "a`b": "int", "a,b": "int", "__present": "string"}})"_json,
  });
  return reg;
}

inline const Schema& schema(std::string_view name) { return **registry().get(name); }

inline Backend backend(std::string_view name) { return *Backend::parse(name); }

inline std::string dump(const Json& value) { return value.dump(); }

}  // namespace quarnel::sql::testing
