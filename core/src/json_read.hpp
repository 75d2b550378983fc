// Reading JSON values that arrive from outside (definitions, params, command documents, rows) without
// assuming their kinds: a member that is absent, or a value of another kind than expected, reads as
// "not there" instead of throwing. Shared by every layer that walks such documents.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "types.hpp"

namespace quarnel {

// The member `key` of `value`, or nullptr when `value` is no object or has no such member.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Present and not null: a null argument or option counts as not given.
inline bool given(const Json* value) { return value != nullptr && !value->is_null(); }

// The text of a string value, or nullptr for anything else (absent included).
inline const std::string* text_of(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The text of the string member `key`, or `fallback` when it is absent or not a string.
inline std::string_view text_member(const Json& value, std::string_view key, std::string_view fallback = {}) {
  const std::string* text = text_of(member(value, key));
  return text != nullptr ? std::string_view(*text) : fallback;
}

// Whether the member `key` is there and truthy by the value rules (`is_truthy`).
inline bool truthy_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && is_truthy(*found);
}

// The elements of an array value; none for anything else (absent included).
inline std::span<const Json> elements(const Json* value) {
  if (value == nullptr || !value->is_array()) return {};
  const auto& array = value->get_ref<const Json::array_t&>();
  return {array.data(), array.size()};
}

// The condition operators that join conditions ("$and", "$or", "$nor"), each over an array of them.
inline bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Whether `value` is an object with an operator key ("$eq", "$in", ...): a condition on a field, not
// a value it is compared with.
inline bool is_operator_object(const Json& value) {
  return value.is_object() &&
         std::ranges::any_of(value.items(), [](const auto& item) { return item.key().starts_with('$'); });
}

}  // namespace quarnel
