// The federated plan of one GQL query whose relations lead into other locations: the root fetch unit
// and one unit per cross-location relation, each planned as an ordinary query, the hash-join edges
// that put the units' rows back together, the degradations, the row cap and the post-processing record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/query_plan.hpp"
#include "federation/routing.hpp"
#include "permission.hpp"
#include "pipeline/plan_form.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::federation {

// Rows one unit may return for the in-memory join.
inline constexpr std::uint64_t kMaxRowsPerSource = 100000;
inline constexpr std::uint64_t kMaxRowsPerSourceText2Query = 10000;

// One entry of "sources": a fetch unit's location, model and plan.
struct SourcePlan {
  std::string key;  // "0" for the root unit
  Loc loc;
  std::string model;
  QueryPlan plan;
};

struct FederatedPlan {
  Json degraded = Json::array();
  std::vector<EdgeSpec> edges;
  std::uint64_t max_rows_per_source = kMaxRowsPerSource;
  std::optional<PostprocessRecord> postprocess;  // the root query's
  std::string root;
  std::vector<SourcePlan> sources;  // the root unit first

  // {"degraded", "join", "kind", "maxRowsPerSource", "postprocess", "root", "sources", "v"}.
  Json to_value() &&;
};

// `params` is the planner's own copy (a caller that keeps its object passes a copy; anything but an
// object counts as none); `ds_config` is the host's {"sources": {name: kind}} (anything else is an
// empty configuration). The first failing step's text is returned, with no partial plan.
Result<FederatedPlan> plan_federated_parts(const Registry& registry, std::string_view gql, Json params,
                                           const MaybeContext& ctx, const Json& ds_config);

// The same plan as its document.
Result<Json> plan_federated(const Registry& registry, std::string_view gql, Json params,
                            const MaybeContext& ctx, const Json& ds_config);

// The form of plan_form.hpp, the plan handed over.
template <typename Form>
void write_source(SourcePlan&& source, Form& out) {
  out.value(PlanKey::Commands, std::move(source.plan.commands));
  out.text(PlanKey::Key, source.key);
  out.text(PlanKey::Mode, query_mode_name(source.plan.mode));
  out.text(PlanKey::Model, source.model);
  if (source.loc.namespace_) {
    out.text(PlanKey::Namespace, *source.loc.namespace_);
  } else {
    out.null(PlanKey::Namespace);
  }
  if (source.plan.sort) {
    out.value(PlanKey::Sort, std::move(*source.plan.sort));
  } else {
    out.null(PlanKey::Sort);
  }
  out.text(PlanKey::Source, source.loc.source);
}

template <typename Form>
void write_federated(FederatedPlan&& plan, Form& out) {
  out.value(PlanKey::Degraded, std::move(plan.degraded));
  out.object(PlanKey::Join, [&plan](Form& join) {
    join.objects(PlanKey::Edges, plan.edges, [](const EdgeSpec& edge, Form& member) { write_edge(edge, member); });
    join.text(PlanKey::Type, "hash");
  });
  out.text(PlanKey::Kind, "federated");
  out.number(PlanKey::MaxRowsPerSource, plan.max_rows_per_source);
  if (plan.postprocess) {
    out.object(PlanKey::Postprocess, [&plan](Form& record) { write_postprocess(*plan.postprocess, record); });
  } else {
    out.null(PlanKey::Postprocess);
  }
  out.text(PlanKey::Root, plan.root);
  out.objects(PlanKey::Sources, plan.sources,
              [](SourcePlan& source, Form& member) { write_source(std::move(source), member); });
  out.value(PlanKey::V, Json(2));
}

}  // namespace quarnel::federation
