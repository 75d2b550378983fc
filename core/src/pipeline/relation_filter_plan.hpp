// Planning of relation predicates: finds every predicate in a query condition, checks that the
// context may read what they touch, and turns each into one $lookup stage (a semi-join, or an
// anti-join when negated) whose output array is non-empty exactly when the predicate holds; the
// condition keeps a proxy test on that array in the predicate's place. The stage is written (and read
// back by the SQL translation) by pipeline/relation_predicate.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "permission.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

struct RelationFilterPlan {
  Json stages;  // one {"$lookup"} per predicate, in the order of `preds`
  PredicateList preds;
  Json condition;  // each predicate (and a "$not" around one) replaced by its proxy condition
};

namespace relation_filter {

// Nothing when the condition holds no predicate. The condition is checked with `validate_condition`
// first; `plan_checked` is for one that has passed it already.
Result<std::optional<RelationFilterPlan>> plan(const Schema& queried, const Registry& registry,
                                               const MaybeContext& ctx, const Json& condition);
Result<std::optional<RelationFilterPlan>> plan_checked(const Schema& queried, const Registry& registry,
                                                       const MaybeContext& ctx, const Json& condition);

// The condition with each predicate read into `preds` and replaced by its proxy condition.
Result<Json> rewrite_value(const Schema& queried, const Registry& registry, const Json& value, PredicateList& preds);
Result<Json> rewrite_object(const Schema& queried, const Registry& registry, const Json& object,
                            PredicateList& preds);

// {"$exists": !negated}: the test on "<alias>.0" that stands for a predicate.
Json proxy_cond(bool negated);

}  // namespace relation_filter
}  // namespace quarnel
