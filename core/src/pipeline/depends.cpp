/*
 * Reads a computed field's dependency text as what a query must fetch. A plain text is split in
 * place by read_plain_dependency: a declared relation, "rel.path" when rel is a relation and no
 * field, or else a field path. A fragment goes to the GQL parser. read_dependency turns either
 * kind into a Dependency, and add_projected_names turns it into the names a projection uses.
 */
#include "pipeline/depends.hpp"

#include <algorithm>

#include "pipeline/gql.hpp"
#include "text.hpp"

namespace quarnel {
namespace {

// A relation named by a dependency: one the model declares, and not a field of the same name.
bool names_relation(const Schema& schema, std::string_view name) {
  // A name that is both a relation and a field is read as the field, so "x.y" stays a path under
  // x.
  return schema.relation(name) != nullptr && schema.field(name) == nullptr;
}

void add_field(std::vector<std::string>& fields, std::string field) {
  // Drops "_id" and repeats: "rel { a a _id }" gives the fields ["a"].
  if (field != "_id" && std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(std::move(field));
}

}  // namespace

bool is_fragment(std::string_view text) { return text.find('{') != std::string_view::npos; }

PlainDependency read_plain_dependency(std::string_view raw, const Schema& schema) {
  const std::string_view text = trim_unicode_space(raw);
  if (text.empty() || text == "_id") return {};
  if (schema.relation(text) != nullptr) return {text, std::nullopt};
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos && names_relation(schema, text.substr(0, dot))) {
    return {text.substr(0, dot), text.substr(dot + 1)};
  }
  // Anything else, dotted or not, is one field path as written, for example "addr.city" when addr
  // is no relation.
  return {{}, text};
}

Result<Dependency> read_dependency(std::string_view raw, const Schema& schema) {
  Dependency dep;
  if (!is_fragment(raw)) {
    const PlainDependency plain = read_plain_dependency(raw, schema);
    if (!plain.relation) {
      // The path is added unfiltered, since empty text and "_id" already returned nothing.
      if (plain.path) dep.fields.emplace_back(*plain.path);
      return dep;
    }
    dep.relation = std::string(*plain.relation);
    if (plain.path) add_field(dep.fields, std::string(*plain.path));
    return dep;
  }
  auto fragment = parse_gql(trim_unicode_space(raw));
  if (!fragment) return failure_of(fragment);
  if (schema.relation(fragment->model) != nullptr) {
    dep.relation = fragment->model;
    for (const auto& field : fragment->fields) add_field(dep.fields, field);
    return dep;
  }
  // Sub-fields of an object field (or of a name the model does not declare) are paths under it.
  for (const auto& field : fragment->fields) add_field(dep.fields, fragment->model + "." + field);
  // "x { }" has no sub-fields, so it names x itself.
  if (dep.fields.empty()) add_field(dep.fields, fragment->model);
  return dep;
}

std::vector<std::string> projected_names(Dependency dep) {
  // The relation's lookup fetches the related fields, so the projection names only the relation.
  if (dep.relation) return {std::move(*dep.relation)};
  return std::move(dep.fields);
}

void add_projected_names(std::string_view text, const Schema& schema, std::vector<std::string_view>& names,
                         std::forward_list<std::string>& kept) {
  if (!is_fragment(text)) {
    const PlainDependency plain = read_plain_dependency(text, schema);
    if (plain.relation) {
      names.push_back(*plain.relation);
    } else if (plain.path) {
      names.push_back(*plain.path);
    }
    return;
  }
  auto dep = read_dependency(text, schema);
  if (!dep) return;  // planning refuses the fragment when it injects
  // emplace_front returns a string in a list node that never moves, so the view pushed to `names`
  // lives as long as `kept`.
  for (auto& name : projected_names(std::move(*dep))) names.push_back(kept.emplace_front(std::move(name)));
}

bool async_runs_for(const ComputeDef& compute, const MaybeContext& ctx) {
  return !ctx || !compute.read || evaluate(ctx, compute.read, CreatorMode::Pass);
}

}  // namespace quarnel
