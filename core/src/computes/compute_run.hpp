// Running computed fields: the synchronous ones of one document through the host's functions, and
// the choice of the asynchronous ones that the host must run itself for a request context.
// The per-document post-processing that calls these lives in post_process.hpp.
#pragma once

#include <vector>

#include "computes/cache.hpp"
#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// Calls every synchronous computed field of the schema in name order with the document as it stands
// and writes each result under the field's name (a non-object document: called, results dropped).
// Without `fns` nothing is called and the first synchronous field is named in the refusal. Nothing
// when the schema has no synchronous field, even without `fns`. Read from the schema in place: the
// write path completes every document it hands back, and a cache made for each would copy every
// entry for nothing.
Status call_sync_computes(Json& doc, const Schema& schema, FnRegistry* fns);

// Calls every synchronous computed field in cache order with the document as it stands (earlier
// results included) and writes each result under the field's name; then a missing or null result
// takes the computed field's type default. A non-object document still has every function called,
// and the results are dropped. Without `fns` nothing is called: the first synchronous field is
// named in the refusal. On failure the document keeps what was written before it.
Status run_computes(Json& doc, const Cache& cache, FnRegistry* fns);

// The asynchronous computed fields the host must run: all of them without a context, else those
// without a read rule or whose read rule admits the context (a "creator" rule counts as admitting).
std::vector<ComputeEntry> select_async_fns(const Schema& schema, const MaybeContext& ctx);

}  // namespace quarnel
