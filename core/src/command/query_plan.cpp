#include "command/query_plan.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "bson.hpp"
#include "command/command_docs.hpp"
#include "command/context_gate.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/builder.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/query_names.hpp"
#include "readable_names.hpp"

namespace quarnel {

namespace {


Status permission_denied() { return fail(std::string(kNoReadAccess)); }

bool has_key(const Json& stage, std::string_view key) { return stage.is_object() && stage.contains(key); }

// Merges the owner condition into the query's bound condition. A query without a condition
// argument gets one, whose reference names the owner condition in the post-processing record.
void merge_owner(Ast& ast, const Schema& schema, const MaybeContext& ctx) {
  if (!should_inject_owner_condition(schema, ctx)) return;  // every condition stays as given
  if (!ast.params.contains("condition")) {
    if (auto owner = merge_owner_condition(schema, ctx, nullptr)) {
      ast.params["condition"] = plan_name::param_ref(plan_name::kOwnerParam);
      ast.args.edit().condition.own(std::move(*owner));
    }
    return;
  }
  if (auto merged = merge_owner_condition(schema, ctx, ast.args->condition.get())) {
    ast.args.edit().condition.own(std::move(*merged));
  } else {
    ast.args.edit().condition.clear();
  }
}

// A grouped query is post-processed by no one, so it needs no dependency of asynchronous fields.
bool is_grouped_query(const Ast& ast) { return ast.args->group.given(); }

// The record keeps the tree as planned, its references only: the bound values borrow from params
// that are gone once the plan is made.
void keep_record(QueryPlan& plan, PostprocessRecord&& record) {
  unbind_query(record.ast);
  plan.postprocess = std::move(record);
}

// The read rule admits this reader only as the creator of each document.
bool creator_only(const MaybeContext& ctx, const RuleList& read) {
  return read && evaluate(ctx, read, CreatorMode::Pass) && !evaluate(ctx, read, CreatorMode::Deny);
}

// A selected field or computed field (by its path's root) whose read rule admits the reader only as
// the creator.
bool selects_creator_only_name(const std::vector<std::string>& fields, const Schema& schema, const MaybeContext& ctx) {
  if (!schema.any_field_read_rule() && !schema.any_compute_read_rule()) return false;
  for (const auto& field : fields) {
    std::string_view root = path_root(field);
    const FieldDef* def = schema.field(root);
    const ComputeDef* compute = schema.compute(root);
    if ((def && creator_only(ctx, def->read)) || (compute && creator_only(ctx, compute->read))) return true;
  }
  return false;
}

// Post-processing decides "creator" read rules on each document's "createdBy"; a projection that
// leaves it out would hide the reader's own documents from them.
bool needs_creator_field(const std::vector<std::string>& fields, const RelList& relations, const Schema& schema,
                         const MaybeContext& ctx) {
  if (!ctx) return false;
  if (selects_creator_only_name(fields, schema, ctx)) return true;
  for (const auto& [name, _] : relations) {
    const RelationDef* def = schema.relation(name);
    if (def && creator_only(ctx, def->read)) return true;
  }
  return false;
}

void add_creator_field(Json& projection) {
  if (projection.is_object() && !projection.contains("createdBy")) projection["createdBy"] = 1;
}

// The pipeline of each $lookup stage that fills relation `name`.
template <typename Visit>
void for_each_lookup_of(Json& stages, std::string_view name, Visit visit) {
  for (auto& stage : stages) {
    auto lookup = stage.is_object() ? stage.find("$lookup") : stage.end();
    if (lookup == stage.end() || !lookup->is_object()) continue;
    auto as = lookup->find("as");
    auto pipeline = lookup->find("pipeline");
    if (as == lookup->end() || !as->is_string() || as->get_ref<const std::string&>() != name) continue;
    if (pipeline != lookup->end() && pipeline->is_array()) visit(*pipeline);
  }
}

// The same for related documents: the relation lookup's own closing $project, at every depth. Only
// the lookups of relations that need it, or hold relations that may, are looked for among the stages.
void fetch_creator_in_lookups(Json& stages, const RelList& relations, const Schema& schema,
                              const Registry& registry, const MaybeContext& ctx) {
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = schema.relation(name);
    if (def == nullptr) continue;
    auto target = registry.get(def->model);
    if (!target) continue;
    const bool needs = needs_creator_field(rel.fields, rel.relations, **target, ctx);
    if (!needs && rel.relations.empty()) continue;
    for_each_lookup_of(stages, name, [&](Json& pipeline) {
      if (needs && !pipeline.empty() && has_key(pipeline.back(), "$project")) {
        add_creator_field(*pipeline.back().find("$project"));
      }
      fetch_creator_in_lookups(pipeline, rel.relations, **target, registry, ctx);
    });
  }
}

// A pass-through's closing projection lists only fields the reader may name; when the query selects
// none, it excludes the others, as the one after the condition's $match does.
std::optional<Json> pass_through_projection(const Ast& ast, const Schema& schema, const Registry& registry,
                                            const MaybeContext& ctx) {
  std::optional<Json> projection = build_pipeline_projection(ast, schema);
  std::optional<Json> hidden = hidden_fields_projection(registry, schema, ctx, read_scope(schema, ctx));
  if (!hidden || !projection) return projection ? projection : hidden;
  for (const auto& [name, excluded] : hidden->items()) projection->erase(name);
  return projection;
}

std::optional<Json> plan_projection(const Ast& ast, const Schema& schema, const Registry& registry,
                                    const MaybeContext& ctx, bool pass_through, bool grouped) {
  if (pass_through) return pass_through_projection(ast, schema, registry, ctx);
  if (grouped) return std::nullopt;
  std::optional<Json> projection = build_projection(ast, schema, ctx);
  if (projection && needs_creator_field(ast.fields, ast.relations, schema, ctx)) add_creator_field(*projection);
  return projection;
}

// The operators that decide a plan's shape, and which of them each stage holds: read once per stage,
// as every test of the shape below asks about the same few operators.
enum StageOperator : unsigned {
  kGroupStage = 1u << 0,
  kLookupStage = 1u << 1,
  kAddFieldsStage = 1u << 2,
  kSortStage = 1u << 3,
  kSkipStage = 1u << 4,
  kLimitStage = 1u << 5,
};
constexpr unsigned kPagingStages = kSortStage | kSkipStage | kLimitStage;

unsigned operator_bit(std::string_view key) {
  static constexpr std::pair<std::string_view, StageOperator> kOperators[] = {
      {"$group", kGroupStage}, {"$lookup", kLookupStage}, {"$addFields", kAddFieldsStage},
      {"$sort", kSortStage},   {"$skip", kSkipStage},     {"$limit", kLimitStage},
  };
  for (const auto& [name, bit] : kOperators) {
    if (key == name) return bit;
  }
  return 0;
}

std::vector<unsigned> stage_operators(const Json& stages) {
  std::vector<unsigned> operators;
  operators.reserve(stages.size());
  for (const Json& stage : stages) {
    unsigned held = 0;
    if (stage.is_object()) {
      for (const auto& member : stage.get_ref<const Json::object_t&>()) held |= operator_bit(member.first);
    }
    operators.push_back(held);
  }
  return operators;
}

bool any_holds(const std::vector<unsigned>& operators, unsigned bits) {
  return std::ranges::any_of(operators, [&](unsigned held) { return (held & bits) != 0; });
}

std::optional<std::size_t> first_holding(const std::vector<unsigned>& operators, unsigned bits) {
  auto found = std::ranges::find_if(operators, [&](unsigned held) { return (held & bits) != 0; });
  if (found == operators.end()) return std::nullopt;
  return static_cast<std::size_t>(found - operators.begin());
}

// The first lookup that fetches related or aggregated documents; relation-predicate lookups
// ("__rp<N>__<relation>") only filter the root and are passed over.
std::optional<std::size_t> split_point(const Json& stages, const std::vector<unsigned>& operators) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if ((operators[i] & kLookupStage) == 0) continue;
    if (!plan_name::is_predicate_alias(text_member(*stages[i].find("$lookup"), "as"))) return i;
  }
  return std::nullopt;
}

const Json* first_sort(const Json& stages, const std::vector<unsigned>& operators) {
  auto at = first_holding(operators, kSortStage);
  return at ? &stages[*at] : nullptr;
}

// The order or page needs values computed from related documents (a sort on a computed aggregate):
// phase one, which pages before any lookup, could not compute them.
bool pages_on_computed_values(const std::vector<unsigned>& operators) {
  for (unsigned held : operators) {
    if (held & kPagingStages) return false;
    if (held & kAddFieldsStage) return true;
  }
  return false;
}

// Phase one pages the root documents before any lookup runs and returns their ids; phase two
// fetches the page's documents whole. Each stage lands in one phase only, so all are moved; the
// paging stages last, as they may stand after the split point. The plan's "sort", by which the host
// puts the fetched page back in order, is the root's order stage, written as the builder wrote it.
void plan_two_phase(QueryPlan& plan, const Schema& schema, const LevelArgs& root_args, Json&& stages,
                    std::vector<unsigned> operators, std::size_t split, std::optional<Json>&& projection) {
  const Json* sort = root_args->sort.get();
  if (sort && first_sort(stages, operators)) plan.sort = sort_stage(*sort, root_args->sort_keys);
  Json phase_one = array_with_room(split + 4);
  Json phase_two = array_with_room(stages.size() - split + 2);
  phase_two.push_back(make_object("$match", make_object("_id", make_object("$in", plan_name::kPhaseOneIds))));
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if ((operators[i] & kPagingStages) == 0) (i < split ? phase_one : phase_two).push_back(std::move(stages[i]));
  }
  for (unsigned bit : {kSortStage, kSkipStage, kLimitStage}) {
    if (auto at = first_holding(operators, bit)) {
      phase_one.push_back(std::move(stages[*at]));
      operators[*at] = 0;  // moved away: a later operator is looked for in the stages still there
    }
  }
  phase_one.push_back(make_object("$project", make_object("_id", 1)));
  if (projection) phase_two.push_back(make_object("$project", std::move(*projection)));
  plan.reads.push_back(read_aggregate(schema, std::move(phase_one)));
  plan.reads.push_back(read_aggregate(schema, std::move(phase_two)));
  plan.mode = QueryMode::TwoPhase;
}

// A grouped query's plan: one aggregate, its stages checked and kept as made.
QueryPlan grouped_plan(const Schema& schema, group::GroupedStages&& stages) {
  QueryPlan plan;
  plan.collection = schema.collection;
  plan.grouped = GroupedAggregate{schema.namespace_, std::string(schema.source_name()), std::move(stages)};
  plan.mode = QueryMode::Aggregate;
  return plan;
}

// The plan of `ast`, which the builder leaves with its relations merged and its object fields
// flattened, and whether it carries a post-processing record: neither a pass-through nor a grouped
// query does.
Result<QueryPlan> plan_stages(const Schema& schema, Ast& ast, const Registry& registry, const MaybeContext& ctx,
                              bool& keeps_record) {
  if (auto readable = check_readable_relations(ast.relations, schema, registry, ctx); !readable) {
    return failure_of(readable);
  }
  auto built = build_stages(ast, registry, ctx);
  if (!built) return failure_of(built);
  if (built->grouped) {
    keeps_record = false;
    return grouped_plan(schema, std::move(*built->grouped));
  }
  const bool pass_through = built->pass_through;
  Json stages = built->stages.is_array() ? std::move(built->stages) : Json::array();
  std::vector<unsigned> operators = stage_operators(stages);
  const bool grouped = any_holds(operators, kGroupStage);
  std::optional<Json> projection = plan_projection(ast, schema, registry, ctx, pass_through, grouped);
  if (ctx && !pass_through && !grouped) fetch_creator_in_lookups(stages, ast.relations, schema, registry, ctx);

  QueryPlan plan;
  plan.collection = schema.collection;
  keeps_record = !pass_through && !grouped;
  if (!pass_through && stages.size() == 1 && has_key(stages[0], "$match")) {
    Json filter = std::move(*stages[0].find("$match"));
    plan.reads.push_back(read_find(schema, std::move(filter), std::move(projection)));
    plan.mode = QueryMode::Find;
    return plan;
  }
  // The stages the builder has not checked are checked whichever shape the plan takes: the order and
  // paging a two-phase plan moves into its first command are the caller's too.
  const std::span<const Json> unchecked(stages.get_ref<const Json::array_t&>());
  if (auto valid = validate_pipeline_stages(unchecked.subspan(std::min(built->checked, unchecked.size()))); !valid) {
    return failure_of(valid);
  }
  const std::optional<std::size_t> split = split_point(stages, operators);
  const bool paged = any_holds(operators, kSkipStage | kLimitStage);
  if (split && !pass_through && !grouped && paged && !sorts_by_relation(first_sort(stages, operators)) &&
      !pages_on_computed_values(operators)) {
    plan_two_phase(plan, schema, ast.args, std::move(stages), std::move(operators), *split, std::move(projection));
    return plan;
  }
  if (projection) {
    stages.push_back(make_object("$project", std::move(*projection)));
    if (auto valid = validate_pipeline_stages(std::span<const Json>(stages.get_ref<const Json::array_t&>()).last(1));
        !valid) {
      return failure_of(valid);
    }
  }
  plan.reads.push_back(read_aggregate(schema, std::move(stages)));
  plan.mode = QueryMode::Aggregate;
  return plan;
}

// build_plan's plan, a grouped query's command kept as made.
Result<QueryPlan> plan_with_record(const Schema& schema, Ast ast, std::optional<PostprocessRecord> record,
                                   const Registry& registry, const MaybeContext& ctx) {
  bool keeps_record = false;
  auto plan = plan_stages(schema, ast, registry, ctx, keeps_record);
  if (plan && keeps_record && record) keep_record(*plan, std::move(*record));
  return plan;
}

}  // namespace

std::string_view query_mode_name(QueryMode mode) {
  switch (mode) {
    case QueryMode::Find: return "find";
    case QueryMode::TwoPhase: return "two_phase";
    case QueryMode::Aggregate: return "aggregate";
  }
  return "aggregate";
}

Json QueryPlan::to_value() const& { return QueryPlan(*this).to_value(); }

Json QueryPlan::to_value() && {
  JsonForm out;
  write_plan(std::move(*this), out);
  return std::move(out).take();
}

void QueryPlan::settle() {
  for (ReadCommand& read : reads) {
    commands.push_back(filled<JsonForm>([&read](JsonForm& command) { write_read_command(std::move(read), command); }));
  }
  reads.clear();
  if (!grouped) return;
  JsonForm command;
  write_grouped_aggregate(collection, std::move(*grouped), command);
  commands.push_back(std::move(command).take());
  grouped.reset();
}

bool has_pipeline(const Ast& ast) { return pass_through_requested(ast).value_or(false); }

Status check_pipeline_arg(const Ast& ast) {
  if (auto requested = pass_through_requested(ast); !requested) return failure_of(requested);
  return {};
}

bool sorts_by_relation(const Json* sort) {
  if (sort == nullptr || !sort->is_object()) return false;
  auto keys = sort->find("$sort");
  if (keys == sort->end() || !keys->is_object()) return false;
  return std::any_of(keys->items().begin(), keys->items().end(),
                     [](const auto& item) { return item.key().find('.') != std::string::npos; });
}

void restore_sort_order(std::vector<Json>& items, const std::vector<Json>& ids, const Json* sort) {
  if (sort == nullptr || sort->is_null() || ids.size() < 2) return;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(id_key(ids[i]), i);
  std::vector<std::pair<std::size_t, Json>> keyed;
  keyed.reserve(items.size());
  static const Json kNull;
  for (auto& item : items) {
    auto id = item.is_object() ? item.find("_id") : item.end();
    auto found = position.find(id_key(item.is_object() && id != item.end() ? *id : kNull));
    keyed.emplace_back(found == position.end() ? ids.size() : found->second, std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

Status check_readable_relations(const RelList& relations, const Schema& schema, const Registry& registry,
                                const MaybeContext& ctx) {
  if (!ctx || relations.empty() || schema.relations.empty()) return {};
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = schema.relation(name);
    if (def == nullptr || def->model.empty()) continue;
    if (!is_relation_readable(schema, ctx, name)) return permission_denied();
    auto target = registry.get(def->model);
    if (!target) return failure_of(target);
    if (!evaluate(ctx, (*target)->read, CreatorMode::Pass)) return permission_denied();
    if (auto nested = check_readable_relations(rel.relations, **target, registry, ctx); !nested) return nested;
  }
  return {};
}

Status admit_reader(Ast& ast, const Schema& schema, const Registry& registry, const MaybeContext& ctx) {
  if (!ctx) return {};
  if (!evaluate(ctx, schema.read, CreatorMode::Pass)) return permission_denied();
  if (auto named = check_query_names(ast, schema, registry, ctx); !named) return named;
  merge_owner(ast, schema, ctx);
  return {};
}

Result<InjectInfo> inject_async_dependencies(Ast& ast, const Schema& schema, const MaybeContext& ctx) {
  if (is_grouped_query(ast)) return InjectInfo{};
  auto merged = merge_depends_into_ast(ast.relations, schema, ctx);
  if (!merged) return failure_of(merged);
  InjectInfo inject = std::move(*merged);
  inject.fields = collect_field_deps(ast.fields, schema, ctx);
  return inject;
}

// The params are only read, so they are bound to as they are: no copy is made.
Result<QueryPlan> plan_query(std::string_view gql, const Json& params, const Registry& registry,
                             const MaybeContext& ctx) {
  auto ast = parse_gql(gql);
  if (!ast) return failure_of(ast);
  bind_query(*ast, params);
  return plan_bound_query(std::move(*ast), registry, ctx);
}

// The arguments are dropped leaves first once planned (types.hpp, `release`): the destructor's own
// walk costs a query of a few arguments more than the rest of their freeing.
Result<QueryPlan> plan_query(std::string_view gql, Json&& params, const Registry& registry, const MaybeContext& ctx) {
  auto plan = plan_query(gql, std::as_const(params), registry, ctx);
  release(params);
  return plan;
}

Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params, const Registry& registry,
                                 const MaybeContext& ctx) {
  auto ast = parse_gql(gql);
  if (!ast) return failure_of(ast);
  bind_query(*ast, params);
  if (!ast->params.contains("limit") && !has_pipeline(*ast)) {
    ast->params["limit"] = plan_name::param_ref(plan_name::kOneLimitParam);
    ast->args.edit().limit.own(1);
  }
  return plan_bound_query(std::move(*ast), registry, ctx);
}

Result<QueryPlan> plan_query_one(std::string_view gql, Json&& params, const Registry& registry,
                                 const MaybeContext& ctx) {
  auto plan = plan_query_one(gql, std::as_const(params), registry, ctx);
  release(params);
  return plan;
}

Result<QueryPlan> plan_bound_query(Ast ast, const Registry& registry, const MaybeContext& ctx) {
  if (auto gate = context_gate(registry, ctx); !gate) return failure_of(gate);
  auto found = registry.get(ast.model);
  if (!found) return failure_of(found);
  const Schema& schema = **found;
  if (auto admitted = admit_reader(ast, schema, registry, ctx); !admitted) return failure_of(admitted);
  auto pass_through = pass_through_requested(ast);
  if (!pass_through) return failure_of(pass_through);
  if (*pass_through) return plan_with_record(schema, std::move(ast), std::nullopt, registry, ctx);
  if (auto merged = merge_repeated_relations(ast.relations); !merged) return failure_of(merged);
  // A grouped plan always holds its $group stage and keeps no tree for post-processing.
  if (is_grouped_query(ast)) return plan_with_record(schema, std::move(ast), std::nullopt, registry, ctx);
  auto inject = inject_async_dependencies(ast, schema, ctx);
  if (!inject) return failure_of(inject);
  // The record carries the tree as planned: the builder leaves `ast` so (its relations merged already,
  // object fields flattened), so the tree is taken over once built instead of copied before.
  bool keeps_record = false;
  auto plan = plan_stages(schema, ast, registry, ctx, keeps_record);
  if (!plan) return failure_of(plan);
  if (keeps_record) keep_record(*plan, PostprocessRecord{std::move(ast), std::move(*inject)});
  return plan;
}

Result<QueryPlan> build_plan(Ast ast, const Ast& planned, const InjectInfo& inject, const Registry& registry,
                             const MaybeContext& ctx) {
  if (auto gate = context_gate(registry, ctx); !gate) return failure_of(gate);
  auto found = registry.get(ast.model);
  if (!found) return failure_of(found);
  return build_plan(**found, std::move(ast), PostprocessRecord{planned.clone(), inject}, registry, ctx);
}

Result<QueryPlan> build_plan(const Schema& schema, Ast ast, std::optional<PostprocessRecord> record,
                             const Registry& registry, const MaybeContext& ctx) {
  auto plan = plan_with_record(schema, std::move(ast), std::move(record), registry, ctx);
  if (plan) plan->settle();
  return plan;
}

}  // namespace quarnel
