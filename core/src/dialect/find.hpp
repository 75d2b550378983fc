// find and findOne: one SELECT over one table with the row shape that rebuilds the documents. A find
// command carries a filter and a projection only (ordering, paging and relations make an aggregate),
// so the statement has no ORDER BY, LIMIT or OFFSET, and a findOne yields every matching row.
#pragma once

#include <string>
#include <vector>

#include "datasource.hpp"
#include "dialect/projection.hpp"
#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::sql {

// One result column of a table for the field `name`, with its row-shape entry: the column itself, or
// the JSON value at a path below a JSON column, selected as JSON text so that 5 stays 5 and true stays
// true. `table` is the table's alias in the statement (the root's is "t"); the result column's alias
// is taken from `aliases`, after `prefix`.
struct Selected {
  std::string sql;
  RowCol col;
};
Result<Selected> select_field(const Dialect& d, const Schema& schema, const std::string& name, AliasSet& aliases,
                              std::string_view table = "t", std::string_view prefix = "");

// The columns of what `kept` holds of the table's declared fields ("_id" is the caller's to select):
// a name whole; the paths an inclusion keeps below a JSON field (restoration cuts the rest out); a
// JSON field with the paths an exclusion cuts out of it (row-shape "cut"). A path below a field that
// holds no JSON keeps nothing of it and cuts nothing from it. Unprojected, every declared field.
Result<std::vector<Selected>> select_kept(const Dialect& d, const Schema& schema, const Kept& kept,
                                          AliasSet& aliases, std::string_view table = "t",
                                          std::string_view prefix = "");

// `projection` is null when the command has no "projection" key. The filter's error comes first.
// `taken` is the filter itself when it was handed over: its long groups are then taken apart as they
// are translated (FilterScope::taken). `reader` reads a group of the filter one element at a time
// (ElementReader).
Result<std::vector<SqlStmt>> translate_find(Backend backend, const Table& table, const Json& filter,
                                            const Json* projection, std::vector<std::string>& warnings,
                                            Json* taken = nullptr, ElementReader* reader = nullptr);

}  // namespace quarnel::sql
