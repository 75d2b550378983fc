/*
 * Plans the relation predicates of a query condition. A quick scan (mentions_relations) first
 * decides whether there is anything to rewrite. rewrite_value and rewrite_object then walk the
 * condition: each relation-keyed entry, or a "$not" around one, is read into the shared
 * PredicateList and replaced in place by a proxy {"$exists": ...} test. plan_checked then checks
 * that the context may read every relation and, when there is a context, everything each predicate
 * touches. Only after that does it add owner conditions and write one $lookup stage per predicate,
 * in list order. A refused context therefore gets no stages at all.
 */
#include "pipeline/relation_filter_plan.hpp"

#include "bson.hpp"
#include "error.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"
#include "pipeline/relation_predicate.hpp"
#include "readable_names.hpp"
#include "json_read.hpp"

namespace quarnel::relation_filter {
namespace {

namespace msg = ::quarnel::pipeline_msg::relation_filter_plan;

// The refusal that every readability check below returns for an unreadable relation, model or
// aggregated field.
Status no_access() { return fail(std::string(kNoReadAccess)); }

// Whether rewriting has anything to find or refuse: a key through a relation of the queried model, a
// "$not", or a logical key without an array. Most conditions have none and are then not copied.
bool mentions_relations(const Schema& queried, const Json& value) {
  // Arrays are scanned element by element, so a predicate buried in a logical list is found at any
  // depth.
  if (value.is_array()) {
    for (const Json& element : value) {
      if (mentions_relations(queried, element)) return true;
    }
    return false;
  }
  // A scalar holds no keys, so it can mention nothing.
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
      // A logical key whose value is not an array counts as a mention. That makes rewrite_object
      // reach it and refuse it with kNeedsArray instead of the condition passing through
      // unplanned.
      if (!it->is_array() || mentions_relations(queried, *it)) return true;
    } else if (key == "$not" || queried.relation(path_root(key)) != nullptr) {
      return true;
    }
  }
  return false;
}

// Reads the predicate under `rel` and writes its proxy condition into `out`.
Status take_predicate(const Schema& queried, const Registry& registry, std::string_view rel, const Json& value,
                      bool negated, PredicateList& preds, Json& out) {
  // The predicate just read is taken from preds.back(). Its alias, form.as, is what the proxy key
  // is built from.
  if (auto ok = build_pred(queried, registry, rel, value, negated, preds); !ok) return ok;
  const PlannedPredicate& pred = preds.back();
  // A plain predicate gets {"$exists": true}. A negated one gets {"$exists": false}, so "no
  // related document matches" becomes "the lookup array has no first element".
  out[plan_name::predicate_proxy_key(pred.form.as)] = proxy_cond(pred.negated);
  return {};
}

// "$not" must wrap exactly one relation key. {"$not": {"posts": {...}}} becomes one negated
// predicate, while {"$not": {"age": 1}} or a two-key object is refused. The proxy key is written
// beside its siblings in `out`, with no "$not" left around it.
Status take_negation(const Schema& queried, const Registry& registry, const Json& value, PredicateList& preds,
                     Json& out) {
  if (!value.is_object()) return fail(std::string(msg::kNotNeedsObject));
  if (value.size() != 1) return fail(std::string(msg::kNotOneKey));
  const std::string& inner = value.begin().key();
  if (queried.relation(inner) == nullptr) return fail(fill(msg::kNotRelation, {inner}));
  return take_predicate(queried, registry, inner, value.begin().value(), true, preds, out);
}

// Checks only the relation on the queried model, for every predicate. This runs whether or not
// there is a context.
Status check_relations_readable(const Schema& queried, const MaybeContext& ctx, const PredicateList& preds) {
  for (const PlannedPredicate& pred : preds) {
    if (!is_relation_readable(queried, ctx, pred.form.relation)) return no_access();
  }
  return {};
}

// Covers one nested relation in three steps: the relation on the predicate's target, the nested
// model itself, and then the nested filter, named in the nested model's own read scope.
Status check_nested_readable(const Schema& target, const Registry& registry, const MaybeContext& ctx,
                             const PredicateNested& entry) {
  if (!is_relation_readable(target, ctx, entry.relation)) return no_access();
  auto nested_target = registry.get(entry.target);
  if (!nested_target) return failure_of(nested_target);
  if (!can_read_schema(**nested_target, ctx)) return no_access();
  // A nested relation with no filter names no further fields.
  if (!entry.filter) return {};
  return check_condition_names(registry, **nested_target, ctx, *entry.filter, read_scope(**nested_target, ctx));
}

// Everything a predicate touches must be readable: the target model itself (a context that may not
// read it must not learn whether related documents exist), its filter fields, nested relations with
// their models and filters, and the aggregated fields.
Status check_predicate_readable(const Registry& registry, const MaybeContext& ctx, const PlannedPredicate& pred) {
  const RelationPredicate& form = pred.form;
  auto target = registry.get(form.target);
  if (!target) return failure_of(target);
  const Schema& t = **target;
  if (!can_read_schema(t, ctx)) return no_access();
  // The predicate's lookup carries the target's owner condition, so that is the scope it names in.
  const Scope scope = read_scope(t, ctx);
  if (form.filter) {
    if (auto ok = check_condition_names(registry, t, ctx, *form.filter, scope); !ok) return ok;
  }
  for (const PredicateNested& entry : form.nested) {
    if (auto ok = check_nested_readable(t, registry, ctx, entry); !ok) return ok;
  }
  // An aggregate with no field names nothing and passes. Any named field must be nameable in the
  // target's read scope.
  for (const auto& [alias, def] : pred.aggs) {
    if (def.field && !may_name(registry, t, ctx, *def.field, scope)) return no_access();
  }
  return {};
}

// The owner conditions the context puts on the target and on each nested relation's model.
Status add_owner_conditions(const Registry& registry, const MaybeContext& ctx, RelationPredicate& form) {
  // The target is looked up first, so an unknown target model fails before any nested model is
  // looked at.
  auto target = registry.get(form.target);
  if (!target) return failure_of(target);
  for (PredicateNested& entry : form.nested) {
    auto nested_target = registry.get(entry.target);
    if (!nested_target) return failure_of(nested_target);
    entry.owner = merge_owner_condition(**nested_target, ctx, nullptr);
  }
  form.owner = merge_owner_condition(**target, ctx, nullptr);
  return {};
}

}  // namespace

// Validation runs once here; plan_checked trusts a condition that has already passed it.
Result<std::optional<RelationFilterPlan>> plan(const Schema& queried, const Registry& registry,
                                               const MaybeContext& ctx, const Json& condition) {
  if (auto ok = validate_condition(condition); !ok) return failure_of(ok);
  return plan_checked(queried, registry, ctx, condition);
}

Result<std::optional<RelationFilterPlan>> plan_checked(const Schema& queried, const Registry& registry,
                                                       const MaybeContext& ctx, const Json& condition) {
  // Returns an empty optional rather than an error, so the caller keeps its condition as it is.
  if (!mentions_relations(queried, condition)) return std::optional<RelationFilterPlan>{};
  RelationFilterPlan out;
  auto rewritten = rewrite_value(queried, registry, condition, out.preds);
  if (!rewritten) return failure_of(rewritten);
  // No predicate was read, so there is nothing to plan.
  if (out.preds.empty()) return std::optional<RelationFilterPlan>{};
  if (auto ok = check_relations_readable(queried, ctx, out.preds); !ok) return failure_of(ok);
  // The deeper checks (target model, filter fields, nested relations, aggregated fields) run only
  // when there is a context to judge against.
  if (ctx) {
    for (const PlannedPredicate& pred : out.preds) {
      if (auto ok = check_predicate_readable(registry, ctx, pred); !ok) return failure_of(ok);
    }
  }
  // Room is reserved for one stage per predicate. stages[i] is the lookup of preds[i], since both
  // follow the same order.
  out.stages = array_with_room(out.preds.size());
  for (PlannedPredicate& pred : out.preds) {
    // Owner conditions are written into pred.form in place, after all checks. The returned preds
    // therefore carry them as well as the stages.
    if (auto ok = add_owner_conditions(registry, ctx, pred.form); !ok) return failure_of(ok);
    auto stage = relation_predicate::write(pred.form, queried, registry);
    if (!stage) return failure_of(stage);
    out.stages.push_back(std::move(*stage));
  }
  // The rewritten condition is stored only once every stage is written. Any earlier failure
  // returns no plan.
  out.condition = std::move(*rewritten);
  return std::optional<RelationFilterPlan>{std::move(out)};
}

Result<Json> rewrite_value(const Schema& queried, const Registry& registry, const Json& value, PredicateList& preds) {
  if (value.is_object()) return rewrite_object(queried, registry, value, preds);
  // Scalars are kept unchanged; only objects and arrays can hold predicates.
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const Json& element : value) {
    auto rewritten = rewrite_value(queried, registry, element, preds);
    if (!rewritten) return rewritten;
    out.push_back(std::move(*rewritten));
  }
  return out;
}

Result<Json> rewrite_object(const Schema& queried, const Registry& registry, const Json& object,
                            PredicateList& preds) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
      // A logical key must hold an array; its elements are rewritten recursively into the same
      // preds.
      if (!it->is_array()) return fail(fill(msg::kNeedsArray, {key}));
      auto rewritten = rewrite_value(queried, registry, *it, preds);
      if (!rewritten) return rewritten;
      out[key] = std::move(*rewritten);
    } else if (key == "$not") {
      if (auto ok = take_negation(queried, registry, *it, preds, out); !ok) return failure_of(ok);
    } else if (queried.relation(key) != nullptr) {
      if (auto ok = take_predicate(queried, registry, key, *it, false, preds, out); !ok) {
        return failure_of(ok);
      }
    } else if (const std::string_view root = path_root(key); root.size() != key.size() && queried.relation(root)) {
      return fail(fill(msg::kTwoLevels, {key}));
    } else {
      // Every other key, including operators on ordinary fields, is copied as it is.
      out[key] = it.value();
    }
  }
  return out;
}

// The value placed under "<alias>.0". It tests whether the lookup array has a first element, which
// it has exactly when the predicate holds (or fails, for the negated form).
Json proxy_cond(bool negated) { return make_object("$exists", !negated); }

}  // namespace quarnel::relation_filter
