/*
 * Value helpers for the core's Json type: freeing trees from the leaves up, truthiness, zero
 * values by type word, id keys, and finding NaN or infinite numbers with the path to them.
 * find_non_finite serves both has_non_finite and non_finite_path. compact is the never-throwing
 * text that id_key, quoted and show_option all build on.
 */
#include "types.hpp"

#include <cmath>

namespace quarnel {

namespace {

// Frees the values under `value` from the leaves up, below `depth` levels of nesting.
void release_below(Json& value, int depth) {
  // Stopping at the bound keeps recursion within kMaxDepth; a subtree left here is freed when
  // release assigns null.
  if (depth >= kMaxDepth) return;  // what is deeper is left to the destructor
  if (value.is_array()) {
    Json::array_t& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      // Scalars need no recursion; the clear below frees them.
      if (item.is_structured()) release_below(item, depth + 1);
    }
    // Children are emptied first, so each destructor run by clear finds nothing nested left to
    // walk.
    items.clear();
  } else if (value.is_object()) {
    Json::object_t& members = value.get_ref<Json::object_t&>();
    for (auto& entry : members) {
      if (entry.second.is_structured()) release_below(entry.second, depth + 1);
    }
    members.clear();
  }
}

}  // namespace

void release(Json& value) {
  release_below(value, 0);
  value = nullptr;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value, the marker a failed parse leaves, counts as false, like null.
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get_ref<const Json::boolean_t&>();
    case Json::value_t::number_integer:
      return value.get_ref<const Json::number_integer_t&>() != 0;
    case Json::value_t::number_unsigned:
      return value.get_ref<const Json::number_unsigned_t&>() != 0;
    case Json::value_t::number_float:
      // -0.0 == 0.0, so it is false; NaN != 0.0, so NaN is true.
      return value.get_ref<const Json::number_float_t&>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const Json::string_t&>().empty();
    default:
      return true;
  }
}

Json get_default(std::string_view type) {
  if (type == "int" || type == "long" || type == "float" || type == "double") return Json(0);
  if (type == "string") return Json("");
  if (type == "boolean") return Json(false);
  if (type == "array") return Json::array();
  if (type == "object") return Json::object();
  return Json();
}

std::string id_key(const Json& value) {
  if (value.is_string()) return value.get_ref<const Json::string_t&>();
  if (value.is_object()) {
    auto oid = value.find("$oid");
    // A non-string $oid falls through, so {"$oid":7} keys as its own compact text.
    if (oid != value.end() && oid->is_string()) return oid->get_ref<const Json::string_t&>();
  }
  return compact(value);
}

namespace {

// Whether `value` holds a NaN or infinite number; `path` then gets the steps to the first one, the
// deepest first.
bool find_non_finite(const Json& value, std::vector<std::string>& path) {
  // Only floats can be NaN or infinite; integers never are.
  if (value.is_number_float()) return !std::isfinite(value.get_ref<const Json::number_float_t&>());
  if (!value.is_structured()) return false;
  std::size_t index = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++index) {
    if (!find_non_finite(*it, path)) continue;
    // Steps are pushed as the recursion unwinds, deepest first: {"a":{"$in":[1,NaN]}} gives "1",
    // "$in", "a". Objects are walked in key order.
    path.push_back(value.is_object() ? it.key() : std::to_string(index));
    return true;
  }
  return false;
}

}  // namespace

bool has_non_finite(const Json& value) {
  std::vector<std::string> steps;
  return find_non_finite(value, steps);
}

std::string_view non_finite_name(double value) {
  // NaN is checked first because every comparison with NaN is false, so value > 0 would send it to
  // "-Infinity".
  return std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
}

std::optional<std::string> non_finite_path(const Json& value) {
  std::vector<std::string> steps;
  if (!find_non_finite(value, steps)) return std::nullopt;
  // No steps means the value itself is the non-finite number.
  if (steps.empty()) return std::string("(根)");
  std::string path;
  // The steps are read in reverse to put the root first, e.g. "a.$in.1".
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!path.empty()) path += '.';
    path += *step;
  }
  return path;
}

std::string compact(const Json& value) {
  // An indent of -1 means no whitespace, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quoted(std::string_view text) {
  return compact(Json(std::string(text)));
}

std::string show_option(const std::optional<std::string_view>& text) {
  if (!text) return "None";
  return "Some(" + quoted(*text) + ")";
}

std::string_view path_root(std::string_view path) {
  // With no dot, find gives npos and substr(0, npos) returns the whole path.
  return path.substr(0, path.find('.'));
}

}  // namespace quarnel
