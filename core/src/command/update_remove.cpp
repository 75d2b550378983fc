/*
 * Plans single-document writes and the archive insert that follows a removal. plan_update and
 * plan_remove share one order: open the model for a conditional write, run their own checks, ask
 * check_write_perm, and either return {"needsProbe": ...} for the Host to answer on a second call,
 * or build a filter scoped to the caller's own documents. Removal finds the archive model by
 * appending "Deleted" to the model name; plan_archive_docs looks up the same name and inserts the
 * documents it is given there, stamped with "deletedAt".
 */
#include "command/update_remove.hpp"

#include <string>

#include "command/command_docs.hpp"
#include "command/returned_fields.hpp"
#include "command/update_docs.hpp"
#include "command/write_messages.hpp"
#include "error.hpp"

namespace quarnel {

namespace {

// Example: "Note" gives "NoteDeleted".
std::string archive_name(std::string_view model) { return std::string(model) + "Deleted"; }

}  // namespace

Result<Json> plan_update(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, const Json& data, const Json& options, std::int64_t now,
                         ProbeState probe, const Json* probe_doc) {
  auto schema = open_conditional_write(model, registry, ctx, condition);
  if (!schema) return failure_of(schema);
  // Shape, options and creator checks come before the permission decision, so these refusals come
  // back on the first call, before any probe.
  if (auto form = check_update_data(data); !form) return failure_of(form);
  auto taken_options = find_one_and_update_options(options);
  if (!taken_options) return taken_options;
  if (auto own = refuse_foreign_creator(ctx, data, FalsyCreator::Written); !own) return failure_of(own);
  // The data is passed so the decision can take into account the fields this write touches.
  WriteCheck check = check_write_perm(**schema, ctx, condition, write_msg::kNoWrite, probe, probe_doc, data);
  if (check.kind == WriteCheck::Denied) return fail(std::move(check.message));
  // Returned before any update is built; the Host calls again with the probe's outcome in probe
  // and probe_doc.
  if (check.kind == WriteCheck::NeedsProbe) return Json{{"needsProbe", std::move(check.probe)}};
  // require_field is true: plain data that leaves no writable field fails here.
  auto update = build_update_doc(**schema, ctx, data, now, true);
  if (!update) return update;
  Json filter = owner_scoped_filter(**schema, ctx, condition, data);
  return Json{{"command", cmd_find_one_and_update(**schema, std::move(filter), std::move(*update),
                                                  with_returned_projection(std::move(*taken_options), **schema, ctx))}};
}

Result<Json> plan_remove(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, ProbeState probe, const Json* probe_doc) {
  auto schema = open_conditional_write(model, registry, ctx, condition);
  if (!schema) return failure_of(schema);
  // Stands for the fields a removal writes, none, both in the permission decision and in owner
  // scoping.
  const Json removal_writes_no_field = Json::object();
  WriteCheck check = check_write_perm(**schema, ctx, condition, write_msg::kNoDelete, probe, probe_doc,
                                      removal_writes_no_field);
  if (check.kind == WriteCheck::Denied) return fail(std::move(check.message));
  if (check.kind == WriteCheck::NeedsProbe) return Json{{"needsProbe", std::move(check.probe)}};
  Json filter = owner_scoped_filter(**schema, ctx, condition, removal_writes_no_field);
  // Both keys are always present, null unless an archive model is registered.
  Json plan = {{"archiveCollection", nullptr}, {"findCommand", nullptr}};
  if (auto archive = registry.get(archive_name(model))) {
    plan["archiveCollection"] = (*archive)->collection;
    // The find uses the same scoped filter as the delete, so the documents fetched for the archive
    // are those the delete matches; it copies the filter before the move below.
    plan["findCommand"] = cmd_find(**schema, filter, std::nullopt);
  }
  plan["deleteCommand"] = cmd_delete_many(**schema, std::move(filter));
  return plan;
}

Result<Json> plan_archive_docs(std::string_view model, const Registry& registry, const Json& docs,
                               std::int64_t now) {
  // A missing archive model is an error here, whereas plan_remove only skips the find.
  auto archive = registry.get(archive_name(model));
  if (!archive) return failure_of(archive);
  if (!docs.is_array() || docs.empty()) return Json{{"command", nullptr}};
  Json stamped = Json::array();
  for (const Json& doc : docs) {
    // A non-object element becomes {} holding only "deletedAt".
    Json copy = object_of(doc);
    copy["deletedAt"] = now;
    stamped.push_back(std::move(copy));
  }
  Json command = cmd_insert_many(**archive, std::move(stamped));
  command["upsertById"] = true;
  return Json{{"command", std::move(command)}};
}

}  // namespace quarnel
