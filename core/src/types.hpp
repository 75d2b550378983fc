// The value currency of the core: the JSON type, the result type every fallible function returns,
// and the one depth bound for nested values. The value rules (truthiness, defaults by type, id keys)
// live beside them here too.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_allocator.hpp"
#include "json_object.hpp"

namespace quarnel {

// nlohmann's JSON with objects that keep their keys sorted (iteration, comparison, text); an object at
// a sort position also holds the order its keys were given in (json_object.hpp, sort_order.hpp).
// Objects, members and strings are allocated by JsonAllocator, arrays are std::vector<Json>.
using Json = nlohmann::basic_json<GivenOrderMap, JsonArray, std::string, bool, std::int64_t, std::uint64_t, double,
                                  JsonAllocator>;

// An object that holds no given order costs no more than a plain map: libstdc++ pads the comparator's
// slot to a word before the tree's header, so a comparator of one pointer fills what was padding.
// libc++ packs an empty comparator beside the element count, so there the pointer adds one word.
using PlainJsonMap = std::map<std::string, Json, std::less<>, JsonAllocator<std::pair<const std::string, Json>>>;
#if defined(__GLIBCXX__)
static_assert(sizeof(Json::object_t) == sizeof(PlainJsonMap));
#else
static_assert(sizeof(Json::object_t) <= sizeof(PlainJsonMap) + sizeof(void*));
#endif

// The members of an object in the order their keys were given, where the object holds that order (an
// object at a sort position, as the host's dict or JSON text gave it), else in key order; nothing for a
// value that is not an object. Only the reader of sort orders asks for it.
inline Json::object_t::GivenOrder given_order(const Json& object) {
  static const Json::object_t kNoMembers;
  return (object.is_object() ? object.get_ref<const Json::object_t&>() : kNoMembers).given_order();
}

// The one way a sort order is made: the same object, marked so that the host sees its keys in
// the order they were given, which is the order the sort applies them in.
inline Json as_sort(Json order) {
  if (order.is_object()) order.get_ref<Json::object_t&>().show_given_order();
  return order;
}

// JSON text as a Json value, as Json::parse reads it (and throws on text that is not JSON), each object
// at a sort position holding the order its keys were given in (sort_order.hpp): the reader of
// commands and params that tests and tools write as text.
Json parse_json_with_sort_orders(std::string_view text);

namespace literals {
// JSON text as a Json value, for tests: R"({"a": 1})"_json.
inline Json operator""_json(const char* text, std::size_t size) { return parse_json_with_sort_orders({text, size}); }
}  // namespace literals

// Every fallible core function returns its value or the whole message text of its failure.
template <typename T>
using Result = std::expected<T, std::string>;

// A plain success with nothing to return.
using Status = Result<void>;

// A new failure with its whole message text: `return fail(fill(msg::kX, {name}));`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The failure of a callee handed upward unchanged, whatever its value type:
// `if (!found) return failure_of(found);`. A failure that adds to the text is a new `fail`.
template <typename T>
std::unexpected<std::string> failure_of(const Result<T>& failed) {
  return std::unexpected<std::string>(failed.error());
}
template <typename T>
std::unexpected<std::string> failure_of(Result<T>&& failed) {
  return std::unexpected<std::string>(std::move(failed).error());
}

// Nested values deeper than this are refused where they enter the core (host conversion, JSON text,
// GQL text), so no recursive walk of the core can exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Frees a tree of values and leaves null in its place, for the places that drop large trees (the
// units' rows once merged, documents once converted). The Json destructor first moves every value it
// frees through a heap stack of its own; this frees each level's values in place from the leaves up
// (as deep as kMaxDepth, the destructor takes the rest), at about a third less.
void release(Json& value);

// A rule list of role words. Absent (not declared) and empty (declared, no word) mean different
// things to the permission engine, so the optional is part of the type.
using RuleList = std::optional<std::vector<std::string>>;

// null, false, any zero number (0, 0u, 0.0, -0.0) and "" are false; everything else, empty arrays
// and objects included, is true.
bool is_truthy(const Json& value);

// The zero value of a field type word: integer 0 for "int"/"long"/"float"/"double", "" for
// "string", false for "boolean", [] for "array", {} for "object", null for anything else.
// Words match exactly ("Int" and "number" give null).
Json get_default(std::string_view type);

// The text under which two document ids compare equal: a string as itself, {"$oid": "<s>"} as s,
// anything else as its compact JSON text (so the integer 5 and the float 5.0 differ).
std::string id_key(const Json& value);

// Whether `value` holds a NaN or infinite number at any depth.
bool has_non_finite(const Json& value);

// The name of a NaN or infinite double as the document store writes it: "NaN", "Infinity" or
// "-Infinity".
std::string_view non_finite_name(double value);

// The path ("a.$in.1") of the first NaN or infinite number in `value`, "(根)" when it is `value`
// itself; nullopt when every number is finite. Nothing is allocated until one is found.
std::optional<std::string> non_finite_path(const Json& value);

// Compact JSON text that never throws: invalid UTF-8 inside strings is replaced, not reported.
std::string compact(const Json& value);

// A string value shown in double quotes with JSON backslash escapes, as messages quote texts.
std::string quoted(std::string_view text);

// An optional text as messages show it: None, or Some("<text>").
std::string show_option(const std::optional<std::string_view>& text);

// The part of a dotted path before its first "." (the whole path when it has none).
std::string_view path_root(std::string_view path);

namespace detail {
inline void put_members(Json::object_t&) {}
template <typename Value, typename... Rest>
void put_members(Json::object_t& out, std::string_view key, Value&& value, Rest&&... rest) {
  // Members mostly come in key order: hinted at the end, each is placed without a search of the tree
  // (a key out of order is searched for as by emplace, and recorded the same way).
  out.emplace_hint(out.end(), std::string(key), Json(std::forward<Value>(value)));
  put_members(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// An object from keys and values in turn: make_object("a", 1, "b", std::move(value)). A braced list
// ({{"a", 1}, {"b", value}}) first builds every member as a two-element array and then moves it into
// place, which costs twice the allocations on paths that build many small objects. As with the list,
// the first of two equal keys wins.
template <typename... Members>
Json make_object(Members&&... members) {
  static_assert(sizeof...(Members) % 2 == 0, "keys and values come in pairs");
  Json out(Json::value_t::object);
  detail::put_members(out.get_ref<Json::object_t&>(), std::forward<Members>(members)...);
  return out;
}

}  // namespace quarnel
