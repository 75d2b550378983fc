// The federated plan of one GQL query whose relations lead into other locations: the root fetch unit
// and one unit per cross-location relation, each planned as an ordinary query, the hash-join edges
// that put the units' rows back together, the degradations, the row cap and the post-processing record.
#pragma once

#include <cstdint>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::federation {

// Rows one unit may return for the in-memory join.
inline constexpr std::uint64_t kMaxRowsPerSource = 100000;
inline constexpr std::uint64_t kMaxRowsPerSourceText2Query = 10000;

// The document {"degraded", "join", "kind", "maxRowsPerSource", "postprocess", "root", "sources", "v"}.
// `params` is the planner's own copy (a caller that keeps its object passes a copy; anything but an
// object counts as none); `ds_config` is the host's {"sources": {name: kind}} (anything else is an
// empty configuration). The first failing step's text is returned, with no partial plan.
Result<Json> plan_federated(const Registry& registry, std::string_view gql, Json params,
                            const MaybeContext& ctx, const Json& ds_config);

}  // namespace quarnel::federation
