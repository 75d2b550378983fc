// Planning and paging queries: the query plans (plain, single-document, counted with "hasMore"),
// counts and existence checks, the paging and pipeline of a query on their own, and the reordering
// of a two-phase result. Every planned value goes through the route-override step (plan_result.hpp)
// after the core has planned it, so a planning error is reported before a refused override.
#include "arguments.hpp"
#include "command/count_exists_insert.hpp"
#include "command/paging.hpp"
#include "command/query_plan.hpp"
#include "convert.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "plan_result.hpp"
#include "plan_to_py.hpp"
#include "pipeline/builder.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/projection.hpp"

namespace quarnel::py {
namespace {

struct QueryArgs {
  std::string_view gql;
  Json params;
  MaybeContext ctx;
  std::optional<Json> route_override;
};

// gql, then params, ctx and route_override.
template <const MethodText& T>
Py<QueryArgs> query_args(const ArgsOf<T>& a) {
  Py<std::string_view> gql = arg::str(a, "gql");
  if (!gql) return raised();
  Py<Json> params = arg::object_or_empty(a, "params");
  if (!params) return raised();
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return raised();
  Py<std::optional<Json>> route_override = arg::route_override(a, "route_override");
  if (!route_override) return raised();
  return QueryArgs{*gql, std::move(*params), std::move(*ctx), std::move(*route_override)};
}

template <const MethodText& T,
          Result<QueryPlan> (*Plan)(std::string_view, Json&&, const Registry&, const MaybeContext&)>
PyObject* plan_method(RegistryObject& self, const ArgsOf<T>& a) {
  Py<QueryArgs> q = query_args(a);
  if (!q) return nullptr;
  Result<QueryPlan> plan = Plan(q->gql, std::move(q->params), self.core, q->ctx);
  if (!plan) return raise_core_error(plan.error());
  // Without an override (which no profile refuses) the plan goes to the host as it is, with no Json
  // form built to be converted.
  if (!q->route_override || q->route_override->is_null()) return plan_to_py(std::move(*plan));
  return with_route_override(self, std::move(*plan).to_value(), q->route_override);
}

// plan_query_with_count(gql, params=None, ctx=None, total=None, route_override=None): gql, then
// total, then the rest.
PyObject* plan_query_with_count_method(RegistryObject& self, const ArgsOf<text::kPlanQueryWithCount>& a) {
  if (Py<std::string_view> gql = arg::str(a, "gql"); !gql) return nullptr;
  Py<double> total = arg::real(a, "total");
  if (!total) return nullptr;
  Py<QueryArgs> q = query_args(a);
  if (!q) return nullptr;
  Result<CountQueryPlan> plan = plan_query_with_count(q->gql, std::move(q->params), self.core, q->ctx);
  if (!plan) return raise_core_error(plan.error());
  const bool more = plan->page.has_more(*total);
  Json value = std::move(*plan).to_value();
  value["hasMore"] = more;
  return with_route_override(self, std::move(value), q->route_override);
}

// plan_count(model, filter=None, ctx=None, route_override=None): model, ctx, filter, route_override.
// No context gate: the owner condition is the count's only restriction.
PyObject* plan_count_method(RegistryObject& self, const ArgsOf<text::kPlanCount>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Py<Json> filter = arg::null_default(a, "filter");
  if (!filter) return nullptr;
  Py<std::optional<Json>> route_override = arg::route_override(a, "route_override");
  if (!route_override) return nullptr;
  Result<Json> command = plan_count(*model, self.core, *filter, *ctx);
  if (!command) return raise_core_error(command.error());
  return with_route_override(self, std::move(*command), *route_override);
}

// plan_exists(model, condition=None, route_override=None): a missing condition is {}, any other value
// goes to the core unchanged.
PyObject* plan_exists_method(RegistryObject& self, const ArgsOf<text::kPlanExists>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return nullptr;
  Py<Json> condition = a.given("condition") ? arg::as_is(a, "condition") : Py<Json>(Json::object());
  if (!condition) return nullptr;
  Py<std::optional<Json>> route_override = arg::route_override(a, "route_override");
  if (!route_override) return nullptr;
  Result<Json> command = plan_exists(*model, self.core, *condition);
  if (!command) return raise_core_error(command.error());
  return with_route_override(self, std::move(*command), *route_override);
}

// resolve_page(gql, params=None): the text is parsed before params is looked at; no model lookup.
PyObject* resolve_page_method(RegistryObject& self, const ArgsOf<text::kResolvePage>& a) {
  Py<std::string_view> gql = arg::str(a, "gql");
  if (!gql) return nullptr;
  Result<Ast> ast = parse_gql(*gql);
  if (!ast) return raise_core_error(ast.error());
  Py<Json> params = arg::object_or_empty(a, "params");
  if (!params) return nullptr;
  return json_to_py(resolve_page(*ast, *params, max_page_size(self.core)).to_value());
}

// build_pipeline(gql, params=None, ctx=None)
PyObject* build_pipeline_method(RegistryObject& self, const ArgsOf<text::kBuildPipeline>& a) {
  Py<std::string_view> gql = arg::str(a, "gql");
  if (!gql) return nullptr;
  Py<Json> params = arg::object_or_empty(a, "params");
  if (!params) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Json tokens = Json::array();
  for (const Token& token : tokenize(*gql)) tokens.push_back(token_to_value(token));
  Result<Ast> ast = parse_gql(*gql);
  if (!ast) return raise_core_error(ast.error());
  Json ast_value = ast->to_value();
  Result<const Schema*> schema = self.core.get(ast->model);
  if (!schema) return raise_core_error(schema.error());
  Result<Json> pipeline = build_pipeline(*ast, *params, self.core, *ctx);
  if (!pipeline) return raise_core_error(pipeline.error());
  std::optional<Json> projection = build_projection(*ast, **schema, *ctx);
  return json_to_py(Json{{"ast", std::move(ast_value)},
                         {"pipeline", std::move(*pipeline)},
                         {"projection", projection ? std::move(*projection) : Json(nullptr)},
                         {"tokens", std::move(tokens)}});
}

// sorts_by_relation(sort=None)
PyObject* sorts_by_relation_method(RegistryObject&, const ArgsOf<text::kSortsByRelation>& a) {
  Py<std::optional<Json>> sort = arg::optional_value(a, "sort");
  if (!sort) return nullptr;
  return PyBool_FromLong(sorts_by_relation(sort->has_value() ? &**sort : nullptr));
}

// restore_sort_order(items, ids, sort=None)
PyObject* restore_sort_order_method(RegistryObject&, const ArgsOf<text::kRestoreSortOrder>& a) {
  Py<Json> items = arg::array_or_empty(a, "items");
  if (!items) return nullptr;
  Py<Json> ids = arg::array_or_empty(a, "ids");
  if (!ids) return nullptr;
  Py<std::optional<Json>> sort = arg::optional_value(a, "sort");
  if (!sort) return nullptr;
  restore_sort_order(items->get_ref<Json::array_t&>(), ids->get_ref<const Json::array_t&>(),
                     sort->has_value() ? &**sort : nullptr);
  return json_to_py(Json{{"items", std::move(*items)}});
}

PyMethodDef methods[] = {
    method<text::kPlanQuery, plan_method<text::kPlanQuery, plan_query>>(),
    method<text::kPlanQueryOne, plan_method<text::kPlanQueryOne, plan_query_one>>(),
    method<text::kPlanQueryWithCount, plan_query_with_count_method>(),
    method<text::kPlanCount, plan_count_method>(),
    method<text::kPlanExists, plan_exists_method>(),
    method<text::kResolvePage, resolve_page_method>(),
    method<text::kBuildPipeline, build_pipeline_method>(),
    method<text::kSortsByRelation, sorts_by_relation_method>(),
    method<text::kRestoreSortOrder, restore_sort_order_method>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
