// Dependency texts of computed fields read as what a query must fetch: a relation of the model (with
// the related fields needed), or field paths of the model. Also which asynchronous computed fields a
// request context gets, since only their dependencies are fetched for it. Injecting them into a query
// is computes/inject.hpp; projecting them is projection.hpp.
#pragma once

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

struct Dependency {
  std::optional<std::string> relation;  // through this relation of the model
  // With a relation: the fields of the related documents needed (none: the related documents whole).
  // Without: field paths of the model itself. Never "_id".
  std::vector<std::string> fields;

  bool empty() const { return !relation && fields.empty(); }
};

// One dependency text (trimmed at registration):
// - "" and "_id": nothing;
// - "rel { a b }", "rel.a" and "rel", `rel` a relation of the model: that relation with a, b / a / none;
// - "x { a b }" on any other name: the paths "x.a" and "x.b" ("x" for an empty selection);
// - anything else: the field path as written.
// A fragment that does not parse fails with the parser's text.
Result<Dependency> read_dependency(std::string_view text, const Schema& schema);

// Whether the text is a fragment ("x { a b }"), which only the GQL parser reads.
bool is_fragment(std::string_view text);

// A dependency text that is no fragment, read in place (views into the text): the relation it goes
// through with, after "rel.", the related field; or, without a relation, the field path. Neither for
// "" and "_id". `read_dependency` gives the same as a Dependency.
struct PlainDependency {
  std::optional<std::string_view> relation;
  std::optional<std::string_view> path;
};
PlainDependency read_plain_dependency(std::string_view text, const Schema& schema);

// What a projection of the model names for the dependency: the relation (its lookup fetches the
// rest), or the field paths.
std::vector<std::string> projected_names(Dependency dep);

// The same names appended as views: into the text itself, or, for the names a fragment builds, into
// strings placed in `kept`. A fragment that does not parse adds nothing.
void add_projected_names(std::string_view text, const Schema& schema, std::vector<std::string_view>& names,
                         std::forward_list<std::string>& kept);

// Whether the host runs this asynchronous computed field for the context (and so needs what it
// depends on): always without a context, else when it has no read rule or its rule admits the
// context, a "creator" rule counting as admitting.
bool async_runs_for(const ComputeDef& compute, const MaybeContext& ctx);

}  // namespace quarnel
