// Queries across locations: the federated plan of a GQL query, and the in-memory join of the rows
// the host fetched for each of its units.
#include "arguments.hpp"
#include "convert.hpp"
#include "federation/federated_plan.hpp"
#include "federation/merge.hpp"
#include "host_merge.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "plan_to_py.hpp"

namespace quarnel::py {
namespace {

// plan_federated(gql, params=None, ctx=None, ds_config=None): no route override here.
PyObject* plan_federated_method(RegistryObject& self, const ArgsOf<text::kPlanFederated>& a) {
  Py<std::string_view> gql = arg::str(a, "gql");
  if (!gql) return nullptr;
  Py<Json> params = arg::object_or_empty(a, "params");
  if (!params) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Py<Json> ds_config = arg::null_default(a, "ds_config");
  if (!ds_config) return nullptr;
  auto plan = federation::plan_federated_parts(self.core, *gql, std::move(*params), *ctx, *ds_config);
  if (!plan) return raise_core_error(plan.error());
  return federated_plan_to_py(std::move(*plan));
}

// merge_federated(plan, results): one list of rows per source entry, in the plan's order. Rows that
// can be merged where the host holds them are; the others are converted, merged and converted back.
PyObject* merge_federated_method(RegistryObject&, const ArgsOf<text::kMergeFederated>& a) {
  Py<Json> plan = arg::as_is(a, "plan");
  if (!plan) return nullptr;
  if (a.given("results")) {
    if (auto merged = merge_host_rows(*plan, a["results"])) {
      return *merged ? **merged : raise_core_error(merged->error());
    }
  }
  Py<Json> results = arg::merged_rows(a, "results");
  if (!results) return nullptr;
  Result<Json> merged = federation::merge_federated(*plan, std::move(*results));
  if (!merged) return raise_core_error(merged.error());
  return json_to_py(std::move(*merged));
}

PyMethodDef methods[] = {
    method<text::kPlanFederated, plan_federated_method>(),
    method<text::kMergeFederated, merge_federated_method>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
