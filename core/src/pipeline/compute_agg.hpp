// Relation-aggregate computed fields computed by the database: for each selected computed field that
// declares `agg` (a count, or the sum, average, minimum or maximum of a related field), one $lookup
// fetches the related documents the context may see, and one final $addFields writes every value
// under its computed field's name. Host-function computed fields are post-processing's business.
// The SQL translation of these stages (joins of grouped subqueries) is dialect/compute_join.hpp.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The stages (a JSON array, empty when no selected computed field qualifies) for the computed fields
// of `schema` named in `selected`. With a context an unreadable computed field is passed over, while
// an unreadable relation, target model or aggregated field refuses the query.
Result<Json> build_agg_stages(const Schema& schema, const Registry& registry, const MaybeContext& ctx,
                              const std::set<std::string, std::less<>>& selected);

}  // namespace quarnel
