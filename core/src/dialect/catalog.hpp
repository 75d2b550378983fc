// Schema definitions derived from the catalogue of an existing SQL database. The host reads its
// tables, columns and foreign keys itself and hands them over as rows; each table becomes one model
// definition (fields from columns, "_id" from the primary key, relations both ways from foreign keys)
// in the form `Registry::register_` reads. Pure: no database, no registry.
#pragma once

#include <string_view>

#include "datasource.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The host method's entry: hands both arguments to `schema_def_from_rows`.
Json introspect_to_schema_json(const Json& rows, Backend backend);

// {"tables", "columns", "fks", "indexes"} (a missing or non-array list counts as empty; "indexes" is
// read by no rule) to one definition per distinct table name, sorted by name. The backend is accepted
// and not consulted: every dialect gives the same definitions. Never fails: malformed rows give fewer
// or emptier definitions.
Json schema_def_from_rows(const Json& rows, Backend backend);

// The field type of a non-key column: the name suffixes "_object" and "_list" (case-sensitive) and
// substrings of the upper-cased SQL type decide, in a fixed order, between "object", "array",
// "number", "boolean", "date" and "string".
std::string_view column_field_type(std::string_view name, std::string_view sql_type);

}  // namespace quarnel::sql
