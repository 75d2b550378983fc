// Query planning, the main entry of the query road: the read check and owner condition for a
// context, the dependencies of asynchronous computed fields, the stage list and projection, and the
// choice of running them as one find, two phases, or one aggregate. Also the reordering a two-phase
// result needs. The gate comes from context_gate.hpp; paging and counted queries are paging.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_docs.hpp"
#include "computes/inject.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/group.hpp"
#include "pipeline/plan_form.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

enum class QueryMode { Find, TwoPhase, Aggregate };

// "find", "two_phase", "aggregate".
std::string_view query_mode_name(QueryMode mode);

// What post-processing reads of a planned query: the tree as planned (after dependency injection)
// and what the injection added. Its form is {"ast", "inject"}.
struct PostprocessRecord {
  Ast ast;
  InjectInfo inject;
};

// A grouped query's aggregate command: where it runs and its stages as the group made them.
struct GroupedAggregate {
  std::optional<std::string> namespace_;
  std::string source;
  group::GroupedStages stages;
};

struct QueryPlan {
  std::string collection;
  Json commands = Json::array();   // run by the host in this order
  // A grouped query's one command, kept as made until the plan is written (`commands` then holds
  // nothing); `settle` puts it into `commands`.
  std::optional<GroupedAggregate> grouped;
  // Any other query's commands, in order, kept as made until the plan is written (`commands` then
  // holds nothing): the host's objects are built straight from them. `settle` puts them into
  // `commands`.
  std::vector<ReadCommand> reads;
  std::optional<PostprocessRecord> postprocess;  // none for pass-through and grouped queries
  std::optional<Json> sort;         // two_phase only: the first "$sort" stage, whole
  QueryMode mode = QueryMode::Aggregate;

  // {"collection", "commands", "mode", "postprocess", "sort"}; absent parts as null (`write_plan`).
  Json to_value() const&;
  Json to_value() &&;

  // Every command in `commands`, as Json.
  void settle();
};

// The form of plan_form.hpp: the grouped aggregate command, handed over.
template <typename Form>
void write_grouped_aggregate(std::string_view collection, GroupedAggregate&& command, Form& out) {
  write_aggregate(collection, command.namespace_, command.source, out, [&command](Form& members) {
    members.list(PlanKey::Pipeline,
                 [&command](auto& stages) { group::write_stages(std::move(command.stages), stages); });
  });
}

// The form of plan_form.hpp: {"ast", "inject"}, the injection null when nothing was injected.
template <typename Form>
void write_postprocess(const PostprocessRecord& record, Form& out) {
  out.object(PlanKey::Ast, [&record](Form& ast) { write_ast(record.ast, ast); });
  if (record.inject.empty()) {
    out.null(PlanKey::Inject);
  } else {
    out.value(PlanKey::Inject, record.inject.to_value());
  }
}

// The form of plan_form.hpp: the plan handed over, its commands and sort to the builder.
template <typename Form>
void write_plan(QueryPlan&& plan, Form& out) {
  out.text(PlanKey::Collection, plan.collection);
  if (plan.grouped) {
    // The grouped command is the plan's only one.
    out.list(PlanKey::Commands, [&plan](auto& commands) {
      commands.object([&plan](Form& command) {
        write_grouped_aggregate(plan.collection, std::move(*plan.grouped), command);
      });
    });
  } else if (!plan.reads.empty()) {
    out.list(PlanKey::Commands, [&plan](auto& commands) {
      for (ReadCommand& read : plan.reads) {
        commands.object([&read](Form& command) { write_read_command(std::move(read), command); });
      }
    });
  } else {
    out.value(PlanKey::Commands, std::move(plan.commands));
  }
  out.text(PlanKey::Mode, query_mode_name(plan.mode));
  if (plan.postprocess) {
    out.object(PlanKey::Postprocess, [&plan](Form& record) { write_postprocess(*plan.postprocess, record); });
  } else {
    out.null(PlanKey::Postprocess);
  }
  if (plan.sort) {
    out.value(PlanKey::Sort, std::move(*plan.sort));
  } else {
    out.null(PlanKey::Sort);
  }
}

// Parses `gql`, binds it to `params` (bound.hpp; anything but an object gives no argument a value)
// and plans it; the caller's object is only read. The overload taking the params by value frees them
// once planned: the host hands over its own converted copy. A grouped query's command comes kept as
// made (`QueryPlan::grouped`).
Result<QueryPlan> plan_query(std::string_view gql, const Json& params, const Registry& registry,
                             const MaybeContext& ctx);
Result<QueryPlan> plan_query(std::string_view gql, Json&& params, const Registry& registry, const MaybeContext& ctx);

// The plan for one document: a query without its own limit, and not a pass-through, gets limit 1
// (an argument "limit" of its own, bound to 1).
Result<QueryPlan> plan_query_one(std::string_view gql, const Json& params, const Registry& registry,
                                 const MaybeContext& ctx);
Result<QueryPlan> plan_query_one(std::string_view gql, Json&& params, const Registry& registry,
                                 const MaybeContext& ctx);

// Plans a bound query; the params it is bound to must outlive the call, and are not read.
Result<QueryPlan> plan_bound_query(Ast ast, const Registry& registry, const MaybeContext& ctx);

// With a context: the model's read rule must admit the reader ("ERR_PERMISSION:无访问权限"), the
// conditions and sorts may name only what it may read (check_query_names), and an owner condition it
// calls for is merged into the query's bound condition (a query without one gains the argument
// "condition" = "@__core_owner__"). Without a context nothing happens.
Status admit_reader(Ast& ast, const Schema& schema, const Registry& registry, const MaybeContext& ctx);

// Adds what the model's asynchronous computed fields that run for `ctx` need (relations, then field
// paths) to the query and returns what was added; a grouped query gets nothing. A field the context
// does not get is never run: its dependencies are not fetched, nor checked for readability.
Result<InjectInfo> inject_async_dependencies(Ast& ast, const Schema& schema, const MaybeContext& ctx);

// Builds the stages from the bound `ast` and the plan around them; `planned` is the tree the
// "postprocess" record carries (its references only) and `inject` what was injected into it.
Result<QueryPlan> build_plan(Ast ast, const Ast& planned, const InjectInfo& inject, const Registry& registry,
                             const MaybeContext& ctx);
// The same past the context gate, with the query's model `schema` looked up already; the record is
// taken over. Without one the plan carries no "postprocess" record (a federated unit's is never read).
// Both give plans whose commands are all in `commands`.
Result<QueryPlan> build_plan(const Schema& schema, Ast ast, std::optional<PostprocessRecord> record,
                             const Registry& registry, const MaybeContext& ctx);

// With a context, every selected declared relation (recursively) and its target model must be
// readable; undeclared names are left to the pipeline builder.
Status check_readable_relations(const RelList& relations, const Schema& schema, const Registry& registry,
                                const MaybeContext& ctx);

// Whether the bound query passes its own stages: its "pipeline" argument holds an array.
bool has_pipeline(const Ast& ast);

// A "pipeline" argument that holds something other than an array (or null) is refused rather than
// quietly planned as a normal query.
Status check_pipeline_arg(const Ast& ast);

// The stage {"$sort": {...}} sorts through a relation or object field: one of its keys has a ".".
bool sorts_by_relation(const Json* sort);

// Puts the documents of a two-phase result back into phase-one order (first occurrence of an id
// wins; unknown ids go last in their former order). Nothing without a sort or with fewer than two ids.
void restore_sort_order(std::vector<Json>& items, const std::vector<Json>& ids, const Json* sort);

}  // namespace quarnel
