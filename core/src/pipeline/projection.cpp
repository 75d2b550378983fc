#include "pipeline/projection.hpp"

#include <algorithm>
#include <forward_list>

#include "pipeline/depends.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "text.hpp"

namespace quarnel {
namespace {

using Names = std::vector<std::string_view>;

// What step one found: the names projected so far, the roots of selected dotted paths whose root is
// declared, and the relation aggregates selected (projected after the dependencies), all viewing the
// query's own names.
struct KeptFields {
  Names names;
  Names split_roots;
  Names aggregates;
  bool any = false;
};

bool is_plain_aggregate(const ComputeDef& compute) { return compute.agg && !compute.fn && !compute.asyncFn; }

bool listed(const Names& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

// The selected declared fields and paths. A path under a field selected whole adds nothing once the
// projection drops covered paths.
KeptFields keep_selected_fields(const Ast& ast, const Schema& schema) {
  KeptFields kept;
  kept.names.reserve(ast.fields.size() + ast.relations.size() + 1);
  kept.names.push_back("_id");
  for (const auto& name : ast.fields) {
    if (const ComputeDef* compute = schema.compute(name)) {
      if (is_plain_aggregate(*compute)) kept.aggregates.push_back(name);
      continue;
    }
    const std::string_view root = path_root(name);
    if (!schema.field(root)) continue;
    if (root.size() != name.size()) kept.split_roots.push_back(root);
    kept.names.push_back(name);
    kept.any = true;
  }
  return kept;
}

// The dependencies of the Host-function computed fields that run: every synchronous one, and the
// asynchronous ones the host runs for the context. A dependency through a relation projects the
// relation's name; the others their field paths, never widening a selected sub-path to its parent.
void add_host_fn_dependencies(KeptFields& kept, const Schema& schema, const MaybeContext& ctx,
                              std::forward_list<std::string>& owned) {
  for (const auto& [name, compute] : schema.computes) {
    if (!compute.fn && !(compute.asyncFn && async_runs_for(compute, ctx))) continue;
    for (const auto& text : compute.depends) {
      const std::size_t before = kept.names.size();
      add_projected_names(text, schema, kept.names, owned);
      auto widening = [&](std::string_view dep) { return listed(kept.split_roots, dep); };
      kept.names.erase(std::remove_if(kept.names.begin() + static_cast<std::ptrdiff_t>(before), kept.names.end(),
                                      widening),
                       kept.names.end());
    }
  }
}

// A declared field the context may not read goes, and so does every path below it; relation names,
// computed-field names and dependency names that are no declared field stay.
void trim_unreadable(Names& names, const Schema& schema, const MaybeContext& ctx) {
  if (!ctx || !schema.any_field_read_rule()) return;
  std::erase_if(names, [&](std::string_view key) {
    std::string_view field = key;
    const FieldDef* def = schema.field(field);
    if (def == nullptr) {
      field = path_root(key);
      if (field.size() != key.size()) def = schema.field(field);
    }
    return key != "_id" && field != "_id" && def != nullptr && !may_read_field(*def, ctx);
  });
}

// Whether a proper dotted prefix of `key` is one of the sorted names.
bool covered_by(const Names& sorted, std::string_view key) {
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    if (std::ranges::binary_search(sorted, key.substr(0, dot))) return true;
  }
  return false;
}

}  // namespace

Json inclusion_projection(std::vector<std::string_view>& names) {
  std::ranges::sort(names, [](std::string_view a, std::string_view b) { return before_in_byte_order(a, b); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Json projection(Json::value_t::object);
  auto& members = projection.get_ref<Json::object_t&>();
  for (std::string_view name : names) {
    if (!covered_by(names, name)) members.emplace_hint(members.end(), std::string(name), 1);
  }
  return projection;
}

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
  KeptFields kept = keep_selected_fields(ast, schema);
  if (!kept.any) return std::nullopt;
  std::forward_list<std::string> owned;  // names a dependency fragment builds
  add_host_fn_dependencies(kept, schema, ctx, owned);
  kept.names.insert(kept.names.end(), kept.aggregates.begin(), kept.aggregates.end());
  for (const auto& [name, rel] : ast.relations) kept.names.push_back(name);
  trim_unreadable(kept.names, schema, ctx);
  return inclusion_projection(kept.names);
}

std::optional<Json> build_pipeline_projection(const Ast& ast, const Schema& schema) {
  Names names{"_id"};
  for (const auto& name : ast.fields) {
    if (name != "_id" && schema.field(name)) names.push_back(name);
  }
  if (names.size() == 1) return std::nullopt;
  return inclusion_projection(names);
}

}  // namespace quarnel
