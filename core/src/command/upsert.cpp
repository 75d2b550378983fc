#include "command/upsert.hpp"

#include <functional>

#include "command/command_docs.hpp"
#include "command/returned_fields.hpp"
#include "command/update_docs.hpp"
#include "command/write_messages.hpp"
#include "command/write_perm.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel {

namespace {

struct UpsertParts {
  Json set;
  Json insert_only = Json::object();
};

// The set and insert-only fields of upsert data (steps shared by every upsert builder). `offered_id`
// becomes the insert-only "_id" when the data has none; a blank or falsy data "_id" is dropped and
// then no id is used at all. "createdAt" is insert-only: the data's non-null one, else `now`.
Result<UpsertParts> split_upsert_data(const Schema& schema, const Json& working,
                                      std::optional<std::string_view> offered_id, std::int64_t now) {
  UpsertParts parts{object_of(remove_undefined(working))};
  if (auto id = parts.set.find("_id"); id != parts.set.end()) {
    if (has_trim_str(*id)) parts.insert_only["_id"] = std::move(*id);
  } else if (offered_id) {
    auto checked = checked_host_id(schema, std::string(*offered_id));
    if (!checked) return failure_of(checked);
    parts.insert_only["_id"] = std::move(*checked);
  }
  parts.set.erase("_id");
  if (schema.timestamps) {
    parts.set["updatedAt"] = now;
    const Json* given = nullptr;
    if (working.is_object())
      if (auto it = working.find("createdAt"); it != working.end() && !it->is_null()) given = &*it;
    parts.insert_only["createdAt"] = given ? *given : Json(now);
  }
  parts.set.erase("createdAt");
  return parts;
}

// Who a new document is written for: the context's userId, and whether the caller is held to it (a
// context that is not internal, whose data's own "createdBy" was checked to be its userId).
struct Creator {
  std::optional<std::string> user;
  bool held = false;
};

Creator creator_of(const MaybeContext& ctx) { return {ctx ? ctx->userId : std::nullopt, ctx && !ctx->internal}; }

// "createdBy", written once. A caller held to its userId gets it on insert only, for models that
// `stamps_creator`; an existing document keeps its creator. Otherwise, for models whose rules name
// "creator": a truthy one in the data stays in "$set" (it applies on insert too); else it is
// insert-only, the user's id when there is one, else the new "_id", else `fallback` (the condition's
// "_id").
void put_creator(UpsertParts& parts, const Schema& schema, const Creator& creator, const Json* fallback) {
  if (creator.held) {
    parts.set.erase("createdBy");
    if (creator.user && (has_creator_permission(schema) || schema.field("createdBy")))
      parts.insert_only["createdBy"] = *creator.user;
    return;
  }
  if (!has_creator_permission(schema)) return;
  if (auto given = parts.set.find("createdBy"); given != parts.set.end()) {
    if (is_truthy(*given)) return;
    parts.set.erase(given);
  }
  if (creator.user) {
    parts.insert_only["createdBy"] = *creator.user;
  } else if (auto id = parts.insert_only.find("_id"); id != parts.insert_only.end() && is_truthy(*id)) {
    parts.insert_only["createdBy"] = *id;
  } else if (fallback) {
    parts.insert_only["createdBy"] = *fallback;
  }
}

// What an upsert writes on a matched document, for the owner scoping of its filter: the data without
// "createdBy", which only a new document gets.
Json written_on_match(const Json& working) {
  Json written = object_of(working);
  written.erase("createdBy");
  return written;
}

// Every field a condition names where an inserted document could take its value: the top level and
// the elements of "$and" / "$or" / "$nor", with the value it is compared with.
bool for_each_condition_field(const Json& condition,
                              const std::function<bool(std::string_view, const Json&)>& visit) {
  if (!condition.is_object()) return true;
  for (const auto& [key, value] : condition.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!value.is_array()) continue;
      for (const Json& element : value)
        if (!for_each_condition_field(element, visit)) return false;
    } else if (key.empty() || key.front() != '$') {
      if (!visit(key, value)) return false;
    }
  }
  return true;
}

// The document store copies the equality fields of an upsert's filter into the document it inserts,
// and the SQL translation inserts them as columns: a condition may name only fields this context may
// write, and "createdBy" only as its own userId.
Status check_upsert_condition(const Schema& schema, const MaybeContext& ctx, const Json& condition) {
  if (!ctx || ctx->internal) return {};
  const NameSet writable = get_writable_fields(schema, ctx);
  std::string refused;
  Status creator;
  for_each_condition_field(condition, [&](std::string_view field, const Json& value) {
    if (path_root(field) == "createdBy") {
      creator = refuse_foreign_creator(ctx, Json{{std::string(field), value}}, FalsyCreator::Written);
      return creator.has_value();
    }
    if (key_is_writable(writable, field)) return true;
    refused = field;
    return false;
  });
  if (!creator) return creator;
  if (!refused.empty()) return fail(fill(write_msg::kUpsertConditionNotWritable, {refused}));
  return {};
}

// Of the caller's options, "returnNew" chooses the document handed back ("before" when present and
// falsy) and "upsert" may only repeat true; any other option is refused.
Result<Json> upsert_options(const Json& options) {
  static constexpr std::string_view kTaken[] = {"returnNew", "upsert"};
  if (auto ok = check_option_names(options, "plan_upsert", kTaken); !ok) return failure_of(ok);
  if (const Json* upsert = member(options, "upsert"); upsert && *upsert != true)
    return fail(fill(write_msg::kUpsertAlwaysUpserts, {compact(*upsert)}));
  const Json* return_new = member(options, "returnNew");
  const bool after = !return_new || is_truthy(*return_new);
  return Json{{"returnDocument", after ? "after" : "before"}, {"upsert", true}};
}

std::optional<std::string_view> prefix_id(const Schema& schema, std::string_view new_id) {
  if (schema.idPrefix.empty()) return std::nullopt;
  return new_id;
}

enum class KeyValue { Usable, Unusable, Operators };

// Scalars and {"$oid": <string>} identify a document by equality; other objects and arrays are not
// used as keys, and an object with "$" keys would be read as query operators.
KeyValue classify_key_value(const Json& value) {
  if (value.is_null()) return KeyValue::Unusable;
  if (value.is_string()) return has_trim_str(value) ? KeyValue::Usable : KeyValue::Unusable;
  if (value.is_primitive()) return KeyValue::Usable;
  if (!value.is_object()) return KeyValue::Unusable;
  if (value.size() == 1 && member(value, "$oid") && member(value, "$oid")->is_string()) return KeyValue::Usable;
  for (const auto& [key, inner] : value.items())
    if (!key.empty() && key.front() == '$') return KeyValue::Operators;
  return KeyValue::Unusable;
}

// The condition of one unique index over the data, or none when a key has no usable value.
Result<std::optional<Json>> index_condition(const Json& keys, const Json& data) {
  Json condition = Json::object();
  bool usable = true;
  for (const auto& [key, direction] : keys.items()) {
    const Json* value = member(data, key.c_str());
    KeyValue kind = value ? classify_key_value(*value) : KeyValue::Unusable;
    if (kind == KeyValue::Operators) return fail(fill(write_msg::kKeyOperator, {key}));
    if (kind == KeyValue::Unusable) usable = false;
    else if (usable) condition[key] = *value;
  }
  if (!usable) return std::optional<Json>();
  return std::optional<Json>(std::move(condition));
}

}  // namespace

Json upsert_update_doc(Json set, Json insert_only) {
  Json update = {{"$set", std::move(set)}};
  if (!insert_only.empty()) update["$setOnInsert"] = std::move(insert_only);
  return update;
}

Result<Json> plan_upsert(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                         const Json& condition, const Json& data, const Json& options, std::int64_t now,
                         std::string_view new_id) {
  auto schema = open_conditional_write(model, registry, ctx, condition);
  if (!schema) return failure_of(schema);
  const Schema& s = **schema;
  if (auto form = check_document_data(data); !form) return failure_of(form);
  auto taken_options = upsert_options(options);
  if (!taken_options) return taken_options;
  if (!can_write_schema(s, ctx)) return fail(std::string(write_msg::kNoWrite));
  if (auto own = refuse_foreign_creator(ctx, data, FalsyCreator::Replaced); !own) return failure_of(own);
  if (auto ok = check_upsert_condition(s, ctx, condition); !ok) return failure_of(ok);
  Json working = filter_writable_data(s, ctx, data);
  const Json* condition_id = member(condition, "_id");
  const bool keyed_by_id = condition_id && is_truthy(*condition_id);
  auto parts = split_upsert_data(s, working, keyed_by_id ? std::nullopt : prefix_id(s, new_id), now);
  if (!parts) return failure_of(parts);
  put_creator(*parts, s, creator_of(ctx), condition_id);
  Json update = upsert_update_doc(std::move(parts->set), std::move(parts->insert_only));
  Json filter = owner_scoped_filter(s, ctx, condition, written_on_match(working));
  return Json{{"command", cmd_find_one_and_update(s, std::move(filter), std::move(update),
                                                  with_returned_projection(std::move(*taken_options), s, ctx))}};
}

Result<Json> upsert_one_update(const Schema& schema, const Json& data, std::string_view new_id,
                               std::int64_t now) {
  auto parts = split_upsert_data(schema, data, prefix_id(schema, new_id), now);
  if (!parts) return failure_of(parts);
  return upsert_update_doc(std::move(parts->set), std::move(parts->insert_only));
}

Result<Json> build_upsert_update(const Schema& schema, const Json& data, std::string_view new_id,
                                 std::int64_t now, const MaybeContext& ctx) {
  auto parts = split_upsert_data(schema, data, prefix_id(schema, new_id), now);
  if (!parts) return failure_of(parts);
  put_creator(*parts, schema, creator_of(ctx), nullptr);
  return upsert_update_doc(std::move(parts->set), std::move(parts->insert_only));
}

Json upsert_written_fields(const Json& data) { return written_on_match(data); }

Result<std::vector<Json>> build_upsert_conditions(const Schema& schema, const Json& data) {
  std::vector<Json> conditions;
  if (const Json* id = member(data, "_id"); id && has_trim_str(*id)) {
    KeyValue kind = classify_key_value(*id);
    if (kind == KeyValue::Operators) return fail(fill(write_msg::kKeyOperator, {"_id"}));
    if (kind == KeyValue::Usable) conditions.push_back(Json{{"_id", *id}});
  }
  for (const Json& index : schema.indexes) {
    const Json* options = member(index, "options");
    const Json* unique = options ? member(*options, "unique") : nullptr;
    const Json* keys = member(index, "keys");
    if (!unique || !is_truthy(*unique) || !keys || !keys->is_object() || keys->empty()) continue;
    auto condition = index_condition(*keys, data);
    if (!condition) return failure_of(condition);
    if (*condition) conditions.push_back(std::move(**condition));
  }
  return conditions;
}

}  // namespace quarnel
