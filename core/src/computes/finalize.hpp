// The two steps after the host has run a query plan, both driven by the plan's "postprocess"
// record: prepare_query completes and trims every document and names the asynchronous computed
// fields the host must now run; strip_query then removes what planning injected only for them.
#pragma once

#include <string>
#include <vector>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// A null record leaves the documents as they are and names no function. Otherwise the record's
// "ast" drives process_node over every document; the result lists the fn refs of the asynchronous
// computed fields the context may read (once per call, duplicates kept, also for no document).
Result<std::vector<std::string>> prepare_query(const Json& postprocess, std::vector<Json>& items,
                                               const Registry& registry, FnRegistry* fns,
                                               const MaybeContext& ctx);

// Strips the record's "inject" from the documents; a null record, or no "inject", does nothing.
void strip_query(const Json& postprocess, std::vector<Json>& items);

}  // namespace quarnel
