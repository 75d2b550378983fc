#include "dialect/filter.hpp"

#include <array>

#include "dialect/conditions.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

// "$and", "$or" and "$nor" in this fixed order, whatever the key order. An element that constrains
// nothing makes an "$or" always true and a "$nor" always false: dropping it would narrow the one and
// widen the other (a "$nor" in a delete would reach most of the table).
Result<WhereClause> logical_clause(Ctx& ctx, std::string_view op, const Json& elements) {
  if (!elements.is_array()) return fail(fill(msg::kNeedsArray, {op}));
  bool is_and = op == "$and";
  if (elements.empty()) {
    if (is_and) return WhereClause{};
    return fail(fill(msg::kNeedsNonEmpty, {op}));
  }
  int counter_before = ctx.param_counter;
  std::vector<WhereClause> clauses;
  bool unconstrained = false;
  for (const auto& element : elements) {
    auto clause = ctx.root(element);
    if (!clause) return clause;
    unconstrained = unconstrained || clause->empty();
    clauses.push_back(std::move(*clause));
  }
  if (is_and) return and_group(std::move(clauses), "AND");
  if (unconstrained) {
    // The group's placeholders are dropped with it, so its numbers are free again.
    ctx.param_counter = counter_before;
    if (op == "$or") return WhereClause{};
    return WhereClause{std::string(ctx.dialect().false_cond), {}, false};
  }
  WhereClause any = and_group(std::move(clauses), "OR");
  return op == "$nor" ? negate(std::move(any)) : any;
}

// A whole "array" or "object" column: "$eq", "$ne" and "$exists" only.
struct JsonCondition {
  const Json* compare = nullptr;
  bool negated = false;
  std::optional<bool> exists;
};

Result<JsonCondition> read_json_condition(std::string_view key, const Json& value) {
  JsonCondition cond{&value, false, std::nullopt};
  if (!value.is_object() || value.empty()) return cond;
  std::size_t operators = 0;
  for (const auto& [name, arg] : value.items()) operators += name.starts_with('$') ? 1 : 0;
  if (operators == 0) return cond;
  if (operators != value.size()) return fail(fill(msg::kJsonMixedKeys, {key}));
  cond.compare = nullptr;
  for (const auto& [name, arg] : value.items()) {
    if (name == "$eq" || name == "$ne") {
      cond.compare = &arg;
      cond.negated = name == "$ne";
    } else if (name == "$exists") {
      cond.exists = !arg.is_boolean() || arg.get<bool>();
    } else {
      return fail(fill(msg::kJsonOperator, {key, name}));
    }
  }
  return cond;
}

Result<WhereClause> json_comparison(Ctx& ctx, std::string_view key, const ColumnRef& column,
                                    const std::string& expr, const Json& value, bool negated) {
  const Dialect& d = ctx.dialect();
  auto kind = json_kind(value);
  if (column.is_array && kind) {
    std::string ph = d.placeholder(ctx.param_counter);
    WhereClause member{d.json_member(expr, ph, *kind), {d.json_member_param(value)}, true};
    return negated ? negate(std::move(member)) : member;
  }
  bool whole = column.is_array ? value.is_array() : value.is_object();
  if (!whole) return fail(fill(msg::kJsonValue, {key}));
  if (!column.is_array) {
    auto noted = ctx.caveat(fill(msg::kObjectEquality, {key, d.name}));
    if (!noted) return fail(noted.error());
  }
  auto text = json_text(value);
  if (!text) return fail(text.error());
  std::string ph = d.placeholder(ctx.param_counter);
  WhereClause eq{d.json_value_eq(expr, ph, negated), {Json(std::move(*text))}, true};
  return negated ? or_missing(std::move(eq), expr) : eq;
}

Result<WhereClause> json_cond(Ctx& ctx, std::string_view key, const ColumnRef& column, const Json& value) {
  auto cond = read_json_condition(key, value);
  if (!cond) return fail(cond.error());
  std::string expr = ctx.ident_of(column.column);
  std::vector<WhereClause> parts;
  if (cond->compare) {
    auto cmp = json_comparison(ctx, key, column, expr, *cond->compare, cond->negated);
    if (!cmp) return cmp;
    parts.push_back(std::move(*cmp));
  }
  if (cond->exists) {
    auto test = ctx.dialect().present_test(ctx.alias, key);
    if (!test) return fail(test.error());
    parts.push_back(WhereClause{*cond->exists ? *test : "NOT (" + *test + ")", {}, false});
  }
  return and_group(std::move(parts), "AND");
}

Result<WhereClause> field_clause(Ctx& ctx, const std::string& key, const Json& value) {
  if (ctx.rel) {
    auto resolved = ctx.rel->resolve(key, value, ctx.param_counter, ctx.warnings);
    if (!resolved) return fail(resolved.error());
    if (*resolved) return std::move(**resolved);
  }
  auto column = ctx.col ? ctx.col(key) : std::nullopt;
  if (!column) return fail(fill(msg::kUnmappedField, {key}));
  switch (column->kind) {
    case ColumnRef::JsonWhole:
      return json_cond(ctx, key, *column, value);
    case ColumnRef::JsonPath: {
      auto at = ctx.dialect().json_at(ctx.ident_of(column->column), column->segments, column->is_array, key);
      if (!at) return fail(at.error());
      Operand op{ctx.dialect().json_scalar(*at), key, std::move(*at)};
      return cond_clause(ctx, op, value);
    }
    case ColumnRef::Plain:
      break;
  }
  return cond_clause(ctx, Operand{ctx.ident_of(column->column), key, std::nullopt}, value);
}

}  // namespace

std::string Ctx::ident_of(std::string_view column) const {
  if (alias.empty()) return std::string(column);
  return alias + "." + dialect().quote_ident(column);
}

Status Ctx::caveat(std::string text) {
  if (!warnings) return fail(std::move(text));
  warnings->push_back(std::move(text));
  return {};
}

Result<WhereClause> Ctx::root(const Json& filter) {
  if (filter.is_null()) return WhereClause{};
  if (!filter.is_object()) return fail(fill(msg::kFilterType, {json_type_name(filter)}));
  std::vector<WhereClause> clauses;
  for (std::string_view op : std::array<std::string_view, 3>{"$and", "$or", "$nor"}) {
    auto it = filter.find(op);
    if (it == filter.end()) continue;
    auto clause = logical_clause(*this, op, *it);
    if (!clause) return clause;
    clauses.push_back(std::move(*clause));
  }
  for (const auto& [key, value] : filter.items()) {
    if (key.starts_with('$')) {
      if (key == "$and" || key == "$or" || key == "$nor") continue;
      return fail(fill(msg::kTopOperator, {key}));
    }
    auto clause = field_clause(*this, key, value);
    if (!clause) return clause;
    clauses.push_back(std::move(*clause));
  }
  return and_group(std::move(clauses), "AND");
}

WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner) {
  WhereClause out;
  for (auto& clause : clauses) {
    if (clause.empty()) continue;
    out.nullable = out.nullable || clause.nullable;
    if (out.empty()) {
      out.sql = std::move(clause.sql);
    } else {
      out.sql = "(" + out.sql + " " + std::string(joiner) + " " + clause.sql + ")";
    }
    out.params.insert(out.params.end(), std::make_move_iterator(clause.params.begin()),
                      std::make_move_iterator(clause.params.end()));
  }
  return out;
}

std::string_view json_type_name(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

WhereClause or_missing(WhereClause clause, std::string_view x) {
  clause.sql = "(" + clause.sql + " OR " + std::string(x) + " IS NULL)";
  clause.nullable = false;
  return clause;
}

WhereClause negate(WhereClause clause) {
  clause.sql = clause.nullable ? "(" + clause.sql + ") IS NOT TRUE" : "NOT (" + clause.sql + ")";
  clause.nullable = false;
  return clause;
}

Result<std::string> json_text(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return fail(fill(msg::kJsonSerialize, {e.what()}));
  }
}

}  // namespace quarnel::sql
