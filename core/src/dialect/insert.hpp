// INSERT for insertOne and insertMany, with the upsert by id of the archive writes, and the
// insert-unless-present statement that stands in for ON CONFLICT where the backend has none.
// Every written key needs a column: a key without one is refused, never left out.
#pragma once

#include <string>
#include <vector>

#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::sql {

Result<SqlStmt> build_insert(Backend backend, const Table& table, const Json& doc);

// `docs` is not empty. With `upsert_by_id` a document whose "_id" is there already replaces that
// row, and only that row, whole: every column it does not give becomes NULL; of documents sharing an
// "_id" the last one is written.
Result<std::vector<SqlStmt>> build_insert_many(Backend backend, const Table& table, const Json::array_t& docs,
                                               bool upsert_by_id);
// The same of documents handed over: their cells are moved into the bound values, not copied.
Result<std::vector<SqlStmt>> build_insert_many(Backend backend, const Table& table, Json::array_t&& docs,
                                               bool upsert_by_id);

// The declared fields the document gives a non-null value, in byte order.
std::vector<std::string> writable_cols(const Schema& schema, const Json& doc);
// The declared fields at least one document gives a non-null value, in byte order.
std::vector<std::string> writable_cols_union(const Schema& schema, const Json::array_t& docs);

// INSERT INTO table (columns) of the rows (one placeholder list each) whose `key` columns match no
// existing row: the rows come from a derived table, the existing ones through an anti-join. `params`
// are the values the cells bind, one per cell in order: a text value is written as the dialect keeps
// text whole in a derived table (`Dialect::selected_text_tpl`).
std::string insert_missing(const Dialect& d, const std::string& table, const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& key,
                           const std::vector<Json>& params);

}  // namespace quarnel::sql
