#include "federation/federated_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "command/context_gate.hpp"
#include "command/query_plan.hpp"
#include "federation/routing.hpp"
#include "pipeline/builder.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/projection.hpp"

namespace quarnel::federation {

namespace {

constexpr std::string_view kPipelineAcrossSources = "联邦查询不支持用户 $pipeline（无法跨源下推）";

// The root query as the caller wrote it, after the reader's owner condition and the dependency
// injection, ready to split; plus the copy post-processing works on and what was injected.
struct Root {
  Ast query;
  Ast planned;
  InjectInfo inject;
  bool pipeline = false;
};

Result<Root> prepare_root(Ast query, const Schema& schema, const Registry& registry, const MaybeContext& ctx) {
  if (auto admitted = admit_reader(query, schema, registry, ctx); !admitted) return failure_of(admitted);
  Root root;
  root.pipeline = has_pipeline(query);
  if (!root.pipeline) {
    if (auto merged = merge_repeated_relations(query.relations); !merged) return failure_of(merged);
    auto inject = inject_async_dependencies(query, schema, ctx);
    if (!inject) return failure_of(inject);
    root.inject = std::move(*inject);
  }
  if (auto readable = check_readable_relations(query.relations, schema, registry, ctx); !readable) {
    return failure_of(readable);
  }
  root.planned = query.clone();
  if (!root.pipeline) flatten_object_fields_impl(root.planned.fields, root.planned.relations, schema);
  root.query = std::move(query);
  return root;
}

// Units are planned shallowest first and edges ordered by path length, so that the merge finds every
// edge's parents already placed by the edges before it.
// Most splits are in order already, and a stable sort takes a buffer even then.
void order_split(Split& split) {
  auto shallower_edge = [](const EdgeSpec& a, const EdgeSpec& b) { return a.path.size() < b.path.size(); };
  auto shallower_unit = [](const UnitSpec& a, const UnitSpec& b) { return a.depth < b.depth; };
  if (!std::ranges::is_sorted(split.edges, shallower_edge)) std::ranges::stable_sort(split.edges, shallower_edge);
  if (!std::ranges::is_sorted(split.units, shallower_unit)) std::ranges::stable_sort(split.units, shallower_unit);
}

// The projection that shapes the rows a plan returns: a find's, or the closing $project of the last
// aggregate; none when the rows come back whole or the projection is not a plain inclusion.
Json* closing_projection(QueryPlan& plan) {
  if (plan.commands.empty() || !plan.commands.back().is_object()) return nullptr;
  Json& command = plan.commands.back();
  Json* projection = nullptr;
  if (auto found = command.find("projection"); found != command.end()) {
    projection = &*found;
  } else if (auto pipeline = command.find("pipeline"); pipeline != command.end() && pipeline->is_array() &&
                                                        !pipeline->empty() && pipeline->back().is_object()) {
    auto stage = pipeline->back().find("$project");
    if (stage != pipeline->back().end()) projection = &*stage;
  }
  if (projection == nullptr || !projection->is_object()) return nullptr;
  const bool inclusion = std::all_of(projection->begin(), projection->end(),
                                     [](const Json& value) { return value == 1 || value == true; });
  return inclusion ? projection : nullptr;
}

// The join reads its keys from the fetched rows, whatever the reader may see of them and whether or
// not the model declares them (the planner's projection keeps only declared, readable fields); the
// caller's selection drops them again in post-processing.
void keep_join_keys(QueryPlan& plan, const std::vector<std::string>& keys) {
  Json* projection = keys.empty() ? nullptr : closing_projection(plan);
  if (projection == nullptr) return;
  for (const auto& key : keys) projection->emplace(key, 1);
  drop_covered_paths(*projection);
}

// A unit is planned as the lookup of its relation would be, but as a query of its own: context gate,
// the target's read rule and owner condition, the relation's arguments, the same-location relations
// below it. Unlike a root query it gets no dependency injection: the host runs asynchronous computed
// fields for the root model only, the plan's "postprocess" (whose strip removes what was injected)
// describes the root, and an injected relation would bypass the split and be looked up in this
// unit's location even when its target lives elsewhere.
Result<QueryPlan> plan_unit(Ast ast, const Registry& registry, const MaybeContext& ctx) {
  if (auto gate = context_gate(registry, ctx); !gate) return failure_of(gate);
  auto found = registry.get(ast.model);
  if (!found) return failure_of(found);
  if (auto admitted = admit_reader(ast, **found, registry, ctx); !admitted) return failure_of(admitted);
  // The unit plan's own post-processing record would not be carried: none is built.
  return build_plan(**found, std::move(ast), std::nullopt, registry, ctx);
}

}  // namespace

Json FederatedPlan::to_value() && {
  JsonForm out;
  write_federated(std::move(*this), out);
  return std::move(out).take();
}

Result<FederatedPlan> plan_federated_parts(const Registry& registry, std::string_view gql, Json params,
                                           const MaybeContext& ctx, const Json& ds_config) {
  auto config = DataSourceConfig::from_json(ds_config);
  if (!config) return failure_of(config);
  FederatedPlan out;
  if (registry.profile.is_text2query()) out.max_rows_per_source = kMaxRowsPerSourceText2Query;
  const Json bound_to = params.is_object() ? std::move(params) : Json::object();
  auto parsed = parse_gql(gql);
  if (!parsed) return failure_of(parsed);
  bind_query(*parsed, bound_to);
  if (auto gate = context_gate(registry, ctx); !gate) return failure_of(gate);
  auto found = registry.get(parsed->model);
  if (!found) return failure_of(found);
  const Schema& schema = **found;
  auto root = prepare_root(std::move(*parsed), schema, registry, ctx);
  if (!root) return failure_of(root);

  Split split;
  std::vector<std::string> root_keys;
  // A grouped query selects no relation at all; left whole, the planner refuses it as it refuses
  // any grouped query with relations, instead of joining rows onto the groups.
  if (!root->query.args->group.given()) {
    std::vector<std::string> path;
    const WalkScope scope{*config, registry};
    if (auto done = walk(schema.name, root->query.fields, root->query.relations, path, scope, split, root_keys);
        !done) {
      return failure_of(done);
    }
  }
  detect_cross_source_sort(root->query, split.edges, split.degraded);
  if (root->pipeline && !split.edges.empty()) return fail(std::string(kPipelineAcrossSources));
  order_split(split);

  auto root_plan = build_plan(schema, std::move(root->query),
                              PostprocessRecord{std::move(root->planned), std::move(root->inject)}, registry, ctx);
  if (!root_plan) return failure_of(root_plan);
  keep_join_keys(*root_plan, root_keys);
  out.postprocess = std::move(root_plan->postprocess);
  out.sources.reserve(split.units.size() + 1);
  out.sources.push_back(SourcePlan{"0", loc_of(schema), schema.name, std::move(*root_plan)});
  for (auto& unit : split.units) {
    auto plan = plan_unit(std::move(unit.ast), registry, ctx);
    if (!plan) return failure_of(plan);
    keep_join_keys(*plan, unit.keys);
    out.sources.push_back(SourcePlan{std::move(unit.key), std::move(unit.loc), std::move(unit.model), std::move(*plan)});
  }
  out.degraded = std::move(split.degraded);
  out.edges = std::move(split.edges);
  out.root = schema.name;
  return out;
}

Result<Json> plan_federated(const Registry& registry, std::string_view gql, Json params, const MaybeContext& ctx,
                            const Json& ds_config) {
  auto plan = plan_federated_parts(registry, gql, std::move(params), ctx, ds_config);
  if (!plan) return failure_of(plan);
  return std::move(*plan).to_value();
}

}  // namespace quarnel::federation
