#include "pipeline/relation_filter_plan.hpp"

#include "bson.hpp"
#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "readable_names.hpp"

namespace quarnel::relation_filter {
namespace {

namespace msg = ::quarnel::pipeline_msg::relation_filter_plan;

bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

Status no_access() { return fail(std::string(kNoReadAccess)); }

// Whether rewriting has anything to find or refuse: a key through a relation of the queried model, a
// "$not", or a logical key without an array. Most conditions have none and are then not copied.
bool mentions_relations(const Schema& queried, const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value) {
      if (mentions_relations(queried, element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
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
  if (auto ok = build_pred(queried, registry, rel, value, negated, preds); !ok) return ok;
  const RelPredicate& pred = preds.back();
  out[pred.as + ".0"] = proxy_cond(pred.negated);
  return {};
}

Status take_negation(const Schema& queried, const Registry& registry, const Json& value, PredicateList& preds,
                     Json& out) {
  if (!value.is_object()) return fail(std::string(msg::kNotNeedsObject));
  if (value.size() != 1) return fail(std::string(msg::kNotOneKey));
  const std::string& inner = value.begin().key();
  if (queried.relation(inner) == nullptr) return fail(fill(msg::kNotRelation, {inner}));
  return take_predicate(queried, registry, inner, value.begin().value(), true, preds, out);
}

Status check_relations_readable(const Schema& queried, const MaybeContext& ctx, const PredicateList& preds) {
  for (const RelPredicate& pred : preds) {
    if (!is_relation_readable(queried, ctx, pred.rel)) return no_access();
  }
  return {};
}

Status check_nested_readable(const Schema& target, const Registry& registry, const MaybeContext& ctx,
                             const NestedRelFilter& entry) {
  if (!is_relation_readable(target, ctx, entry.rel)) return no_access();
  auto nested_target = registry.get(entry.target);
  if (!nested_target) return failure_of(nested_target);
  if (!can_read_schema(**nested_target, ctx)) return no_access();
  return check_condition_names(registry, **nested_target, ctx, entry.filter, read_scope(**nested_target, ctx));
}

// Everything a predicate touches must be readable: the target model itself (a context that may not
// read it must not learn whether related documents exist), its filter fields, nested relations with
// their models and filters, and the aggregated fields.
Status check_predicate_readable(const Registry& registry, const MaybeContext& ctx, const RelPredicate& pred) {
  auto target = registry.get(pred.target);
  if (!target) return failure_of(target);
  const Schema& t = **target;
  if (!can_read_schema(t, ctx)) return no_access();
  // The predicate's lookup carries the target's owner condition, so that is the scope it names in.
  const Scope scope = read_scope(t, ctx);
  if (pred.filter) {
    if (auto ok = check_condition_names(registry, t, ctx, *pred.filter, scope); !ok) return ok;
  }
  for (const NestedRelFilter& entry : pred.nested) {
    if (auto ok = check_nested_readable(t, registry, ctx, entry); !ok) return ok;
  }
  for (const auto& [alias, def] : pred.aggs) {
    if (def.field && !may_name(registry, t, ctx, *def.field, scope)) return no_access();
  }
  return {};
}

Json join_clauses(Json clauses) {
  if (clauses.size() == 1) return std::move(clauses[0]);
  return make_object("$and", std::move(clauses));
}

Json lookup_stage(const std::string& as, const Schema& from, std::string variable, Json let_value, Json pipeline) {
  Json let = Json::object();
  let[std::move(variable)] = std::move(let_value);
  return make_object("$lookup", make_object("as", as, "from", from.collection, "let", std::move(let), "pipeline",
                                            std::move(pipeline)));
}

Result<Json> nested_stage(const Schema& target, const Registry& registry, const MaybeContext& ctx,
                          const NestedRelFilter& entry) {
  auto nested_target = registry.get(entry.target);
  if (!nested_target) return failure_of(nested_target);
  bool is_array = is_array_local_field(target, entry.localField);
  std::string variable = let_var_name("nrel_", entry.localField);
  Json clauses = make_array(rel_match_expr(entry.foreignField, variable, is_array));
  if (auto owner = merge_owner_condition(**nested_target, ctx, nullptr)) clauses.push_back(std::move(*owner));
  Json pipeline = make_array(make_object("$match", join_clauses(std::move(clauses))));
  return lookup_stage(entry.as, **nested_target, std::move(variable), rel_let_expr(entry.localField, is_array),
                      std::move(pipeline));
}

// With a scalar local field every joined document carries the same foreign value, so grouping by it
// makes one group of them all. With an array local field the joined documents carry different values
// (one per element), and grouping by them would test each element's documents apart: a count of two
// friends would never reach 2. One group over all of them is what the predicate means.
Json group_object(const RelPredicate& pred, bool array_local_field) {
  Json group = make_object("_id", array_local_field ? Json() : Json("$" + pred.foreignField));
  for (const auto& [alias, def] : pred.aggs) group[alias] = group::acc_expr(def);
  return group;
}

Result<Json> predicate_stage(const Schema& queried, const Registry& registry, const MaybeContext& ctx,
                             const RelPredicate& pred) {
  auto target = registry.get(pred.target);
  if (!target) return failure_of(target);
  const Schema& t = **target;
  bool is_array = is_array_local_field(queried, pred.localField);
  std::string variable = let_var_name("rel_", pred.localField);
  Json clauses = make_array(rel_match_expr(pred.foreignField, variable, is_array));
  if (pred.filter) clauses.push_back(*pred.filter);
  Json pipeline = array_with_room(pred.nested.size() + 3);
  for (const NestedRelFilter& entry : pred.nested) {
    auto stage = nested_stage(t, registry, ctx, entry);
    if (!stage) return stage;
    pipeline.push_back(std::move(*stage));
    auto prefixed = prefix_filter(entry.filter, entry.as + ".");
    if (!prefixed) return prefixed;
    clauses.push_back(std::move(*prefixed));
  }
  if (auto owner = merge_owner_condition(t, ctx, nullptr)) clauses.push_back(std::move(*owner));
  pipeline.push_back(make_object("$match", join_clauses(std::move(clauses))));
  pipeline.push_back(make_object("$group", group_object(pred, is_array)));
  pipeline.push_back(make_object("$match", pred.having));
  return lookup_stage(pred.as, t, std::move(variable), rel_let_expr(pred.localField, is_array), std::move(pipeline));
}

}  // namespace

Result<std::optional<RelationFilterPlan>> plan(const Schema& queried, const Registry& registry,
                                               const MaybeContext& ctx, const Json& condition) {
  if (auto ok = validate_condition(condition); !ok) return failure_of(ok);
  return plan_checked(queried, registry, ctx, condition);
}

Result<std::optional<RelationFilterPlan>> plan_checked(const Schema& queried, const Registry& registry,
                                                       const MaybeContext& ctx, const Json& condition) {
  if (!mentions_relations(queried, condition)) return std::optional<RelationFilterPlan>{};
  RelationFilterPlan out;
  auto rewritten = rewrite_value(queried, registry, condition, out.preds);
  if (!rewritten) return failure_of(rewritten);
  if (out.preds.empty()) return std::optional<RelationFilterPlan>{};
  if (auto ok = check_relations_readable(queried, ctx, out.preds); !ok) return failure_of(ok);
  if (ctx) {
    for (const RelPredicate& pred : out.preds) {
      if (auto ok = check_predicate_readable(registry, ctx, pred); !ok) return failure_of(ok);
    }
  }
  out.stages = array_with_room(out.preds.size());
  for (const RelPredicate& pred : out.preds) {
    auto stage = predicate_stage(queried, registry, ctx, pred);
    if (!stage) return failure_of(stage);
    out.stages.push_back(std::move(*stage));
  }
  out.condition = std::move(*rewritten);
  return std::optional<RelationFilterPlan>{std::move(out)};
}

Result<Json> rewrite_value(const Schema& queried, const Registry& registry, const Json& value, PredicateList& preds) {
  if (value.is_object()) return rewrite_object(queried, registry, value, preds);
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
      out[key] = it.value();
    }
  }
  return out;
}

Json proxy_cond(bool negated) { return make_object("$exists", !negated); }

Result<Json> prefix_filter(const Json& condition, std::string_view prefix) {
  if (!condition.is_object()) return condition;
  Json out = Json::object();
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
      if (!it->is_array()) return fail(fill(msg::kNestedNeedsArray, {key}));
      Json list = Json::array();
      for (const Json& element : *it) {
        auto prefixed = prefix_filter(element, prefix);
        if (!prefixed) return prefixed;
        list.push_back(std::move(*prefixed));
      }
      out[key] = std::move(list);
    } else if (key.starts_with('$')) {
      out[key] = it.value();
    } else {
      out[std::string(prefix) + key] = it.value();
    }
  }
  return out;
}

}  // namespace quarnel::relation_filter
