// The bulk write planners: one insertMany for a list of documents (reported back completed with
// defaults and synchronous computed fields) and one updateMany for what a condition selects. Neither
// takes part in the creator probe: a bulk write is allowed or refused at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// {"command": insertMany, "returns": [completed documents]}; {"command": null, "returns": []} for an
// empty list, before the model is looked up. `docs` is the Host's array (any other value holds no
// documents); `new_ids` are consumed in order by the documents without a truthy "_id".
Result<Json> plan_insert_many(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                              const Json& docs, std::int64_t now, const std::vector<std::string>& new_ids,
                              FnRegistry* fns);
// The same of documents handed over: the written documents take their members instead of copying
// them, and what is left of `docs` is for the caller to free.
Result<Json> plan_insert_many(std::string_view model, const Registry& registry, const MaybeContext& ctx, Json&& docs,
                              std::int64_t now, const std::vector<std::string>& new_ids, FnRegistry* fns);

// {"command": updateMany}. An empty "$set" is planned as it stands.
Result<Json> plan_update_many(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                              const Json& condition, const Json& data, std::int64_t now);

}  // namespace quarnel
