// The pipeline builder: a bound query (its arguments resolved, bound.hpp) becomes the aggregation
// stages run against the root model, in one of three shapes: pass-through (the caller's own stages
// behind the condition), grouped (group.hpp builds it all) or normal (relation-predicate semi-joins,
// the condition, one $lookup per selected relation, order and paging, computed aggregates). The
// projection and the choice of command are the query planner's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/group.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The stage list (a JSON array) of the parsed query `ast`, bound here to `params`. `ast` is changed:
// sub-selections of object fields become dotted field paths, which the caller's projection then sees.
Result<Json> build_pipeline(Ast& ast, const Json& params, const Registry& registry, const MaybeContext& ctx);

// The same stage list, and how many of its first stages the builder has checked already: with
// `validate_condition` the relation-predicate lookups and the condition's $match, and with
// `validate_pipeline_stages` a pass-through's whole list (the caller's stages are refused where they
// enter, for `build_pipeline` too). A check of the whole list finds nothing there and may start after them.
// A grouped query's stages, all checked already, come as made (`grouped`), `stages` left empty and
// `checked` unused.
struct BuiltStages {
  Json stages;
  std::size_t checked = 0;
  bool pass_through = false;  // the caller's own stages behind the condition
  std::optional<group::GroupedStages> grouped;

  // The stage list as a JSON array, whichever way it was made.
  Json take_list() &&;
};
// `ast` is bound already.
Result<BuiltStages> build_stages(Ast& ast, const Registry& registry, const MaybeContext& ctx);

// Whether the bound query runs in pass-through mode: its "pipeline" argument is an array. Absent or
// null is not; any other value is refused, so the planner and the builder never disagree about the mode.
Result<bool> pass_through_requested(const Ast& ast);

// One $lookup per selected root relation (each "one" relation followed by its $unwind), appended to
// `stages`.
Status root_lookup_stages(const RelList& relations, const Schema& root, Json& stages,
                          const Registry& registry, const MaybeContext& ctx);

// Replaces the first stage that holds `key` by {key: value}, or appends it when none does.
void override_or_append(Json& stages, std::string_view key, Json value);

// Sub-selections of object fields with nested definitions, which the parser reads as relations,
// become "<field>.<sub>" paths in `fields` and leave `relations`.
void flatten_object_fields_impl(std::vector<std::string>& fields, RelList& relations, const Schema& schema);

}  // namespace quarnel
