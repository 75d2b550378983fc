// The document store's answer to a read command or a write, from the independent evaluator the pipeline tests
// use (mingo under Node.js): the real-server tests compare what a server gives back, restored, with
// it rather than with documents written down by hand.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "db.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql::reference {

// Model name and documents, per table, as the tests seed them.
using Tables = std::vector<std::pair<const char*, std::vector<Json>>>;

// A fresh database on `backend` holding the tables' documents, to compare its answers with answer().
Result<std::unique_ptr<db::Connection>> seeded(Backend backend, const Registry& registry, const Tables& tables);

// The documents a find or aggregate command yields on the tables' documents. Each document keeps only
// the keys its table has columns for ("_id" and the declared fields), as a seeded table holds it.
Result<Json> answer(const Registry& registry, const Tables& tables, const Json& command);

// The documents of `model`'s table after `write`, as the document store applies it, sorted by "_id":
// one {"filter", "update", "upsert", "multi"} or a list of them in turn ("update" holds operators or is
// a whole replacement). A write the store refuses comes back as the evaluator's complaint.
Result<Json> after_write(const Registry& registry, const Tables& tables, const char* model, const Json& write);

// Numbers as JSON text carries them between the two: JavaScript has one number type, so a double
// with an integral value (5.0) compares as the integer (5).
Json comparable(Json value);

// The documents sorted by "_id", then by text: the order of a read without a total order.
Json by_id(Json docs);

}  // namespace quarnel::sql::reference
