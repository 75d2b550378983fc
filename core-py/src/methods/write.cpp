// The write-planning methods: inserts, updates with the creator probe, bulk writes, upserts, removals
// with the archive write, nested mutations, and the completion of a document a write returned. Each
// reads its scalars first, then its documents, in its own fixed order, calls one core planner and
// applies the route override to the finished plan.
#include "arguments.hpp"
#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/mutation.hpp"
#include "command/returned_fields.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "convert.hpp"
#include "fn_bridge.hpp"
#include "lasting_keys.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "plan_result.hpp"

namespace quarnel::py {
namespace {

// `model` and `now`, the scalars every planner but plan_remove reads first.
struct ModelNow {
  std::string_view model;
  std::int64_t now;
};

template <const MethodText& T>
Py<ModelNow> model_and_now(const ArgsOf<T>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return raised();
  Py<std::int64_t> now = arg::int64(a, "now");
  if (!now) return raised();
  return ModelNow{*model, *now};
}

// `route_override` then `ctx`, the order most planners read their last two documents in.
struct RouteCtx {
  std::optional<Json> route;
  MaybeContext ctx;
};

template <const MethodText& T>
Py<RouteCtx> route_then_ctx(const ArgsOf<T>& a) {
  Py<std::optional<Json>> route = arg::route_override(a, "route_override");
  if (!route) return raised();
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return raised();
  return RouteCtx{std::move(*route), std::move(*ctx)};
}

// The Host's two probe arguments as the core's probe state and optional document.
struct Probe {
  ProbeState state;
  const Json* doc;
};

Probe probe_of(std::optional<bool> found, const std::optional<Json>& doc) {
  return {probe_state_of(found, doc.has_value()), doc ? &*doc : nullptr};
}

// A core failure is raised (through the bridge the planner used, when it used one); a plan goes
// through the route override.
PyObject* finish(RegistryObject& self, Result<Json> plan, const std::optional<Json>& route_override) {
  if (!plan) return raise_core_error(plan.error());
  return with_route_override(self, std::move(*plan), route_override);
}

// The host objects of one planner that hands written documents back completed: its computed fields'
// arguments and its result are made through one memo, so a value that appears in several of them
// (the document written, the document handed back, a callable's argument) is one object.
struct CompletedDocs {
  ValueMemo values;
  LastingKeys keys;
  PyFnBridge fns;

  explicit CompletedDocs(RegistryObject& self) : fns(self.callbacks, keys.keys()) {
    keys.keys().share_values_of(values);
  }

  PyObject* finish(RegistryObject& self, Result<Json> plan, const std::optional<Json>& route_override) {
    if (!plan) return fns.raise_failure(plan.error());
    return with_route_override(self, std::move(*plan), route_override, keys.keys());
  }
};

PyObject* plan_insert_body(RegistryObject& self, const ArgsOf<text::kPlanInsert>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<std::string_view> new_id = arg::str_or_empty(a, "new_id");
  if (!new_id) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  Py<std::optional<Json>> route = arg::route_override(a, "route_override");
  if (!route) return nullptr;
  CompletedDocs out(self);
  return out.finish(self, plan_insert(head->model, self.core, *ctx, *data, head->now, *new_id, &out.fns), *route);
}

PyObject* plan_insert_many_body(RegistryObject& self, const ArgsOf<text::kPlanInsertMany>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<Json> docs = arg::array_or_empty(a, "docs");
  if (!docs) return nullptr;
  Py<std::vector<std::string>> new_ids = arg::string_list(a, "new_ids");
  if (!new_ids) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Py<std::optional<Json>> route = arg::route_override(a, "route_override");
  if (!route) return nullptr;
  CompletedDocs out(self);
  Result<Json> plan = plan_insert_many(head->model, self.core, *ctx, std::move(*docs), head->now, *new_ids, &out.fns);
  release(*docs);  // what the documents taken leave; cheaper than the destructor's walk
  return out.finish(self, std::move(plan), *route);
}

PyObject* plan_update_body(RegistryObject& self, const ArgsOf<text::kPlanUpdate>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<std::optional<bool>> probe_found = arg::optional_boolean(a, "probe_found");
  if (!probe_found) return nullptr;
  Py<Json> condition = arg::write_condition(a, "condition");
  if (!condition) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  Py<Json> options = arg::null_default(a, "options");
  if (!options) return nullptr;
  Py<std::optional<Json>> probe_doc = arg::optional_value(a, "probe_doc");
  if (!probe_doc) return nullptr;
  Py<RouteCtx> tail = route_then_ctx(a);
  if (!tail) return nullptr;
  const Probe probe = probe_of(*probe_found, *probe_doc);
  Result<Json> plan = plan_update(head->model, self.core, tail->ctx, *condition, *data, *options, head->now,
                                  probe.state, probe.doc);
  // Cheaper than the destructor's walk; the probe's document is the largest of them.
  for (Json* given : {&*condition, &*data, &*options}) release(*given);
  if (*probe_doc) release(**probe_doc);
  return finish(self, std::move(plan), tail->route);
}

PyObject* plan_update_many_body(RegistryObject& self, const ArgsOf<text::kPlanUpdateMany>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<Json> condition = arg::write_condition(a, "condition");
  if (!condition) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  Py<RouteCtx> tail = route_then_ctx(a);
  if (!tail) return nullptr;
  return finish(self, plan_update_many(head->model, self.core, tail->ctx, *condition, *data, head->now), tail->route);
}

PyObject* plan_upsert_body(RegistryObject& self, const ArgsOf<text::kPlanUpsert>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<std::string_view> new_id = arg::str_or_empty(a, "new_id");
  if (!new_id) return nullptr;
  Py<Json> condition = arg::write_condition(a, "condition");
  if (!condition) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  Py<Json> options = arg::null_default(a, "options");
  if (!options) return nullptr;
  Py<RouteCtx> tail = route_then_ctx(a);
  if (!tail) return nullptr;
  return finish(self,
                plan_upsert(head->model, self.core, tail->ctx, *condition, *data, *options, head->now, *new_id),
                tail->route);
}

PyObject* plan_remove_body(RegistryObject& self, const ArgsOf<text::kPlanRemove>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return nullptr;
  Py<std::optional<bool>> probe_found = arg::optional_boolean(a, "probe_found");
  if (!probe_found) return nullptr;
  Py<Json> condition = arg::write_condition(a, "condition");
  if (!condition) return nullptr;
  Py<std::optional<Json>> probe_doc = arg::optional_value(a, "probe_doc");
  if (!probe_doc) return nullptr;
  Py<RouteCtx> tail = route_then_ctx(a);
  if (!tail) return nullptr;
  const Probe probe = probe_of(*probe_found, *probe_doc);
  return finish(self, plan_remove(*model, self.core, tail->ctx, *condition, probe.state, probe.doc), tail->route);
}

PyObject* plan_archive_docs_body(RegistryObject& self, const ArgsOf<text::kPlanArchiveDocs>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<Json> docs = arg::array_or_empty(a, "docs");
  if (!docs) return nullptr;
  Py<std::optional<Json>> route = arg::route_override(a, "route_override");
  if (!route) return nullptr;
  return finish(self, plan_archive_docs(head->model, self.core, *docs, head->now), *route);
}

PyObject* plan_mutation_body(RegistryObject& self, const ArgsOf<text::kPlanMutation>& a) {
  Py<ModelNow> head = model_and_now(a);
  if (!head) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  Py<std::vector<std::string>> new_ids = arg::string_list(a, "new_ids");
  if (!new_ids) return nullptr;
  Py<RouteCtx> tail = route_then_ctx(a);
  if (!tail) return nullptr;
  return finish(self, plan_mutation(head->model, self.core, tail->ctx, *data, head->now, *new_ids), tail->route);
}

// model, its lookup, then doc, ctx. Under the write's context the document is completed with the
// rule its planned projection followed, so nothing that projection left out comes back.
PyObject* apply_write_defaults_body(RegistryObject& self, const ArgsOf<text::kApplyWriteDefaults>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return nullptr;
  Result<const Schema*> schema = self.core.get(*model);
  if (!schema) return raise_core_error(schema.error());
  Py<Json> doc = arg::as_is(a, "doc");
  if (!doc) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  LastingKeys keys;
  PyFnBridge fns(self.callbacks, keys.keys());
  Result<Json> completed =
      returned_document(std::move(*doc), **schema, *ctx, returned_creator_mode(**schema, *ctx), &fns);
  if (!completed) return fns.raise_failure(completed.error());
  return json_to_py(std::move(*completed), keys.keys());
}

PyMethodDef methods[] = {
    method<text::kPlanInsert, plan_insert_body>(),
    method<text::kPlanInsertMany, plan_insert_many_body>(),
    method<text::kPlanUpdate, plan_update_body>(),
    method<text::kPlanUpdateMany, plan_update_many_body>(),
    method<text::kPlanUpsert, plan_upsert_body>(),
    method<text::kPlanRemove, plan_remove_body>(),
    method<text::kPlanArchiveDocs, plan_archive_docs_body>(),
    method<text::kPlanMutation, plan_mutation_body>(),
    method<text::kApplyWriteDefaults, apply_write_defaults_body>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
