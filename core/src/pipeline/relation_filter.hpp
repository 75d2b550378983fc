// Relation predicates: a condition entry keyed by a relation of the queried model whose value is an
// aggregate test over the related documents (main form filter/agg/having, or a shorthand such as
// {"$exists": true} or {"$sum": {"$of": "amount", "$gt": 100}}). This module reads one predicate value
// into its typed form (pipeline/relation_predicate.hpp) and owns the field checks of its filter;
// finding predicates in a condition, their read checks and their $lookup stages are
// relation_filter_plan.hpp. The SQL translation of a predicate (the "relpred" there) is
// dialect/relpred.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "permission.hpp"
#include "pipeline/group.hpp"
#include "pipeline/relation_predicate.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// A predicate as the planner reads it from the caller's condition.
struct PlannedPredicate {
  RelationPredicate form;  // the owner conditions are added when the stage is planned
  AggList aggs;            // the aggregates as read, for the read check of their fields; the form holds
                           // their accumulators
  bool negated = false;    // anti-join: passes when no group satisfies `having`; the proxy says it
};

using PredicateList = std::vector<PlannedPredicate>;

namespace relation_filter {

// Reads the predicate on relation `rel` of the queried model and appends it to `preds`; on failure
// `preds` is left as it was.
Status build_pred(const Schema& queried, const Registry& registry, std::string_view rel, const Json& value,
                  bool negated, PredicateList& preds);

// What either form of a predicate value yields.
struct PredBody {
  std::optional<Json> filter;
  AggList aggs;
  Json having;
  bool shorthand_negation = false;
};

// The main form {"filter", "agg", "having"} against the target model.
Result<PredBody> parse_main(const Schema& target, const Registry& registry, std::string_view rel, const Json& value,
                            bool text2query, std::vector<PredicateNested>& nested);

// The value of a shorthand aggregate key: (comparison operator, comparison value, "$of" field), the
// first two viewing the value read.
using PredValue = std::tuple<std::string_view, const Json*, std::optional<std::string>>;
Result<PredValue> parse_pred_value(const Json& value, bool of_required, std::string_view rel, std::string_view key);

// A predicate's filter without its nested relation conditions, which go to `nested` (shared by every
// recursive call for one predicate).
Result<Json> parse_pred_filter(const Schema& target, const Registry& registry, std::string_view rel,
                               const Json& filter, bool text2query, std::vector<PredicateNested>& nested,
                               bool inside_or);

// A filter field path against a model, with the text2query limits when `text2query`.
Status validate_pred_field(const Schema& schema, std::string_view rel, std::string_view path, bool text2query);

// The "$of" field of a shorthand aggregate: a declared scalar field, not a path.
Status validate_scalar_field(const Schema& schema, std::string_view rel, std::string_view field);

// {"$and": [...a's elements when a is exactly {"$and": [..]}, or a itself..., b]}; b is never taken apart.
Json merge_and(const Json& a, const Json& b);

// {alias: {op: value}}.
Json cond_obj(std::string_view alias, std::string_view op, const Json& value);

}  // namespace relation_filter
}  // namespace quarnel
