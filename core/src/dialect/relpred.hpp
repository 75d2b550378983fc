// Relation predicates in SQL: the `$lookup` stage that the planner writes for a predicate, read back
// into the shared form (pipeline/relation_predicate.hpp) and prepared for SQL (the SQL of its
// accumulators, its conditions taken apart for the subqueries), and the [NOT] EXISTS subquery that
// stands for it in the parent's WHERE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/filter.hpp"
#include "dialect/group.hpp"
#include "dialect/select.hpp"
#include "pipeline/relation_predicate.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The `$group` key of a predicate stage: one that makes the groups of the subquery (a constant, or a
// field no related row holds), the foreign key (the same groups unless the local field is an array),
// or another key, refused with `refusal`.
struct GroupKey {
  enum Kind { Constant, ForeignKey, Other };
  Kind kind = Constant;
  std::string refusal;
};

// A predicate with what its subquery needs besides the form.
struct SqlRelPredicate : RelationPredicate {
  std::vector<AccumulatorSql> accumulators;  // one per aggregate, in order
  std::optional<Json> conditions;  // on the child table: the filter and the owner condition, nested ones taken out
  // Per nested relation: the predicate's conditions on it, keys relative to it, each apart.
  std::vector<std::vector<Json>> nested_conditions;
  GroupKey group_key;  // refused once the join keys are checked
};

namespace relpred {

// Reads the value of a predicate's `$lookup` stage; `schema` is the model the predicate filters.
// Refuses a condition on a nested relation inside a logical group, a negative one, and a logical
// group behind a nested relation's prefix ("<as>.$and": [...]).
Result<SqlRelPredicate> parse(const Json& lookup, const Schema& schema, const Registry& registry, Backend backend);

}  // namespace relpred

// The SQL of one accumulator over the child table (alias "c"), with the JSON type of its values.
Result<AccumulatorSql> acc_to_sql(Backend backend, const Schema& child, const Json& accumulator);

// Appends the condition, or the elements of an object holding only an "$and" array, flattened.
void flatten_and(const Json& condition, std::vector<Json>& out);

// [NOT] EXISTS over the child table, grouped by the foreign key and filtered by the having; over an
// array local field (child key an element of the parent's array) all related rows form one group,
// which must not be empty; a `$group` key that would make other groups is refused. Nested relations
// join the same two ways. `parent`
// is the table the predicate filters, under `parent_alias`; child tables of the same location are
// read in its namespace, so a command's tenant namespace reaches the subquery too.
Result<WhereClause> exists_clause(Backend backend, std::string_view parent_alias, const Table& parent,
                                  const Registry& registry, const SqlRelPredicate& predicate, bool negated,
                                  Binder& binder, std::vector<std::string>* warnings);

}  // namespace quarnel::sql
