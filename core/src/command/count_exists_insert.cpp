/*
 * Plans counts, existence tests and single inserts, and builds the insert documents the bulk
 * planner reuses. Counts and existence tests validate the condition before the model lookup, then
 * check its shape and refuse relation predicates. A count also checks the names it reads and
 * merges the caller's owner condition. An insert keeps only writable members, assigns an id when
 * none is truthy and stamps the creator and timestamps; the reply copy is completed separately.
 */
#include "command/count_exists_insert.hpp"

#include "bson.hpp"
#include "command/command_docs.hpp"
#include "command/context_gate.hpp"
#include "command/returned_fields.hpp"
#include "command/update_docs.hpp"
#include "command/write_messages.hpp"
#include "command/write_perm.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "readable_names.hpp"

namespace quarnel {

namespace {

// The checks a count and an existence test share once the model is known.
Status check_scalar_condition(const Registry& registry, const Schema& schema, const Json& condition,
                              std::string_view rel_predicate_message) {
  if (auto shape = validate_condition_shape(schema, condition, registry.profile.is_text2query()); !shape)
    return shape;
  if (has_relation_predicate(schema, condition)) return fail(std::string(rel_predicate_message));
  return {};
}

Status put_id(Json& doc, const Schema& schema, std::string_view new_id) {
  // A truthy "_id" from the caller is kept and consumes no id. Otherwise a model without idPrefix
  // is refused before `new_id` is checked.
  if (truthy_member(doc, "_id")) return {};
  if (schema.idPrefix.empty()) return fail(fill(write_msg::kNoIdPrefix, {schema.name}));
  auto id = checked_host_id(schema, std::string(new_id));
  if (!id) return failure_of(id);
  doc["_id"] = std::move(*id);
  return {};
}

}  // namespace

Result<Json> plan_count(std::string_view model, const Registry& registry, const Json& filter,
                        const MaybeContext& ctx) {
  // The condition is validated before the model lookup, so a malformed one is refused even for an
  // unknown model.
  if (auto ok = validate_condition(filter); !ok) return failure_of(ok);
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  if (auto ok = check_scalar_condition(registry, **schema, filter, write_msg::kCountRelPredicate); !ok)
    return failure_of(ok);
  // A count is planned for any caller, so its filter must not make it an oracle of unreadable values.
  const MaybeContext judged = counting_context(registry, ctx);
  if (auto ok = check_condition_names(registry, **schema, judged, filter, read_scope(**schema, judged)); !ok)
    return failure_of(ok);
  // A null filter counts as the empty condition. The names were judged with `judged`, while the
  // owner condition below comes from the caller's `ctx`.
  const Json& base = filter.is_null() ? Json::object() : filter;
  std::optional<Json> merged = merge_owner_condition(**schema, ctx, &base);
  return cmd_count_documents(**schema, std::move(*merged));
}

Result<Json> plan_exists(std::string_view model, const Registry& registry, const Json& condition) {
  if (auto ok = validate_condition(condition); !ok) return failure_of(ok);
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  if (auto ok = check_scalar_condition(registry, **schema, condition, write_msg::kExistsRelPredicate); !ok)
    return failure_of(ok);
  // No context is taken, so neither the gate nor any permission applies; the find yields at most
  // one document, projected to "_id".
  return cmd_find_one(**schema, condition, Json{{"_id", 1}});
}

namespace {

// `Data` is const Json, or Json handed over, whose writable members the document takes.
template <typename Data>
Result<Json> insert_doc_of(const Schema& schema, const MaybeContext& ctx, Data& data, std::int64_t now,
                           std::string_view new_id) {
  // Only an object or null is accepted; an array or scalar is refused with its compact text.
  if (!data.is_object() && !data.is_null()) return fail(fill(write_msg::kInsertDataNotObject, {compact(data)}));
  if (auto form = check_document_data(data); !form) return failure_of(form);
  if (auto own = refuse_foreign_creator(ctx, data, FalsyCreator::Replaced); !own) return failure_of(own);
  Json doc = object_of(filter_writable_data(schema, ctx, std::move(data)));
  if (auto ok = put_id(doc, schema, new_id); !ok) return failure_of(ok);
  // The creator is stamped when the context has a user id and the schema stamps creators. An
  // internal context keeps a truthy "createdBy" it supplied; for any other context it is
  // overwritten.
  if (ctx && ctx->userId && stamps_creator(schema, ctx) && (!ctx->internal || !truthy_member(doc, "createdBy")))
    doc["createdBy"] = *ctx->userId;
  if (schema.timestamps) {
    // A truthy "createdAt" left after filtering is kept, and "updatedAt" is always `now`: with now
    // 100, {createdAt: 5} keeps 5 and gets updatedAt 100.
    if (!truthy_member(doc, "createdAt")) doc["createdAt"] = now;
    doc["updatedAt"] = now;
  }
  return doc;
}

}  // namespace

Result<Json> build_insert_doc(const Schema& schema, const MaybeContext& ctx, const Json& data,
                              std::int64_t now, std::string_view new_id) {
  return insert_doc_of(schema, ctx, data, now, new_id);
}

Result<Json> build_insert_doc(const Schema& schema, const MaybeContext& ctx, Json&& data, std::int64_t now,
                              std::string_view new_id) {
  return insert_doc_of(schema, ctx, data, now, new_id);
}

Result<Json> returned_insert_doc(const Json& doc, const Schema& schema, const MaybeContext& ctx, FnRegistry* fns) {
  return returned_document(doc, schema, ctx, CreatorMode::CheckDoc(doc), fns);
}

Result<Json> plan_insert(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& data, std::int64_t now, std::string_view new_id, FnRegistry* fns) {
  if (auto ok = context_gate(registry, ctx); !ok) return failure_of(ok);
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  if (!can_write_schema(**schema, ctx)) return fail(std::string(write_msg::kNoWrite));
  auto doc = build_insert_doc(**schema, ctx, data, now, new_id);
  if (!doc) return doc;
  // The returned copy is completed before the document is moved into the command.
  auto completed = returned_insert_doc(*doc, **schema, ctx, fns);
  if (!completed) return completed;
  return Json{{"command", cmd_insert_one(**schema, std::move(*doc))}, {"returns", std::move(*completed)}};
}

}  // namespace quarnel
