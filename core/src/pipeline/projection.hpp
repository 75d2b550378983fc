// Projection documents: what a planned query fetches of its root model (the id, the selected fields,
// the relations its lookups fill, the inputs of Host-function computed fields, the values of
// relation-aggregate computed fields), trimmed to what a context may read; and the rule by which a
// query selects a computed field. Relation sub-pipelines project for themselves (lookup.hpp).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The projection of a normal or grouped query; none when the query keeps no declared field.
std::optional<Json> build_projection(const Ast& ast, const Schema& schema, const MaybeContext& ctx);

// The projection of a pass-through query: "_id" and the exactly declared fields; none when no
// declared field is selected.
std::optional<Json> build_pipeline_projection(const Ast& ast, const Schema& schema);

// A computed field is selected when a selected field equals its name or begins with it and a ".".
bool is_compute_selected(std::string_view compute, const std::vector<std::string>& fields);

// The names of every computed field of the schema, of any kind, that the fields select.
std::set<std::string, std::less<>> selected_computes(const Schema& schema, const std::vector<std::string>& fields);

// The inclusion projection {"<name>": 1, ...} of the names (sorted and made unique in place): each
// once, and none that lies below another of them ("a.b" under "a"), as `drop_covered_paths` leaves it.
Json inclusion_projection(std::vector<std::string_view>& names);

// Removes every key that lies below another key of the projection ("a.b" under "a"): the store
// refuses a projection that names a path together with its own sub-path, and the parent brings the
// sub-path anyway.
void drop_covered_paths(Json& projection);

}  // namespace quarnel
