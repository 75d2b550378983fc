// Per-document post-processing on the read path: declared defaults for what the query asked for,
// the synchronous computed fields, recursion into the selected relations with the related model's
// rules, and trimming to the selection and to what the request context may read, document by
// document. Injected dependencies are stripped later (inject.hpp); the write path is defaults.hpp.
#pragma once

#include <string>
#include <vector>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// Completes and trims `doc` in place for the selection `fields`/`relations` of `schema` (object
// sub-selections are first rewritten into dotted fields, which is why the lists are mutable; the
// rewrite is idempotent). A null document is left alone. An empty field list means every field: the
// document keeps what it holds, subject to the read rules, and related documents selected with no
// field come back whole. Fails with a host function's text or an unregistered relation target.
Status process_node(Json& doc, std::vector<std::string>& fields, RelList& relations,
                    const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                    FnRegistry* fns);

// process_node over every document in order, deriving each model's computed-field view once. The
// first failure ends the call; the documents before it are already processed.
Status process_nodes(std::vector<Json>& docs, std::vector<std::string>& fields, RelList& relations,
                     const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                     FnRegistry* fns);

}  // namespace quarnel
