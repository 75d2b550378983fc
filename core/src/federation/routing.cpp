#include "federation/routing.hpp"

#include <algorithm>
#include <utility>

#include "error.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "sort_order.hpp"

namespace quarnel::federation {

namespace {

constexpr std::string_view kBadCardinality = "跨源关系 {}.{} 的 cardinality 非法（须为 one/many，实际 {}）";
constexpr std::string_view kChildPagingMessage = "跨源关系 {}.{} 的 ${} 无法按父下推";
constexpr std::string_view kChildPagingHint = "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页";
constexpr std::string_view kSortMessage = "跨源排序无法下推: {}";
constexpr std::string_view kSortHint = "排序改用本源字段，或由 Host 在内存 join 后自行排序";

Json degraded_entry(std::string_view code, std::string message, std::string_view hint) {
  return make_object("code", code, "hint", hint, "layer", "federation", "message", std::move(message));
}

bool is_sql_source(const Schema& schema, const DataSourceConfig& config) {
  auto kind = config.resolve(schema.datasource ? std::optional<std::string_view>(*schema.datasource) : std::nullopt);
  return kind && kind->is_sql();
}

// The relation's own order and paging apply to the unit's rows as a whole, not per parent object:
// reported, and left in place. Under text2query the unit, planned as a query of its own, is always
// limited (the profile's forced page), so its limit is reported even when the relation sets none.
void report_child_paging(std::string_view model, std::string_view relation, const BoundArgs& args,
                         const WalkScope& scope, Json& degraded) {
  const bool forced_limit = scope.registry.profile.is_text2query();
  for (std::string_view option : {"sort", "skip", "limit"}) {
    const bool given = args.slot(option)->given();
    if (!given && !(forced_limit && option == "limit")) continue;
    degraded.push_back(degraded_entry("crossSourceChildPaging", fill(kChildPagingMessage, {model, relation, option}),
                                      kChildPagingHint));
  }
}

// Takes the relation's sub-query out as a unit of its own, with the edge that joins it back.
Status cut_relation(std::string_view model, std::vector<std::string>& fields, std::string_view name,
                    RelAst&& rel, const RelationDef& def, const Schema& target, const std::vector<std::string>& path,
                    const WalkScope& scope, Split& out, std::vector<std::string>&& unit_keys) {
  if (def.type != "one" && def.type != "many") {
    return fail(fill(kBadCardinality, {model, name, quarnel::quoted(def.type)}));
  }
  ensure_field(fields, def.localField);
  ensure_field(unit_keys, def.foreignField);
  report_child_paging(model, name, *rel.args, scope, out.degraded);
  UnitSpec unit;
  unit.key = std::to_string(out.units.size() + 1);
  unit.loc = loc_of(target);
  unit.model = target.name;
  unit.ast.model = target.name;
  unit.ast.fields = std::move(rel.fields);
  unit.ast.relations = std::move(rel.relations);
  unit.ast.params = std::move(rel.params);
  unit.ast.args = std::move(rel.args);
  ensure_field(unit.ast.fields, def.foreignField);
  unit.depth = path.size();
  unit.keys = std::move(unit_keys);
  out.edges.push_back(EdgeSpec{std::string(model), std::string(name), def.localField, def.foreignField, def.type,
                               path, unit.key});
  out.units.push_back(std::move(unit));
  return {};
}

}  // namespace

Loc loc_of(const Schema& schema) { return Loc{std::string(schema.source_name()), schema.namespace_}; }

bool same_database(const Schema& a, const Schema& b, const DataSourceConfig& config) {
  if (a.same_source_and_namespace(b)) return true;
  // The names are equal, so one resolution answers for both sides.
  return a.source_name() == b.source_name() && is_sql_source(a, config);
}

Json EdgeSpec::to_value() const {
  JsonForm out;
  write_edge(*this, out);
  return std::move(out).take();
}

void ensure_field(std::vector<std::string>& fields, std::string_view name) {
  if (name.empty() || name == "_id") return;
  if (std::find(fields.begin(), fields.end(), name) != fields.end()) return;
  fields.emplace_back(name);
}

Status walk(std::string_view model, std::vector<std::string>& fields, RelList& relations,
            std::vector<std::string>& path, const WalkScope& scope, Split& out, std::vector<std::string>& keys) {
  auto found = scope.registry.get(model);
  if (!found) return failure_of(found);
  const Schema& schema = **found;
  for (std::size_t i = 0; i < relations.size();) {
    auto& [name, rel] = relations[i];
    const RelationDef* def = schema.relation(name);
    if (def == nullptr || def->model.empty()) {
      ++i;
      continue;
    }
    auto target = scope.registry.get(def->model);
    if (!target) return failure_of(target);
    // The sub-tree splits before the relation itself is judged, so units are created deepest first.
    // The keys of a relation that stays are fetched by its lookup, which projects what it selects.
    std::vector<std::string> sub_keys;
    path.push_back(name);
    Status nested = walk(def->model, rel.fields, rel.relations, path, scope, out, sub_keys);
    path.pop_back();
    if (!nested) return nested;
    if (same_database(schema, **target, scope.config)) {
      ++i;
      continue;
    }
    const std::string relation_name = std::move(name);
    RelAst sub = std::move(rel);
    relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto cut = cut_relation(model, fields, relation_name, std::move(sub), *def, **target, path, scope, out,
                                std::move(sub_keys));
        !cut) {
      return cut;
    }
    ensure_field(keys, def->localField);
  }
  return {};
}

void detect_cross_source_sort(const Ast& root, const std::vector<EdgeSpec>& edges, Json& degraded) {
  std::vector<std::string_view> crossing;
  for (const auto& edge : edges) {
    if (edge.path.empty()) crossing.push_back(edge.rel);
  }
  if (crossing.empty()) return;
  for (const auto& [key, direction] : root.args->sort_keys) {
    if (std::find(crossing.begin(), crossing.end(), path_root(key)) == crossing.end()) continue;
    degraded.push_back(degraded_entry("crossSourceSort", fill(kSortMessage, {key}), kSortHint));
  }
}

}  // namespace quarnel::federation
