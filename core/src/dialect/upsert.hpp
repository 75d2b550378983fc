// The upsert of findOneAndUpdate with {"upsert": true}: one row keyed by the condition's equality on
// "_id" or on the fields of a declared unique index, inserted from the key, "$setOnInsert" and "$set",
// or, when the key is taken by a row that meets the whole condition, updated by "$set" alone; the row
// is handed back. A keyed row that does not meet the condition is never changed: the upsert fails
// with the database's duplicate-key error, as the document store's insert would.
#pragma once

#include <vector>

#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::sql {

// `options` are the command's: their "projection" picks the columns handed back (`returned_columns`).
Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const Table& table, const Json& filter,
                                              const Json& update, const Json& options);

}  // namespace quarnel::sql
