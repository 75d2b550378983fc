// The names a query's arguments hold, checked against what the context may read (readable_names.hpp):
// the root condition and sort, and each relation's condition and sort against its related model, at
// every depth. A grouped query's sort names its own outputs; its keys are checked with the group.
#pragma once

#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// Run on the bound query before the owner condition is merged: it judges what the caller wrote, in
// the scope the owner condition will give each model.
Status check_query_names(const Ast& ast, const Schema& root, const Registry& registry,
                         const MaybeContext& ctx);

}  // namespace quarnel
