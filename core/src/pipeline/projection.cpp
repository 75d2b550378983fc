#include "pipeline/projection.hpp"

#include "pipeline/depends.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {
namespace {

using RootSet = std::set<std::string_view, std::less<>>;

// What step one found: the roots of selected dotted paths whose root is declared, and the relation
// aggregates selected (projected after the dependencies), both viewing the query's own names.
struct KeptFields {
  RootSet split_roots;
  std::vector<std::string_view> aggregates;
  bool any = false;
};

bool is_plain_aggregate(const ComputeDef& compute) { return compute.agg && !compute.fn && !compute.asyncFn; }

// Projects the selected declared fields and paths, in selection order; a path under a field already
// projected whole adds nothing.
KeptFields keep_selected_fields(Json& projection, const Ast& ast, const Schema& schema) {
  KeptFields kept;
  for (const auto& name : ast.fields) {
    if (const ComputeDef* compute = schema.compute(name)) {
      if (is_plain_aggregate(*compute)) kept.aggregates.push_back(name);
      continue;
    }
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
      if (!schema.field(name)) continue;
      projection.emplace(name, 1);
      kept.any = true;
      continue;
    }
    const std::string_view root = std::string_view(name).substr(0, dot);
    if (!schema.field(root)) continue;
    kept.split_roots.emplace(root);
    if (!projection.contains(root)) projection.emplace(name, 1);
    kept.any = true;
  }
  return kept;
}

// The dependencies of the Host-function computed fields that run: every synchronous one, and the
// asynchronous ones the host runs for the context. A dependency through a relation projects the
// relation's name; the others their field paths, never widening a selected sub-path to its parent.
void add_host_fn_dependencies(Json& projection, const Schema& schema, const RootSet& split_roots,
                              const MaybeContext& ctx) {
  for (const auto& [name, compute] : schema.computes) {
    if (!compute.fn && !(compute.asyncFn && async_runs_for(compute, ctx))) continue;
    for (const auto& text : compute.depends) {
      auto dep = read_dependency(text, schema);
      if (!dep) continue;  // planning refuses the fragment when it injects
      for (auto& name : projected_names(std::move(*dep))) {
        if (!split_roots.contains(name)) projection.emplace(std::move(name), 1);
      }
    }
  }
}

// A declared field the context may not read goes, and so does every path below it; relation names,
// computed-field names and dependency names that are no declared field stay.
void trim_unreadable(Json& projection, const Schema& schema, const MaybeContext& ctx) {
  if (!ctx || !schema.any_field_read_rule()) return;
  for (auto it = projection.begin(); it != projection.end();) {
    const std::string& key = it.key();
    std::string_view field = key;
    const FieldDef* def = schema.field(field);
    if (def == nullptr) {
      field = path_root(key);
      if (field.size() != key.size()) def = schema.field(field);
    }
    const bool unreadable = key != "_id" && field != "_id" && def != nullptr && !may_read_field(*def, ctx);
    it = unreadable ? projection.erase(it) : std::next(it);
  }
}

}  // namespace

bool is_compute_selected(std::string_view compute, const std::vector<std::string>& fields) {
  for (const auto& field : fields) {
    if (field.size() >= compute.size() && field.compare(0, compute.size(), compute) == 0 &&
        (field.size() == compute.size() || field[compute.size()] == '.')) {
      return true;
    }
  }
  return false;
}

std::set<std::string, std::less<>> selected_computes(const Schema& schema, const std::vector<std::string>& fields) {
  std::set<std::string, std::less<>> out;
  for (const auto& [name, compute] : schema.computes) {
    if (is_compute_selected(name, fields)) out.insert(name);
  }
  return out;
}

void drop_covered_paths(Json& projection) {
  if (!projection.is_object()) return;
  for (auto it = projection.begin(); it != projection.end();) {
    const std::string& key = it.key();
    bool covered = false;
    for (std::size_t dot = key.find('.'); dot != std::string::npos && !covered; dot = key.find('.', dot + 1)) {
      covered = projection.contains(std::string_view(key).substr(0, dot));
    }
    it = covered ? projection.erase(it) : std::next(it);
  }
}

std::optional<Json> build_projection(const Ast& ast, const Schema& schema, const MaybeContext& ctx) {
  if (ast.fields.empty()) return std::nullopt;
  Json projection = make_object("_id", 1);
  const KeptFields kept = keep_selected_fields(projection, ast, schema);
  if (!kept.any) return std::nullopt;
  add_host_fn_dependencies(projection, schema, kept.split_roots, ctx);
  for (std::string_view name : kept.aggregates) projection.emplace(name, 1);
  for (const auto& [name, rel] : ast.relations) projection.emplace(name, 1);
  trim_unreadable(projection, schema, ctx);
  drop_covered_paths(projection);
  return projection;
}

std::optional<Json> build_pipeline_projection(const Ast& ast, const Schema& schema) {
  Json projection = make_object("_id", 1);
  bool added = false;
  for (const auto& name : ast.fields) {
    if (name == "_id" || !schema.field(name)) continue;
    projection.emplace(name, 1);
    added = true;
  }
  if (!added) return std::nullopt;
  drop_covered_paths(projection);
  return projection;
}

}  // namespace quarnel
