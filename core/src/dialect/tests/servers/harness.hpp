// What every real-server test needs: the servers of this test process, a fresh database per backend,
// the SQL table layout of a schema, seeding documents into it, and running a command the way a host
// does (translate, run each statement with its parameters, restore the rows).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql::harness {

// A fresh database on `backend`'s server. The servers are those of $QUARNEL_DB_STATE (the CTest
// fixture started them), or started for this process on first use.
Result<std::unique_ptr<db::Connection>> connect(Backend backend);

// CREATE TABLE for the schema in the SQL table layout ("_id", one column per field, "__present").
std::string create_table(Backend backend, const Schema& schema);

// CREATE UNIQUE INDEX for each unique index the schema declares.
std::vector<std::string> create_unique_indexes(Backend backend, const Schema& schema);

// Runs `create_table` and `create_unique_indexes`, then inserts the documents the way the tests seed by hand.
Status create_and_seed(db::Connection& conn, const Schema& schema, const std::vector<Json>& docs);

// Inserts the documents as rows: missing keys and null values as NULL, arrays and objects as JSON
// text, "__present" listing the document's keys.
Status seed(db::Connection& conn, const Schema& schema, const std::vector<Json>& docs);

struct Outcome {
  Json docs;      // restored documents, sorted by "_id", then by text (a find has no order)
  Json ordered;   // the same documents in the order of the rows
  Json rows;      // the raw rows of the last statement
  Json warnings;  // the translation's warnings
};

// Translates the command, runs its statements in order, restores the rows of each statement that has
// a row shape. Checks on the way that PostgreSQL placeholders run $1..$n in order of appearance.
Result<Outcome> run(db::Connection& conn, const Registry& registry, const Json& command);

// The "_id"s of documents, in order.
std::vector<std::string> ids(const Json& docs);

// The ids joined by ",".
std::string join(const std::vector<std::string>& ids);

}  // namespace quarnel::sql::harness
