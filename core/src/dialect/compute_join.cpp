#include "dialect/compute_join.hpp"

#include "dialect/filter.hpp"
#include "dialect/messages.hpp"
#include "dialect/relpred.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

std::string_view float_type(Backend backend) {
  switch (backend.kind) {
    case Backend::MySql:
      return "DOUBLE";
    case Backend::Postgres:
      return "DOUBLE PRECISION";
    case Backend::Sqlite:
      break;
  }
  return "REAL";
}

// The document store's $sum passes over nulls, so related rows that all lack the value sum to 0, and
// a sum of integers stays an integer (PostgreSQL and MySQL widen it to a decimal).
std::string sum_expr(Backend backend, const std::string& expr, const FieldDef* def) {
  const std::string type = def ? def->type : "";
  if (type == "int" || type == "long") {
    std::string sum = "COALESCE(SUM(" + expr + "), 0)";
    if (backend.kind == Backend::Postgres) return "CAST(" + sum + " AS BIGINT)";
    if (backend.kind == Backend::MySql) return "CAST(" + sum + " AS SIGNED)";
    return sum;
  }
  bool real = type == "number" || type == "double" || type == "float";
  return "COALESCE(SUM(" + expr + "), " + (real ? "0.0" : "0") + ")";
}

Result<std::string> aggregate_expr(Backend backend, const ComputeAgg& agg, const Schema& target) {
  const bool known = agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min" || agg.op == "$max";
  if (agg.op == "$count") return std::string("COUNT(*)");
  if (!known) return fail(fill(msg::kComputeOperator, {agg.name, agg.op}));
  if (!agg.field) return fail(fill(msg::kComputeNeedsField, {agg.name, agg.op}));
  auto column = join_column(target, *agg.field);
  if (!column) return fail(fill(msg::kComputeField, {agg.name, *agg.field, agg.relation}));
  std::string expr = "c." + dialect_of(backend).quote_ident(*column);
  if (agg.op == "$avg") return "AVG(CAST(" + expr + " AS " + std::string(float_type(backend)) + "))";
  if (agg.op == "$sum") return sum_expr(backend, expr, target.field(*agg.field));
  return (agg.op == "$min" ? "MIN(" : "MAX(") + expr + ")";
}

Status render_compute_agg(Backend backend, const Schema& root, const Registry& registry, const ComputeAgg& agg,
                          std::size_t number, int& counter, std::vector<std::string>& warnings,
                          SelectParts& parts) {
  const Dialect& d = dialect_of(backend);
  auto found = registry.get(agg.target);
  if (!found) return fail(fill(msg::kComputeTarget, {agg.name, agg.relation, found.error()}));
  const Schema& target = **found;
  auto lk = join_column(root, agg.local_field);
  if (!lk) return fail(fill(msg::kJoinKey, {agg.relation, agg.local_field}));
  auto fk = join_column(target, agg.foreign_field);
  if (!fk) return fail(fill(msg::kJoinKey, {agg.relation, agg.foreign_field}));
  WhereClause cond;
  if (agg.cond) {
    Ctx ctx{.alias = "c", .col = col_fn(target), .param_counter = counter, .warnings = &warnings, .backend = backend};
    auto clause = ctx.root(*agg.cond);
    if (!clause) return fail(clause.error());
    cond = std::move(*clause);
  }
  auto expr = aggregate_expr(backend, agg, target);
  if (!expr) return fail(expr.error());

  const std::string alias = "a" + std::to_string(number);
  const std::string key = "c." + d.quote_ident(*fk);
  std::string sub = "SELECT " + key + " AS " + d.quote_ident("fk") + ", " + *expr + " AS " + d.quote_ident("v") +
                    " FROM " + d.qualified_table(target.namespace_, target.collection) + " c";
  if (!cond.empty()) sub += " WHERE " + cond.sql;
  sub += " GROUP BY " + key;
  parts.from += " LEFT JOIN (" + sub + ") " + alias + " ON " + alias + "." + d.quote_ident("fk") + " = t." +
                d.quote_ident(*lk);
  parts.params.insert(parts.params.end(), std::make_move_iterator(cond.params.begin()),
                      std::make_move_iterator(cond.params.end()));

  std::string value = alias + "." + d.quote_ident("v");
  if (agg.op == "$count") value = "COALESCE(" + value + ", 0)";
  RowCol col = RowCol::scalar(parts.aliases.take(agg.name), {agg.name});
  col.always = true;
  parts.columns.push_back(value + " AS " + d.quote_ident(col.alias));
  parts.shape.push_back(std::move(col));
  return {};
}

}  // namespace

std::pair<std::string, std::string> resolve_compute_agg(const Json& agg) {
  if (!agg.is_object() || agg.empty()) return {};
  const Json& argument = agg.begin().value();
  return {agg.begin().key(), argument.is_string() ? argument.get<std::string>() : std::string()};
}

std::optional<ComputeAgg> recognise_compute_agg(const Schema& schema, const Json& lookup) {
  auto as = lookup.is_object() ? lookup.find("as") : lookup.end();
  if (!lookup.is_object() || as == lookup.end() || !as->is_string() || schema.computes.empty()) return std::nullopt;
  const std::string& name = as->get_ref<const std::string&>();
  if (!name.starts_with('_')) return std::nullopt;
  const ComputeDef* compute = schema.compute(std::string_view(name).substr(1));
  if (!compute || !compute->agg || !compute->agg->is_object() || compute->agg->empty()) return std::nullopt;
  auto [op, argument] = resolve_compute_agg(*compute->agg);
  ComputeAgg agg{.name = name.substr(1), .op = std::move(op)};
  std::size_t dot = argument.find('.');
  agg.relation = argument.substr(0, dot);
  if (dot != std::string::npos) agg.field = argument.substr(dot + 1);
  const RelationDef* relation = schema.relation(agg.relation);
  if (!relation) return std::nullopt;
  agg.target = relation->model;
  agg.local_field = relation->localField;
  agg.foreign_field = relation->foreignField;
  auto pipeline = lookup.find("pipeline");
  if (pipeline != lookup.end() && pipeline->is_array()) {
    agg.cond = lookup_extra_condition(pipeline->get_ref<const Json::array_t&>());
  }
  return agg;
}

Status render_compute_aggs(Backend backend, const Schema& root, const Registry& registry,
                           std::span<const ComputeAgg> aggs, int& counter, std::vector<std::string>& warnings,
                           SelectParts& parts) {
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    if (auto ok = render_compute_agg(backend, root, registry, aggs[i], i, counter, warnings, parts); !ok) return ok;
  }
  return {};
}

}  // namespace quarnel::sql
