// Update documents and Host id supply shared by the write planners: the "$set" and raw-operator update
// documents, the conditions that would match everything, findOneAndUpdate options, and the cursor over
// the ids the Host supplied. Permission decisions and the planners themselves live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// A copy without the null-valued members of an object's top level (null stands for a value the
// caller left undefined, which is never written). Nested values and non-objects are copied as they are.
Json remove_undefined(const Json& value);
Json remove_undefined(Json&& value);  // drops the nulls in place

// True for an object with at least one non-empty key starting with "$" ({"a$": 1} is not one).
bool has_raw_operators(const Json& value);

// Update data in its one form: null, fields only, or update operators only, each operator's value an
// object of fields. Mixing the two forms, or data that is no object, is refused.
Status check_update_data(const Json& data);

// The data of a document to write (insert, upsert, nested mutation): an object (null stands for the
// empty one) with no "$" key at its top, where it would be read as an update operator or written as a
// field named like one. Any other value would be written as an empty document.
Status check_document_data(const Json& data);

// The narrow test: null, [], {} and objects whose every value is an empty array ({"$and": []}).
bool is_blank_condition(const Json& condition);

// The test every write planner refuses on: `is_blank_condition`, plus conditions whose logical groups
// constrain nothing at any depth ({"$and": [{}]}, an "$or" holding an element that matches everything),
// and "$comment" beside nothing else.
bool constrains_nothing(const Json& condition);

// The first check of a write planner's options: null (none given) or an object whose every key is one
// of `taken`; any other option, or options that are no object, are refused naming `planner`.
Status check_option_names(const Json& options, std::string_view planner, std::span<const std::string_view> taken);

// The options of plan_update's findOneAndUpdate: {"returnDocument": "after"} overlaid with the caller's
// "returnDocument" ("after" or "before") and "upsert", which may only be false (an update never
// inserts: a new document goes through plan_upsert and its checks). Any other option is refused.
Result<Json> find_one_and_update_options(const Json& options);

// A copy of an object, or {} for any other value.
Json object_of(const Json& value);
Json object_of(Json&& value);  // moves an object instead of copying it

// Truthiness where a string counts only when it holds a non-whitespace character.
bool has_trim_str(const Json& value);

// Whether the document lacks a truthy "_id" while the model has an idPrefix, so the Host must supply one.
bool needs_new_id(const Schema& schema, const Json& doc);

// The host's id for a document that needs one; an empty id would write every such document under "".
Result<std::string> checked_host_id(const Schema& schema, std::string id);

// The writable, defined, non-"_id" members of plain update data. May be empty.
Json build_set_data(const Schema& schema, const MaybeContext& ctx, const Json& data);

// The caller's own update operators. With a context every operator (and every plain key beside them)
// keeps only the fields the context may write, as "$set" does; timestamps add "updatedAt" to "$set".
// A "$set" to null is kept (it writes null), but for a null "createdBy" under a context that is not
// internal, which `refuse_foreign_creator` admits as never written.
Json build_raw_update(const Schema& schema, const MaybeContext& ctx, const Json& data, std::int64_t now);

// The update document of update data: the caller's own operators (`build_raw_update`), or
// {"$set": `build_set_data`} with "updatedAt" when the model keeps timestamps. With `require_field`,
// plain data that leaves no field to set fails with "没有提供要更新的字段" (tested before "updatedAt").
Result<Json> build_update_doc(const Schema& schema, const MaybeContext& ctx, const Json& data,
                              std::int64_t now, bool require_field);

// Calls `visit(field, value)` for every field a write's data names, until it returns false: plain
// keys and the members of "$set" / "$setOnInsert" with their values, the members of any other
// operator object (and a "$rename" destination) with nullptr, since they change the field by other
// means. Gives false when `visit` stopped it.
bool for_each_written_field(const Json& data, const std::function<bool(std::string_view, const Json*)>& visit);

// How a write treats a falsy "createdBy" of its data: a new document's is replaced by its creator, an
// update writes it (only null, a value left undefined, is never written).
enum class FalsyCreator { Replaced, Written };

// Under a context that is not internal a document is always written as the context's own: data that
// sets "createdBy" to anything but the context's userId (or changes it by any other operator) is
// refused, except a value the write never writes (`falsy`).
Status refuse_foreign_creator(const MaybeContext& ctx, const Json& data, FalsyCreator falsy);

// The write filter's rule for one key: "_id" always passes, any other key by the field at its root.
// `writable` is `get_writable_fields` (none: every key).
bool key_is_writable(const NameSet& writable, std::string_view key);

// The Host-supplied ids of one planning call, handed out in order, never reused.
class IdCursor {
 public:
  explicit IdCursor(const std::vector<std::string>& ids) : ids_(ids) {}
  // The cursor reads the caller's list in place: a temporary list would be gone before the first id.
  explicit IdCursor(std::vector<std::string>&& ids) = delete;

  // The next id; fails with "Host 供给的 newId 数量不足" when none is left, without advancing.
  Result<std::string> next();

  // The next id when the document needs one (`needs_new_id`), else the empty text, taking none.
  Result<std::string> next_for(const Schema& schema, const Json& doc);

 private:
  const std::vector<std::string>& ids_;
  std::size_t pos_ = 0;
};

}  // namespace quarnel
