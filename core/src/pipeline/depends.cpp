#include "pipeline/depends.hpp"

#include <algorithm>

#include "pipeline/gql.hpp"
#include "text.hpp"

namespace quarnel {
namespace {

// A relation named by a dependency: one the model declares, and not a field of the same name.
bool names_relation(const Schema& schema, std::string_view name) {
  return schema.relation(name) != nullptr && schema.field(name) == nullptr;
}

void add_field(std::vector<std::string>& fields, std::string field) {
  if (field != "_id" && std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(std::move(field));
}

}  // namespace

Result<Dependency> read_dependency(std::string_view raw, const Schema& schema) {
  const std::string_view text = trim_unicode_space(raw);
  Dependency dep;
  if (text.empty() || text == "_id") return dep;
  if (text.find('{') != std::string_view::npos) {
    auto fragment = parse_gql(text);
    if (!fragment) return failure_of(fragment);
    if (schema.relation(fragment->model) != nullptr) {
      dep.relation = fragment->model;
      for (const auto& field : fragment->fields) add_field(dep.fields, field);
      return dep;
    }
    // Sub-fields of an object field (or of a name the model does not declare) are paths under it.
    for (const auto& field : fragment->fields) add_field(dep.fields, fragment->model + "." + field);
    if (dep.fields.empty()) add_field(dep.fields, fragment->model);
    return dep;
  }
  if (schema.relation(text) != nullptr) {
    dep.relation = std::string(text);
    return dep;
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos && names_relation(schema, text.substr(0, dot))) {
    dep.relation = std::string(text.substr(0, dot));
    add_field(dep.fields, std::string(text.substr(dot + 1)));
    return dep;
  }
  dep.fields.emplace_back(text);
  return dep;
}

std::vector<std::string> projected_names(Dependency dep) {
  if (dep.relation) return {std::move(*dep.relation)};
  return std::move(dep.fields);
}

bool async_runs_for(const ComputeDef& compute, const MaybeContext& ctx) {
  return !ctx || !compute.read || evaluate(ctx, compute.read, CreatorMode::Pass);
}

}  // namespace quarnel
