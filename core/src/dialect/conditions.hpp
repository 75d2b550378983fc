// The operators of one field condition ("$eq", "$ne", "$gt", "$in", "$not", "$exists", "$regex" ...)
// on a column or on a value inside a JSON column, with their placeholders, the present-list test
// that tells a null value from a missing key, and every refusal. Whole JSON columns are filter.hpp's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dialect/dialect.hpp"
#include "dialect/filter.hpp"
#include "types.hpp"

namespace quarnel::sql {

// What a field condition tests.
struct Operand {
  std::string_view expr;       // the column expression (owned by the caller); messages name the field by it
  std::string_view key;        // the filter key as written (the present list lists it)
  const JsonAt* json = nullptr;  // set for a value inside a JSON column: compared by its JSON type
  std::optional<JsonKind> holds;  // a plain column's JSON type (columns.hpp `column_kind`)
};

// Appends the condition on `operand` to the clause being written (`out.sql`): a plain value means
// equality, an object is read as operators, each key in key order. Nothing is appended when the
// condition constrains nothing; `out.nullable` is set when it can evaluate to NULL.
Status append_cond(FilterScope& scope, const Operand& operand, const Json& value, WhereClause& out);

// What "$exists" asks for: the field there when its operand is true as the document store reads it,
// missing when it is false, 0, null or "" (not only the boolean false).
inline bool exists_wanted(const Json& operand) { return is_truthy(operand); }

// Appends the condition on `key`, a name the table has no column for (`has_column`): every document
// lacks that field. The condition meets the same refusals and caveats as on a column, and is then
// answered as the translation answers it on a row that lacks the field, with a constant; the name
// never reaches the statement (SQLite and MariaDB would take a name of another letter case for the
// column of that name). Nothing is appended when the condition constrains nothing.
Status append_missing(FilterScope& scope, std::string_view key, const Json& value, WhereClause& out);

}  // namespace quarnel::sql
