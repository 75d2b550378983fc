// The names the planner writes into stages and commands for a later reader to recognise: the
// translation (relation-predicate aliases, the empty-table row of a grouped query), the planner's own
// later steps (the owner and one-document arguments) and the host (the phase-one ids). Each name has
// its builder and its reader here, and nowhere else is it spelled.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types.hpp"

namespace quarnel::plan_name {

// ---- Relation predicates --------------------------------------------------------------------------

// "__rp<index>__<relation>": the `as` of the $lookup of the index-th predicate of a condition, and the
// root of its proxy keys ("<alias>.0").
std::string predicate_alias(std::size_t index, std::string_view relation);
// The name begins as a predicate alias does (a proxy key too).
bool is_predicate_alias(std::string_view name);
// The relation of a predicate alias; nothing for any other name.
std::optional<std::string_view> predicate_relation(std::string_view alias);
// "<alias>.0": the key of the proxy condition that stands for the predicate in the caller's condition.
std::string predicate_proxy_key(std::string_view alias);
// The alias of a proxy key: the key up to its last "." (the whole key without one).
std::string_view predicate_proxy_alias(std::string_view key);

// "__rn<index>__<relation>": the `as` of a nested relation's $lookup inside a predicate.
std::string nested_alias(std::size_t index, std::string_view relation);
// The relation of a nested alias; nothing for any other name.
std::optional<std::string_view> nested_relation(std::string_view alias);

// ---- Computed aggregates --------------------------------------------------------------------------

// The let variable of a computed aggregate's $lookup. The translation reads the correlation test
// whatever the variable is called.
inline constexpr std::string_view kAggregateVariable = "aggv";

// ---- The one row of a grouped query without keys ---------------------------------------------------

// {"$facet": {"__rows": [{"$match": {}}]}}: the table as one array of rows, so that an empty one
// still gives a row. (A server refuses an empty sub-pipeline.)
Json empty_table_facet();
// {"$replaceRoot": {"newRoot": {"$ifNull": [<first row>, defaults]}}}: the first row, or `defaults`.
Json empty_table_first_row(Json defaults);
// The stage of kind `kind` with value `value` is one of the two above.
bool is_empty_table_stage(std::string_view kind, const Json& value);

// ---- Arguments the planner adds to a query's params -------------------------------------------------

// The params keys of the owner condition the planner merges in and of the one-document limit.
inline constexpr std::string_view kOwnerParam = "__core_owner__";
inline constexpr std::string_view kOneLimitParam = "__core_one_limit__";
// The argument reference to the params key `key` ("@<key>"), as `param_key` reads it back.
std::string param_ref(std::string_view key);

// ---- Two-phase plans ----------------------------------------------------------------------------

// The value the host replaces with the ids phase one found, in phase two's {"_id": {"$in": ...}}.
inline constexpr std::string_view kPhaseOneIds = "{{phase1.ids}}";

}  // namespace quarnel::plan_name
