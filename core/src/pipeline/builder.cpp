#include "pipeline/builder.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "bson.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/compute_agg.hpp"
#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/relation_filter_plan.hpp"
#include "readable_names.hpp"
#include "sort_order.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::builder;

Result<bool> is_pass_through(const Json* pipeline) {
  if (!given(pipeline)) return false;
  if (!pipeline->is_array()) return fail(fill(msg::kPipelineNotArray, {compact(*pipeline)}));
  return true;
}

// Root query arguments as bound; nullptr (or a JSON null) is "not given".
struct RootArgs {
  const Json* condition = nullptr;
  const Json* group = nullptr;
  const Json* having = nullptr;
  const Json* sort = nullptr;
  const SortOrder* sort_keys = nullptr;  // the sort's keys in the order they apply
  const Json* skip = nullptr;
  std::optional<Json> limit;  // after the text2query rule
  const Json* pipeline = nullptr;

  const Json* limit_ptr() const { return limit ? &*limit : nullptr; }
};

RootArgs read_root_args(const Ast& ast, const Registry& registry) {
  RootArgs args;
  args.condition = ast.args->condition.get();
  args.group = ast.args->group.get();
  args.having = ast.args->having.get();
  args.sort = ast.args->sort.get();
  args.sort_keys = &ast.args->sort_keys;
  args.skip = ast.args->skip.get();
  args.limit = force_t2q_limit(registry, ast.args->limit.get());
  args.pipeline = ast.args->pipeline.get();
  return args;
}

// The caller's stages behind the condition's $match. The $match comes first so that it (and the
// owner condition merged into it) filters the stored documents before any caller stage can reshape
// them; a caller's $set of "createdBy" placed earlier would defeat the owner condition. Every caller's
// stages are checked where they enter, before the context's rules, so a stage that would write is
// refused alike with a context or without, and whichever entry point hands the list out. Under a
// context the caller's stages name only what it may read, read no other collection, and see the
// documents without the fields it may not read (an exclusion right after the $match).
Result<BuiltStages> pass_through(Ast& ast, const Schema& root, const RootArgs& args, const Registry& registry,
                                 const MaybeContext& ctx) {
  if (auto refused = forbid_t2q(registry, msg::kPassThroughFeature); !refused) return failure_of(refused);
  flatten_object_fields_impl(ast.fields, ast.relations, root);
  for (const auto& [name, rel] : ast.relations) {
    if (root.relation(name) != nullptr) return fail(fill(msg::kPassThroughRelation, {name}));
  }
  BuiltStages built{Json::array()};
  built.pass_through = true;
  Json& stages = built.stages;
  if (given(args.condition)) {
    if (auto ok = validate_condition(*args.condition); !ok) return failure_of(ok);
    if (has_relation_predicate(root, *args.condition)) return fail(std::string(msg::kPassThroughPredicate));
    stages.push_back(make_object("$match", *args.condition));
    built.checked = 1;
  }
  const std::size_t first_caller_stage = stages.size();
  stages.insert(stages.end(), args.pipeline->begin(), args.pipeline->end());
  for (std::size_t i = first_caller_stage; i < stages.size(); ++i) mark_sort_stages(stages[i]);
  if (given(args.sort)) override_or_append(stages, "$sort", sort_value(*args.sort, *args.sort_keys));
  if (given(args.skip)) override_or_append(stages, "$skip", *args.skip);
  if (given(args.limit_ptr())) override_or_append(stages, "$limit", *args.limit);
  const std::span<const Json> unchecked(stages.get_ref<const Json::array_t&>());
  if (auto ok = validate_pipeline_stages(unchecked.subspan(built.checked)); !ok) return failure_of(ok);
  const Scope scope = read_scope(root, ctx);
  if (auto ok = check_stage_names(registry, root, ctx, *args.pipeline, scope); !ok) return failure_of(ok);
  if (auto hidden = hidden_fields_projection(registry, root, ctx, scope)) {
    stages.insert(stages.begin() + static_cast<std::ptrdiff_t>(first_caller_stage),
                  make_object("$project", std::move(*hidden)));
  }
  built.checked = stages.size();
  return built;
}

// The stages of a grouped query, already checked as the planner checks every stage. Its $group and
// $project hold the group keys, the aliases (never "$"-led) and fixed operators only, so while no key
// holds a "$" nothing in them can be refused and only the other stages (the caller's condition,
// having and order) are walked: with thousands of keys those two stages are most of the tree, and they
// stay unmade until the plan is written. A key with a "$" leaves the whole list to the planner's check.
Result<BuiltStages> grouped(const Ast& ast, const Schema& root, const RootArgs& args, const Registry& registry,
                            const MaybeContext& ctx) {
  auto group_spec = group::parse(root, *args.group, registry);
  if (!group_spec) return failure_of(group_spec);
  if (auto ok = group::validate_read_permission(registry, root, ctx, *group_spec); !ok) return failure_of(ok);
  // `plan_condition` has checked the condition, the one stage before $group.
  group::Args tail{args.condition, args.having, args.sort, args.skip, args.limit_ptr(), true, args.sort_keys};
  auto stages = group::stage_list(std::move(*group_spec), ast.fields, ast.relations.empty(), tail);
  if (!stages) return failure_of(stages);
  const auto& keys = stages->group.by;
  if (std::ranges::any_of(keys, [](const std::string& key) { return key.contains('$'); })) {
    return BuiltStages{std::move(*stages).to_value()};
  }
  const std::span<const Json> after_group(stages->trailing.get_ref<const Json::array_t&>());
  if (auto ok = validate_pipeline_stages(after_group); !ok) return failure_of(ok);
  BuiltStages built;
  built.grouped = std::move(*stages);
  return built;
}

// The relation-aggregate computed fields the root sort names (a key, or the head of a dotted key):
// they must be computed before the sort. A computed field the context may not read, or one a Host
// function computes after the query, cannot order the documents and is refused.
Result<std::set<std::string, std::less<>>> sorted_aggregates(const Schema& root, const SortOrder& sort,
                                                            const MaybeContext& ctx) {
  std::set<std::string, std::less<>> names;
  if (sort.empty()) return names;
  const NameSet readable = ctx ? get_readable_computes(root, ctx) : NameSet{};
  for (const auto& [key, _] : sort) {
    const std::string_view head = path_root(key);
    const ComputeDef* compute = root.compute(head);
    if (compute == nullptr) continue;
    if (compute->agg) {
      if (readable && !readable->contains(head)) return fail(std::string(kNoReadAccess));
      names.emplace(head);
    } else if (root.field(head) == nullptr) {
      return fail(fill(msg::kSortByHostCompute, {head}));
    }
  }
  return names;
}

Result<BuiltStages> normal(Ast& ast, const Schema& root, const RootArgs& args,
                           std::optional<RelationFilterPlan> predicates, const Registry& registry,
                           const MaybeContext& ctx) {
  if (given(args.having)) return fail(std::string(msg::kHavingWithoutGroup));
  if (given(args.sort)) {
    if (auto ok = validate_sort_shape(root, *args.sort, registry.profile.is_text2query()); !ok) {
      return failure_of(ok);
    }
  }
  if (auto merged = merge_repeated_relations(ast.relations); !merged) return failure_of(merged);
  flatten_object_fields_impl(ast.fields, ast.relations, root);
  // The predicate lookups, the $match, a lookup and an $unwind per relation, the order and paging.
  const std::size_t room = (predicates ? predicates->stages.size() : 0) + 1 + 2 * ast.relations.size() + 3;
  BuiltStages built{array_with_room(room)};
  Json& stages = built.stages;
  if (predicates) {
    for (Json& stage : predicates->stages) stages.push_back(std::move(stage));
    stages.push_back(make_object("$match", std::move(predicates->condition)));
  } else if (given(args.condition)) {
    stages.push_back(make_object("$match", *args.condition));
  }
  built.checked = stages.size();
  if (auto ok = root_lookup_stages(ast.relations, root, stages, registry, ctx); !ok) {
    return failure_of(ok);
  }
  auto sorted = sorted_aggregates(root, *args.sort_keys, ctx);
  if (!sorted) return failure_of(sorted);
  auto selected = selected_computes(root, ast.fields);
  selected.insert(sorted->begin(), sorted->end());
  auto computed = build_agg_stages(root, registry, ctx, selected);
  if (!computed) return failure_of(computed);
  // Aggregates are computed after the page is cut, unless the order needs one of them.
  if (!sorted->empty()) stages.insert(stages.end(), computed->begin(), computed->end());
  append_order(stages, args.sort, *args.sort_keys, args.skip, args.limit_ptr());
  if (sorted->empty()) stages.insert(stages.end(), computed->begin(), computed->end());
  return built;
}

// The condition's checks and its relation predicates; nothing when it names none.
Result<std::optional<RelationFilterPlan>> plan_condition(const Schema& root, const RootArgs& args,
                                                         const Registry& registry, const MaybeContext& ctx) {
  if (!given(args.condition)) return std::optional<RelationFilterPlan>{};
  const Json& condition = *args.condition;
  if (auto ok = validate_condition_shape(root, condition, registry.profile.is_text2query()); !ok) {
    return failure_of(ok);
  }
  if (auto ok = validate_condition(condition); !ok) return failure_of(ok);
  return relation_filter::plan_checked(root, registry, ctx, condition);
}

// A relation's own condition is matched inside its $lookup, where no semi-join can be planned: a
// predicate there would silently test a field named like the relation.
Status refuse_nested_predicates(std::string_view name, const RelAst& rel, const Schema& target,
                                const Registry& registry) {
  const Json* condition = rel.args->condition.get();
  if (given(condition) && has_relation_predicate(target, *condition)) return fail(fill(msg::kNestedPredicate, {name}));
  for (const auto& [child_name, child] : rel.relations) {
    const RelationDef* def = target.relation(child_name);
    if (def == nullptr) continue;  // the lookup reports it in its turn
    auto child_target = registry.get(def->model);
    if (!child_target) continue;
    if (auto ok = refuse_nested_predicates(child_name, child, **child_target, registry); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<BuiltStages> build_stages(Ast& ast, const Registry& registry, const MaybeContext& ctx) {
  auto root = registry.get(ast.model);
  if (!root) return failure_of(root);
  RootArgs args = read_root_args(ast, registry);
  auto requested = is_pass_through(args.pipeline);
  if (!requested) return failure_of(requested);
  if (*requested) return pass_through(ast, **root, args, registry, ctx);
  auto predicates = plan_condition(**root, args, registry, ctx);
  if (!predicates) return failure_of(predicates);
  if (given(args.group)) {
    if (*predicates) return fail(std::string(msg::kGroupWithPredicate));
    return grouped(ast, **root, args, registry, ctx);
  }
  return normal(ast, **root, args, std::move(*predicates), registry, ctx);
}

Json BuiltStages::take_list() && {
  return grouped ? std::move(*grouped).to_value() : std::move(stages);
}

Result<Json> build_pipeline(Ast& ast, const Json& params, const Registry& registry, const MaybeContext& ctx) {
  bind_query(ast, params);
  auto built = build_stages(ast, registry, ctx);
  if (!built) return failure_of(built);
  return std::move(*built).take_list();
}

Result<bool> pass_through_requested(const Ast& ast) { return is_pass_through(ast.args->pipeline.get()); }

Status root_lookup_stages(const RelList& relations, const Schema& root, Json& stages,
                          const Registry& registry, const MaybeContext& ctx) {
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = root.relation(name);
    if (def == nullptr) return fail(relation_not_declared(name, root.name));
    auto target = registry.get(def->model);
    if (!target) return failure_of(target);
    if (auto ok = refuse_nested_predicates(name, rel, **target, registry); !ok) return ok;
    auto stage = build_lookup(name, rel, *def, **target, root, 0, 0, registry, ctx);
    if (!stage) return failure_of(stage);
    stages.push_back(std::move(*stage));
    if (def->type == "one") stages.push_back(unwind_stage(name));
  }
  return {};
}

void override_or_append(Json& stages, std::string_view key, Json value) {
  Json stage = Json::object();
  stage[std::string(key)] = std::move(value);
  for (Json& existing : stages) {
    if (existing.is_object() && existing.contains(key)) {
      existing = std::move(stage);
      return;
    }
  }
  stages.push_back(std::move(stage));
}

void flatten_object_fields_impl(std::vector<std::string>& fields, RelList& relations, const Schema& schema) {
  if (relations.empty() || schema.fields.empty()) return;
  std::vector<std::string> marked;
  for (const auto& [name, rel] : relations) {
    const FieldDef* def = schema.field(name);
    if (def == nullptr || def->type != "object" || !def->fields) continue;
    for (const std::string& sub : rel.fields) fields.push_back(name + "." + sub);
    marked.push_back(name);
  }
  if (marked.empty()) return;
  std::erase_if(relations, [&](const auto& entry) { return std::ranges::find(marked, entry.first) != marked.end(); });
}

}  // namespace quarnel
