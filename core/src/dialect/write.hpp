// The write half of SQL translation: finds the table a write command addresses, builds DELETE itself
// and hands inserts, updates and upserts to insert.hpp, update.hpp and upsert.hpp. Holds what the
// write builders share: the value written for a field, the checks
// on written keys, and the columns and row shape of rows a write hands back. Writes collect no
// warnings: a caveat a read would report fails a write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/binder.hpp"
#include "dialect/dialect.hpp"
#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// `taken`, when given, is `command` itself, handed over: values may be moved out of it.
Result<std::vector<SqlStmt>> translate_write(Backend backend, const Json& command, const Registry& registry,
                                             Json* taken = nullptr);

// The value to bind for a field: the compact JSON text for a non-null value of an "array" or
// "object" field, else the value unchanged.
Json bind_value(const Schema& schema, std::string_view name, const Json& value);
// The same of a field looked up already (`def` null: "_id" or a name the schema does not declare).
Json declared_value(const FieldDef* def, const Json& value);
// `Binder::bind_field` of a field looked up already: a statement writing many rows looks its columns
// up once.
std::string bind_declared(Binder& binder, const FieldDef* def, const Json& value);

// A written key needs a column ("_id" or a declared field) and a name the present list can hold.
Status check_written_key(const Table& table, std::string_view key);

// A written key with its value: `check_written_key`, then a value the column holds as it is: null, or
// a value of the column's JSON type (`column_kind`), a whole number within 64 bits for "int" and
// "long", an array for "array" and an object for "object". The servers would otherwise convert it
// ("1" for 1 on SQLite, 0 for "x" on MariaDB), round it, refuse the statement, or store a JSON value
// that later reads match differently on each backend.
Status check_written_field(const Table& table, std::string_view key, const Json& value);

// "$inc" of `key` by `by`: a number column (not JSON), a number, a whole one for an integer column.
Status check_increment(const Table& table, std::string_view key, const Json& by);

// The present list of a written document, refusing keys the list cannot hold and values their
// columns cannot hold.
Result<std::string> written_present(const Table& table, const Json& doc);

// "_id", then the declared fields other than "_id" in byte order: every column a document fills.
std::vector<std::string> document_columns(const Schema& schema);

// `document_columns`, then "__present".
std::vector<std::string> returning_cols(const Schema& schema);

// The columns handed back under the options' "projection" (the fields the writer may see): without
// one, `returning_cols`; with one, "_id" unless it is excluded, the included declared fields or else
// every declared field not excluded, then "__present". A key naming no column is missing from every
// row either way. Dotted keys, a mix of inclusion and exclusion, and values other than 1/0/true/false
// are refused: the rows could not be cut as asked.
Result<std::vector<std::string>> returned_columns(const Schema& schema, const Json& options);

// The row shape of rows carrying `columns` under their own names ("__present" is the present column).
RowShape returning_shape(const Schema& schema, const std::vector<std::string>& columns);

// The filter as a condition over the alias t, its values appended to the binder; "" for no condition.
Result<std::string> condition_sql(Binder& binder, const Schema& schema, const Json& filter);

// The filter as " WHERE ..." over the alias t, its values appended to the binder; "" for no condition.
Result<std::string> where_of(Binder& binder, const Schema& schema, const Json& filter);

// The parts joined by `sep`.
std::string join_sql(const std::vector<std::string>& parts, std::string_view sep = ", ");

// The quoted names joined by ", ".
std::string quote_join(const Dialect& d, const std::vector<std::string>& names);

}  // namespace quarnel::sql
