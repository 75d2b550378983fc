/*
 * Reads one relation-predicate value from a caller's condition into a PlannedPredicate. build_pred
 * resolves the relation and its target, requires both models to share a source and namespace, then
 * reads either the main form through parse_main or a shorthand aggregate through parse_shorthand.
 * Both forms read their filter with parse_pred_filter. That function validates each field against
 * the target and moves conditions on the target's own relations into one shared nested list, with
 * one entry per relation. Aliases are set last, from the predicate's position in the list and from
 * each nested entry's index.
 */
#include "pipeline/relation_filter.hpp"

#include <algorithm>

#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"
#include "json_read.hpp"

namespace quarnel::relation_filter {
namespace {

namespace msg = ::quarnel::pipeline_msg::relation_filter;

// The comparisons a shorthand value may hold; parse_pred_value accepts exactly one per value.
constexpr std::string_view kComparisons[] = {"$gt", "$gte", "$lt", "$lte", "$eq", "$ne"};
// The keys that make the shorthand form; a value holds exactly one of them, plus an optional
// $filter.
constexpr std::string_view kShortAggregates[] = {"$exists", "$count", "$sum", "$avg", "$min", "$max"};

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view word) {
  return std::ranges::find(words, word) != std::end(words);
}

// The namespace as an error message shows it, with nothing passed when the schema has none.
std::string show_namespace(const Schema& schema) {
  return show_option(schema.namespace_ ? std::optional<std::string_view>(*schema.namespace_) : std::nullopt);
}

// A $lookup reads only collections of the queried model's own database: a target elsewhere would make
// the semi-join always false and the anti-join always true.
Status check_same_location(const Schema& queried, const Schema& target, std::string_view rel) {
  if (queried.same_source_and_namespace(target)) return {};
  return fail(fill(msg::kElsewhere, {rel, target.name, target.source_name(), show_namespace(target),
                                     queried.source_name(), show_namespace(queried)}));
}

// The having condition's aggregates, read with the grouped-query rules; only those it names stay.
Result<AggList> parse_main_aggs(const Schema& target, const Registry& registry, std::string_view rel,
                                const Json& agg, const Json& having) {
  // The agg object is wrapped as {"agg": agg}, so the grouped-query parser reads it exactly as it
  // reads a group argument.
  auto group_spec = group::parse(target, Json{{"agg", agg}}, registry);
  if (!group_spec) return fail(fill(msg::kAggInvalid, {rel, group_spec.error()}));
  if (auto ok = group::validate_having(*group_spec, having); !ok) return fail(fill(msg::kHavingInvalid, {rel, ok.error()}));
  std::set<std::string, std::less<>> named;
  // Only the aliases the having condition references are kept. For example, agg {n: count, s: sum
  // of x} with having {s: {$gt: 5}} keeps only s. A having that names no alias is refused.
  collect_having_agg_refs(having, [&](std::string_view name) { return group_spec->is_alias(name); }, named);
  if (named.empty()) return fail(fill(msg::kHavingNoAlias, {rel}));
  return group::filter_aliases(group_spec->agg, named);
}

Result<std::optional<Json>> read_filter(const Schema& target, const Registry& registry, std::string_view rel,
                                        const Json& filter, bool text2query, std::vector<PredicateNested>& nested) {
  // The trailing false starts outside any $or. A filter that comes out empty, for example one
  // whose only keys moved to nested, yields no filter at all rather than {}.
  auto out = parse_pred_filter(target, registry, rel, filter, text2query, nested, false);
  if (!out) return failure_of(out);
  if (out->empty()) return std::optional<Json>{};
  return std::optional<Json>{std::move(*out)};
}

Result<PredBody> parse_shorthand_aggregate(const Schema& target, std::string_view rel, std::string_view key,
                                           const Json& value) {
  PredBody body;
  // $exists becomes a count n tested by {n: {$gt: 0}}. For {"$exists": false} the test stays the
  // same and shorthand_negation turns the predicate into an anti-join.
  if (key == "$exists") {
    if (!value.is_boolean()) return fail(fill(msg::kExistsBool, {rel}));
    body.aggs.emplace_back("n", AggDef{"$count", std::nullopt});
    body.having = cond_obj("n", "$gt", 0);
    body.shorthand_negation = !value.get<bool>();
    return body;
  }
  bool is_count = key == "$count";
  // $count needs no $of, and every other aggregate requires one.
  auto parsed = parse_pred_value(value, !is_count, rel, key);
  if (!parsed) return failure_of(parsed);
  auto& [op, operand, of] = *parsed;
  if (of) {
    if (auto ok = validate_scalar_field(target, rel, *of); !ok) return failure_of(ok);
  }
  // For example, {"$sum": {"$of": "amount", "$gt": 100}} yields the aggregate v = $sum of amount
  // and the having {v: {$gt: 100}}.
  const std::string_view alias = is_count ? "n" : "v";
  body.aggs.emplace_back(std::string(alias), AggDef{std::string(key), std::move(of)});
  body.having = cond_obj(alias, op, *operand);
  return body;
}

Result<PredBody> parse_shorthand(const Schema& target, const Registry& registry, std::string_view rel,
                                 const Json& value, bool text2query, std::vector<PredicateNested>& nested) {
  std::optional<Json> filter;
  std::size_t aggregates = 0;
  std::string_view aggregate_key;  // the first aggregate key, and its value
  const Json* aggregate_value = nullptr;
  // Every aggregate key is counted but only the first is kept, so a second aggregate is refused
  // after the loop rather than inside it.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$filter") {
      // A null $filter counts as absent.
      if (it->is_null()) continue;
      auto read = read_filter(target, registry, rel, *it, text2query, nested);
      if (!read) return failure_of(read);
      filter = std::move(*read);
    } else if (one_of(kShortAggregates, key)) {
      if (aggregates++ == 0) {
        aggregate_key = key;
        aggregate_value = &it.value();
      }
    } else {
      return fail(fill(msg::kShortKey, {rel, key}));
    }
  }
  // No aggregate key, as in {"$filter": {...}} alone, fails here just as two aggregate keys do.
  if (aggregates != 1) return fail(fill(msg::kShortCount, {rel}));
  auto body = parse_shorthand_aggregate(target, rel, aggregate_key, *aggregate_value);
  // The filter is attached only when the aggregate parsed; otherwise the error passes through
  // unchanged.
  if (body) body->filter = std::move(filter);
  return body;
}

// A filter key through a relation of the target: its condition moves to that relation's nested entry.
Status take_nested_condition(const Schema& target, const Registry& registry, std::string_view rel,
                             const std::string& key, const Json& value, bool text2query, bool inside_or,
                             std::vector<PredicateNested>& nested) {
  std::string_view root = path_root(key);
  // These conditions leave the filter for a separate nested lookup. So they are refused under
  // text2query, and also beneath any logical operator other than $and.
  if (text2query) return fail(fill(msg::kNestedT2q, {rel, key}));
  if (inside_or) return fail(fill(msg::kNestedInOr, {rel, key}));
  // The key must reach through the relation to a field, as in "items.price"; a bare relation name
  // is refused.
  if (root.size() == key.size()) return fail(fill(msg::kBareRelation, {rel, key, key}));
  // No null check is made, because parse_pred_filter calls this only when the key's root is a
  // relation of target.
  const RelationDef& def = *target.relation(root);
  auto nested_target = registry.get(def.model);
  if (!nested_target) return failure_of(nested_target);
  const Schema& nt = **nested_target;
  if (!target.same_source_and_namespace(nt)) {
    return fail(fill(msg::kNestedElsewhere, {rel, key, nt.name, nt.source_name(), show_namespace(nt)}));
  }
  // rest is the path after the relation, for example "price" for "items.price". A relation at its
  // root would be a third level, which is refused.
  std::string rest = key.substr(root.size() + 1);
  if (nt.relation(path_root(rest)) != nullptr) return fail(fill(msg::kThreeLevels, {rel, key}));
  if (auto ok = validate_pred_field(nt, rel, rest, false); !ok) return ok;
  Json condition = make_object(rest, value);
  // Conditions on one relation share a single entry. For example, "items.price" and then
  // "items.qty" become {$and: [{price: ...}, {qty: ...}]}.
  auto entry = std::ranges::find(nested, root, &PredicateNested::relation);
  if (entry != nested.end()) {
    entry->filter = merge_and(*entry->filter, condition);
  } else {
    nested.push_back(PredicateNested{.relation = std::string(root),
                                     .target = def.model,
                                     .local_field = def.localField,
                                     .foreign_field = def.foreignField,
                                     .filter = std::move(condition)});
  }
  return {};
}

}  // namespace

Status build_pred(const Schema& queried, const Registry& registry, std::string_view rel, const Json& value,
                  bool negated, PredicateList& preds) {
  const RelationDef* def = queried.relation(rel);
  if (def == nullptr) return fail(relation_not_declared(rel, queried.name));
  auto target = registry.get(def->model);
  if (!target) return failure_of(target);
  if (auto ok = check_same_location(queried, **target, rel); !ok) return ok;
  if (!value.is_object()) return fail(fill(msg::kNotObject, {rel}));
  bool text2query = registry.profile.is_text2query();
  std::vector<PredicateNested> nested;
  // Any of filter, agg or having selects the main form, and parse_main then refuses other keys, so
  // mixing the two forms fails there.
  const bool main_form = std::ranges::any_of(value.items(), [](const auto& member) {
    return member.key() == "filter" || member.key() == "agg" || member.key() == "having";
  });
  auto body = main_form ? parse_main(**target, registry, rel, value, text2query, nested)
                        : parse_shorthand(**target, registry, rel, value, text2query, nested);
  if (!body) return failure_of(body);
  // Nested aliases are numbered by position within this predicate, for example __rn0__<first
  // relation>, __rn1__<second>.
  for (std::size_t i = 0; i < nested.size(); ++i) {
    nested[i].as = plan_name::nested_alias(i, nested[i].relation);
  }
  std::vector<std::pair<std::string, Json>> accumulators;
  accumulators.reserve(body->aggs.size());
  // Each aggregate becomes its accumulator expression under the same alias. The aggregates as read
  // still move into the PlannedPredicate for the read check.
  for (const auto& [alias, agg] : body->aggs) accumulators.emplace_back(alias, group::acc_expr(agg));
  // The index is the number of predicates already listed, so the first gets __rp0__<rel>, and any
  // earlier return leaves preds untouched. The final flag is negated XOR shorthand_negation, so
  // {"$exists": false} under a negation is a semi-join again.
  preds.push_back(PlannedPredicate{RelationPredicate{.as = plan_name::predicate_alias(preds.size(), rel),
                                                     .relation = std::string(rel),
                                                     .target = def->model,
                                                     .local_field = def->localField,
                                                     .foreign_field = def->foreignField,
                                                     .nested = std::move(nested),
                                                     .filter = std::move(body->filter),
                                                     .aggregates = std::move(accumulators),
                                                     .having = std::move(body->having)},
                                   std::move(body->aggs), negated != body->shorthand_negation});
  return {};
}

Result<PredBody> parse_main(const Schema& target, const Registry& registry, std::string_view rel, const Json& value,
                            bool text2query, std::vector<PredicateNested>& nested) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Unknown keys are checked first, so a stray key is reported even when having is missing too.
    if (it.key() != "filter" && it.key() != "agg" && it.key() != "having") {
      return fail(fill(msg::kMainKey, {rel, it.key()}));
    }
  }
  auto having = value.find("having");
  // having is required and must be an object. It is read before agg because parse_main_aggs keeps
  // only the aliases that having names.
  if (having == value.end() || having->is_null()) return fail(fill(msg::kMainNoHaving, {rel}));
  if (!having->is_object()) return fail(fill(msg::kHavingNotObject, {rel}));
  PredBody body;
  if (auto filter = value.find("filter"); filter != value.end() && !filter->is_null()) {
    auto read = read_filter(target, registry, rel, *filter, text2query, nested);
    if (!read) return failure_of(read);
    body.filter = std::move(*read);
  }
  auto agg = value.find("agg");
  if (agg == value.end() || agg->is_null()) return fail(fill(msg::kMainNoAgg, {rel}));
  auto aggs = parse_main_aggs(target, registry, rel, *agg, *having);
  if (!aggs) return failure_of(aggs);
  body.aggs = std::move(*aggs);
  // The having condition is stored as written; it refers to the kept aliases.
  body.having = *having;
  return body;
}

Result<PredValue> parse_pred_value(const Json& value, bool of_required, std::string_view rel, std::string_view key) {
  if (!value.is_object()) return fail(fill(msg::kValueNotObject, {rel, key}));
  std::optional<std::string> of;
  const Json* operand = nullptr;
  std::string_view op;
  // Each key must be $of (a string) or one comparison, so {$gt: 1, $lt: 5} is refused as a second
  // comparison.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "$of") {
      if (!it->is_string()) return fail(fill(msg::kOfNotString, {rel}));
      of = it->get_ref<const std::string&>();
    } else if (one_of(kComparisons, it.key())) {
      if (operand != nullptr) return fail(fill(msg::kSecondComparison, {rel, key}));
      op = it.key();
      operand = &it.value();
    } else {
      return fail(fill(msg::kValueKey, {rel, key, it.key()}));
    }
  }
  if (of_required && !of) return fail(fill(msg::kNeedsOf, {rel, key}));
  if (operand == nullptr) return fail(fill(msg::kNoComparison, {rel, key}));
  // The operator and operand view into value, so value must outlive the result.
  return PredValue{op, operand, std::move(of)};
}

Result<Json> parse_pred_filter(const Schema& target, const Registry& registry, std::string_view rel,
                               const Json& filter, bool text2query, std::vector<PredicateNested>& nested,
                               bool inside_or) {
  if (!filter.is_object()) return fail(fill(msg::kFilterNotObject, {rel}));
  Json out = Json::object();
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
      if (!it->is_array()) return fail(fill(msg::kFilterNeedsArray, {rel, key}));
      // Once below any logical key other than $and, every deeper level stays in inside_or mode,
      // which take_nested_condition refuses.
      bool deeper_or = inside_or || key != "$and";
      Json list = Json::array();
      for (const Json& element : *it) {
        auto read = parse_pred_filter(target, registry, rel, element, text2query, nested, deeper_or);
        if (!read) return read;
        list.push_back(std::move(*read));
      }
      out[key] = std::move(list);
    } else if (key.starts_with('$')) {
      return fail(fill(msg::kFilterOperator, {rel, key}));
    } else if (target.relation(path_root(key)) != nullptr) {
      // Keys through a target relation are not copied into out; they go to nested.
      auto ok = take_nested_condition(target, registry, rel, key, it.value(), text2query, inside_or, nested);
      if (!ok) return failure_of(ok);
    } else {
      if (auto ok = validate_pred_field(target, rel, key, text2query); !ok) return failure_of(ok);
      // A plain field is copied as written once it validates.
      out[key] = it.value();
    }
  }
  return out;
}

Status validate_pred_field(const Schema& schema, std::string_view rel, std::string_view path, bool text2query) {
  std::string_view root = path_root(path);
  // A path must begin at a declared field of the model, not at a relation.
  if (schema.relation(root) != nullptr) return fail(fill(msg::kFieldRelation, {rel, path, root}));
  const FieldDef* def = schema.field(root);
  if (def == nullptr) return fail(fill(msg::kUndeclared, {rel, path}));
  bool dotted = root.size() != path.size();
  // Object fields are refused under text2query, whole or by path. Array fields can never be
  // reached by path, and under text2query not even whole.
  if (def->type == "object" && text2query) return fail(fill(dotted ? msg::kObjectPathT2q : msg::kObjectT2q, {rel, path}));
  if (def->type == "array") {
    if (dotted) return fail(fill(msg::kArrayPath, {rel, path}));
    if (text2query) return fail(fill(msg::kArrayT2q, {rel, path}));
  }
  return {};
}

Status validate_scalar_field(const Schema& schema, std::string_view rel, std::string_view field) {
  // The $of field must be one top-level declared field of scalar type; relations, dotted paths,
  // arrays and objects each get their own message.
  if (schema.relation(field) != nullptr) return fail(fill(msg::kOfRelation, {rel, field}));
  if (field.find('.') != std::string_view::npos) return fail(fill(msg::kOfDotted, {rel, field}));
  const FieldDef* def = schema.field(field);
  if (def == nullptr) return fail(fill(msg::kUndeclared, {rel, field}));
  if (def->type == "array") return fail(fill(msg::kOfArray, {rel, field}));
  if (def->type == "object") return fail(fill(msg::kOfObject, {rel, field}));
  return {};
}

Json merge_and(const Json& a, const Json& b) {
  // Only a one-key {$and: [...]} object is flattened. For example, merge_and({$and: [x, y]}, z)
  // gives {$and: [x, y, z]}, while merge_and(x, z) gives {$and: [x, z]}.
  if (a.is_object() && a.size() == 1) {
    auto list = a.find("$and");
    if (list != a.end() && list->is_array()) {
      Json out = *list;
      out.push_back(b);
      return make_object("$and", std::move(out));
    }
  }
  return make_object("$and", make_array(a, b));
}

Json cond_obj(std::string_view alias, std::string_view op, const Json& value) {
  return make_object(alias, make_object(op, value));
}

}  // namespace quarnel::relation_filter
