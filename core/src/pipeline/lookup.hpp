// Relation `$lookup` stages: one correlated stage per selected relation (join test, the relation's
// own condition, order and paging, the target's owner condition, nested relations, its projection),
// with the nesting limits of relations; and the let and join expressions that other relation stages
// (aggregates, relation predicates) build theirs from, with the reading of a sub-pipeline's conditions
// that takes the join test back out. Read permission is checked by the planner.
// The SQL translation turns these stages into LEFT JOINs: dialect/join.hpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// Deepest relation nesting: a relation at depth >= the maximum is refused.
inline constexpr unsigned kMaxRelationDepth = 10;
inline constexpr unsigned kMaxRelationDepthText2Query = 3;
// A paging relation (skip or limit given) is refused once this many paging relations enclose it.
inline constexpr unsigned kMaxPagingDepth = 4;

// The stage of relation `name` selected as `rel` on `parent`, whose target model is `target`.
// `depth` counts the enclosing relations, `paging_depth` the enclosing ones that page. The caller
// checks that `parent` declares the relation and follows a "one" relation's stage by `unwind_stage`.
Result<Json> build_lookup(std::string_view name, const RelAst& rel, const RelationDef& def,
                          const Schema& target, const Schema& parent, unsigned depth, unsigned paging_depth,
                          const Registry& registry, const MaybeContext& ctx);

// Folds every relation selected more than once (at any depth) into its first selection, which keeps
// its place: fields in order without repeats, nested relations (merged in turn), and the arguments,
// which must agree (the same bound value, or none, for each name); disagreeing ones are refused. Two
// lookups under one name would leave only the later one's documents. The work grows with the
// selections, however many repeat one name.
Status merge_repeated_relations(RelList& relations);

// {"$unwind": {"path": "$<name>", "preserveNullAndEmptyArrays": true}}.
Json unwind_stage(std::string_view relation);

// "关系 "<relation>" 未在 schema "<model>" 中定义".
std::string relation_not_declared(std::string_view relation, std::string_view model);

// The let variable `prefix` + local field ("rel_", "nrel_"). A local field that a variable name could
// not hold ("a.b", "user-id", non-ASCII) is written with "_" doubled and every other byte outside
// ASCII letters and digits as "_" and two hex digits, so the name stays valid and distinct; a field
// of ASCII letters, digits and "_" is taken as it is.
std::string let_var_name(std::string_view prefix, std::string_view local_field);

// The let value of a local field: {"$cond": [{"$isArray": "$f"}, "$f", []]} for an array field,
// else {"$ifNull": ["$f", null]}.
Json rel_let_expr(std::string_view local_field, bool is_array);

// The join test {"$expr": {"$in"|"$eq": ["$<foreign>", "$$<variable>"]}}: "$in" for an array local
// field, the foreign field first.
Json rel_match_expr(std::string_view foreign_field, std::string_view variable, bool is_array);

// Whether the schema declares `field` with the type exactly "array".
bool is_array_local_field(const Schema& schema, std::string_view field);

// The conditions of a sub-pipeline's `$match` stages (the items of an "$and" and the keys beside it),
// in order, without the correlated join test: {"$expr": {"$eq"|"$in": ["$<field>", "$$<variable>"]}},
// as `rel_match_expr` writes it, whatever the names. `join_tests`, when given, counts the tests left out.
std::vector<Json> lookup_conditions(std::span<const Json> stages, std::size_t* join_tests = nullptr);

// None for no condition, the one condition alone, or {"$and": [...]}.
std::optional<Json> all_of(std::vector<Json> conditions);

// The conditions of `lookup_conditions`, joined by `all_of`.
std::optional<Json> lookup_extra_condition(std::span<const Json> stages);

}  // namespace quarnel
