// Dependencies of asynchronous computed fields: what the host's functions need that the query did
// not select is added to the parsed query before the pipeline is built, recorded in an `InjectInfo`
// that travels with the plan, and stripped from the results after the host has run the functions.
// Running the functions is the host's; choosing which ones is compute_run.hpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// One relation the asynchronous computed fields need; no fields means the relation itself, whole.
struct RelDep {
  std::string name;
  std::vector<std::string> fields;  // first-mention order, no duplicates, no "_id"

  Json to_value() const;  // {"fields": [...], "name": ...}
};

// What was added for one relation: the whole entry, or fields appended to the query's own entry.
struct Injected {
  enum Kind { All, Fields };
  Kind kind = All;
  std::vector<std::string> fields;  // Fields only; never empty when produced by injection
};

struct InjectInfo {
  std::vector<std::pair<std::string, Injected>> relations;  // injection order
  std::vector<std::string> fields;  // plain fields appended to the query's own field list

  bool empty() const { return relations.empty() && fields.empty(); }

  // {"inject": {"fields": [...], "relations": {name: "__all__" | [...]}}}, empty parts left out.
  Json to_value() const;
  // Reads the wrapped or the inner form; whatever cannot be read is passed over, never refused.
  static InjectInfo from_value(const Json& value);
};

// The relations named by the dependency texts of the asynchronous computed fields the host runs for
// `ctx` (every one without a context): a GQL fragment on a relation, a bare relation name, or a
// path "rel.field" through one. A fragment that does not parse fails with the parser's text.
Result<std::vector<RelDep>> collect_rel_deps(const Schema& schema, const MaybeContext& ctx = std::nullopt);

// The dependency of that name, appended with no fields when absent.
RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name);

// Adds the dependencies to a query's relation list. A relation the query does not select is appended
// whole (Injected::All); one it selects gets the missing fields appended (Injected::Fields), also
// when it selected none: post-processing keeps only what a selection names.
InjectInfo inject_into_ast(RelList& relations, const std::vector<RelDep>& deps);

// collect_rel_deps followed by inject_into_ast; nothing at all for a model without asynchronous
// computed fields. A field the context does not get is never run, so nothing is fetched for it.
Result<InjectInfo> merge_depends_into_ast(RelList& relations, const Schema& schema,
                                          const MaybeContext& ctx = std::nullopt);

// Appends the field-path dependencies (read_dependency: not through a relation) of the asynchronous
// computed fields run for `ctx` that the query's field list does not cover, and returns what it
// appended, also to an empty list (which post-processing would otherwise trim to "_id"). A
// dependency whose root field is selected whole is already covered.
std::vector<std::string> collect_field_deps(std::vector<std::string>& fields, const Schema& schema,
                                            const MaybeContext& ctx = std::nullopt);

// Removes from every object document what `info` records: plain fields (a dotted one by its path,
// dropping the head object when nothing else is left in it), relations added whole, and the fields
// added to each related document. Top level and the first level of relations only.
void strip_dep_injected(std::vector<Json>& items, const InjectInfo& info);

// The same, knowing the query as planned (after injection): in the documents and in the related
// documents of each relation that got fields, a head object the caller selected sub-paths of is
// trimmed back to those sub-paths, and one the caller did not select at all is removed whole.
void strip_dep_injected(std::vector<Json>& items, const InjectInfo& info, const Ast& planned);

}  // namespace quarnel
