#include "pipeline/query_names.hpp"

#include "pipeline/pipeline_utils.hpp"
#include "readable_names.hpp"

namespace quarnel {
namespace {

bool given(const Json* value) { return value != nullptr && !value->is_null(); }

Status check_relation_names(const RelList& relations, const Json& params, const Schema& parent,
                            const Registry& registry, const MaybeContext& ctx) {
  for (const auto& [name, rel] : relations) {
    if (rel.params.empty() && rel.relations.empty()) continue;  // no argument here, nothing below
    const RelationDef* def = parent.relation(name);
    if (def == nullptr) continue;  // an object field's sub-selection, or an undeclared relation reported later
    auto target = registry.get(def->model);
    if (!target) continue;
    const Scope scope = read_scope(**target, ctx);
    if (const Json* condition = resolve_arg(rel.params, "condition", params); given(condition)) {
      if (auto ok = check_condition_names(registry, **target, ctx, *condition, scope); !ok) return ok;
    }
    if (const Json* sort = resolve_arg(rel.params, "sort", params); given(sort)) {
      if (auto ok = check_sort_names(registry, **target, ctx, *sort, scope); !ok) return ok;
    }
    if (auto ok = check_relation_names(rel.relations, params, **target, registry, ctx); !ok) return ok;
  }
  return {};
}

}  // namespace

Status check_query_names(const Ast& ast, const Json& params, const Schema& root, const Registry& registry,
                         const MaybeContext& ctx) {
  if (!ctx || ctx->internal) return {};
  const Scope scope = read_scope(root, ctx);
  if (const Json* condition = resolve_arg(ast.params, "condition", params); given(condition)) {
    if (auto ok = check_condition_names(registry, root, ctx, *condition, scope); !ok) return ok;
  }
  const bool grouped = given(resolve_arg(ast.params, "group", params));
  if (const Json* sort = resolve_arg(ast.params, "sort", params); given(sort) && !grouped) {
    if (auto ok = check_sort_names(registry, root, ctx, *sort, scope); !ok) return ok;
  }
  return check_relation_names(ast.relations, params, root, registry, ctx);
}

}  // namespace quarnel
