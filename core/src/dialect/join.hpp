// Relation `$lookup` stages as LEFT JOINs of the root SELECT: which relation a stage names, the joins
// nested in its sub-pipeline, the sub-pipeline's own conditions, order and page, and for each join
// its source (the table, or a ROW_NUMBER window when the relation pages), ON clause, columns and
// row-shape entries. Also the pieces of the root SELECT that joins and computed aggregates add to.
// The planner writes these stages in pipeline/lookup.hpp ("lookup" there, "join" here).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/projection.hpp"
#include "dialect/select.hpp"
#include "dialect/stages.hpp"
#include "dialect/statement.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// A relation-aggregate computed field: the `$lookup` named "_<name>" of its model's stages.
struct ComputeAgg {
  std::string name;  // the computed field
  std::string relation{};
  std::string target{};
  std::string local_field{};
  std::string foreign_field{};
  std::string op{};                    // "$count", "$sum", "$avg", "$min", "$max" (checked when rendered)
  std::optional<std::string> field{};  // the aggregated field of the target
  std::optional<Json> cond{};          // the sub-pipeline's own conditions
  const Schema* target_schema = nullptr;  // found when the aggregate is read inside a join
};

struct Join {
  std::string relation;
  std::string as;  // the stage's "as"; empty when absent or not text
  std::string target;
  std::string local_field;
  std::string foreign_field;
  bool one = false;
  std::optional<std::size_t> parent;  // number of the join this one is nested in
  std::vector<std::string> path;      // relation names from the outermost join down to this one
  std::vector<bool> ones;             // the `one` flags along `path`
  std::optional<Json> cond;           // the sub-pipeline's own conditions
  std::vector<SortKey> sort;          // the sub-pipeline's order, later stages first
  // What the related documents hold after the sub-pipeline's `$project` stages (whole without one).
  Kept kept;
  Window window;                      // the sub-pipeline's $skip and $limit
  const Schema* owner = nullptr;      // the schema that declares the relation
  const Schema* schema = nullptr;     // the target's schema (set once the target is found)
  std::vector<ComputeAgg> aggs;       // computed aggregates of the related documents

  bool windowed() const { return window.cuts(); }
};

// What the parts of a root SELECT add to it, in the order they are rendered.
struct SelectParts {
  std::vector<std::string> columns;
  std::vector<RowCol> shape;
  std::string from;
  std::vector<std::string> order;   // items after the root's own: related rows in their relation's order
  AliasSet aliases{"__present", "__row", "__first", "__page"};
};

// The relation named `as`, else one whose target model is named `from` or whose target collection is
// `from`. `parent`, `cond`, order and window unset; `path` = [relation], `ones` = [one].
std::optional<Join> resolve_join(const Schema& schema, const Registry& registry, std::string_view as,
                                 std::string_view from);

// Appends the join of the `$lookup` value and the joins nested in its sub-pipeline (depth first). A
// stage that matches no relation only adds a warning. Refuses what a LEFT JOIN cannot carry: a
// sub-pipeline stage other than $match, $sort, $skip, $limit, $lookup, the $unwind of a nested "one"
// relation and $project, and a sort or filter after the relation's page.
Status collect_lookup(const Schema& schema, const Registry& registry, const Json& lookup,
                      std::optional<std::size_t> parent, const std::vector<std::string>& parent_path,
                      const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                      std::vector<std::string>& warnings);

// An $unwind of the "one" relation whose join is nested in `parent` (none: the root's); the path may
// start with "$". Anything else would unwind an array the SELECT does not have.
Status check_unwind(std::span<const Join> joins, std::optional<std::size_t> parent, const Json& value);

// The column of `path` in `schema` that can be compared, ordered or joined on: none when the path
// lies under an "array" or "object" field, starts with a relation or a computed field, or has no
// column at all.
std::optional<std::string> join_column(const Schema& schema, std::string_view path);

// A name that no row of the table holds and no stage computes: no column, and not through a relation
// or a computed field. Ordering by it orders nothing (every row ties), so it is left out silently;
// selecting it would make the server refuse the statement.
bool absent_everywhere(const Schema& schema, std::string_view path);

// Renders every join in list order into `parts`: FROM text, condition values (bound through `binder`),
// columns with their row-shape entries, and the order of related rows. A join selects the related
// "_id" and present list (restoration groups by the one and tells null from missing by the other)
// and the columns its `$project` keeps, nothing else. A related table of the root's
// location is read in the root table's namespace. An array local field joins by membership.
Status render_joins(Backend backend, const Table& root, std::span<const Join> joins, Binder& binder,
                    std::vector<std::string>& warnings, SelectParts& parts);

}  // namespace quarnel::sql
