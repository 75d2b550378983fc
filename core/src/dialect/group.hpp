// Grouped queries: a `$group` stage read into its keys and accumulators, and the one SELECT with
// GROUP BY that carries it together with the conditions before it and the having, order, paging and
// projection after it. Also owns the accumulator SQL that relation-predicate subqueries share. The
// planner writes the stages in pipeline/group.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "dialect/dialect.hpp"
#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel::sql {
namespace group_agg {

// One group key.
struct GroupKey {
  std::string output_path;   // dotted for nested keys: "city", "d.y"
  std::string source_field;  // the grouped field path, without "$"
  // Where the `$group` stage itself writes the key: "_id" for a bare reference, else "_id.<output path>".
  std::string stage_path;
};

enum class AggKind { CountRows, CountValues, Sum, Avg, Min, Max };

// One accumulator.
struct GroupAggCol {
  std::string output_name;
  AggKind kind = AggKind::CountRows;
  std::optional<std::string> source_field;  // none only for the count of rows
};

// A `$group` stage read back for SQL. The planner's group argument that wrote the stage is the
// pipeline's `GroupSpec` (pipeline/group.hpp).
struct SqlGroup {
  std::vector<GroupKey> keys;              // in the order `flatten_id` finds them
  std::vector<GroupAggCol> aggregates;     // in the key order of the `$group` object
  bool null_id = false;                    // "_id": null: one group, whose "_id" is null
  // Without keys, a row even when nothing is grouped: the pipeline builder's empty-table row. A
  // `$group` alone gives no document for no input.
  bool row_when_empty = true;
};

}  // namespace group_agg

// Reads the argument of a `$group` stage.
Result<group_agg::SqlGroup> parse_group(const Json& value);

// Appends the keys of a `$group._id` value (or of a part of it, below `prefix`).
Status flatten_id(const Json& value, std::string_view prefix, std::vector<group_agg::GroupKey>& keys);

using SortEntry = std::pair<std::string, std::int64_t>;

// The one SELECT of a grouped query. `conditions` are the `$match` values before the `$group`;
// `having`, `sort`, `skip`, `limit` and `projection` come after it (nullptr: not given). The binder and
// the warnings belong to the caller: the statement's values are bound through `binder`, not placed in
// its params.
Result<SqlStmt> translate_group(const Table& table, const group_agg::SqlGroup& group_spec,
                                std::span<const Json> conditions, const Json* having,
                                std::span<const SortEntry> sort, std::int64_t skip,
                                std::optional<std::int64_t> limit, const Json* projection, Binder& binder,
                                std::vector<std::string>& warnings);

struct AccumulatorSql;

// The SQL expression of one accumulator over the table "t" of `schema`; refuses a field under an
// "array" or "object" field.
Result<AccumulatorSql> agg_expr(Backend backend, const Schema& schema, const group_agg::GroupAggCol& agg);

// ---- Accumulators, shared with relation-predicate subqueries ------------------------------------

// How an accumulator is read and which texts its refusals carry.
struct AccumulatorRules {
  std::string_view not_object;    // the value is not an object
  std::string_view not_one_key;   // an object without key or with several
  std::string_view needs_ref;     // {}: a field text without "$"; empty: every leading "$" is taken off
  std::string_view needs_field;   // {}: the operator of "$avg", "$min", "$max" without a text
  std::string_view bad_sum;       // {}: the "$sum" argument as compact JSON
  std::string_view not_allowed;   // {}: any other operator
};

struct Accumulator {
  group_agg::AggKind kind = group_agg::AggKind::CountRows;
  std::optional<std::string> field;
};

Result<Accumulator> read_accumulator(const Json& value, const AccumulatorRules& rules);

struct AccumulatorSql {
  std::string expr;
  // The JSON type of its values, as a column's declared type gives it (columns.hpp `column_kind`):
  // a number for counts, sums and averages, the field's own type for "$min"/"$max". A condition on
  // the accumulator compares within that type, as on a column.
  std::optional<JsonKind> holds;

  // The value is a boolean the backend may give as 1 / 0.
  bool is_bool() const { return holds == JsonKind::Boolean; }
};

// The SQL of an accumulator; `column` is the qualified, quoted column of its field (unused for a count
// of rows). Refuses a sum or average over a field declared as text or boolean: the document store
// skips such values, SQL would convert or fail.
Result<AccumulatorSql> accumulator_sql(Backend backend, const Schema& schema, const Accumulator& acc,
                                       std::string_view column);

}  // namespace quarnel::sql
