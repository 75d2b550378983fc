#include "dialect/join_keys.hpp"

#include "dialect/columns.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// {"$expr": {"$eq"|"$in": ["$<field>", "$$<variable>"]}}: the test that correlates a related
// document with its parent. Any other "$expr" is a condition of its own (which the filter refuses).
bool is_join_test(const Json& candidate) {
  const Json* expr = candidate.is_object() && candidate.size() == 1 ? member(candidate, "$expr") : nullptr;
  if (!expr || !expr->is_object() || expr->size() != 1) return false;
  const std::string& op = expr->begin().key();
  const Json& args = expr->begin().value();
  if ((op != "$eq" && op != "$in") || !args.is_array() || args.size() != 2) return false;
  const std::string* field = text_of(&args[0]);
  const std::string* variable = text_of(&args[1]);
  return field && variable && field->starts_with('$') && !field->starts_with("$$") && variable->starts_with("$$");
}

}  // namespace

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
  if (is_array_field(schema, field)) {
    return d.array_has(side + d.quote_ident(field), key);
  }
  auto column = scalar_column(schema, field);
  if (!column) return std::nullopt;
  return key + " = " + side + d.quote_ident(*column);
}

std::optional<Json> lookup_extra_condition(std::span<const Json> stages) {
  std::vector<Json> kept;
  auto keep = [&](const Json& candidate) {
    if (!is_join_test(candidate)) kept.push_back(candidate);
  };
  for (const Json& stage : stages) {
    const Json* match = member(stage, "$match");
    if (!match) continue;
    const Json* all = member(*match, "$and");
    if (!all || !all->is_array()) {
      keep(*match);
      continue;
    }
    for (const Json& candidate : *all) keep(candidate);
    // Keys beside "$and" are conditions too.
    if (match->size() == 1) continue;
    Json rest = *match;
    rest.erase("$and");
    keep(rest);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept.front());
  return Json{{"$and", std::move(kept)}};
}

}  // namespace quarnel::sql
