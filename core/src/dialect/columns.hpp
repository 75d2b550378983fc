// The SQL table layout seen from a schema: which column (or JSON path inside a column) a field path
// reaches, which fields are booleans kept as numbers, and the present list of a document. One table
// per collection, "_id", one column per declared field, JSON text for "array" and "object" fields,
// and "__present" listing the document's keys as ",k1,k2,".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/dialect.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel::sql {

struct ColumnRef {
  // Absent: the table has no column for the name (`has_column`); the ref carries no column text, so
  // no statement can be made to name one.
  enum Kind { Plain, JsonWhole, JsonPath, Absent };

  Kind kind = Plain;
  std::string column;
  // JsonWhole: the column holds an array (else an object). JsonPath: the root column does.
  bool is_array = false;
  std::vector<std::string> segments;  // JsonPath only: the path below the column, at least one
  // Plain only: the JSON type every non-null value of the column has, when its declared type says so.
  std::optional<JsonKind> holds;
  // Plain only, for an expression standing as a column where there is no present list (a grouped
  // output in HAVING): the test that the value's key is in the document; empty when it always is. A
  // view of text the one who maps the column keeps while its conditions are translated.
  std::string_view present;

  static ColumnRef plain(std::string column, std::optional<JsonKind> holds = std::nullopt) {
    return {Plain, std::move(column), false, {}, holds};
  }
  static ColumnRef absent() { return {Absent, {}, false, {}, std::nullopt}; }
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// A declared field whose type is exactly "array" or "object" is a JSON column; the test is
// case-sensitive ("Array" is an ordinary column).
bool is_json_type(std::string_view type);

// The column a field path reaches. A dotted path under a JSON field is a path into that column
// (split at every dot); "_id" and a declared field (dots included) name a plain column; any other
// name has none (`has_column`) and is Absent. Never fails.
ColumnRef field_column_ref(const Schema& schema, std::string_view path);

// The JSON type of the values of a plain column: strings for "_id" and "string" fields, numbers for
// "int", "long", "number", "float" and "double", booleans for `field_is_bool`; none for other types
// and undeclared names.
std::optional<JsonKind> column_kind(const Schema& schema, std::string_view name);

// The column's declared type keeps whole numbers only ("int", "long").
bool holds_integers(const Schema& schema, std::string_view name);

// `column_kind` and `holds_integers` of a name whose field is looked up already (`def` null: the
// schema declares no field of that name), for a caller that asks several questions of one column.
std::optional<JsonKind> column_kind(std::string_view name, const FieldDef* def);
bool holds_integers(const FieldDef* def);

// The table has a column for the path: exactly "_id", a declared field, or a path inside a declared
// "array" or "object" field, each compared byte for byte. Any other name (undeclared, below a scalar
// field, through a relation) is missing from every row, since writes keep only declared fields;
// so is a name that differs from a declared one only in letter case, which SQLite and MariaDB would
// take for that column. The present list's column "__present" (and any path below it) is the
// table's own and no field's, even where a schema declares a field of that name.
bool has_column(const Schema& schema, std::string_view path);

// `has_column`, for a name whose value a statement must read (a group key, an accumulated field): a
// name without a column is refused, naming it and the table.
Status require_column(const Schema& schema, std::string_view path);

// The column of a path that holds a scalar: the whole path, or none when its root is a JSON field.
std::optional<std::string> scalar_column(const Schema& schema, std::string_view path);

// The segments of a dotted path: "a.b" gives a and b; a path without dot is one segment.
std::vector<std::string> split_dots(std::string_view path);

// Declared under exactly this name with type "bool" or "boolean" in any ASCII letter case.
bool field_is_bool(const Schema& schema, std::string_view name);
// The same of a field looked up already (null: not declared).
bool field_is_bool(const FieldDef* def);

// The declared field of a name without dot that has a column of its own (has_column): null for an
// undeclared name and for the present list's column, whatever a schema declares.
const FieldDef* declared_column(const Schema& schema, std::string_view name);
// The same of a field looked up already (`def` null: the schema declares no field of that name).
const FieldDef* declared_column(std::string_view name, const FieldDef* def);

// ",k1,k2," over the document's keys that are "_id" or declared fields, null values included, in key
// order; ",," for a document with none or a value that is not an object.
std::string present_value(const Schema& schema, const Json& doc);

}  // namespace quarnel::sql
