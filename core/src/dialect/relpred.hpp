// Relation predicates in SQL: the `$lookup` stage that the planner writes for a predicate ("as"
// "__rp<N>__<relation>", a sub-pipeline of nested lookups, the join `$match`, a `$group` and a having
// `$match`) read back into a `SqlRelPredicate`, and the [NOT] EXISTS subquery that stands for it in the
// parent's WHERE. The planner reads and writes predicates in pipeline/relation_filter.hpp and
// relation_filter_plan.hpp ("relation_filter" there, "relpred" here).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "dialect/filter.hpp"
#include "dialect/group.hpp"
#include "dialect/select.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// One nested relation of a predicate: a relation of the child model.
struct SqlNested {
  std::string as;  // "__rn<i>__<relation>"
  std::string relation;
  std::string target;
  std::string local_field;    // a column of the child table
  std::string foreign_field;  // a column of the grandchild table
  std::optional<Json> cond;        // the nested stage's own conditions
  std::optional<Json> outer_cond;  // the predicate's conditions on "<as>.<field>", prefix taken off
};

struct SqlRelPredicate {
  std::string as;  // "__rp<N>__<relation>": the proxy keys name the predicate by it
  std::string relation;
  std::string target;
  std::string local_field;    // a column of the parent table
  std::string foreign_field;  // a column of the child table
  std::vector<SqlNested> nested;
  std::vector<std::pair<std::string, AccumulatorSql>> aggs;  // (alias, accumulator) in key order
  Json having;
  std::optional<Json> filter;  // the conditions on the child table, nested ones taken out
};

namespace relpred {

// Reads the value of a predicate's `$lookup` stage; `schema` is the model the predicate filters.
Result<SqlRelPredicate> parse(const Json& lookup, const Schema& schema, const Registry& registry, Backend backend);

}  // namespace relpred

// The SQL of one accumulator over the child table (alias "c"), with the JSON type of its values.
Result<AccumulatorSql> acc_to_sql(Backend backend, const Schema& child, const Json& accumulator);

// Appends the condition, or the elements of an object holding only an "$and" array, flattened.
void flatten_and(const Json& condition, std::vector<Json>& out);

// Moves every condition on "<as>.<field>" of a nested relation into that relation's `outer_cond`;
// what stays is the filter on the child table. Refuses a nested key inside a logical group.
Result<std::optional<Json>> split_nested_keys(std::optional<Json> filter, std::vector<SqlNested>& nested);

// The first key, at any depth, that begins with a nested relation's "as" followed by ".".
std::optional<std::string> find_nested_key(const Json& condition, std::span<const SqlNested> nested);

// [NOT] EXISTS over the child table, grouped by the foreign key and filtered by the having; over an
// array local field (child key an element of the parent's array) all related rows form one group,
// which must not be empty. Nested relations join the same two ways. `parent`
// is the table the predicate filters, under `parent_alias`; child tables of the same location are
// read in its namespace, so a command's tenant namespace reaches the subquery too.
Result<WhereClause> exists_clause(Backend backend, std::string_view parent_alias, const Table& parent,
                                  const Registry& registry, const SqlRelPredicate& predicate, bool negated,
                                  Binder& binder, std::vector<std::string>* warnings);

}  // namespace quarnel::sql
