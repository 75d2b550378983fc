// Grouped queries: reading and checking the group argument {"by", "agg"} against a model, the read
// check on what it touches, and the whole stage list of a grouped query ($match, $group, the
// empty-table row, having, order, $project). Relation predicates reuse the aggregate parsing, the
// having checks and the accumulators; choosing the grouped shape is the pipeline builder's business.
// The SQL translation of the stages is dialect/group.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// One aggregate: an operator ("$count", "$sum", "$avg", "$min", "$max") and the scalar field it
// reads; no field only for "$count" of "*" (count of documents).
struct AggDef {
  std::string op;
  std::optional<std::string> field;
  const FieldDef* declared = nullptr;  // the model's definition of `field`, when parse found it
};

using AggList = std::vector<std::pair<std::string, AggDef>>;  // (alias, definition) by alias

// The parsed group argument: group keys in the order given, aggregates in alias order. Every key and
// every alias is a distinct name (parse refuses a repeated key and an alias that is a key). The `$group`
// stage it becomes is read back for SQL as `sql::group_agg::SqlGroup` (dialect/group.hpp).
struct GroupSpec {
  std::vector<std::string> by;
  AggList agg;
  // The positions of `by` in key order, as parse sorted them; empty when not known (the stage list
  // then sorts many keys itself).
  std::vector<std::uint32_t> by_order;
  // The model's field at the root of each key of `by`, as parse found them; empty when not known.
  std::vector<const FieldDef*> by_roots;

  bool is_key(std::string_view name) const;
  bool is_alias(std::string_view name) const;
};

namespace group {

// Reads the group argument against the model; only the registry's profile is consulted.
Result<GroupSpec> parse(const Schema& schema, const Json& arg, const Registry& registry);

// With a context, every group key and every aggregate field must be one it may name (readable_names.hpp).
Status validate_read_permission(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                                const GroupSpec& group_spec);

// The optional query arguments of a grouped query; nullptr or a JSON null means not given.
struct Args {
  const Json* condition = nullptr;
  const Json* having = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;
  bool condition_checked = false;  // the caller has put the condition through validate_condition already
};

// The whole pipeline of a grouped query, as a JSON array of stages. `fields` are the selected
// fields; `no_relation` is false when the query selects any relation.
Result<Json> build_stages(const GroupSpec& group_spec, std::span<const std::string> fields, bool no_relation,
                          const Args& args);

// The having condition must be an object naming only group keys and aggregate aliases, joined by
// "$and"/"$or"/"$nor".
Status validate_having(const GroupSpec& group_spec, const Json& having);
// The recursive part of `validate_having`: a value that is not an object passes.
Status validate_having_walk(const GroupSpec& group_spec, const Json& value);

// A condition over group keys and aliases turned into one over the $group output: a key becomes
// "_id" (one group key) or "_id.<key>" (several); aliases stay.
Json rewrite_having(const GroupSpec& group_spec, const Json& value);

// The accumulator of one aggregate; "$count" of a field counts documents where it is present and not null.
Json acc_expr(const AggDef& def);

// Sets `value` at the path of `segments` inside `object`, creating intermediate objects; a member
// on the way that exists and is not an object keeps everything as it was.
void insert_nested(Json& object, std::span<const std::string_view> segments, Json value);

// The aggregates whose alias is in `names`, in their order.
AggList filter_aliases(const AggList& aggs, const std::set<std::string, std::less<>>& names);

}  // namespace group
}  // namespace quarnel
