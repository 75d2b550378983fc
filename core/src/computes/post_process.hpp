// Per-document post-processing on the read path: declared defaults for what the query asked for,
// the synchronous computed fields, recursion into the selected relations with the related model's
// rules, and trimming to the selection and to what the request context may read, document by
// document. Injected dependencies are stripped later (inject.hpp); the write path is defaults.hpp.
#pragma once

#include <span>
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
// rewrite is idempotent). A null document is left alone. Only "_id", the selection and what it needs
// survive: an empty field list keeps just "_id" and the selected relations, and a related document
// keeps its "_id" only when its relation selects it. Fails with a host function's text or an
// unregistered relation target.
Status process_node(Json& doc, std::vector<std::string>& fields, RelList& relations,
                    const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                    FnRegistry* fns);

// process_node over every document in order, deriving each model's computed-field view, and what each
// selection asks of every document (defaults, relations, kept keys, read rules), once. The first
// failure ends the call; the documents before it are already processed. `injected_whole` names the
// relations that dependency injection added with no field for asynchronous computed fields: their
// related documents are completed but kept whole (read rules aside) for the host's functions, since
// an empty selection would hand them empty objects; strip_query removes them afterwards.
Status process_nodes(std::vector<Json>& docs, std::vector<std::string>& fields, RelList& relations,
                     const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                     FnRegistry* fns, std::span<const std::string> injected_whole = {});

}  // namespace quarnel
