// Finishing query results: per-document post-processing, the two finalize steps around the host's
// asynchronous computed fields, and the pieces of dependency injection exposed on their own.
// Synchronous computed fields reach the object's callables through a PyFnBridge made per call.
#include "arguments.hpp"
#include "computes/compute_run.hpp"
#include "computes/finalize.hpp"
#include "computes/inject.hpp"
#include "computes/post_process.hpp"
#include "convert.hpp"
#include "fn_bridge.hpp"
#include "host_docs.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "pipeline/gql.hpp"

namespace quarnel::py {
namespace {

// A query's parsed AST together with the schema pointer the core returned for ast.model.
struct Parsed {
  Ast ast;
  const Schema* schema;
};

// gql, parsed, then its model looked up: both are reported before any later argument is read.
template <const MethodText& T>
Py<Parsed> parsed_query(RegistryObject& self, const ArgsOf<T>& a) {
  Py<std::string_view> gql = arg::str(a, "gql");
  if (!gql) return raised();
  Result<Ast> ast = parse_gql(*gql);
  if (!ast) {
    raise_core_error(ast.error());
    return raised();
  }
  Result<const Schema*> schema = self.core.get(ast->model);
  if (!schema) {
    raise_core_error(schema.error());
    return raised();
  }
  return Parsed{std::move(*ast), *schema};
}

// Wraps the array as {"items": items} before converting it. strip_query and strip_dep_injected
// both return through this.
PyObject* items_result(Json&& items) { return json_to_py(Json{{"items", std::move(items)}}); }

// {"fnRefs": ..., "items": ...}, the documents sharing what still matches of their sources.
PyObject* prepared_result(const std::vector<std::string>& refs, Json::array_t& docs, SourceDocs& sources) {
  KeyMemo keys;
  PyObject* fn_refs = str_list_to_py(refs);
  // One KeyMemo serves every document's conversion. Items is built only if fn_refs was made, and
  // the dict only if items was.
  PyObject* items = fn_refs ? list_of(docs, [&](Json& doc) { return sources.to_py(std::move(doc), keys); }) : nullptr;
  PyObject* result = items ? PyDict_New() : nullptr;
  // PyDict_SetItemString does not steal references, so the local ones are dropped below in every
  // case. A failed store clears the half-built dict and returns null with the error already set.
  const bool stored = result && PyDict_SetItemString(result, "fnRefs", fn_refs) == 0 &&
                      PyDict_SetItemString(result, "items", items) == 0;
  Py_XDECREF(fn_refs);
  Py_XDECREF(items);
  if (!stored) Py_CLEAR(result);
  return result;
}

// process_node(gql, doc, ctx=None)
PyObject* process_node_method(RegistryObject& self, const ArgsOf<text::kProcessNode>& a) {
  Py<Parsed> q = parsed_query(self, a);
  if (!q) return nullptr;
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  Py<Json> doc = arg::as_is(a, "doc");
  if (!doc) return nullptr;
  // Synchronous computed fields call self.callbacks through this bridge. A failed Status is raised
  // through the bridge, not through raise_core_error.
  PyFnBridge fns(self.callbacks);
  Status done = process_node(*doc, q->ast.fields, q->ast.relations, *q->schema, *ctx, self.core, &fns);
  if (!done) return fns.raise_failure(done.error());
  // The document is returned as {"doc": doc} after process_node has worked on it in place.
  return json_to_py(Json{{"doc", std::move(*doc)}});
}

// prepare_query(postprocess, items, ctx=None): ctx first, then items, then postprocess.
PyObject* prepare_query_method(RegistryObject& self, const ArgsOf<text::kPrepareQuery>& a) {
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  SourceDocs sources;
  Json items;
  // The items are read where the host holds them when possible. Otherwise they are converted
  // whole, and hold ties the converted array to the host list, so sources is filled on both paths.
  if (!sources.read_in_place(a["items"], items)) {
    Py<Json> converted = arg::array_or_empty(a, "items");
    if (!converted) return nullptr;
    items = std::move(*converted);
    sources.hold(a["items"], items.get_ref<const Json::array_t&>());
  }
  Py<Json> postprocess = arg::as_is(a, "postprocess");
  if (!postprocess) return nullptr;
  Json::array_t& docs = items.get_ref<Json::array_t&>();
  // This bridge also gets the sources, unlike the one in process_node_method.
  PyFnBridge fns(self.callbacks, &sources);
  auto refs = prepare_query(*postprocess, docs, self.core, &fns, *ctx);
  if (!refs) return fns.raise_failure(refs.error());
  // Built before items is released, because prepared_result moves each document out of docs.
  PyObject* result = prepared_result(*refs, docs, sources);
  release(items);  // the documents left emptied by their conversion: cheaper than the destructor's walk
  return result;
}

// strip_query(postprocess, items)
PyObject* strip_query_method(RegistryObject&, const ArgsOf<text::kStripQuery>& a) {
  Py<Json> postprocess = arg::as_is(a, "postprocess");
  if (!postprocess) return nullptr;
  Py<Json> items = arg::array_or_empty(a, "items");
  if (!items) return nullptr;
  // Strips the items array in place and returns it wrapped.
  strip_query(*postprocess, items->get_ref<Json::array_t&>());
  return items_result(std::move(*items));
}

// async_fn_refs(model, ctx=None)
PyObject* async_fn_refs_method(RegistryObject& self, const ArgsOf<text::kAsyncFnRefs>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return nullptr;
  // The model is looked up before ctx is read, so an unknown model is reported ahead of a bad
  // context.
  Result<const Schema*> schema = self.core.get(*model);
  if (!schema) return raise_core_error(schema.error());
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return nullptr;
  // The result is a list holding the fn_ref string of each entry that select_async_fns picks for
  // this context.
  return list_of(select_async_fns(**schema, *ctx), [](const ComputeEntry& e) { return str_to_py(e.fn_ref); });
}

// inject_depends(gql)
PyObject* inject_depends_method(RegistryObject& self, const ArgsOf<text::kInjectDepends>& a) {
  Py<Parsed> q = parsed_query(self, a);
  if (!q) return nullptr;
  // Relation dependencies are collected before the depends are merged into the relations. Either
  // error is reported before any output is built.
  auto deps = collect_rel_deps(*q->schema);
  if (!deps) return raise_core_error(deps.error());
  auto info = merge_depends_into_ast(q->ast.relations, *q->schema);
  if (!info) return raise_core_error(info.error());
  Json rel_deps = Json::array();
  for (const RelDep& dep : *deps) rel_deps.push_back(dep.to_value());
  return json_to_py(Json{{"ast", q->ast.to_value()}, {"injectInfo", info->to_value()}, {"relDeps", std::move(rel_deps)}});
}

// strip_dep_injected(inject_info, items)
PyObject* strip_dep_injected_method(RegistryObject&, const ArgsOf<text::kStripDepInjected>& a) {
  Py<Json> value = arg::as_is(a, "inject_info");
  if (!value) return nullptr;
  // inject_info is converted and parsed before items is read, so its conversion error comes first.
  // from_value has no failure path here.
  const InjectInfo info = InjectInfo::from_value(*value);
  Py<Json> items = arg::array_or_empty(a, "items");
  if (!items) return nullptr;
  strip_dep_injected(items->get_ref<Json::array_t&>(), info);
  return items_result(std::move(*items));
}

// No sentinel entry: collect_methods appends it after gathering every block.
PyMethodDef methods[] = {
    method<text::kProcessNode, process_node_method>(),
    method<text::kPrepareQuery, prepare_query_method>(),
    method<text::kStripQuery, strip_query_method>(),
    method<text::kAsyncFnRefs, async_fn_refs_method>(),
    method<text::kInjectDepends, inject_depends_method>(),
    method<text::kStripDepInjected, strip_dep_injected_method>(),
};
MethodBlock block{methods};
// Runs during static initialisation, so this block is on the list before the module builds
// Registry's methods.
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
