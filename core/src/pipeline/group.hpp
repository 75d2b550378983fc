// Grouped queries: reading and checking the group argument {"by", "agg"} against a model, the read
// check on what it touches, and the whole stage list of a grouped query ($match, $group, the
// empty-table row, having, order, $project), whose $group and $project are written member by member
// in the form of plan_form.hpp, for the Json form and the host's objects alike. Relation predicates
// reuse the aggregate parsing, the having checks and the accumulators; choosing the grouped shape is
// the pipeline builder's business.
// The SQL translation of the stages is dialect/group.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permission.hpp"
#include "pipeline/plan_form.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "sort_order.hpp"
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
  const SortOrder* sort_keys = nullptr;  // the keys of `sort` in the order they apply, when it is given
};

// The stage list of a grouped query as made: the stages around the grouping as Json, its $group and
// $project as the group and what the query selects of it, so that a builder of the form writes them
// without a Json tree of every key made first (`write_stages`).
struct GroupedStages {
  GroupSpec group;
  Json leading = Json::array();        // the condition's $match, when given
  Json trailing = Json::array();       // the empty-table row, having, order and paging
  std::vector<std::uint32_t> key_order;  // positions of group.by in key order (several keys)
  std::vector<std::uint32_t> kept;       // positions in group.agg that $group computes, by alias
  std::vector<char> key_selected;        // by position in group.by: the $project keeps the key
  // What the $project writes besides the keys, by name: -1 for "_id": 0, else the position in
  // group.agg of an alias it keeps.
  std::vector<std::int32_t> projected_others;
  std::optional<Json> nested_id;  // the "_id" of several keys with a dotted one, nested by segment

  // The array of stages.
  Json to_value() &&;
};

// The stage list of a grouped query. `fields` are the selected fields; `no_relation` is false when the
// query selects any relation.
Result<GroupedStages> stage_list(GroupSpec group_spec, std::span<const std::string> fields, bool no_relation,
                                 const Args& args);

// The same as a JSON array of stages.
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

// The text "$<prefix><key>", a reference to the key's value read from under `prefix`, made in a
// buffer used again for each.
class FieldReference {
 public:
  std::string_view operator()(std::string_view prefix, std::string_view key) {
    text_.assign(1, '$');
    text_.append(prefix);
    text_.append(key);
    return text_;
  }

 private:
  std::string text_;
};

// The members of the $group body in key order, each as `visit(at)`: -1 for "_id", else the position
// in group.agg of a kept aggregate. They were given "_id" first, then the aggregates in their order.
template <typename Visit>
void for_each_group_member(const GroupedStages& stages, Visit visit) {
  bool id_visited = false;
  for (std::uint32_t at : stages.kept) {
    if (!id_visited && stages.group.agg[at].first >= "_id") {
      visit(-1);
      id_visited = true;
    }
    visit(static_cast<std::int32_t>(at));
  }
  if (!id_visited) visit(-1);
}

// {"_id": ..., <alias>: <accumulator>, ...}: the body of the $group stage.
template <typename Form>
void write_group_body(GroupedStages& stages, Form& body) {
  constexpr std::string_view kId = "_id";
  const std::vector<std::string>& by = stages.group.by;
  auto write_id = [&] {
    if (by.empty()) {
      body.null(kId);
    } else if (by.size() == 1) {
      body.text(kId, FieldReference()("", by.front()));
    } else if (stages.nested_id) {
      body.value(kId, std::move(*stages.nested_id));
    } else {
      // The keys were given in the group's order.
      body.sized_object(
          kId, by.size(),
          [&](Form& id) {
            FieldReference reference;
            for (std::uint32_t at : stages.key_order) id.text(std::string_view(by[at]), reference("", by[at]));
          },
          [&stages] { return stages.key_order; });
    }
  };
  for_each_group_member(stages, [&](std::int32_t at) {
    if (at < 0) return write_id();
    const auto& [alias, def] = stages.group.agg[static_cast<std::size_t>(at)];
    body.value(std::string_view(alias), acc_expr(def));
  });
}

// The members of the closing $project in key order, each as `visit(key, at)`: a selected key at
// position `at` of group.by (key true), else what `projected_others` lists at `at`. They were given
// the selected keys in the group's order, then "_id" unless it is a key, then the kept aliases.
template <typename Visit>
void for_each_projected(const GroupedStages& stages, Visit visit) {
  const std::vector<std::string>& by = stages.group.by;
  std::size_t other = 0;
  auto other_name = [&stages](std::int32_t at) -> std::string_view {
    return at < 0 ? std::string_view("_id") : std::string_view(stages.group.agg[static_cast<std::size_t>(at)].first);
  };
  auto visit_key = [&](std::uint32_t at) {
    if (!stages.key_selected[at]) return;
    for (; other < stages.projected_others.size() && other_name(stages.projected_others[other]) < by[at]; ++other) {
      visit(false, other);
    }
    visit(true, at);
  };
  if (by.size() == 1) {
    visit_key(0);
  } else {
    for (std::uint32_t at : stages.key_order) visit_key(at);
  }
  for (; other < stages.projected_others.size(); ++other) visit(false, other);
}

// How many of the ascending `sorted` come before `value`.
inline std::uint32_t rank_among(std::span<const std::uint32_t> sorted, std::uint32_t value) {
  return static_cast<std::uint32_t>(std::ranges::lower_bound(sorted, value) - sorted.begin());
}

// The given place of each member of the closing $project, in key order.
std::vector<std::uint32_t> projected_ranks(const GroupedStages& stages);

// The body of the closing $project: each selected key read from where $group put it, "_id" left out
// unless it is a key, and the kept aliases.
template <typename Form>
void write_projection(const GroupedStages& stages, Form& body) {
  const std::vector<std::string>& by = stages.group.by;
  const bool one_key = by.size() == 1;
  FieldReference reference;
  for_each_projected(stages, [&](bool key, std::size_t at) {
    if (!key) {
      const std::int32_t other = stages.projected_others[at];
      if (other < 0) return body.value(std::string_view("_id"), Json(0));
      return body.value(std::string_view(stages.group.agg[static_cast<std::size_t>(other)].first), Json(1));
    }
    const std::string_view name = by[at];
    if (name == "_id") return one_key ? body.value(name, Json(1)) : body.text(name, "$_id._id");
    body.text(name, one_key ? std::string_view("$_id") : reference("_id.", name));
  });
}

// The stages in turn, written into a list of the form: those made as Json handed over, the $group and
// $project written from the group.
template <typename List>
void write_stages(GroupedStages&& stages, List& out) {
  for (Json& stage : stages.leading.get_ref<Json::array_t&>()) out.value(std::move(stage));
  out.object([&stages](auto& stage) {
    const std::size_t members = stages.kept.size() + 1;
    stage.sized_object(
        std::string_view("$group"), members, [&stages](auto& body) { write_group_body(stages, body); },
        [&stages] {
          // "_id" first, then the aggregates in their order: an aggregate's place is one more than
          // the number of kept aggregates given before it.
          std::vector<std::uint32_t> given(stages.kept);
          std::ranges::sort(given);
          std::vector<std::uint32_t> ranks;
          ranks.reserve(given.size() + 1);
          for_each_group_member(stages, [&](std::int32_t at) {
            ranks.push_back(at < 0 ? 0 : rank_among(given, static_cast<std::uint32_t>(at)) + 1);
          });
          return ranks;
        });
  });
  for (Json& stage : stages.trailing.get_ref<Json::array_t&>()) out.value(std::move(stage));
  out.object([&stages](auto& stage) {
    const auto selected_keys = static_cast<std::size_t>(std::ranges::count(stages.key_selected, 1));
    const std::size_t members = selected_keys + stages.projected_others.size();
    stage.sized_object(
        std::string_view("$project"), members, [&stages](auto& body) { write_projection(stages, body); },
        [&stages] { return projected_ranks(stages); });
  });
}

// Sets `value` at the path of `segments` inside `object`, creating intermediate objects; a member
// on the way that exists and is not an object keeps everything as it was.
void insert_nested(Json& object, std::span<const std::string_view> segments, Json value);

// The aggregates whose alias is in `names`, in their order.
AggList filter_aliases(const AggList& aggs, const std::set<std::string, std::less<>>& names);

}  // namespace group
}  // namespace quarnel
