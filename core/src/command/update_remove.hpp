// The single-document write planners: the findOneAndUpdate of an update, the delete of a removal with
// the find that fetches the documents for the archive model, and the archive write itself. Update and
// removal share the write decision and its two-call creator probe (write_perm.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "command/write_perm.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// {"command": findOneAndUpdate} or {"needsProbe": findOne}. `probe_doc` is nullptr when none was given.
// The options are `find_one_and_update_options`'s: "returnDocument" and "upsert": false, nothing else.
Result<Json> plan_update(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, const Json& data, const Json& options, std::int64_t now,
                         ProbeState probe, const Json* probe_doc);

// {"archiveCollection", "deleteCommand", "findCommand"} or {"needsProbe": findOne}. The first two are
// null when no archive model "<Name>Deleted" is registered; the Host then runs only the delete.
Result<Json> plan_remove(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, ProbeState probe, const Json* probe_doc);

// {"command": insertMany with "upsertById": true} of the removed documents into the archive model of
// `model` (the source model's name), each with "deletedAt" = now; {"command": null} for no documents.
// `docs` is the Host's array (any other value holds no documents). Takes no context.
Result<Json> plan_archive_docs(std::string_view model, const Registry& registry, const Json& docs,
                               std::int64_t now);

}  // namespace quarnel
