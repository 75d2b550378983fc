// The small single-call planners: the countDocuments of a count, the findOne of an existence check and
// the insertOne of one document, with `build_insert_doc`, which every insert path (bulk and nested
// included) uses to turn the caller's data into the document to write.
#pragma once

#include <cstdint>
#include <string_view>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// The bare countDocuments command; a null filter counts everything the owner condition leaves.
// No context gate and no read check: the owner condition is the count's only restriction.
Result<Json> plan_count(std::string_view model, const Registry& registry, const Json& filter,
                        const MaybeContext& ctx);

// The bare findOne with projection {"_id": 1}; the condition goes in unchanged. Takes no context.
Result<Json> plan_exists(std::string_view model, const Registry& registry, const Json& condition);

// {"command": insertOne, "returns": the document completed with defaults and synchronous computes, as
// `returned_insert_doc` hands it back}.
Result<Json> plan_insert(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& data, std::int64_t now, std::string_view new_id, FnRegistry* fns);

// The document to insert: the writable part of the data (a non-object gives {}), "_id" (the data's
// truthy one, else the Host's `new_id`), "createdBy" for models whose rules name "creator", and the
// timestamps.
Result<Json> build_insert_doc(const Schema& schema, const MaybeContext& ctx, const Json& data,
                              std::int64_t now, std::string_view new_id);
// The same of data handed over: the document takes its members instead of copying them.
Result<Json> build_insert_doc(const Schema& schema, const MaybeContext& ctx, Json&& data, std::int64_t now,
                              std::string_view new_id);

// What an insert hands back of a document it writes (`returned_document`): only what `ctx` may read of
// it, "creator" read rules judged on the document itself, whose "createdBy" is the writer's own.
Result<Json> returned_insert_doc(const Json& doc, const Schema& schema, const MaybeContext& ctx, FnRegistry* fns);

}  // namespace quarnel
