// Small pieces that the stage builders share: the order and paging stages, the text2query row limits
// and feature refusal, the aggregate aliases named by a having condition, and Unicode white-space
// trimming. Nothing here looks at a schema.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pipeline/ast.hpp"
#include "schema/registry.hpp"
#include "sort_order.hpp"
#include "text.hpp"
#include "types.hpp"

namespace quarnel {

// An array of the values in turn: make_array(a, std::move(b)). A braced list (Json::array({a, b}))
// copies every element out of the list, moved ones too.
template <typename... Values>
Json make_array(Values&&... values) {
  Json out(Json::value_t::array);
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(sizeof...(Values));
  (elements.emplace_back(std::forward<Values>(values)), ...);
  return out;
}

// An empty array with room for `capacity` elements: a stage list grows without moving its stages.
inline Json array_with_room(std::size_t capacity) {
  Json out(Json::value_t::array);
  out.get_ref<Json::array_t&>().reserve(capacity);
  return out;
}

// The row limit that text2query puts on every root query and every numeric relation limit.
inline constexpr std::int64_t kText2QueryMaxLimit = 1000;

// The value of a level's sort as the core writes it: written from `keys` (the sort's keys in the order
// they apply, read from `sort` where it was bound) so that the host sees them in that order; a value
// that is no object stays as given, for the stage checks to quote.
Json sort_value(const Json& sort, const SortOrder& keys);

// {"$sort": sort_value(sort, keys)}: every $sort stage the core writes for a level's sort is made here.
Json sort_stage(const Json& sort, const SortOrder& keys);

// Marks every sort order inside stages the caller wrote ("$sort" stages and the "sortBy" of
// window and accumulator operators, nested pipelines included) to be shown in the caller's order.
void mark_sort_stages(Json& stages);

// Appends {"$sort"}, {"$skip"}, {"$limit"} in that order, each only when given (non-null pointer)
// and not JSON null; the sort is written by `sort_stage` from `sort_keys`, the others copied unchanged.
void append_order(Json& stages, const Json* sort, const SortOrder& sort_keys, const Json* skip, const Json* limit);

// The root limit: under text2query always given, a number cut toward zero to at most 1000 and
// anything else 1000; under standard the value unchanged (none stays none).
std::optional<Json> force_t2q_limit(const Registry& registry, const Json* limit);

// A relation limit: under text2query a number is cut as for the root limit, every other value (null
// and texts included) passes unchanged; none stays none.
std::optional<Json> clamp_t2q_limit(const Registry& registry, const Json* limit);

// Offers every field key of a having condition (through "$and"/"$or"/"$nor" arrays, passing over
// other "$" keys) to `accepts`, and adds the accepted ones to `names`.
void collect_having_agg_refs(const Json& having, const std::function<bool(std::string_view)>& accepts,
                             std::set<std::string, std::less<>>& names);

// The uniform refusal of a feature that text2query switches off.
std::string t2q_refusal(std::string_view feature);

// Fails with `t2q_refusal(feature)` under text2query; succeeds under standard.
Status forbid_t2q(const Registry& registry, std::string_view feature);

}  // namespace quarnel
