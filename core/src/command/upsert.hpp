// Upserts: the findOneAndUpdate with "upsert" of an explicit condition, and the update documents and
// key conditions that nested mutations build for related documents. The fields of the data go under
// "$set" on every run; what only a new document gets (its id, "createdAt", "createdBy") under
// "$setOnInsert", so the two never name the same field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// {"command": findOneAndUpdate} with the options exactly {"returnDocument", "upsert": true}. The caller's
// options may hold "returnNew" ("before" when present and falsy) and "upsert": true; any other option
// is refused by name.
Result<Json> plan_upsert(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, const Json& data, const Json& options, std::int64_t now,
                         std::string_view new_id);

// {"$set": set} plus "$setOnInsert": insert_only when that is not empty.
Json upsert_update_doc(Json set, Json insert_only);

// The update document of a related document keyed by its link (data already reduced to the writable
// fields): `new_id` becomes the new document's "_id" when the data has none and the model has an
// idPrefix. Sets no "createdBy". Fails only on an empty Host id that would be used.
Result<Json> upsert_one_update(const Schema& schema, const Json& data, std::string_view new_id,
                               std::int64_t now);

// As `upsert_one_update`, and "createdBy" on insert: under a context that is not internal always its
// userId (models whose rules name "creator" or that declare the field; never in "$set", so an existing
// document keeps its creator); otherwise, for models whose rules name "creator", the context's userId
// when there is one (so the creator finds the document again), else the new "_id".
Result<Json> build_upsert_update(const Schema& schema, const Json& data, std::string_view new_id,
                                 std::int64_t now, const MaybeContext& ctx);

// What an upsert of `data` writes on a document it matches (its data without "createdBy"): the
// `written` argument of `owner_scoped_filter`.
Json upsert_written_fields(const Json& data);

// The conditions that identify the document the data stands for: {"_id": ...} when the data has a
// non-blank one, then one per unique index whose every key has a value. Only scalar values (and
// {"$oid": <string>}) make keys; a key value holding query operators is refused, since it would select
// an arbitrary existing document.
Result<std::vector<Json>> build_upsert_conditions(const Schema& schema, const Json& data);

}  // namespace quarnel
