/*
 * Shapes and vets the update documents that the write planners send: checking the form of update
 * and document data, recognising conditions that would match every document, reading
 * findOneAndUpdate options, keeping only the fields a context may write, stamping "updatedAt",
 * checking writes of "createdBy" against the context, and handing out Host ids. Update data
 * reaches build_update_doc, which sends operator data to build_raw_update and plain fields to
 * build_set_data; both filter through key_is_writable on the root of each path. The unnamed
 * helpers serve constrains_nothing and build_raw_update. IdCursor keeps a reference to the
 * caller's id list and a position that only moves forward.
 */
#include "command/update_docs.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "command/write_messages.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {

namespace {

// Also the per-value predicate of is_blank_condition.
bool is_empty_array(const Json& value) { return value.is_array() && value.empty(); }

// An empty key is a field name, not an operator.
bool is_operator_key(std::string_view key) { return !key.empty() && key.front() == '$'; }

// Declared ahead because entry_constrains_nothing and group_constrains_nothing recurse into each
// other through constrains_nothing.
bool group_constrains_nothing(std::string_view key, const Json& value);

// "$comment" only annotates the query: a condition holding nothing else matches every document.
bool entry_constrains_nothing(std::string_view key, const Json& value) {
  // An empty array under any key counts as no constraint, so {"tags": []} is treated like {} and
  // {"$or": []} never reaches the any_of below.
  if (is_empty_array(value) || key == "$comment") return true;
  if (key == "$and" || key == "$or") return group_constrains_nothing(key, value);
  return false;
}

// "$and" matches everything when every element does; "$or" as soon as one element does.
bool group_constrains_nothing(std::string_view key, const Json& value) {
  // A group whose value is not an array is taken as a real constraint.
  if (!value.is_array()) return false;
  auto nothing = [](const Json& element) { return constrains_nothing(element); };
  // Example: {"$or": [{"a": 1}, {}]} matches everything because {} does, while {"$and": [{}, {"a":
  // 1}]} does not because {"a": 1} constrains.
  return key == "$and" ? std::all_of(value.begin(), value.end(), nothing)
                       : std::any_of(value.begin(), value.end(), nothing);
}

// The members of an operator's object whose field the context may write; the others are dropped.
// "$rename" also names its destination field in the value, which must be writable too.
Json writable_members(const NameSet& writable, std::string_view op, const Json& fields) {
  Json kept = Json::object();
  for (const auto& [key, value] : fields.items()) {
    // Checked by path root, so "a.b" is kept when "a" is writable.
    if (!key_is_writable(writable, key)) continue;
    // For {"$rename": {"a": "b"}} both "a" and "b" must be writable; a non-string destination is
    // judged by its source key alone.
    if (op == "$rename" && value.is_string() && !key_is_writable(writable, value.get_ref<const std::string&>()))
      continue;
    kept[key] = value;
  }
  return kept;
}

// A caller's own "$set" to null writes null, as the document store does, except a null "createdBy"
// under a context held to its own userId: the creator check lets that one through because it is
// never written, and the document keeps its creator.
void drop_null_creator(Json& set, const MaybeContext& ctx) {
  // Without a context, or under an internal one, a null "createdBy" stays and writes null like any
  // other field.
  if (!ctx || ctx->internal) return;
  if (auto creator = set.find("createdBy"); creator != set.end() && creator->is_null()) set.erase(creator);
}

}  // namespace

// Copies, then strips the copy in place through the rvalue overload.
Json remove_undefined(const Json& value) { return remove_undefined(Json(value)); }

Json remove_undefined(Json&& value) {
  if (value.is_object())
    for (auto it = value.begin(); it != value.end();) it = it->is_null() ? value.erase(it) : std::next(it);
  return std::move(value);
}

bool has_raw_operators(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items())
    if (is_operator_key(key)) return true;
  return false;
}

// Null data is accepted as no data.
Status check_update_data(const Json& data) {
  if (data.is_null()) return {};
  if (!data.is_object()) return fail(fill(write_msg::kUpdateDataNotObject, {compact(data)}));
  // Remember the last operator key and the last field key seen, so a mixed refusal can name one of
  // each.
  const std::string* an_operator = nullptr;
  const std::string* a_field = nullptr;
  for (const auto& [key, value] : data.items()) {
    if (!is_operator_key(key)) {
      a_field = &key;
    } else if (!value.is_object()) {
      return fail(fill(write_msg::kOperatorNotObject, {key, compact(value)}));
    } else {
      an_operator = &key;
    }
  }
  // Example: {"$set": {"a": 1}, "b": 2} is refused for mixing the two forms.
  if (an_operator && a_field) return fail(fill(write_msg::kUpdateMixesForms, {*an_operator, *a_field}));
  return {};
}

Status check_document_data(const Json& data) {
  if (data.is_null()) return {};
  if (!data.is_object()) return fail(fill(write_msg::kDocumentDataNotObject, {compact(data)}));
  for (const auto& [key, value] : data.items())
    if (is_operator_key(key)) return fail(fill(write_msg::kDocumentOperator, {key}));
  return {};
}

bool is_blank_condition(const Json& condition) {
  // All scalars other than null, such as 0 or "x", count as conditions; {} is blank because all_of
  // over no values is true.
  if (condition.is_null()) return true;
  if (condition.is_array()) return condition.empty();
  if (!condition.is_object()) return false;
  return std::all_of(condition.begin(), condition.end(), is_empty_array);
}

bool constrains_nothing(const Json& condition) {
  if (condition.is_null()) return true;
  // [] holds no element and so constrains nothing.
  if (condition.is_array())
    return std::all_of(condition.begin(), condition.end(), [](const Json& e) { return constrains_nothing(e); });
  if (!condition.is_object()) return false;
  for (const auto& [key, value] : condition.items())
    if (!entry_constrains_nothing(key, value)) return false;
  return true;
}

Status check_option_names(const Json& options, std::string_view planner, std::span<const std::string_view> taken) {
  if (options.is_null()) return {};
  if (!options.is_object()) return fail(fill(write_msg::kOptionsNotObject, {planner, compact(options)}));
  for (const auto& [key, value] : options.items()) {
    // Known keys pass; the first unknown key in the object's iteration order ends the check.
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
    std::string listed;
    // The list of accepted names is built only for the refusal message, joined by a separator.
    for (std::string_view name : taken) listed.append(listed.empty() ? "" : "、").append(name);
    return fail(fill(write_msg::kOptionRefused, {planner, key, listed}));
  }
  return {};
}

Result<Json> find_one_and_update_options(const Json& options) {
  static constexpr std::string_view kTaken[] = {"returnDocument", "upsert"};
  if (auto ok = check_option_names(options, "plan_update", kTaken); !ok) return failure_of(ok);
  Json out = Json::object();
  // Without a "returnDocument" option the updated document is returned.
  std::string_view which = "after";
  if (const Json* returned = member(options, "returnDocument")) {
    const std::string* text = returned->is_string() ? &returned->get_ref<const std::string&>() : nullptr;
    if (!text || (*text != "after" && *text != "before"))
      return fail(fill(write_msg::kReturnDocumentValue, {compact(*returned)}));
    which = *text;
  }
  out["returnDocument"] = which;
  if (const Json* upsert = member(options, "upsert")) {
    // Anything but false is refused; "upsert" appears in the output only when the caller gave it.
    if (*upsert != false) return fail(fill(write_msg::kUpdateNeverUpserts, {compact(*upsert)}));
    out["upsert"] = false;
  }
  return out;
}

Json object_of(const Json& value) { return value.is_object() ? value : Json::object(); }

Json object_of(Json&& value) { return value.is_object() ? std::move(value) : Json::object(); }

bool has_trim_str(const Json& value) {
  // A string of only whitespace, such as "  ", counts as absent.
  if (value.is_string()) return !trim_unicode_space(value.get_ref<const std::string&>()).empty();
  // Arrays and objects count even when empty; other scalars go by is_truthy.
  return value.is_array() || value.is_object() || is_truthy(value);
}

bool needs_new_id(const Schema& schema, const Json& doc) {
  // A document whose "_id" is "" or null on a model with an idPrefix still needs a Host id.
  return !truthy_member(doc, "_id") && !schema.idPrefix.empty();
}

Result<std::string> checked_host_id(const Schema& schema, std::string id) {
  if (id.empty()) return fail(fill(write_msg::kEmptyHostId, {schema.name}));
  return id;
}

Json build_set_data(const Schema& schema, const MaybeContext& ctx, const Json& data) {
  // Filter to writable fields, drop nulls, fall back to {} for non-objects, then remove "_id",
  // which key_is_writable always lets through.
  Json set = object_of(remove_undefined(filter_writable_data(schema, ctx, data)));
  set.erase("_id");
  return set;
}

Json build_raw_update(const Schema& schema, const MaybeContext& ctx, const Json& data, std::int64_t now) {
  Json update = data;
  // Without a context the caller's update is kept whole; only the timestamp below is added.
  if (ctx && update.is_object()) {
    const NameSet writable = get_writable_fields(schema, ctx);
    Json kept = Json::object();
    for (auto& [key, value] : update.items()) {
      const bool is_op = is_operator_key(key);
      if (!is_op) {
        // Plain keys beside operators are kept or dropped by writability alone.
        if (key_is_writable(writable, key)) kept[key] = std::move(value);
      } else if (!value.is_object()) {
        kept[key] = std::move(value);  // names no field; the database refuses it as it stands
      } else {
        Json fields = writable_members(writable, key, value);
        if (key == "$set") drop_null_creator(fields, ctx);
        // An operator whose fields were all filtered out stays as an empty object.
        kept[key] = std::move(fields);
      }
    }
    update = std::move(kept);
  }
  if (schema.timestamps && update.is_object()) {
    auto set = update.find("$set");
    // An existing "$set" object keeps its members and gains "updatedAt"; a non-object "$set" is
    // replaced: {"$inc": {"n": 1}} becomes {"$inc": {"n": 1}, "$set": {"updatedAt": now}}.
    Json stamped = set != update.end() && set->is_object() ? std::move(*set) : Json::object();
    stamped["updatedAt"] = now;
    update["$set"] = std::move(stamped);
  }
  return update;
}

Result<Json> build_update_doc(const Schema& schema, const MaybeContext& ctx, const Json& data,
                              std::int64_t now, bool require_field) {
  // require_field applies only to plain data; operator data is never refused for leaving nothing
  // to update.
  if (has_raw_operators(data)) return build_raw_update(schema, ctx, data, now);
  Json set = build_set_data(schema, ctx, data);
  // Tested before "updatedAt" is added, so data such as {"_id": "x"} fails instead of writing only
  // a timestamp.
  if (require_field && set.empty()) return fail(std::string(write_msg::kNothingToUpdate));
  if (schema.timestamps) set["updatedAt"] = now;
  return Json{{"$set", std::move(set)}};
}

bool for_each_written_field(const Json& data, const std::function<bool(std::string_view, const Json*)>& visit) {
  if (!data.is_object()) return true;
  for (const auto& [key, value] : data.items()) {
    const bool is_op = is_operator_key(key);
    if (!is_op) {
      if (!visit(key, &value)) return false;
      continue;
    }
    // A non-object operator value names no field to visit.
    if (!value.is_object()) continue;
    const bool sets_values = key == "$set" || key == "$setOnInsert";
    for (const auto& [field, operand] : value.items()) {
      // Only "$set" and "$setOnInsert" pass the value; "$unset", "$inc" and the like pass nullptr
      // because the field changes without a stated value.
      if (!visit(field, sets_values ? &operand : nullptr)) return false;
      // The "$rename" destination is visited after its source, so {"$rename": {"a": "createdBy"}}
      // reaches the visitor as "createdBy" with nullptr.
      if (key == "$rename" && operand.is_string() && !visit(operand.get_ref<const std::string&>(), nullptr))
        return false;
    }
  }
  return true;
}

Status refuse_foreign_creator(const MaybeContext& ctx, const Json& data, FalsyCreator falsy) {
  if (!ctx || ctx->internal) return {};
  const bool own = for_each_written_field(data, [&](std::string_view field, const Json* value) {
    // Fields outside "createdBy" are not judged; "createdBy.x" has root "createdBy" and is.
    if (path_root(field) != "createdBy") return true;
    // A null value always passes as never written; with Replaced a falsy one such as "" or 0
    // passes too, since a new document gets its creator instead.
    if (value && (value->is_null() || (falsy == FalsyCreator::Replaced && !is_truthy(*value)))) return true;
    // Anything else passes only as a top-level string equal to the userId: for "u1", {"createdBy":
    // "u1"} passes while {"createdBy.x": "u1"}, {"$unset": {"createdBy": 1}} or a context without
    // a userId are refused.
    return value && field == "createdBy" && value->is_string() && ctx->userId &&
           value->get_ref<const std::string&>() == *ctx->userId;
  });
  if (own) return {};
  return fail(std::string(write_msg::kForeignCreator));
}

bool key_is_writable(const NameSet& writable, std::string_view key) {
  // An empty writable handle means no restriction, so every key passes.
  return !writable || key == "_id" || writable->contains(path_root(key));
}

Result<std::string> IdCursor::next() {
  if (pos_ >= ids_.size()) return fail(std::string(write_msg::kIdsExhausted));
  // Hands out the current id, then advances, so no id is given twice.
  return ids_[pos_++];
}

Result<std::string> IdCursor::next_for(const Schema& schema, const Json& doc) {
  // The empty text signals that no id was taken; the position does not move.
  if (!needs_new_id(schema, doc)) return std::string();
  return next();
}

}  // namespace quarnel
