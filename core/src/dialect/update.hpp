// UPDATE for updateMany and findOneAndUpdate: the SET list of an update document ("$set", "$inc",
// "$unset"), which also keeps each changed row's present list, and the changed rows handed back by
// RETURNING or, where the backend has none, by a read-back SELECT of the "_id"s matched before the write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "dialect/write.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The SET list: the assignments in operator and name order, the present-list assignment last, ", "
// between them; empty when the update assigns nothing. `present_of` qualifies the existing row's
// "__present" (the PostgreSQL upsert names its table).
Result<std::string> build_assignments(Binder& binder, const Table& table, const Json& update,
                                      const std::optional<std::string>& present_of);

// An update never changes a row's "_id", as the store's "_id" never changes: "$set" of "_id" passes
// only when the condition pins "_id" to that same value (then it writes what is there); "$unset" of
// it is refused. ("$inc" meets the text column's own check; "$setOnInsert" is the upsert's to judge.)
Status check_id_kept(const Json& filter, const Json& update);

Result<std::vector<SqlStmt>> translate_update_many(Backend backend, const Table& table, const Json& filter,
                                                   const Json& update);

// Updates every row the filter matches (the filter decides how many) and hands them back: as they
// are after the write, or, with {"returnDocument": "before"}, as a read ahead of the write finds them.
Result<std::vector<SqlStmt>> translate_find_one_and_update(Backend backend, const Table& table, const Json& filter,
                                                           const Json& update, const Json& options);

// The options ask for the documents as they were before the write.
bool returns_before(const Json& options);

SqlStmt write_with_returning(Backend backend, const Schema& schema, std::string text,
                             std::vector<std::string> columns, std::vector<Json> params);

// The rows the filter matches, `columns` of them, under the returned row shape.
Result<SqlStmt> read_back(Backend backend, const Table& table, const Json& filter,
                          const std::vector<std::string>& columns);

// The same for a WHERE text (" WHERE ..." or "") and its bound values.
SqlStmt read_rows(Backend backend, const Table& table, const std::string& where, std::vector<Json> params,
                  const std::vector<std::string>& columns);

}  // namespace quarnel::sql
