// What the documents a write hands back may show: the projection of a findOneAndUpdate that leaves out
// what the writer's context may not read, and the completion (defaults, synchronous computed fields)
// of a document a write hands back, which never adds what that projection left out. Reads trim their
// documents elsewhere (query planning and post-processing); write permission decisions live in
// write_perm.hpp.
#pragma once

#include <optional>

#include "computes/fn_registry.hpp"
#include "permission.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// How "creator" read rules count for the documents a findOneAndUpdate planned for `ctx` hands back:
// they admit the context when the write keeps to its own documents (a writer admitted only as creator)
// and grant nothing otherwise, since the written document may be another user's.
CreatorMode returned_creator_mode(const Schema& schema, const MaybeContext& ctx);

// The projection of the documents a write hands back to `ctx`, or none when it may read them whole
// (no context, or every declared field readable). `mode` judges "creator" read rules. A model the
// context may not read shows "_id" only.
std::optional<Json> returned_projection(const Schema& schema, const MaybeContext& ctx, CreatorMode mode);

// The options of a findOneAndUpdate planned for `ctx`, with `returned_projection` as "projection" in
// place of any the caller gave when the context may not read the documents whole.
Json with_returned_projection(Json options, const Schema& schema, const MaybeContext& ctx);

// `doc` completed as a write hands it back to `ctx` (`mode` judges "creator" read rules): without a
// context, every default and synchronous computed field (apply_defaults_and_computes). Under one, the
// document as a read would show it: fields it may not read are taken out first (so computed fields
// never see them), the rest is completed, and neither those fields, their defaults, nor the computed
// fields it may not read come back; a model it may not read gives "_id" only. A non-object comes back
// unchanged; `doc` is never modified.
Result<Json> returned_document(const Json& doc, const Schema& schema, const MaybeContext& ctx, CreatorMode mode,
                               FnRegistry* fns);
// The same for a document handed over, which is completed in place of a copy.
Result<Json> returned_document(Json&& doc, const Schema& schema, const MaybeContext& ctx, CreatorMode mode,
                               FnRegistry* fns);

}  // namespace quarnel
