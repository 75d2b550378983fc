// The typed form of a relation predicate (a condition entry keyed by a relation whose value is an
// aggregate test over the related documents) and its `$lookup` stage: the one writer of that stage
// and the one reader back. The planner reads the caller's predicate value into this form
// (pipeline/relation_filter.hpp) and plans it (relation_filter_plan.hpp); the SQL translation reads the
// stage back into it and builds its EXISTS subquery from it (dialect/relpred.hpp).
//
// The stage: {"$lookup": {"as": "__rp<N>__<relation>", "from", "let", "pipeline": [
//   one $lookup "__rn<i>__<relation>" per nested relation (its join test and owner condition),
//   {"$match": join test, filter, each nested relation's conditions behind "__rn<i>__<relation>.", owner condition},
//   {"$group": {"_id": the foreign field (null over an array local field), alias: accumulator...}},
//   {"$match": having}]}}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// A relation of the predicate's target model that its filter reaches into (one level of nesting).
struct PredicateNested {
  std::string as;  // plan_name::nested_alias: "__rn<i>__<relation>"
  std::string relation;
  std::string target;
  std::string local_field;    // a field of the predicate's target
  std::string foreign_field;  // a field of this relation's target
  std::optional<Json> filter;  // the predicate's conditions on this relation's target, keys relative to it
  std::optional<Json> owner;   // the owner condition of this relation's target, in its own $lookup

  bool operator==(const PredicateNested&) const = default;
};

struct RelationPredicate {
  std::string as;  // plan_name::predicate_alias: "__rp<N>__<relation>", the root of its proxy keys
  std::string relation;
  std::string target;
  std::string local_field;    // a field of the queried model
  std::string foreign_field;  // a field of the target
  std::vector<PredicateNested> nested;
  std::optional<Json> filter;  // the conditions on the target, those on nested relations taken out
  std::optional<Json> owner;   // the owner condition of the target
  std::vector<std::pair<std::string, Json>> aggregates;  // (alias, accumulator as the $group holds it)
  Json having;

  bool operator==(const RelationPredicate&) const = default;
};

namespace relation_predicate {

// The `{"$lookup": ...}` stage of `pred` on the model `queried`.
Result<Json> write(const RelationPredicate& pred, const Schema& queried, const Registry& registry);

// The value of a predicate's `$lookup` stage read back; `queried` is the model the predicate filters.
// The conditions of a stage the writer wrote come back where they were; a lone condition beside the
// join test comes back as the filter, and the conditions of a stage of any other shape come back
// whole, as the filter (the stage means the same either way). Every `$match` after the `$group` is
// the having. A stage of another kind, or a nested `$lookup` after a `$match`, is refused.
Result<RelationPredicate> read(const Json& lookup, const Schema& queried, const Registry& registry);

// The first of `nested` whose "as" and a "." begin `key`: the nested relation a condition key of the
// predicate's `$match` names.
std::optional<std::size_t> nested_owner(std::string_view key, const std::vector<PredicateNested>& nested);

// A nested relation's filter with every field key behind `prefix` ("__rn<i>__<relation>."), through
// logical arrays.
Result<Json> prefix_filter(const Json& condition, std::string_view prefix);

}  // namespace relation_predicate
}  // namespace quarnel
