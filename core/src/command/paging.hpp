// Paging: turning "page"/"pageSize" params, or a query's own skip and limit, into a page number and
// size; and the counted query, a page's query plan plus a countDocuments over the same condition.
// The "hasMore" a host sees is the host binding's, computed from the total it hands back.
#pragma once

#include <optional>
#include <string_view>

#include "command/query_plan.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

inline constexpr double kDefaultPageSize = 50;
inline constexpr double kMaxPageSize = 5000;
// Under text2query the root limit is at most 1000, so a larger page would be cut short and the next
// page would skip the rows in between.
inline constexpr double kMaxText2QueryPageSize = 1000;

struct Page {
  double page = 0;
  double page_size = kDefaultPageSize;
  // Where the page starts and how many documents it may hold: page * page_size and page_size, except
  // for a skip without a limit, which starts where it asks and holds every document after it (none).
  double offset = 0;
  std::optional<double> window = kDefaultPageSize;

  Json to_value() const;  // {"page", "pageSize"} in the number form of page_number

  // Whether documents remain after this page when the count is `total`: never for a page without a
  // window, which holds every document after its offset.
  bool has_more(double total) const;
};

// A whole finite number within 2^53 as a JSON integer, any other finite one as a double, and an
// infinity or NaN as 0.
Json page_number(double value);

// The largest page size the registry's profile allows.
double max_page_size(const Registry& registry);

// Page mode when the params hold "page" or "pageSize" (any value); else from the query's skip and
// limit arguments. A skip without a limit keeps its own (whole) position: the page is skip / page
// size and has no window. Never fails: unusable values read as 0.
Page resolve_page(const Ast& ast, const Json& params, double max_size = kMaxPageSize);

struct CountQueryPlan {
  QueryPlan plan;
  Json count_command;
  Page page;

  // The plan's keys plus "countCommand", "page" and "pageSize".
  Json to_value() const&;
  Json to_value() &&;
};

// The page's plan (skip and limit arguments set from the paging) and the count of the query's
// condition with the owner condition merged. Parse and model errors come first, then the refusal of
// a page size below 1 or a negative page (neither store runs them), then the refusal of relation
// predicates in the count, then the errors of query planning.
Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const Registry& registry, const MaybeContext& ctx);
// The same on params the caller hands over, which are freed once planned.
Result<CountQueryPlan> plan_query_with_count(std::string_view gql, Json&& params, const Registry& registry,
                                             const MaybeContext& ctx);

}  // namespace quarnel
