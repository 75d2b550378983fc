#include "dialect/aggregate.hpp"

#include <algorithm>
#include <span>

#include "bson.hpp"
#include "dialect/columns.hpp"
#include "dialect/compute_join.hpp"
#include "dialect/find.hpp"
#include "dialect/group.hpp"
#include "dialect/join.hpp"
#include "dialect/messages.hpp"
#include "dialect/projection.hpp"
#include "dialect/relpred.hpp"
#include "dialect/stages.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/plan_names.hpp"

namespace quarnel::sql {
namespace {

// Everything the stage walk collects for the one SELECT.
struct Walk {
  Backend backend;
  const Table& table;
  const Registry& registry;
  std::vector<std::string>& warnings;
  std::vector<Json>& unsupported;

  std::vector<const Json*> conditions{};
  std::vector<std::string> order{};  // the root's order items, the latest $sort first
  std::optional<std::string> host_sorted{};  // the first root sort key left to the host
  Window window{};
  Kept kept{};  // what the documents hold after the root's `$project` stages
  std::vector<Join> joins{};
  std::vector<ComputeAgg> aggs{};
  std::vector<SqlRelPredicate> predicates{};

  // A grouped pipeline: the `$group`, and what follows it.
  std::optional<group_agg::SqlGroup> group{};
  const Json* having = nullptr;  // its `$match`, or `all_having` when there are several
  Json all_having{};             // {"$and": [...]}: every `$match` after it must hold
  std::vector<SortEntry> group_sort{};  // the latest $sort first
  Window group_window{};
  const Json* group_projection = nullptr;
  bool empty_table_row = false;  // the builder's row for a grouped query without keys over no rows

  const Schema& schema() const { return table.schema; }
};

// A stage after a root `$project` reads only what it kept.
Status read_after_projection(const Walk& walk, std::string_view stage, std::span<const std::string_view> roots) {
  return read_after_projection(walk.kept, walk.schema(), stage, roots);
}

void unmappable(Walk& walk, const std::string& key) {
  report_unmapped_sort(key, walk.warnings, walk.unsupported);
  if (!walk.host_sorted) walk.host_sorted = key;
}

// The host sorts the rows the statement hands back: a page cut from them before that order would
// hold the wrong rows, so a root $skip or $limit after a key left to the host is refused.
Status take_window(Walk& walk, std::string_view kind, const Json& value) {
  if (auto ok = walk.window.apply(kind, value); !ok) return ok;
  if (walk.host_sorted && walk.window.cuts()) return fail(fill(msg::kAggregateSortUnmappedPaged, {*walk.host_sorted}));
  return {};
}

// Appends the order items of one root sort key to `items`; false when no column carries it; true and
// no items for a name no row has (it orders nothing). A dotted key reaches a related field only
// through the join of a relation of the root itself, collected before the sort.
Result<bool> append_sort_items(const Walk& walk, const SortKey& sort, std::vector<std::string>& items) {
  const Dialect& d = dialect_of(walk.backend);
  const Schema& schema = walk.schema();
  const std::string& key = sort.key;
  std::size_t dot = key.find('.');
  if (dot != std::string::npos) {
    std::string_view head = std::string_view(key).substr(0, dot);
    auto join = std::ranges::find_if(walk.joins, [&](const Join& j) { return !j.parent && j.relation == head; });
    if (join != walk.joins.end()) {
      auto column = join_column(*join->schema, std::string_view(key).substr(dot + 1));
      if (!column) return false;
      std::string alias = "r" + std::to_string(join - walk.joins.begin());
      items.push_back(d.order_item(alias + "." + d.quote_ident(*column), sort.desc));
      return true;
    }
  } else if (auto agg = std::ranges::find(walk.aggs, key, &ComputeAgg::name); agg != walk.aggs.end()) {
    // A computed aggregate taken before the sort orders by its value.
    const std::string alias = root_agg_alias(static_cast<std::size_t>(agg - walk.aggs.begin()));
    items.push_back(d.order_item(compute_agg_value(d, *agg, alias), sort.desc));
    return true;
  }
  return append_table_order_items(walk.backend, schema, sort, items);
}

// A later $sort orders first: the document store sorts the whole stream again.
Status take_sort(Walk& walk, const Json& value) {
  auto keys = read_sort(value);
  if (!keys) return failure_of(keys);
  std::vector<std::string> items;
  items.reserve(keys->size());
  for (const SortKey& key : *keys) {
    if (walk.kept.projected()) {
      // A name the projection dropped is missing from every document: it orders nothing.
      const std::string_view root = path_root(key.key);
      if (walk.kept.dropped(root)) continue;
      const std::string_view roots[] = {root};
      if (auto ok = read_after_projection(walk, "$sort", roots); !ok) return ok;
    }
    auto mapped = append_sort_items(walk, key, items);
    if (!mapped) return failure_of(mapped);
    if (!*mapped) unmappable(walk, key.key);
  }
  if (walk.order.empty()) {
    walk.order = std::move(items);
  } else {
    walk.order.insert(walk.order.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return {};
}

// The local field a `$lookup` joins on, and the names its "let" reads, must be there whole after a
// root `$project`; the name it writes is then there whole.
Status take_lookup(Walk& walk, const Json& lookup) {
  std::vector<std::string_view> roots;
  if (walk.kept.projected()) {
    if (const Json* let = member(lookup, "let")) referenced_roots(*let, roots);
    if (auto ok = read_after_projection(walk, "$lookup", roots); !ok) return ok;
  }
  std::string local_field;
  std::string written;
  if (plan_name::is_predicate_alias(text_member(lookup, "as"))) {
    auto predicate = relpred::parse(lookup, walk.schema(), walk.registry, walk.backend);
    if (!predicate) return failure_of(predicate);
    local_field = predicate->local_field;
    written = predicate->as;
    walk.predicates.push_back(std::move(*predicate));
  } else if (auto agg = recognise_compute_agg(walk.schema(), lookup)) {
    local_field = agg->local_field;
    written = agg->name;
    walk.aggs.push_back(std::move(*agg));
  } else {
    const std::size_t first = walk.joins.size();
    if (auto ok = collect_lookup(walk.schema(), walk.registry, lookup, std::nullopt, {}, {}, walk.joins, walk.warnings);
        !ok) {
      return ok;
    }
    if (walk.joins.size() == first) return {};
    local_field = walk.joins[first].local_field;
    written = walk.joins[first].relation;
  }
  if (walk.kept.projected()) {
    const std::string_view local[] = {path_root(local_field)};
    if (auto ok = read_after_projection(walk, "$lookup", local); !ok) return ok;
    walk.kept.write(written);
  }
  return {};
}

// A stage after the `$group`: the having, order, page and projection of the grouped statement.
Status take_group_stage(Walk& walk, std::string_view kind, const Json* value) {
  if ((kind == "$match" || kind == "$sort" || kind == "$group") && walk.group_window.cuts()) {
    return fail(fill(msg::kAfterWindow, {kind}));
  }
  // HAVING and ORDER BY read the `$group`'s own outputs, and the statement holds one projection: a
  // stage reading what a projection after the `$group` renamed or dropped would read other names.
  if ((kind == "$match" || kind == "$sort" || kind == "$project") && walk.group_projection) {
    return fail(fill(msg::kAfterGroupProjection, {kind}));
  }
  if (kind == "$match") {
    if (walk.having && walk.having != &walk.all_having) walk.all_having = Json{{"$and", Json::array({*walk.having})}};
    if (walk.having) walk.all_having["$and"].push_back(*value);
    walk.having = walk.having ? &walk.all_having : value;
    return {};
  }
  if (kind == "$sort") {
    auto keys = read_sort(*value);
    if (!keys) return failure_of(keys);
    std::vector<SortEntry> entries;
    for (const SortKey& key : *keys) entries.emplace_back(key.key, key.desc ? -1 : 1);
    walk.group_sort.insert(walk.group_sort.begin(), entries.begin(), entries.end());
    return {};
  }
  if (kind == "$skip" || kind == "$limit") return walk.group_window.apply(kind, *value);
  if (kind == "$project") {
    walk.group_projection = value;
    return {};
  }
  if (plan_name::is_empty_table_stage(kind, *value)) {
    walk.empty_table_row = true;
    return {};
  }
  // Another $group, a $lookup or anything else would work on the groups: one SELECT cannot.
  return fail(fill(msg::kStageUnsupported, {kind}));
}

Status take_group(Walk& walk, const Json& value) {
  if (walk.window.cuts()) return fail(fill(msg::kAfterWindow, {"$group"}));
  auto group_spec = parse_group(value);
  if (!group_spec) return failure_of(group_spec);
  walk.group = std::move(*group_spec);
  return {};
}

Status take_stage(Walk& walk, const Json& stage) {
  Result<std::string_view> read_kind = stage_kind(stage);
  if (!read_kind) return failure_of(read_kind);
  std::string_view kind = *read_kind;
  // A stage with no name has no value to read, after a `$group` as before it.
  if (kind == "?") return fail(fill(msg::kStageUnsupported, {kind}));
  // The stage's one member (stage_kind refuses a stage of several).
  const Json* value = &stage.begin().value();
  if (walk.group) return take_group_stage(walk, kind, value);
  if (walk.kept.projected() && (kind == "$group" || kind == "$match")) {
    std::vector<std::string_view> roots;
    if (kind == "$group") referenced_roots(*value, roots);
    if (kind == "$match") condition_roots(*value, roots);
    if (auto ok = read_after_projection(walk, kind, roots); !ok) return ok;
  }
  if (kind == "$group") return take_group(walk, *value);
  if ((kind == "$match" || kind == "$sort") && walk.window.cuts()) return fail(fill(msg::kAfterWindow, {kind}));
  if (kind == "$match") {
    walk.conditions.push_back(value);
    return {};
  }
  if (kind == "$lookup") return take_lookup(walk, *value);
  if (kind == "$sort") return take_sort(walk, *value);
  if (kind == "$skip" || kind == "$limit") return take_window(walk, kind, *value);
  if (kind == "$project") return walk.kept.project(*value);
  if (kind == "$facet" || kind == "$replaceRoot") return fail(fill(msg::kStageUnsupportedShort, {kind}));
  if (kind == "$unwind") return check_unwind(walk.joins, std::nullopt, *value);
  if (kind == "$addFields") return check_add_fields(walk.aggs, *value);
  return fail(fill(msg::kStageUnsupported, {kind}));
}

// "_id" unless a projection dropped it, then what the projections keep of the declared fields. A
// relation's documents come whole from their join: a projection that dropped or cut into them after
// its stage is refused, as is one that dropped "_id" while rows of related documents are folded into
// their root document by it.
Status root_columns(const Walk& walk, SelectParts& parts) {
  const Dialect& d = dialect_of(walk.backend);
  const Kept& kept = walk.kept;
  if (kept.projected()) {
    for (const Join& join : walk.joins) {
      if (!join.parent && !kept.whole(join.relation)) return fail(fill(msg::kProjectDropsStageOutput, {join.relation}));
    }
    if (!kept.keeps_id() && !walk.joins.empty()) return fail(std::string(msg::kIdDroppedWithJoins));
  }
  // Room for the id, each kept field whole and the present list: the rows' columns are large enough
  // that growing their list step by step would cost more than the columns themselves.
  const std::size_t fields = kept.open() ? walk.schema().fields.size() : kept.listed().size();
  parts.columns.reserve(parts.columns.size() + fields + 2);
  parts.shape.reserve(parts.shape.size() + fields + 1);
  if (kept.keeps_id()) {
    parts.columns.push_back("t." + d.quote_ident("_id"));
    parts.shape.push_back(RowCol::scalar(parts.aliases.take("_id"), {"_id"}));
  }
  return select_kept(d, walk.schema(), kept, parts.aliases, [&walk, &parts](Selected&& field) {
    // A computed value of that name comes from its own column.
    const std::string& name = field.col.path.front();
    if (std::ranges::any_of(walk.aggs, [&](const ComputeAgg& agg) { return agg.name == name; })) return;
    parts.columns.push_back(std::move(field.sql));
    parts.shape.push_back(std::move(field.col));
  });
}

// A computed aggregate a later projection dropped still orders the rows (the planner sorts by ones
// the query does not select), but its value is not handed back. A number keeps nothing of a path an
// inclusion names below it and loses nothing to an exclusion. Each aggregate renders one column, in
// list order, from `first`.
void leave_out_dropped_aggs(const Walk& walk, std::size_t first, SelectParts& parts) {
  if (!walk.kept.projected()) return;
  for (std::size_t i = walk.aggs.size(); i-- > 0;) {
    const KeptName held = walk.kept.of(walk.aggs[i].name);
    if (!held.dropped && held.keep.empty()) continue;
    parts.columns.erase(parts.columns.begin() + static_cast<std::ptrdiff_t>(first + i));
    parts.shape.erase(parts.shape.begin() + static_cast<std::ptrdiff_t>(first + i));
  }
}

Result<WhereClause> where_clause(const Walk& walk, Binder& binder) {
  std::vector<std::string> aliases;
  for (const SqlRelPredicate& predicate : walk.predicates) aliases.push_back(predicate.as);
  PredResolver resolver(std::move(aliases), [&walk](std::size_t index, bool negated, Binder& binder,
                                                    std::vector<std::string>* warnings) {
    return exists_clause(walk.backend, "t", walk.table, walk.registry, walk.predicates[index], negated, binder,
                         warnings);
  });
  FilterScope scope{.alias = "t", .col = col_fn(walk.schema()), .rel = &resolver, .binder = binder,
                    .warnings = &walk.warnings};
  std::vector<WhereClause> clauses;
  for (const Json* condition : walk.conditions) {
    auto clause = scope.root(*condition);
    if (!clause) return failure_of(clause);
    clauses.push_back(std::move(*clause));
  }
  return and_group(clauses, "AND");
}

// Appends `items` to `text`, with `separator` before each unless nothing stands after `from` yet.
void append_joined(std::string& text, std::size_t from, const std::vector<std::string>& items,
                   std::string_view separator) {
  for (const auto& item : items) {
    if (text.size() > from) text += separator;
    text += item;
  }
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  append_joined(out, 0, items, separator);
  return out;
}

std::size_t total_size(const std::vector<std::string>& items, std::size_t separator) {
  std::size_t size = 0;
  for (const auto& item : items) size += item.size() + separator;
  return size;
}

// "SELECT <columns> FROM <from> [WHERE <where>] [ORDER BY <order>]<paging>", written into one text.
std::string select_text(const SelectParts& parts, const WhereClause& where, const std::vector<std::string>& root_order,
                        std::string_view paging) {
  std::string text;
  text.reserve(48 + total_size(parts.columns, 2) + parts.from.size() + where.sql.size() +
               total_size(root_order, 2) + total_size(parts.order, 2) + paging.size());
  text += "SELECT ";
  append_joined(text, text.size(), parts.columns, ", ");
  text.append(" FROM ").append(parts.from);
  if (!where.empty()) text.append(" WHERE ").append(where.sql);
  const std::size_t before_order = text.size();
  text += " ORDER BY ";
  const std::size_t order_from = text.size();
  append_joined(text, order_from, root_order, ", ");
  append_joined(text, order_from, parts.order, ", ");
  if (text.size() == order_from) text.resize(before_order);
  text += paging;
  return text;
}

// The page of root documents when joins multiply the rows: each row is numbered in the statement's
// order, a document takes the number of its first row, and the documents are ranked by it, so that
// skip and limit count documents whatever number of related rows each brings.
std::string document_page(const Walk& walk, const std::string& columns, const std::string& body,
                          const std::string& order, Binder& binder) {
  const Dialect& d = binder.dialect();
  std::string bounds;
  if (walk.window.skip > 0) bounds = "w.__page > " + binder.bind(walk.window.skip);
  if (auto last = walk.window.last()) {
    bounds += (bounds.empty() ? "" : " AND ") + ("w.__page <= " + binder.bind(*last));
  }
  std::string rows = "SELECT " + columns + ", ROW_NUMBER() OVER (" + (order.empty() ? "" : "ORDER BY " + order) +
                     ") AS __row" + body;
  std::string first = "SELECT p.*, MIN(p.__row) OVER (PARTITION BY p." + d.quote_ident("_id") + ") AS __first FROM (" +
                      rows + ") p";
  std::string ranked = "SELECT q.*, DENSE_RANK() OVER (ORDER BY q.__first) AS __page FROM (" + first + ") q";
  return "SELECT * FROM (" + ranked + ") w WHERE " + bounds + " ORDER BY w.__row";
}

// The grouped statement: the conditions before the `$group` and what follows it. What else came
// before it (joins, order, projection) does not change the groups.
Result<std::vector<SqlStmt>> grouped(Walk& walk) {
  std::vector<Json> conditions;
  conditions.reserve(walk.conditions.size());
  for (const Json* condition : walk.conditions) conditions.push_back(*condition);
  Binder binder{walk.backend, {}};
  walk.group->row_when_empty = walk.empty_table_row;
  auto stmt = translate_group(walk.table, *walk.group, conditions, walk.having, walk.group_sort,
                              walk.group_window.skip, walk.group_window.limit, walk.group_projection, binder,
                              walk.warnings);
  if (!stmt) return failure_of(stmt);
  stmt->params = std::move(binder.params);
  return statements(std::move(*stmt));
}

Result<std::vector<SqlStmt>> render(Walk& walk) {
  const Dialect& d = dialect_of(walk.backend);
  SelectParts parts;
  parts.from = walk.table.qualified(d) + " t";
  if (auto ok = root_columns(walk, parts); !ok) return failure_of(ok);
  Binder binder{walk.backend, {}};
  if (auto ok = render_joins(walk.backend, walk.table, walk.joins, binder, walk.warnings, parts); !ok) {
    return failure_of(ok);
  }
  const std::size_t first_agg_column = parts.columns.size();
  if (auto ok = render_compute_aggs(walk.backend, walk.table, walk.registry, walk.aggs, binder, walk.warnings, parts);
      !ok) {
    return failure_of(ok);
  }
  leave_out_dropped_aggs(walk, first_agg_column, parts);
  parts.columns.push_back("t.__present AS __present");
  auto where = where_clause(walk, binder);
  if (!where) return failure_of(where);

  SqlStmt stmt;
  if (walk.window.cuts() && !walk.joins.empty()) {
    std::vector<std::string> order = walk.order;
    order.insert(order.end(), parts.order.begin(), parts.order.end());
    const std::string body = " FROM " + parts.from + (where->empty() ? "" : " WHERE " + where->sql);
    stmt.text = document_page(walk, joined(parts.columns, ", "), body, joined(order, ", "), binder);
  } else {
    auto paging = limit_offset_sql(binder, walk.window.limit, walk.window.skip);
    if (!paging) return failure_of(paging);
    stmt.text = select_text(parts, *where, walk.order, *paging);
  }
  stmt.params = std::move(binder.params);
  stmt.row_shape = RowShape{std::move(parts.shape), std::string("__present")};
  return statements(std::move(stmt));
}

}  // namespace

Result<std::vector<SqlStmt>> translate_aggregate(Backend backend, const Table& table, const Json& command,
                                                 const Registry& registry, std::vector<std::string>& warnings,
                                                 std::vector<Json>& unsupported) {
  static const Json kNoStages = Json::array();
  const Json* pipeline = member(command, "pipeline");
  const Json& stages = given(pipeline) ? *pipeline : kNoStages;
  if (!stages.is_array()) return fail(fill(msg::kPipelineType, {compact(stages)}));
  // The command is refused whole: the walk below skips what it cannot join, so a writing stage
  // there would be dropped from a statement the host runs as the command.
  if (auto ok = refuse_writing_stages(stages); !ok) return failure_of(ok);
  Walk walk{backend, table, registry, warnings, unsupported};
  for (const Json& stage : stages) {
    if (auto ok = take_stage(walk, stage); !ok) return failure_of(ok);
  }
  if (walk.group) return grouped(walk);
  return render(walk);
}

PredResolver::PredResolver(std::vector<std::string> aliases, Build build)
    : aliases_(std::move(aliases)), build_(std::move(build)) {}

Result<std::optional<WhereClause>> PredResolver::resolve(std::string_view key, const Json& value, Binder& binder,
                                                         std::vector<std::string>* warnings) {
  if (!plan_name::is_predicate_alias(key)) return std::nullopt;
  std::string_view alias = plan_name::predicate_proxy_alias(key);
  auto found = std::ranges::find(aliases_, alias);
  if (found == aliases_.end()) return fail(fill(msg::kProxyWithoutLookup, {key}));
  auto exists = value.is_object() ? value.find("$exists") : value.end();
  if (!value.is_object() || exists == value.end() || !exists->is_boolean()) {
    return fail(fill(msg::kProxyCondition, {key}));
  }
  auto clause = build_(static_cast<std::size_t>(found - aliases_.begin()), !exists->get<bool>(), binder, warnings);
  if (!clause) return failure_of(clause);
  return std::optional<WhereClause>(std::move(*clause));
}

}  // namespace quarnel::sql
