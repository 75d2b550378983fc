/*
 * Turns relation-aggregate computed fields into SQL. `recognise_compute_agg` reads a `$lookup`
 * stage into a ComputeAgg from the schema's compute and relation definitions.
 * `render_compute_aggs` (root rows, alias "t") and `render_nested_aggs` (rows of join "r<number>")
 * each build an AggSite and pass it to `render_compute_agg`. That function translates the optional
 * condition, picks the aggregate SQL and builds the grouped subquery, then appends a LEFT JOIN to
 * `parts.from` and a column with its row-shape entry. Subquery aliases "a<i>" for the root and
 * "a<number>_<i>" for nested joins keep every subquery distinct within one statement.
 */
#include "dialect/compute_join.hpp"

#include <algorithm>

#include "dialect/filter.hpp"
#include "dialect/group.hpp"
#include "dialect/messages.hpp"
#include "dialect/join_keys.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/lookup.hpp"

namespace quarnel::sql {
namespace {

// Looks the operator up by exact name. "$count" counts rows and ignores any field, while every
// other operator needs a field with a join column in the target. The value reads "c.<column>"
// because the subquery names the related table "c". Example: {"$sum": "orders.total"} gives a Sum
// over c."total", with the dialect's quoting.
Result<AccumulatorSql> aggregate_expr(Backend backend, const ComputeAgg& agg, const Schema& target) {
  using group_agg::AggKind;
  static constexpr std::pair<std::string_view, AggKind> kKinds[] = {
      {"$count", AggKind::CountRows}, {"$sum", AggKind::Sum}, {"$avg", AggKind::Avg},
      {"$min", AggKind::Min},         {"$max", AggKind::Max}};
  auto known = std::ranges::find(kKinds, agg.op, &std::pair<std::string_view, AggKind>::first);
  if (known == std::end(kKinds)) return fail(fill(msg::kComputeOperator, {agg.name, agg.op}));
  if (known->second == AggKind::CountRows) return accumulator_sql(backend, target, Accumulator{}, "");
  if (!agg.field) return fail(fill(msg::kComputeNeedsField, {agg.name, agg.op}));
  auto column = join_column(target, *agg.field);
  if (!column) return fail(fill(msg::kComputeField, {agg.name, *agg.field, agg.relation}));
  return accumulator_sql(backend, target, Accumulator{known->second, *column},
                         "c." + dialect_of(backend).quote_ident(*column));
}

// The grouped subquery and the root column it joins on. Over a scalar local field the related rows
// are grouped by their foreign key; over an array local field by the root row whose array lists them.
Result<std::pair<std::string, std::string>> grouped_source(Backend backend, const Table& root, const ComputeAgg& agg,
                                                           const Table& target, const std::string& fk,
                                                           const std::string& value, const WhereClause& cond) {
  const Dialect& d = dialect_of(backend);
  const std::string where = cond.empty() ? "" : " WHERE " + cond.sql;
  // The subquery yields exactly two columns, "fk" (the join key) and "v" (the aggregate). The
  // outer ON clause and `compute_agg_value` read them by these names.
  const std::string out = " AS " + d.quote_ident("fk") + ", " + value + " AS " + d.quote_ident("v");
  // Over an array local field the root table "p" is joined to the related rows "c" through
  // `join_test` and grouped by the root's "_id", so the outer join matches on "_id".
  if (is_array_field(root.schema, agg.local_field)) {
    auto on = join_test(backend, root.schema, "p", agg.local_field, "c." + d.quote_ident(fk));
    const std::string key = "p." + d.quote_ident("_id");
    return std::pair{"SELECT " + key + out + " FROM " + root.qualified(d) + " p JOIN " + target.qualified(d) + " c ON " +
                         *on + where + " GROUP BY " + key,
                     std::string("_id")};
  }
  auto local = join_column(root.schema, agg.local_field);
  if (!local) return fail(fill(msg::kJoinKey, {agg.relation, agg.local_field}));
  const std::string key = "c." + d.quote_ident(fk);
  // Over a scalar field, example: local "_id", foreign "user_id" gives SELECT c."user_id" AS "fk",
  // <aggregate> AS "v" FROM <target> c GROUP BY c."user_id". The outer query then joins ON
  // <alias>."fk" = <owner>."_id".
  return std::pair{"SELECT " + key + out + " FROM " + target.qualified(d) + " c" + where + " GROUP BY " + key, *local};
}

// Where a computed aggregate's value goes: the table of the documents it belongs to and its alias in
// the statement, the aggregate subquery's own alias, and the row-shape entry the value fills. Under a
// join, `owner_id` is the related "_id" column: without a related row there is no value at all.
struct AggSite {
  const Table& owner;
  std::string owner_alias;
  std::string alias;
  RowCol col;
  std::string owner_id{};
};

Status render_compute_agg(Backend backend, const ComputeAgg& agg, const Schema& target_schema, AggSite site,
                          Binder& binder, std::vector<std::string>& warnings, SelectParts& parts) {
  const Dialect& d = dialect_of(backend);
  const Table& root = site.owner;
  const Table target = related_table(root, target_schema);
  auto fk = join_column(target.schema, agg.foreign_field);
  if (!fk) return fail(fill(msg::kJoinKey, {agg.relation, agg.foreign_field}));
  WhereClause cond;
  if (agg.cond) {
    // The condition is translated against the related table under alias "c", the same alias the
    // subquery gives the related rows, so its columns resolve inside the subquery.
    FilterScope scope{.alias = "c", .col = col_fn(target.schema), .binder = binder, .warnings = &warnings};
    auto clause = scope.root(*agg.cond);
    if (!clause) return failure_of(clause);
    cond = std::move(*clause);
  }
  auto expr = aggregate_expr(backend, agg, target.schema);
  if (!expr) return failure_of(expr);
  auto source = grouped_source(backend, root, agg, target, *fk, expr->expr, cond);
  if (!source) return failure_of(source);

  const std::string& alias = site.alias;
  // A LEFT JOIN keeps owner rows that have no related rows; their "v" is null.
  parts.from += " LEFT JOIN (" + source->first + ") " + alias + " ON " + alias + "." + d.quote_ident("fk") + " = " +
                site.owner_alias + "." + d.quote_ident(source->second);

  std::string value = compute_agg_value(d, agg, alias);
  // A count of 0 in a row without a related document would make one up.
  if (!site.owner_id.empty()) value = "CASE WHEN " + site.owner_id + " IS NULL THEN NULL ELSE " + value + " END";
  // The column is marked as always present, and it is boolean only when the accumulator's value
  // is.
  RowCol col = std::move(site.col);
  col.always = true;
  col.bool_ = expr->is_bool();
  parts.columns.push_back(value + " AS " + d.quote_ident(col.alias));
  parts.shape.push_back(std::move(col));
  return {};
}

}  // namespace

// Only the first key of the object is read. A non-object or empty value gives two empty strings,
// and a non-text argument gives an empty argument, so no relation name follows from it.
std::pair<std::string, std::string> resolve_compute_agg(const Json& agg) {
  if (!agg.is_object() || agg.empty()) return {};
  const Json& argument = agg.begin().value();
  return {agg.begin().key(), argument.is_string() ? argument.get<std::string>() : std::string()};
}

std::optional<ComputeAgg> recognise_compute_agg(const Schema& schema, const Json& lookup) {
  const std::string* as = text_of(member(lookup, "as"));
  if (!as || schema.computes.empty()) return std::nullopt;
  const std::string& name = *as;
  // The "as" must be "_" plus the computed field's name: "_orderCount" looks up the compute
  // "orderCount", and the aggregate keeps the name without "_".
  if (!name.starts_with('_')) return std::nullopt;
  const ComputeDef* compute = schema.compute(std::string_view(name).substr(1));
  if (!compute || !compute->agg || !compute->agg->is_object() || compute->agg->empty()) return std::nullopt;
  auto [op, argument] = resolve_compute_agg(*compute->agg);
  ComputeAgg agg{.name = name.substr(1), .op = std::move(op)};
  // "orders.total" gives relation "orders" and field "total". "orders" alone gives no field, which
  // only "$count" accepts; other operators fail later in `aggregate_expr`.
  std::size_t dot = argument.find('.');
  agg.relation = argument.substr(0, dot);
  if (dot != std::string::npos) agg.field = argument.substr(dot + 1);
  const RelationDef* relation = schema.relation(agg.relation);
  // An argument naming no relation of the schema makes the stage an ordinary lookup rather than an
  // error.
  if (!relation) return std::nullopt;
  agg.target = relation->model;
  agg.local_field = relation->localField;
  agg.foreign_field = relation->foreignField;
  if (const Json* pipeline = member(lookup, "pipeline"); pipeline && pipeline->is_array()) {
    agg.cond = lookup_extra_condition(elements(pipeline));
  }
  return agg;
}

Status render_compute_aggs(Backend backend, const Table& root, const Registry& registry,
                           std::span<const ComputeAgg> aggs, Binder& binder, std::vector<std::string>& warnings,
                           SelectParts& parts) {
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    const ComputeAgg& agg = aggs[i];
    auto found = registry.get(agg.target);
    if (!found) return fail(fill(msg::kComputeTarget, {agg.name, agg.relation, found.error()}));
    // Root rows always exist, so `owner_id` stays empty and no NULL guard is added; a count
    // without related rows still reads 0.
    AggSite site{root, "t", root_agg_alias(i), RowCol::scalar(parts.aliases.take(agg.name), {agg.name})};
    if (auto ok = render_compute_agg(backend, agg, **found, std::move(site), binder, warnings, parts); !ok) return ok;
  }
  return {};
}

Status render_nested_aggs(Backend backend, const Join& join, std::size_t number, const Table& table, Binder& binder,
                          std::vector<std::string>& warnings, SelectParts& parts) {
  const Dialect& d = dialect_of(backend);
  const std::string owner = "r" + std::to_string(number);
  for (std::size_t i = 0; i < join.aggs.size(); ++i) {
    const ComputeAgg& agg = join.aggs[i];
    // The alias joins `join.as`, the join number and the aggregate's name, so two joins computing
    // the same name ask `take` for different aliases.
    RowCol col = RowCol::scalar(parts.aliases.take(join.as + "_" + std::to_string(number) + "_" + agg.name), join.path);
    col.path.push_back(agg.name);
    col.ones = join.ones;
    col.is_array = true;
    // `front()` requires `join.ones` to hold at least one entry.
    col.one = join.ones.front();
    // `owner_id` is "r<number>"."_id". When the join found no related document, the value is NULL
    // even for a count, so the related document gets no value.
    AggSite site{table, owner, "a" + std::to_string(number) + "_" + std::to_string(i), std::move(col),
                 owner + "." + d.quote_ident("_id")};
    if (auto ok = render_compute_agg(backend, agg, *agg.target_schema, std::move(site), binder, warnings, parts); !ok) {
      return ok;
    }
  }
  return {};
}

std::string root_agg_alias(std::size_t index) { return "a" + std::to_string(index); }

std::string compute_agg_value(const Dialect& d, const ComputeAgg& agg, std::string_view alias) {
  std::string value = std::string(alias) + "." + d.quote_ident("v");
  return agg.op == "$count" ? "COALESCE(" + value + ", 0)" : value;
}

// Every key must equal the name of a taken aggregate; the values are not read. An empty object or
// a non-object is refused too. Example: {"orderCount": 1} passes only when an aggregate is named
// "orderCount".
Status check_add_fields(std::span<const ComputeAgg> aggs, const Json& value) {
  bool named = value.is_object() && !value.empty();
  for (auto it = value.begin(); named && it != value.end(); ++it) {
    named = std::ranges::any_of(aggs, [&](const ComputeAgg& agg) { return agg.name == it.key(); });
  }
  if (!named) return fail(std::string(msg::kAddFieldsUnsupported));
  return {};
}

}  // namespace quarnel::sql
