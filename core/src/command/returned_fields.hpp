// What the documents a write hands back may show: the projection of a findOneAndUpdate that leaves out
// what the writer's context may not read. Reads trim their documents elsewhere (query planning and
// post-processing); write permission decisions live in write_perm.hpp.
#pragma once

#include <optional>

#include "permission.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The projection of the documents a write hands back to `ctx`, or none when it may read them whole
// (no context, or every declared field readable). `own_documents` says the write's filter keeps to the
// context's own documents, so a "creator" read rule admits it; otherwise "creator" grants nothing,
// since the written document may be another user's. A model the context may not read shows "_id" only.
std::optional<Json> returned_projection(const Schema& schema, const MaybeContext& ctx, bool own_documents);

// The options of a findOneAndUpdate planned for `ctx`, with `returned_projection` as "projection" in
// place of any the caller gave when the context may not read the documents whole.
Json with_returned_projection(Json options, const Schema& schema, const MaybeContext& ctx);

}  // namespace quarnel
