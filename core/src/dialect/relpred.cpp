#include "dialect/relpred.hpp"

#include <algorithm>

#include "dialect/columns.hpp"
#include "dialect/conditions.hpp"
#include "dialect/group.hpp"
#include "dialect/join_keys.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/plan_names.hpp"

namespace quarnel::sql {
namespace {

constexpr AccumulatorRules kPredRules{
    .not_object = msg::kPredAccNotObject,
    .not_one_key = msg::kPredAccOneKey,
    .needs_ref = "",
    .needs_field = msg::kPredAccField,
    .bad_sum = msg::kPredSum,
    .not_allowed = msg::kPredAccOperator,
};

Result<SqlNested> read_nested(const Json& lookup, const Schema& child) {
  std::string as(text_member(lookup, "as"));
  auto name = plan_name::nested_relation(as);
  if (!name) return fail(fill(msg::kPredNestedAs, {as}));
  const RelationDef* def = child.relation(*name);
  if (!def) return fail(fill(msg::kPredNestedRelation, {*name, child.name}));
  return SqlNested{as, std::string(*name), def->model, def->localField, def->foreignField,
                   lookup_extra_condition(elements(member(lookup, "pipeline"))), std::nullopt};
}

// The negative tests, which the document store applies to a nested relation's whole array (no
// related document matches): one EXISTS per condition cannot say that.
std::optional<std::string> negation_in(const Json& value) {
  if (value.is_null()) return "null";
  if (!value.is_object()) return std::nullopt;
  for (const auto& [op, arg] : value.items()) {
    bool in_with_null = op == "$in" && arg.is_array() && std::ranges::any_of(arg, [](const Json& v) { return v.is_null(); });
    if (op == "$ne" || op == "$nin" || op == "$not" || (op == "$eq" && arg.is_null()) ||
        (op == "$exists" && !exists_wanted(arg)) || in_with_null) {
      return op;
    }
  }
  return std::nullopt;
}

// A nested condition as the document store reads it over the relation's array: each operator may be
// met by another related document ("$options" goes with its "$regex").
void split_operators(const Json& condition, std::vector<Json>& out) {
  if (!condition.is_object() || condition.size() != 1) {
    out.push_back(condition);
    return;
  }
  const std::string& key = condition.begin().key();
  const Json& value = condition.begin().value();
  bool operators = value.is_object() && value.size() > 1 &&
                   std::ranges::all_of(value.items(), [](const auto& e) { return e.key().starts_with('$'); });
  if (!operators) {
    out.push_back(condition);
    return;
  }
  auto options = value.find("$options");
  bool has_regex = value.contains("$regex");
  for (const auto& [op, arg] : value.items()) {
    if (op == "$options" && has_regex) continue;
    Json single = Json{{op, arg}};
    if (op == "$regex" && options != value.end()) single["$options"] = *options;
    out.push_back(Json{{key, std::move(single)}});
  }
}

Result<WhereClause> translate(FilterScope& scope, const std::optional<Json>& condition) {
  if (!condition) return WhereClause{};
  return scope.root(*condition);
}

void append(std::string& text, const WhereClause& clause) {
  if (!clause.empty()) text += " AND " + clause.sql;
}

// One EXISTS per condition on a nested relation: the condition holds for some related document.
Status nested_part(Backend backend, const Table& parent, const Registry& registry, const SqlRelPredicate& pred,
                   const Schema& child, Binder& binder, std::vector<std::string>* warnings, std::string& out) {
  const Dialect& d = dialect_of(backend);
  for (std::size_t i = 0; i < pred.nested.size(); ++i) {
    const SqlNested& nested = pred.nested[i];
    auto grand = registry.get(nested.target);
    if (!grand) return failure_of(grand);
    auto foreign = scalar_column(**grand, nested.foreign_field);
    std::string alias = "n" + std::to_string(i);
    auto join = join_test(backend, child, "c", nested.local_field, alias + "." + d.quote_ident(foreign.value_or("")));
    if (!join) return fail(fill(msg::kPredNestedLocalKey, {pred.relation, nested.relation, nested.local_field}));
    if (!foreign) return fail(fill(msg::kPredNestedForeignKey, {pred.relation, nested.relation, nested.foreign_field}));
    std::string table = related_table(parent, **grand).qualified(d);
    std::vector<Json> pieces;
    if (nested.outer_cond) {
      std::vector<Json> conditions;
      flatten_and(*nested.outer_cond, conditions);
      for (const Json& condition : conditions) split_operators(condition, pieces);
    }
    FilterScope scope{.alias = alias, .col = col_fn(**grand), .binder = binder, .warnings = warnings};
    for (const Json& piece : pieces) {
      std::size_t mark = binder.mark();
      std::string sub = *join;
      auto own = translate(scope, nested.cond);
      if (!own) return failure_of(own);
      append(sub, *own);
      auto test = scope.root(piece);
      if (!test) return failure_of(test);
      if (test->empty()) {
        // Constrains nothing (its own caveat already says so): the subquery is left out with its values.
        binder.rollback(mark);
        continue;
      }
      append(sub, *test);
      out += " AND EXISTS (SELECT 1 FROM " + table + " " + alias + " WHERE " + sub + ")";
    }
  }
  return {};
}

Result<WhereClause> having_clause(const SqlRelPredicate& pred, Binder& binder,
                                  std::vector<std::string>* warnings) {
  ColumnMapper lookup = [&pred](std::string_view name) -> std::optional<ColumnRef> {
    auto it = std::ranges::find(pred.aggs, name, &std::pair<std::string, AccumulatorSql>::first);
    if (it == pred.aggs.end()) return std::nullopt;
    return ColumnRef::plain(it->second.expr, it->second.holds);
  };
  FilterScope scope{.alias = "", .col = std::move(lookup), .binder = binder, .warnings = warnings};
  auto clause = scope.root(pred.having);
  if (!clause) return clause;
  if (clause->empty()) return fail(fill(msg::kPredEmptyHaving, {pred.relation}));
  return clause;
}

}  // namespace

namespace relpred {

Result<SqlRelPredicate> parse(const Json& lookup, const Schema& schema, const Registry& registry, Backend backend) {
  const Json* as_value = member(lookup, "as");
  if (!as_value || !as_value->is_string()) return fail(std::string(msg::kPredNoAs));
  const std::string& as = as_value->get_ref<const std::string&>();
  auto relation = plan_name::predicate_relation(as);
  if (!relation) return fail(fill(msg::kPredAs, {as}));
  const RelationDef* def = schema.relation(*relation);
  if (!def) return fail(fill(msg::kPredRelation, {*relation, schema.name}));
  auto child = registry.get(def->model);
  if (!child) return failure_of(child);

  std::span<const Json> stages = elements(member(lookup, "pipeline"));
  auto group_at = std::ranges::find_if(stages, [](const Json& stage) { return member(stage, "$group") != nullptr; });
  if (group_at == stages.end()) return fail(std::string(msg::kPredNoGroup));
  std::span<const Json> before(stages.begin(), group_at);

  SqlRelPredicate pred{as, std::string(*relation), def->model, def->localField, def->foreignField, {}, {}, Json(), std::nullopt};
  for (const Json& stage : before) {
    const Json* nested = member(stage, "$lookup");
    if (!nested) continue;
    auto read = read_nested(*nested, **child);
    if (!read) return failure_of(read);
    pred.nested.push_back(std::move(*read));
  }
  auto filter = split_nested_keys(lookup_extra_condition(before), pred.nested);
  if (!filter) return failure_of(filter);
  pred.filter = std::move(*filter);

  auto having_at = std::find_if(group_at + 1, stages.end(), [](const Json& s) { return member(s, "$match") != nullptr; });
  if (having_at == stages.end()) return fail(std::string(msg::kPredNoHaving));
  pred.having = *member(*having_at, "$match");

  const Json& group = *member(*group_at, "$group");
  if (!group.is_object()) return fail(std::string(msg::kPredGroupNotObject));
  for (const auto& [alias, accumulator] : group.items()) {
    if (alias == "_id") continue;
    auto sql = acc_to_sql(backend, **child, accumulator);
    if (!sql) return failure_of(sql);
    pred.aggs.emplace_back(alias, std::move(*sql));
  }
  if (pred.aggs.empty()) return fail(std::string(msg::kPredNoAggs));
  return pred;
}

}  // namespace relpred

Result<AccumulatorSql> acc_to_sql(Backend backend, const Schema& child, const Json& accumulator) {
  auto acc = read_accumulator(accumulator, kPredRules);
  if (!acc) return failure_of(acc);
  std::string column;
  if (acc->field) {
    if (auto ok = require_column(child, *acc->field); !ok) return failure_of(ok);
    auto name = scalar_column(child, *acc->field);
    if (!name) return fail(fill(msg::kPredAccColumn, {*acc->field}));
    column = "c." + dialect_of(backend).quote_ident(*name);
  }
  return accumulator_sql(backend, child, *acc, column);
}

void flatten_and(const Json& condition, std::vector<Json>& out) {
  const Json* all = condition.is_object() && condition.size() == 1 ? member(condition, "$and") : nullptr;
  // Only a well-formed group is opened: anything else stays whole, for the translation to refuse.
  bool group = all && all->is_array() && !all->empty() &&
               std::ranges::all_of(*all, [](const Json& element) { return element.is_object(); });
  if (!group) {
    out.push_back(condition);
    return;
  }
  for (const Json& element : *all) flatten_and(element, out);
}

Result<std::optional<Json>> split_nested_keys(std::optional<Json> filter, std::vector<SqlNested>& nested) {
  if (!filter) return std::optional<Json>{};
  std::vector<Json> conditions;
  flatten_and(*filter, conditions);
  std::vector<Json> kept;
  for (Json& condition : conditions) {
    if (condition.is_object() && condition.size() == 1) {
      const std::string& key = condition.begin().key();
      auto owner = std::ranges::find_if(nested, [&](const SqlNested& n) {
        return key.size() > n.as.size() && key.starts_with(n.as) && key[n.as.size()] == '.';
      });
      if (owner != nested.end()) {
        const Json& value = condition.begin().value();
        if (auto negation = negation_in(value)) return fail(fill(msg::kPredNestedNegation, {key, *negation}));
        Json moved = Json{{key.substr(owner->as.size() + 1), value}};
        owner->outer_cond = owner->outer_cond ? relation_filter::merge_and(*owner->outer_cond, moved) : std::move(moved);
        continue;
      }
    }
    if (auto key = find_nested_key(condition, nested)) return fail(fill(msg::kPredNestedInGroup, {*key}));
    kept.push_back(std::move(condition));
  }
  if (kept.empty()) return std::optional<Json>{};
  if (kept.size() == 1) return std::optional<Json>{std::move(kept.front())};
  return std::optional<Json>{Json{{"$and", std::move(kept)}}};
}

std::optional<std::string> find_nested_key(const Json& condition, std::span<const SqlNested> nested) {
  if (condition.is_array()) {
    for (const Json& element : condition) {
      if (auto key = find_nested_key(element, nested)) return key;
    }
    return std::nullopt;
  }
  if (!condition.is_object()) return std::nullopt;
  for (const auto& [key, value] : condition.items()) {
    for (const SqlNested& n : nested) {
      if (key.size() > n.as.size() && key.starts_with(n.as) && key[n.as.size()] == '.') return key;
    }
    if (auto found = find_nested_key(value, nested)) return found;
  }
  return std::nullopt;
}

Result<WhereClause> exists_clause(Backend backend, std::string_view parent_alias, const Table& parent,
                                  const Registry& registry, const SqlRelPredicate& predicate, bool negated,
                                  Binder& binder, std::vector<std::string>* warnings) {
  const Dialect& d = dialect_of(backend);
  auto child = registry.get(predicate.target);
  if (!child) return failure_of(child);
  auto foreign = scalar_column(**child, predicate.foreign_field);
  std::string fk = "c." + d.quote_ident(foreign.value_or(""));
  auto join = join_test(backend, parent.schema, parent_alias, predicate.local_field, fk);
  if (!join) return fail(fill(msg::kPredLocalKey, {predicate.relation, predicate.local_field}));
  if (!foreign) return fail(fill(msg::kPredForeignKey, {predicate.relation, predicate.foreign_field}));
  // Over an array local field the related rows of one parent carry different keys: they form one
  // group together, which must not be empty.
  bool one_group = is_array_field(parent.schema, predicate.local_field);

  std::string body = std::move(*join);
  FilterScope scope{.alias = "c", .col = col_fn(**child), .binder = binder, .warnings = warnings};
  auto filter = translate(scope, predicate.filter);
  if (!filter) return failure_of(filter);
  append(body, *filter);
  if (auto ok = nested_part(backend, parent, registry, predicate, **child, binder, warnings, body); !ok) {
    return failure_of(ok);
  }
  auto having = having_clause(predicate, binder, warnings);
  if (!having) return having;

  WhereClause out;
  // The one group is an aggregate without GROUP BY: SQLite takes the HAVING only when the select list
  // aggregates too.
  std::string select = one_group ? "SELECT COUNT(*) FROM " : "SELECT 1 FROM ";
  std::string grouping = one_group ? " HAVING COUNT(*) > 0 AND (" + having->sql + ")"
                                   : " GROUP BY " + fk + " HAVING " + having->sql;
  out.sql = std::string(negated ? "NOT " : "") + "EXISTS (" + select + related_table(parent, **child).qualified(d) +
            " c WHERE " + body + grouping + ")";
  return out;
}

}  // namespace quarnel::sql
