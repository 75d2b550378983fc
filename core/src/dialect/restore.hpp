// Row restoration: the flat rows of a translated read folded back into nested documents by the
// statement's row shape. Groups rows by the root id, places each cell along its path, turns numeric
// booleans and JSON text back into values, rebuilds joined relations grouped by the child id, and
// tells a null value from a missing key by the present list. Reads no schema: the shape decides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The shape's JSON form and the host's rows (an array of objects from alias to cell; anything else
// counts as no rows). Fails only when the shape cannot be read.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

Json restore_rows(const RowShape& shape, const Json& rows);

// One document from the rows of one group at `depth` (segments already consumed).
Json build_object(std::span<const RowCol* const> columns, std::span<const Json* const> rows, std::size_t depth,
                  const std::optional<std::string>& present);

// Places one value along `path` into `doc` (an object): nested objects are created as needed, a null
// is written only with `always` or when the present list lists the key being set.
void merge_path(Json& doc, std::span<const std::string> path, Json value, const std::optional<std::string>& present,
                bool always, bool as_bool);

}  // namespace quarnel::sql
