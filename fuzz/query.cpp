// GQL text with its params and context through every query planner, and each planned command
// through the SQL translation. Input: {"gql", "params", "ctx", "ds"} ("ds": the federated road's
// data-source configuration).
#include "command/paging.hpp"
#include "command/query_plan.hpp"
#include "federation/federated_plan.hpp"
#include "support.hpp"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Registry& registry = fuzz::models();
  const std::string_view gql = fuzz::text_member(*input, "gql");
  const Json& params = fuzz::member(*input, "params");
  const MaybeContext ctx = fuzz::context_member(*input);

  if (auto plan = plan_query(gql, params, registry, ctx)) fuzz::translate_commands(plan->to_value(), registry);
  if (auto plan = plan_query_one(gql, params, registry, ctx)) fuzz::translate_commands(plan->to_value(), registry);
  if (auto plan = plan_query_with_count(gql, params, registry, ctx)) {
    (void)plan->page.has_more(3);
    fuzz::translate_commands(std::move(*plan).to_value(), registry);
  }
  if (auto plan = federation::plan_federated(registry, gql, params, ctx, fuzz::member(*input, "ds"))) {
    fuzz::translate_commands(*plan, registry);
  }
  return 0;
}
