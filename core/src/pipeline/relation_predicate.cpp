#include "pipeline/relation_predicate.hpp"

#include <algorithm>

#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"

namespace quarnel::relation_predicate {
namespace {

namespace msg = ::quarnel::pipeline_msg::relation_predicate;

// ---- Writing --------------------------------------------------------------------------------------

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

Result<Json> nested_stage(const Schema& target, const Registry& registry, const PredicateNested& entry) {
  auto nested_target = registry.get(entry.target);
  if (!nested_target) return failure_of(nested_target);
  bool is_array = is_array_local_field(target, entry.local_field);
  std::string variable = let_var_name("nrel_", entry.local_field);
  Json clauses = make_array(rel_match_expr(entry.foreign_field, variable, is_array));
  if (entry.owner) clauses.push_back(*entry.owner);
  Json pipeline = make_array(make_object("$match", join_clauses(std::move(clauses))));
  return lookup_stage(entry.as, **nested_target, std::move(variable), rel_let_expr(entry.local_field, is_array),
                      std::move(pipeline));
}

// With a scalar local field every joined document carries the same foreign value, so grouping by it
// makes one group of them all. With an array local field the joined documents carry different values
// (one per element), and grouping by them would test each element's documents apart: a count of two
// friends would never reach 2. One group over all of them is what the predicate means.
Json group_object(const RelationPredicate& pred, bool array_local_field) {
  Json group = make_object("_id", array_local_field ? Json() : Json("$" + pred.foreign_field));
  for (const auto& [alias, accumulator] : pred.aggregates) group[alias] = accumulator;
  return group;
}

// ---- Reading --------------------------------------------------------------------------------------

// The conditions of the `$match` stages of the lookup `as` beside its join test. The writer writes
// one join test; a second of its shape would be taken for one and dropped, though the document store
// applies it as a condition.
Result<std::vector<Json>> conditions_beside_join(std::string_view as, std::span<const Json> stages) {
  std::size_t join_tests = 0;
  std::vector<Json> conditions = lookup_conditions(stages, &join_tests);
  if (join_tests > 1) return fail(fill(msg::kSecondJoinTest, {as, std::to_string(join_tests)}));
  return conditions;
}

Result<PredicateNested> read_nested(const Json& lookup, const Schema& target) {
  std::string as(text_member(lookup, "as"));
  auto name = plan_name::nested_relation(as);
  if (!name) return fail(fill(msg::kNestedAs, {as}));
  const RelationDef* def = target.relation(*name);
  if (!def) return fail(fill(msg::kNestedRelation, {*name, target.name}));
  std::span<const Json> stages = elements(member(lookup, "pipeline"));
  for (const Json& stage : stages) {
    if (!stage.is_object() || stage.size() != 1 || !stage.contains("$match")) {
      return fail(fill(msg::kNestedStage, {as, compact(stage)}));
    }
  }
  auto owner = conditions_beside_join(as, stages);
  if (!owner) return failure_of(owner);
  return PredicateNested{as,           std::string(*name), def->model, def->localField, def->foreignField,
                         std::nullopt, all_of(std::move(*owner))};
}

// {"<as>.<field>": value} of a nested relation, the field no operator.
std::optional<std::size_t> condition_owner(const Json& condition, const std::vector<PredicateNested>& nested) {
  if (!condition.is_object() || condition.size() != 1) return std::nullopt;
  const std::string& key = condition.begin().key();
  auto owner = nested_owner(key, nested);
  if (!owner || key[nested[*owner].as.size() + 1] == '$') return std::nullopt;
  return owner;
}

// The nested relation whose conditions `clause` holds as the writer writes them: one condition of
// it, or {"$and": [its conditions]}.
std::optional<std::size_t> clause_owner(const Json& clause, const std::vector<PredicateNested>& nested) {
  if (auto owner = condition_owner(clause, nested)) return owner;
  const Json* all = clause.is_object() && clause.size() == 1 ? member(clause, "$and") : nullptr;
  if (!all || !all->is_array() || all->empty()) return std::nullopt;
  auto owner = condition_owner(all->front(), nested);
  for (const Json& condition : *all) {
    if (!owner || condition_owner(condition, nested) != owner) return std::nullopt;
  }
  return owner;
}

// A clause of `clause_owner` with the first `cut` characters of each key taken off.
Json unprefixed(const Json& clause, std::size_t cut) {
  const std::string& key = clause.begin().key();
  if (key != "$and") return make_object(key.substr(cut), clause.begin().value());
  Json list = array_with_room(clause.begin()->size());
  for (const Json& condition : *clause.begin()) list.push_back(unprefixed(condition, cut));
  return make_object("$and", std::move(list));
}

// Places the conditions beside the join test where the writer took them from: the filter, each
// nested relation's conditions in the order of the nested relations, the owner condition. False,
// with nothing placed, when they are not in that shape.
bool place_conditions(std::vector<Json>& conditions, RelationPredicate& pred) {
  std::vector<Json*> before;  // those before the first nested relation's, or all without one
  std::vector<Json*> after;
  std::size_t next = 0;
  bool nested_seen = false;
  for (Json& condition : conditions) {
    if (!condition.is_object()) return false;
    auto owner = clause_owner(condition, pred.nested);
    if (!owner) {
      (nested_seen ? after : before).push_back(&condition);
      continue;
    }
    if (!after.empty() || *owner < next) return false;
    next = *owner + 1;
    nested_seen = true;
  }
  if (nested_seen ? before.size() > 1 || after.size() > 1 : before.size() > 2) return false;
  for (Json& condition : conditions) {
    if (auto owner = clause_owner(condition, pred.nested)) {
      PredicateNested& entry = pred.nested[*owner];
      entry.filter = unprefixed(condition, entry.as.size() + 1);
    }
  }
  if (!nested_seen && before.size() == 2) after.push_back(before[1]);
  if (!before.empty()) pred.filter = std::move(*before.front());
  if (!after.empty()) pred.owner = std::move(*after.front());
  return true;
}

// The stages the writer writes: nested lookups, then `$match` stages, the `$group`, then the having's
// `$match` stages. Any other stage, or a nested lookup after a `$match` (which the document store
// judges before that lookup is there), would change what the predicate selects: it is refused rather
// than passed over.
Status check_stage_kinds(std::span<const Json> stages, std::size_t group_at) {
  bool match_seen = false;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Json& stage = stages[i];
    if (i == group_at) continue;
    if (!stage.is_object() || stage.size() != 1) return fail(fill(msg::kStage, {compact(stage)}));
    const std::string& kind = stage.begin().key();
    if (kind == "$match") {
      match_seen = true;
    } else if (kind != "$lookup" || i > group_at) {
      return fail(fill(msg::kStage, {kind}));
    } else if (match_seen) {
      return fail(fill(msg::kNestedAfterMatch, {text_member(stage.begin().value(), "as")}));
    }
  }
  return {};
}

void read_conditions(std::vector<Json> conditions, RelationPredicate& pred) {
  if (place_conditions(conditions, pred)) return;
  pred.filter = all_of(std::move(conditions));
}

}  // namespace

Result<Json> write(const RelationPredicate& pred, const Schema& queried, const Registry& registry) {
  auto target = registry.get(pred.target);
  if (!target) return failure_of(target);
  const Schema& t = **target;
  bool is_array = is_array_local_field(queried, pred.local_field);
  std::string variable = let_var_name("rel_", pred.local_field);
  Json clauses = make_array(rel_match_expr(pred.foreign_field, variable, is_array));
  if (pred.filter) clauses.push_back(*pred.filter);
  Json pipeline = array_with_room(pred.nested.size() + 3);
  for (const PredicateNested& entry : pred.nested) {
    auto stage = nested_stage(t, registry, entry);
    if (!stage) return stage;
    pipeline.push_back(std::move(*stage));
    if (!entry.filter) continue;
    auto prefixed = prefix_filter(*entry.filter, entry.as + ".");
    if (!prefixed) return prefixed;
    clauses.push_back(std::move(*prefixed));
  }
  if (pred.owner) clauses.push_back(*pred.owner);
  pipeline.push_back(make_object("$match", join_clauses(std::move(clauses))));
  pipeline.push_back(make_object("$group", group_object(pred, is_array)));
  pipeline.push_back(make_object("$match", pred.having));
  return lookup_stage(pred.as, t, std::move(variable), rel_let_expr(pred.local_field, is_array), std::move(pipeline));
}

Result<RelationPredicate> read(const Json& lookup, const Schema& queried, const Registry& registry) {
  const Json* as_value = member(lookup, "as");
  if (!as_value || !as_value->is_string()) return fail(std::string(msg::kNoAs));
  const std::string& as = as_value->get_ref<const std::string&>();
  auto relation = plan_name::predicate_relation(as);
  if (!relation) return fail(fill(msg::kAs, {as}));
  const RelationDef* def = queried.relation(*relation);
  if (!def) return fail(fill(msg::kRelation, {*relation, queried.name}));
  auto target = registry.get(def->model);
  if (!target) return failure_of(target);

  std::span<const Json> stages = elements(member(lookup, "pipeline"));
  auto group_at = std::ranges::find_if(stages, [](const Json& stage) { return member(stage, "$group") != nullptr; });
  if (group_at == stages.end()) return fail(std::string(msg::kNoGroup));
  std::span<const Json> before(stages.begin(), group_at);
  if (auto ok = check_stage_kinds(stages, before.size()); !ok) return failure_of(ok);

  RelationPredicate pred{.as = as,
                         .relation = std::string(*relation),
                         .target = def->model,
                         .local_field = def->localField,
                         .foreign_field = def->foreignField};
  for (const Json& stage : before) {
    const Json* nested = member(stage, "$lookup");
    if (!nested) continue;
    auto read = read_nested(*nested, **target);
    if (!read) return failure_of(read);
    pred.nested.push_back(std::move(*read));
  }
  auto conditions = conditions_beside_join(as, before);
  if (!conditions) return failure_of(conditions);
  read_conditions(std::move(*conditions), pred);

  // Every stage after the group is a `$match` (check_stage_kinds), and each holds.
  std::span<const Json> after(group_at + 1, stages.end());
  if (after.empty()) return fail(std::string(msg::kNoHaving));
  if (after.size() == 1) {
    pred.having = *member(after.front(), "$match");
  } else {
    pred.having = make_object("$and", array_with_room(after.size()));
    for (const Json& stage : after) pred.having["$and"].push_back(*member(stage, "$match"));
  }

  const Json& group = *member(*group_at, "$group");
  if (!group.is_object()) return fail(std::string(msg::kGroupNotObject));
  for (const auto& [alias, accumulator] : group.items()) {
    if (alias != "_id") pred.aggregates.emplace_back(alias, accumulator);
  }
  if (pred.aggregates.empty()) return fail(std::string(msg::kNoAggs));
  return pred;
}

std::optional<std::size_t> nested_owner(std::string_view key, const std::vector<PredicateNested>& nested) {
  for (std::size_t i = 0; i < nested.size(); ++i) {
    const std::string& as = nested[i].as;
    if (key.size() > as.size() && key.starts_with(as) && key[as.size()] == '.') return i;
  }
  return std::nullopt;
}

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

}  // namespace quarnel::relation_predicate
