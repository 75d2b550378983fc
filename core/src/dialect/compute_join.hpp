// Relation-aggregate computed fields as LEFT JOINs of grouped subqueries: the `$lookup` stage named
// after such a field ("_<name>") is recognised by the field's definition, and becomes one subquery
// that aggregates the related rows per join key and one column carrying the value under the field's
// own name (0 for a count without related rows, null for the other aggregates). The planner writes
// these stages in pipeline/compute_agg.hpp ("compute_agg" there, "compute_join" here).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "dialect/join.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The operator (first key of the aggregate definition) and its argument (the value when it is text).
std::pair<std::string, std::string> resolve_compute_agg(const Json& agg);

// The computed aggregate a `$lookup` value stands for, or none when it is an ordinary relation lookup:
// its "as" is "_" and the name of a computed field of `schema` whose aggregate names a relation of it.
std::optional<ComputeAgg> recognise_compute_agg(const Schema& schema, const Json& lookup);

// The alias of the subquery of the root's computed aggregate number `index`, and the value it gives
// a root row (0 for a count without related rows).
std::string root_agg_alias(std::size_t index);
std::string compute_agg_value(const Dialect& d, const ComputeAgg& agg, std::string_view alias);

// An $addFields that only names computed aggregates already taken: their columns carry the values.
// Any other is refused.
Status check_add_fields(std::span<const ComputeAgg> aggs, const Json& value);

// Renders the computed aggregates of the related documents of join `number` (read from `table`)
// into `parts`: each value goes into its related document; no related document, no value.
Status render_nested_aggs(Backend backend, const Join& join, std::size_t number, const Table& table, Binder& binder,
                          std::vector<std::string>& warnings, SelectParts& parts);

// Renders every computed aggregate in list order into `parts` (after the joins): the LEFT JOIN of its
// subquery, its condition values (bound through `binder`) and its column. The aggregates are those of
// grouped queries; over an array local field the subquery groups the related rows of each root row.
Status render_compute_aggs(Backend backend, const Table& root, const Registry& registry,
                           std::span<const ComputeAgg> aggs, Binder& binder, std::vector<std::string>& warnings,
                           SelectParts& parts);

}  // namespace quarnel::sql
