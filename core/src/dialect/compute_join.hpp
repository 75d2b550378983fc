// Relation-aggregate computed fields as LEFT JOINs of grouped subqueries: the `$lookup` stage named
// after such a field ("_<name>") is recognised by the field's definition, and becomes one subquery
// that aggregates the related rows per join key and one column carrying the value under the field's
// own name (0 for a count without related rows, null for the other aggregates).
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

struct ComputeAgg {
  std::string name;  // the computed field
  std::string relation{};
  std::string target{};
  std::string local_field{};
  std::string foreign_field{};
  std::string op{};                    // "$count", "$sum", "$avg", "$min", "$max" (checked when rendered)
  std::optional<std::string> field{};  // the aggregated field of the target
  std::optional<Json> cond{};          // the sub-pipeline's own conditions
};

// The operator (first key of the aggregate definition) and its argument (the value when it is text).
std::pair<std::string, std::string> resolve_compute_agg(const Json& agg);

// The computed aggregate a `$lookup` value stands for, or none when it is an ordinary relation lookup:
// its "as" is "_" and the name of a computed field of `schema` whose aggregate names a relation of it.
std::optional<ComputeAgg> recognise_compute_agg(const Schema& schema, const Json& lookup);

// Renders every computed aggregate in list order into `parts` (after the joins): the LEFT JOIN of its
// subquery, its condition values (drawn from `counter`) and its column. The aggregates are those of
// grouped queries; over an array local field the subquery groups the related rows of each root row.
Status render_compute_aggs(Backend backend, const Table& root, const Registry& registry,
                           std::span<const ComputeAgg> aggs, int& counter, std::vector<std::string>& warnings,
                           SelectParts& parts);

}  // namespace quarnel::sql
