/*
 * Checks the names in a bound query's condition and sort against what the context may read: the
 * root arguments first, then each relation's condition and sort in its target model's scope,
 * recursing through nested relation selections and stopping at the first failure.
 */
#include "pipeline/query_names.hpp"

#include "json_read.hpp"
#include "readable_names.hpp"

namespace quarnel {
namespace {

Status check_relation_names(const RelList& relations, const Schema& parent,
                            const Registry& registry, const MaybeContext& ctx) {
  for (const auto& [name, rel] : relations) {
    if (rel.params.empty() && rel.relations.empty()) continue;  // no argument here, nothing below
    const RelationDef* def = parent.relation(name);
    if (def == nullptr) continue;  // an object field's sub-selection, or an undeclared relation reported later
    auto target = registry.get(def->model);
    if (!target) continue;
    // Each relation is judged in the read scope of its own target model, not in the parent's
    // scope.
    const Scope scope = read_scope(**target, ctx);
    if (const Json* condition = rel.args->condition.get(); given(condition)) {
      if (auto ok = check_condition_names(registry, **target, ctx, *condition, scope); !ok) return ok;
    }
    if (const Json* sort = rel.args->sort.get(); given(sort)) {
      if (auto ok = check_sort_names(registry, **target, ctx, *sort, scope); !ok) return ok;
    }
    // The recursion passes the target as the new parent, so relations selected below are resolved
    // on that model.
    if (auto ok = check_relation_names(rel.relations, **target, registry, ctx); !ok) return ok;
  }
  return {};
}

}  // namespace

Status check_query_names(const Ast& ast, const Schema& root, const Registry& registry,
                         const MaybeContext& ctx) {
  // No context, or an internal one, passes with nothing checked.
  if (!ctx || ctx->internal) return {};
  const Scope scope = read_scope(root, ctx);
  if (const Json* condition = ast.args->condition.get(); given(condition)) {
    if (auto ok = check_condition_names(registry, root, ctx, *condition, scope); !ok) return ok;
  }
  const bool grouped = ast.args->group.given();
  // A grouped query's sort names the group's outputs rather than model fields, so it is not
  // checked here.
  if (const Json* sort = ast.args->sort.get(); given(sort) && !grouped) {
    if (auto ok = check_sort_names(registry, root, ctx, *sort, scope); !ok) return ok;
  }
  return check_relation_names(ast.relations, root, registry, ctx);
}

}  // namespace quarnel
