/*
 * Builds the keys every SQL form of a relation shares: `related_table` picks the namespace the
 * related schema is read in, and `join_test` renders the condition tying a related key expression
 * to the parent row.
 */
#include "dialect/join_keys.hpp"

#include "dialect/columns.hpp"

namespace quarnel::sql {

Table related_table(const Table& parent, const Schema& schema) {
  if (schema.same_source_and_namespace(parent.schema)) {
    return Table{schema, parent.ns};
  }
  return Table{schema, schema.namespace_};
}

bool is_array_field(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return def && def->type == "array";
}

std::optional<std::string> join_test(Backend backend, const Schema& schema, std::string_view alias,
                                     const std::string& field, const std::string& key) {
  const Dialect& d = dialect_of(backend);
  std::string side = std::string(alias) + ".";
  // A field declared "array" joins by membership through the dialect's array test; any other field
  // needs a scalar column, and without one no test is returned.
  if (is_array_field(schema, field)) {
    return d.array_has(side + d.quote_ident(field), key);
  }
  auto column = scalar_column(schema, field);
  if (!column) return std::nullopt;
  return key + " = " + side + d.quote_ident(*column);
}

}  // namespace quarnel::sql
