/*
 * Turns the `$lookup` stages of a query into LEFT JOINs of related tables and the columns they
 * bring back. `collect_lookup` resolves each lookup to a declared relation and reads its
 * sub-pipeline through `read_sub_stage`, appending one `Join` per relation to a shared list;
 * nested lookups recurse with their parent's number, so a parent always comes before its children.
 * `render_joins` then walks that list in order, writing each join's FROM text, selected columns
 * and ordering into the shared `SelectParts`. Paged relations become a ROW_NUMBER window in a
 * derived table rather than a plain joined table.
 */
#include "dialect/join.hpp"

#include "dialect/columns.hpp"
#include "dialect/compute_join.hpp"
#include "dialect/filter.hpp"
#include "dialect/find.hpp"
#include "dialect/group.hpp"
#include "dialect/messages.hpp"
#include "dialect/stages.hpp"
#include "dialect/join_keys.hpp"
#include "pipeline/lookup.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// The path and the one-flags start with this relation alone; `collect_lookup` prepends the
// parent's path and flags for nested joins.
Join join_of(std::string_view name, const RelationDef& def, std::string_view as, const Schema& owner) {
  Join join;
  join.relation = std::string(name);
  join.as = std::string(as);
  join.target = def.model;
  join.local_field = def.localField;
  join.foreign_field = def.foreignField;
  join.one = def.type == "one";
  join.path = {join.relation};
  join.ones = {join.one};
  join.owner = &owner;
  return join;
}

// One sub-pipeline stage of join `number`.
Status read_sub_stage(const Registry& registry, const Json& stage, std::size_t number, std::vector<Join>& joins,
                      std::vector<std::string>& warnings) {
  Result<std::string_view> read_kind = stage_kind(stage);
  if (!read_kind) return failure_of(read_kind);
  std::string_view kind = *read_kind;
  // A `$match` after a `$project` may name only fields the projection still keeps.
  if (kind == "$match" && joins[number].kept.projected()) {
    std::vector<std::string_view> roots;
    condition_roots(*stage.find(kind), roots);
    if (auto ok = read_after_projection(joins[number].kept, *joins[number].schema, kind, roots); !ok) return ok;
  }
  if (kind == "$match") {
    if (joins[number].window.cuts()) return fail(fill(msg::kAfterWindow, {kind}));
    return {};  // read by lookup_extra_condition
  }
  if (kind == "$lookup") {
    Join& join = joins[number];
    // A lookup recognised as a computed aggregate becomes a value on this join, not a new join;
    // its name counts as written so a later projection cannot drop it unnoticed.
    if (auto agg = recognise_compute_agg(*join.schema, *stage.find(kind))) {
      auto target = registry.get(agg->target);
      if (!target) return fail(fill(msg::kComputeTarget, {agg->name, agg->relation, target.error()}));
      agg->target_schema = *target;
      join.kept.write(agg->name);
      join.aggs.push_back(std::move(*agg));
      return {};
    }
    const std::size_t nested = joins.size();
    auto ok = collect_lookup(*join.schema, registry, *stage.find(kind), number, join.path, join.ones, joins, warnings);
    // `join` may have moved with the list.
    if (ok && joins.size() > nested) joins[number].kept.write(joins[nested].relation);
    return ok;
  }
  if (kind == "$sort") {
    if (joins[number].window.cuts()) return fail(fill(msg::kAfterWindow, {kind}));
    auto keys = read_sort(*stage.find(kind));
    if (!keys) return failure_of(keys);
    const Join& join = joins[number];
    if (join.kept.projected()) {
      // A name the projection dropped is missing from every related document: it orders nothing.
      std::erase_if(*keys, [&](const SortKey& key) { return join.kept.dropped(path_root(key.key)); });
      for (const SortKey& key : *keys) {
        const std::string_view roots[] = {path_root(key.key)};
        if (auto ok = read_after_projection(join.kept, *join.schema, kind, roots); !ok) return ok;
      }
    }
    auto& sort = joins[number].sort;
    // Later `$sort` keys go in front: `$sort {a}` then `$sort {b}` orders by b, then by a as
    // tie-breaker.
    sort.insert(sort.begin(), keys->begin(), keys->end());
    return {};
  }
  if (kind == "$skip" || kind == "$limit") return joins[number].window.apply(kind, *stage.find(kind));
  if (kind == "$project") return joins[number].kept.project(*stage.find(kind));
  if (kind == "$unwind") return check_unwind(joins, number, *stage.find(kind));
  if (kind == "$addFields") return check_add_fields(joins[number].aggs, *stage.find(kind));
  return fail(fill(msg::kStageUnsupported, {kind}));
}

// Example: alias "r2" and column "name" give r2 followed by the dialect's quoted "name".
std::string quoted_in(const Dialect& d, std::string_view alias, std::string_view column) {
  return std::string(alias) + "." + d.quote_ident(column);
}

struct JoinText {
  std::string source;
  std::string on_extra;  // " AND <condition>" when the condition is not inside the window
};

// The window of a paged relation: related rows numbered per parent key in the relation's order, the
// rows of the page kept. The numbers are written as integers.
Result<JoinText> windowed_source(Backend backend, const Join& join, const Table& table, const std::string& fk,
                                 const WhereClause& cond) {
  const Dialect& d = dialect_of(backend);
  const Schema& target = *join.schema;
  // Over an array the related rows would have to be numbered per parent, not per foreign key.
  if (is_array_field(*join.owner, join.local_field)) return fail(fill(msg::kWindowArrayKey, {join.as, join.local_field}));
  std::string order;
  for (const SortKey& key : join.sort) {
    // Keys with no column, relation or computed value are missing from every row and are skipped;
    // a key that exists but has no column fails, unlike the warning in `join_order`.
    if (absent_everywhere(target, key.key)) continue;
    auto column = join_column(target, key.key);
    if (!column) return fail(fill(msg::kWindowSortUnmapped, {join.as, key.key}));
    order += (order.empty() ? "" : ", ") + d.order_item(quoted_in(d, "c", *column), key.desc);
  }
  // Without sort keys, rows are numbered by their "_id" so the page is deterministic.
  if (order.empty()) order = d.order_item(quoted_in(d, "c", "_id"), false);
  std::string rn = d.quote_ident("__rn");
  std::string inner = "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY " + quoted_in(d, "c", fk) + " ORDER BY " + order +
                      ") AS " + rn + " FROM " + table.qualified(d) + " c";
  // The condition filters before numbering, so skip and limit count only matching related rows; it
  // therefore leaves `on_extra` empty.
  if (!cond.empty()) inner += " WHERE " + cond.sql;
  std::string bounds;
  // With skip 2, row numbers 1 and 2 of each parent key are dropped and numbering continues from
  // 3.
  if (join.window.skip > 0) bounds = "w." + rn + " > " + std::to_string(join.window.skip);
  if (auto last = join.window.last()) bounds += (bounds.empty() ? "" : " AND ") + ("w." + rn + " <= " + std::to_string(*last));
  return JoinText{"(SELECT * FROM (" + inner + ") w WHERE " + bounds + ")", ""};
}

// The columns of one join: the related "_id" (rows are grouped into related documents by it) and
// present list, then what its `$project` stages keep of the declared fields (every one without them),
// JSON fields as JSON text. Nothing else of the related table reaches the host.
Status join_columns(const Dialect& d, const Join& join, std::size_t number, SelectParts& parts) {
  const Schema& target = *join.schema;
  const std::string alias = "r" + std::to_string(number);
  // Column aliases carry the join number so two joins with the same `as` do not collide.
  const std::string prefix = join.as + "_" + std::to_string(number) + "_";
  // Each column is placed under the join's full path and marked as an array, so the host groups
  // joined rows back into related documents.
  auto place = [&](RowCol col, std::string sql) {
    col.path.insert(col.path.begin(), join.path.begin(), join.path.end());
    col.ones = join.ones;
    col.is_array = true;
    col.one = join.ones.front();
    parts.columns.push_back(std::move(sql));
    parts.shape.push_back(std::move(col));
  };
  RowCol present = RowCol::scalar(parts.aliases.take(prefix + "_present"), {"__present"});
  present.present_list = true;
  const std::string present_sql = quoted_in(d, alias, "__present") + " AS " + d.quote_ident(present.alias);
  // The "_id" column comes first, then the present list, then the kept fields.
  auto id = select_field(d, target, "_id", parts.aliases, alias, prefix);
  if (!id) return failure_of(id);
  place(std::move(id->col), std::move(id->sql));
  place(std::move(present), present_sql);
  return select_kept(
      d, target, join.kept, parts.aliases,
      [&place](Selected&& field) { place(std::move(field.col), std::move(field.sql)); }, alias, prefix);
}

void join_order(Backend backend, const Join& join, std::size_t number, std::vector<std::string>& warnings,
                SelectParts& parts) {
  const Dialect& d = dialect_of(backend);
  const std::string alias = "r" + std::to_string(number);
  // A windowed join is ordered by its row number alone, which already follows the relation's sort
  // keys.
  if (join.windowed()) {
    parts.order.push_back(d.order_item(quoted_in(d, alias, "__rn"), false));
    return;
  }
  for (const SortKey& key : join.sort) {
    if (absent_everywhere(*join.schema, key.key)) continue;
    auto column = join_column(*join.schema, key.key);
    if (!column) {
      // An unmapped sort key on an unpaged join only costs ordering, so it warns instead of
      // failing.
      warnings.push_back(fill(msg::kJoinSortUnmapped, {join.as, key.key}));
      continue;
    }
    parts.order.push_back(d.order_item(quoted_in(d, alias, *column), key.desc));
  }
}

Status render_join(Backend backend, const Join& join, std::size_t number, const Table& table, Binder& binder,
                   std::vector<std::string>& warnings, SelectParts& parts) {
  const Dialect& d = dialect_of(backend);
  const Schema& target = *join.schema;
  const std::string alias = "r" + std::to_string(number);
  // A nested join compares against its parent join's alias; a top-level join compares against the
  // root table "t".
  const std::string parent = join.parent ? "r" + std::to_string(*join.parent) : "t";
  auto fk = join_column(target, join.foreign_field);
  if (!fk) return fail(fill(msg::kJoinKey, {join.relation, join.foreign_field}));
  auto on = join_test(backend, *join.owner, parent, join.local_field, quoted_in(d, alias, *fk));
  if (!on) return fail(fill(msg::kJoinKey, {join.relation, join.local_field}));

  WhereClause cond;
  if (join.cond) {
    // Inside a window the condition applies to the derived table's inner alias "c", not to the
    // join alias.
    FilterScope scope{.alias = join.windowed() ? "c" : alias, .col = col_fn(target), .binder = binder,
                      .warnings = &warnings};
    auto clause = scope.root(*join.cond);
    if (!clause) return failure_of(clause);
    cond = std::move(*clause);
  }
  // Unpaged, the extra condition joins the ON clause; keeping it out of WHERE means parents
  // without matching related rows still appear with NULL columns.
  JoinText text{table.qualified(d), cond.empty() ? "" : " AND " + cond.sql};
  if (join.windowed()) {
    auto windowed = windowed_source(backend, join, table, *fk, cond);
    if (!windowed) return failure_of(windowed);
    text = std::move(*windowed);
  }
  // LEFT JOIN keeps every parent row, with or without related rows.
  parts.from += " LEFT JOIN " + text.source + " " + alias + " ON " + *on + text.on_extra;
  if (auto ok = join_columns(d, join, number, parts); !ok) return ok;
  join_order(backend, join, number, warnings, parts);
  return render_nested_aggs(backend, join, number, table, binder, warnings, parts);
}

}  // namespace

std::optional<Join> resolve_join(const Schema& schema, const Registry& registry, std::string_view as,
                                 std::string_view from) {
  if (schema.relations.empty()) return std::nullopt;
  // A relation whose name equals `as` wins; otherwise the first relation whose model or target
  // collection equals `from`, in the order `schema.relations` gives. A target the registry cannot
  // resolve is passed over.
  if (const RelationDef* def = schema.relation(as)) return join_of(as, *def, as, schema);
  for (const auto& [name, def] : schema.relations) {
    if (def.model == from) return join_of(name, def, as, schema);
    auto target = registry.get(def.model);
    if (target && (*target)->collection == from) return join_of(name, def, as, schema);
  }
  return std::nullopt;
}

Status collect_lookup(const Schema& schema, const Registry& registry, const Json& lookup,
                      std::optional<std::size_t> parent, const std::vector<std::string>& parent_path,
                      const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                      std::vector<std::string>& warnings) {
  std::string_view as = text_member(lookup, "as");
  auto join = resolve_join(schema, registry, as, text_member(lookup, "from"));
  // An unresolved lookup is left out with a warning, not refused.
  if (!join) {
    warnings.push_back(fill(msg::kLookupUnmatched, {as}));
    return {};
  }
  static const Json kNoStages = Json::array();
  auto pipeline = lookup.find("pipeline");
  const Json& stages = pipeline != lookup.end() && pipeline->is_array() ? *pipeline : kNoStages;
  join->parent = parent;
  join->path.insert(join->path.begin(), parent_path.begin(), parent_path.end());
  join->ones.insert(join->ones.begin(), parent_ones.begin(), parent_ones.end());
  // The `$match` stages become the join condition here; `read_sub_stage` only checks where they
  // stand.
  join->cond = lookup_extra_condition(stages.get_ref<const Json::array_t&>());
  auto target = registry.get(join->target);
  // The join's number is its index in `joins`; nested joins read below get later numbers.
  const std::size_t number = joins.size();
  joins.push_back(std::move(*join));
  if (!target) return failure_of(target);
  joins[number].schema = *target;
  // Stages are read in pipeline order, since a `$project` or a window changes what later stages
  // may do.
  for (const Json& stage : stages) {
    if (auto ok = read_sub_stage(registry, stage, number, joins, warnings); !ok) return ok;
  }
  // Nested relations and computed values come whole from their own columns.
  const Join& done = joins[number];
  for (std::size_t i = number + 1; i < joins.size(); ++i) {
    // Nested relations and computed values must be kept whole by this join's projection, and "_id"
    // must be kept, since related rows are grouped by it.
    if (joins[i].parent == number && !done.kept.whole(joins[i].relation)) {
      return fail(fill(msg::kProjectDropsStageOutput, {joins[i].relation}));
    }
  }
  for (const ComputeAgg& agg : done.aggs) {
    if (!done.kept.whole(agg.name)) return fail(fill(msg::kProjectDropsStageOutput, {agg.name}));
  }
  if (!done.kept.keeps_id()) return fail(fill(msg::kRelationIdDropped, {done.relation}));
  return {};
}

Status check_unwind(std::span<const Join> joins, std::optional<std::size_t> parent, const Json& value) {
  std::string_view written = text_member(value, "path");
  // One leading "$" is removed; the path must then name a one-to-one relation joined directly
  // under the same parent.
  std::string_view path = written.starts_with('$') ? written.substr(1) : written;
  for (const Join& join : joins) {
    if (join.parent == parent && join.one && join.relation == path) return {};
  }
  return fail(fill(msg::kUnwindPath, {written}));
}

std::optional<std::string> join_column(const Schema& schema, std::string_view path) {
  // Only a path with its own column maps; everything else gives nullopt.
  if (!has_column(schema, path)) return std::nullopt;
  return scalar_column(schema, path);
}

bool absent_everywhere(const Schema& schema, std::string_view path) {
  if (has_column(schema, path)) return false;
  std::string_view root = path_root(path);
  // True only when the path has no column and its root is neither a relation nor a computed value.
  return !schema.relation(root) && !schema.compute(root);
}

Status render_joins(Backend backend, const Table& root, std::span<const Join> joins, Binder& binder,
                    std::vector<std::string>& warnings, SelectParts& parts) {
  std::vector<Table> tables;  // by join number
  tables.reserve(joins.size());
  for (std::size_t i = 0; i < joins.size(); ++i) {
    const Join& join = joins[i];
    // A child finds its parent's table by number, which relies on parents preceding their children
    // in `joins`.
    tables.push_back(related_table(join.parent ? tables[*join.parent] : root, *join.schema));
    if (auto ok = render_join(backend, join, i, tables.back(), binder, warnings, parts); !ok) return ok;
  }
  return {};
}

}  // namespace quarnel::sql
