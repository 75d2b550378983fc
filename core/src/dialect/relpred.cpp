#include "dialect/relpred.hpp"

#include <algorithm>

#include "dialect/columns.hpp"
#include "dialect/conditions.hpp"
#include "dialect/group.hpp"
#include "dialect/join_keys.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/lookup.hpp"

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
    const PredicateNested& nested = pred.nested[i];
    auto grand = registry.get(nested.target);
    if (!grand) return failure_of(grand);
    auto foreign = scalar_column(**grand, nested.foreign_field);
    std::string alias = "n" + std::to_string(i);
    auto join = join_test(backend, child, "c", nested.local_field, alias + "." + d.quote_ident(foreign.value_or("")));
    if (!join) return fail(fill(msg::kPredNestedLocalKey, {pred.relation, nested.relation, nested.local_field}));
    if (!foreign) return fail(fill(msg::kPredNestedForeignKey, {pred.relation, nested.relation, nested.foreign_field}));
    std::string table = related_table(parent, **grand).qualified(d);
    std::vector<Json> pieces;
    for (const Json& condition : pred.nested_conditions[i]) split_operators(condition, pieces);
    FilterScope scope{.alias = alias, .col = col_fn(**grand), .binder = binder, .warnings = warnings};
    for (const Json& piece : pieces) {
      std::size_t mark = binder.mark();
      std::string sub = *join;
      auto own = translate(scope, nested.owner);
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
    for (std::size_t i = 0; i < pred.aggregates.size(); ++i) {
      if (pred.aggregates[i].first != name) continue;
      const AccumulatorSql& sql = pred.accumulators[i];
      return ColumnRef::plain(sql.expr, sql.holds);
    }
    return std::nullopt;
  };
  FilterScope scope{.alias = "", .col = std::move(lookup), .binder = binder, .warnings = warnings};
  auto clause = scope.root(pred.having);
  if (!clause) return clause;
  if (clause->empty()) return fail(fill(msg::kPredEmptyHaving, {pred.relation}));
  return clause;
}

// The first key, at any depth, that begins with a nested relation's "as" followed by ".".
std::optional<std::string> find_nested_key(const Json& condition, const std::vector<PredicateNested>& nested) {
  if (condition.is_array()) {
    for (const Json& element : condition) {
      if (auto key = find_nested_key(element, nested)) return key;
    }
    return std::nullopt;
  }
  if (!condition.is_object()) return std::nullopt;
  for (const auto& [key, value] : condition.items()) {
    if (relation_predicate::nested_owner(key, nested)) return key;
    if (auto found = find_nested_key(value, nested)) return found;
  }
  return std::nullopt;
}

// A non-empty array of condition objects: a logical group the translation opens.
bool is_condition_group(const Json& elements) {
  return elements.is_array() && !elements.empty() &&
         std::ranges::all_of(elements, [](const Json& element) { return element.is_object(); });
}

// The predicate's conditions taken apart for the subqueries, in the order the stage holds them:
// each condition on "<as>.<field>" of a nested relation goes to that relation, prefix taken off; what
// stays is on the child table. A nested key inside a logical group is refused, and so is a negative
// condition on a nested relation, and a logical group written behind a nested relation's prefix.
// Each nested condition stays apart from the others: a malformed one is refused by the translation
// as it would be alone, never folded into a neighbour.
class ConditionSplit {
 public:
  explicit ConditionSplit(SqlRelPredicate& pred) : pred_(pred) {
    pred.nested_conditions.assign(pred.nested.size(), {});
  }

  // The filter or the owner condition, which may hold nested keys too.
  Status take(const std::optional<Json>& clause) {
    if (!clause) return {};
    std::vector<Json> conditions;
    flatten_and(*clause, conditions);
    for (Json& condition : conditions) {
      if (condition.is_object() && condition.size() == 1) {
        const std::string& key = condition.begin().key();
        if (auto owner = relation_predicate::nested_owner(key, pred_.nested)) {
          std::string field = key.substr(pred_.nested[*owner].as.size() + 1);
          // The document store reads "<as>.$and" as a path to a field named "$and" of the related
          // documents, which no related document holds; read as a group it would match them.
          if (is_logical(field) && is_condition_group(condition.begin().value())) {
            return fail(fill(msg::kPredNestedGroupBehindPrefix, {key, field}));
          }
          Json moved = Json{{std::move(field), condition.begin().value()}};
          if (auto ok = move_to(*owner, key, std::move(moved)); !ok) return ok;
          continue;
        }
      }
      if (auto key = find_nested_key(condition, pred_.nested)) return fail(fill(msg::kPredNestedInGroup, {*key}));
      kept_.push_back(std::move(condition));
    }
    return {};
  }

  // A nested relation's own conditions, keys relative to it.
  Status take_nested(std::size_t index) {
    const PredicateNested& nested = pred_.nested[index];
    if (!nested.filter) return {};
    std::vector<Json> conditions;
    flatten_and(*nested.filter, conditions);
    for (Json& condition : conditions) {
      const bool single = condition.is_object() && condition.size() == 1;
      std::string key = single ? nested.as + "." + condition.begin().key() : std::string();
      if (auto ok = move_to(index, key, std::move(condition)); !ok) return ok;
    }
    return {};
  }

  std::optional<Json> kept() { return all_of(std::move(kept_)); }

 private:
  // `key` names the condition in a refusal; empty for one that is no single key.
  Status move_to(std::size_t index, std::string_view key, Json condition) {
    if (!key.empty()) {
      if (auto negation = negation_in(condition.begin().value())) {
        return fail(fill(msg::kPredNestedNegation, {key, *negation}));
      }
    }
    pred_.nested_conditions[index].push_back(std::move(condition));
    return {};
  }

  SqlRelPredicate& pred_;
  std::vector<Json> kept_;
};

// The refusal of a `$group` key, given as JSON text, that makes other groups than the subquery.
std::string other_groups(const RelationPredicate& pred, std::string_view key) {
  return fill(msg::kPredGroupKey, {pred.relation, key, pred.foreign_field});
}

// The `$group` key of a stage the predicate reader has read, which found its `$group`; none when
// the group has no "_id".
const Json* group_key(const Json& lookup) {
  for (const Json& stage : elements(member(lookup, "pipeline"))) {
    const Json* group = member(stage, "$group");
    if (group) return group->is_object() ? member(*group, "_id") : nullptr;
  }
  return nullptr;
}

// The subquery makes one group per parent: by the foreign key, which every related document of one
// parent shares under a scalar local field, or of all related documents under an array local field.
// The document store groups by the stage's key, which makes the same groups when it is constant, a
// field no related row holds, or the foreign key under a scalar local field (`exists_clause` knows
// which); any other key splits the related documents into other groups.
GroupKey read_group_key(const Json* key, const Schema& child, const RelationPredicate& pred) {
  if (!key) return {GroupKey::Other, fill(msg::kPredNoGroupKey, {pred.relation})};
  const std::string* text = text_of(key);
  bool constant = !key->is_object() && !key->is_array() && (!text || !text->starts_with('$'));
  if (text && text->starts_with('$') && !text->starts_with("$$")) {
    std::string_view path = std::string_view(*text).substr(1);
    if (path == pred.foreign_field) return {GroupKey::ForeignKey, {}};
    constant = !has_column(child, path);
  }
  if (constant) return {GroupKey::Constant, {}};
  return {GroupKey::Other, other_groups(pred, compact(*key))};
}

Status split_conditions(SqlRelPredicate& pred) {
  ConditionSplit split(pred);
  if (auto ok = split.take(pred.filter); !ok) return ok;
  for (std::size_t i = 0; i < pred.nested.size(); ++i) {
    if (auto ok = split.take_nested(i); !ok) return ok;
  }
  if (auto ok = split.take(pred.owner); !ok) return ok;
  pred.conditions = split.kept();
  return {};
}

}  // namespace

namespace relpred {

Result<SqlRelPredicate> parse(const Json& lookup, const Schema& schema, const Registry& registry, Backend backend) {
  auto form = relation_predicate::read(lookup, schema, registry);
  if (!form) return failure_of(form);
  SqlRelPredicate pred{std::move(*form), {}, std::nullopt, {}, {}};
  if (auto ok = split_conditions(pred); !ok) return failure_of(ok);
  auto child = registry.get(pred.target);
  if (!child) return failure_of(child);
  pred.group_key = read_group_key(group_key(lookup), **child, pred);
  pred.accumulators.reserve(pred.aggregates.size());
  for (const auto& [alias, accumulator] : pred.aggregates) {
    auto sql = acc_to_sql(backend, **child, accumulator);
    if (!sql) return failure_of(sql);
    pred.accumulators.push_back(std::move(*sql));
  }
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
  if (!all || !is_condition_group(*all)) {
    out.push_back(condition);
    return;
  }
  for (const Json& element : *all) flatten_and(element, out);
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
  if (predicate.group_key.kind == GroupKey::Other) return fail(predicate.group_key.refusal);
  if (predicate.group_key.kind == GroupKey::ForeignKey && one_group) {
    return fail(other_groups(predicate, compact(Json("$" + predicate.foreign_field))));
  }

  std::string body = std::move(*join);
  FilterScope scope{.alias = "c", .col = col_fn(**child), .binder = binder, .warnings = warnings};
  auto filter = translate(scope, predicate.conditions);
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
