/*
 * Finishes a query after the host has run its plan, driven by the "postprocess" record.
 * prepare_query parses the record's "ast", finds its model, and completes and trims every document
 * through one process_nodes call, keeping whole the relations that were injected whole. It then
 * names the asynchronous functions to run. strip_query later removes the injected data, using the
 * parsed ast when it parses.
 */
#include "computes/finalize.hpp"

#include "computes/compute_run.hpp"
#include "computes/inject.hpp"
#include "computes/messages.hpp"
#include "computes/post_process.hpp"
#include "pipeline/ast.hpp"

namespace quarnel {

namespace {

// The relations the record's "inject" says were added whole for asynchronous computed fields.
std::vector<std::string> injected_whole(const Json& postprocess) {
  std::vector<std::string> names;
  auto inject = postprocess.find("inject");
  if (inject == postprocess.end() || inject->is_null()) return names;
  InjectInfo info = InjectInfo::from_value(*inject);
  for (auto& [name, injected] : info.relations) {
    if (injected.kind == Injected::All) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> prepare_query(const Json& postprocess, std::vector<Json>& items,
                                               const Registry& registry, FnRegistry* fns,
                                               const MaybeContext& ctx) {
  if (postprocess.is_null()) return std::vector<std::string>{};
  auto ast_value = postprocess.is_object() ? postprocess.find("ast") : postprocess.end();
  // A non-object record cannot hold an "ast", so it is refused the same way as a record without
  // one.
  if (!postprocess.is_object() || ast_value == postprocess.end()) return fail(std::string(computes_msg::kNoAst));
  auto ast = Ast::from_value(*ast_value);
  if (!ast) return failure_of(ast);
  auto schema = registry.get(ast->model);
  if (!schema) return failure_of(schema);
  const std::vector<std::string> whole = injected_whole(postprocess);
  if (auto done = process_nodes(items, ast->fields, ast->relations, **schema, ctx, registry, fns, whole); !done) {
    return failure_of(done);
  }
  std::vector<std::string> refs;
  // The list is built only once every document has been processed; a failing document ends the
  // call with no list.
  for (auto& entry : select_async_fns(**schema, ctx)) refs.push_back(std::move(entry.fn_ref));
  return refs;
}

void strip_query(const Json& postprocess, std::vector<Json>& items) {
  if (!postprocess.is_object()) return;
  auto inject = postprocess.find("inject");
  if (inject == postprocess.end() || inject->is_null()) return;
  const InjectInfo info = InjectInfo::from_value(*inject);
  // Knowing what the query selected lets a head object go back to exactly the caller's sub-paths.
  auto ast_value = postprocess.find("ast");
  if (ast_value != postprocess.end()) {
    // When the "ast" does not parse, or is absent, the plain strip is used, which removes injected
    // plain fields by path instead of trimming heads.
    if (auto ast = Ast::from_value(*ast_value)) return strip_dep_injected(items, info, *ast);
  }
  strip_dep_injected(items, info);
}

}  // namespace quarnel
