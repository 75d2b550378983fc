/*
 * Reads a query tree from its JSON form level by level down the relations, with a depth limit. It
 * also writes the tree back through JsonForm and binds or unbinds each level's arguments.
 * `bind_query` must run against the params before planning reads `args`. `unbind_query` drops
 * every level's arguments, which may borrow from those params.
 */
#include "pipeline/ast.hpp"

#include "error.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/plan_form.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::ast;

// Missing or non-array "fields" gives no fields; an element that is not a string still takes a slot.
std::vector<std::string> fields_from(const Json& obj) {
  std::vector<std::string> out;
  auto it = obj.find("fields");
  if (it == obj.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const auto& el : *it) out.push_back(el.is_string() ? el.get_ref<const std::string&>() : "");
  return out;
}

// A non-object "params" gives none, and a reference that is not a string is dropped.
ParamMap params_from(const Json& obj) {
  ParamMap out;
  auto it = obj.find("params");
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [name, ref] : it->items()) {
    if (ref.is_string()) out.emplace(name, ref.get_ref<const std::string&>());
  }
  return out;
}

Result<RelAst> rel_from(const Json& value, int depth);

Result<RelList> relations_from(const Json& obj, int depth) {
  RelList out;
  auto it = obj.find("relations");
  if (it == obj.end() || !it->is_object()) return out;
  // Only a non-empty relations object is refused at the limit. The root reads its relations at
  // depth 0 and each relation reads its own one deeper, so a relation at depth kMaxDepth may
  // select fields but no relations.
  if (depth >= kMaxDepth && !it->empty()) return fail(fill(msg::kTooDeep, {std::to_string(kMaxDepth)}));
  for (const auto& [name, member] : it->items()) {
    auto rel = rel_from(member, depth + 1);
    // The first relation that fails to parse fails the whole list.
    if (!rel) return failure_of(rel);
    out.emplace_back(name, std::move(*rel));
  }
  return out;
}

Result<RelAst> rel_from(const Json& value, int depth) {
  if (!value.is_object()) return fail(std::string(msg::kRelAstNotObject));
  RelAst rel;
  rel.fields = fields_from(value);
  auto relations = relations_from(value, depth);
  if (!relations) return failure_of(relations);
  rel.relations = std::move(*relations);
  rel.params = params_from(value);
  return rel;
}

// A level of the tree (the root or a relation) and every level below it.
template <typename Level>
void bind_level(Level& level, const Json& params) {
  // A level without params gets an empty LevelArgs and so no heap storage, and any earlier binding
  // is replaced; bound values borrow from `params`.
  level.args = level.params.empty() ? LevelArgs() : LevelArgs(bind_args(level.params, params));
  for (auto& [name, rel] : level.relations) bind_level(rel, params);
}

template <typename Level>
void unbind_level(Level& level) {
  level.args.reset();
  for (auto& [name, rel] : level.relations) unbind_level(rel);
}

}  // namespace

void bind_query(Ast& ast, const Json& params) { bind_level(ast, params); }
void unbind_query(Ast& ast) { unbind_level(ast); }

Json relations_to_value(const RelList& relations) {
  JsonForm out;
  write_relations(relations, out);
  return std::move(out).take();
}

Json RelAst::to_value() const {
  JsonForm out;
  write_selection(fields, relations, params, out);
  return std::move(out).take();
}

Result<RelAst> RelAst::from_value(const Json& value) { return rel_from(value, 0); }

Json Ast::to_value() const {
  JsonForm out;
  write_ast(*this, out);
  return std::move(out).take();
}

Result<Ast> Ast::from_value(const Json& value) {
  if (!value.is_object()) return fail(std::string(msg::kAstNotObject));
  Ast ast;
  auto model_it = value.find("model");
  // A missing or non-string model leaves `model` empty; it is not refused here.
  if (model_it != value.end() && model_it->is_string()) ast.model = model_it->get_ref<const std::string&>();
  ast.fields = fields_from(value);
  auto relations = relations_from(value, 0);
  if (!relations) return failure_of(relations);
  ast.relations = std::move(*relations);
  ast.params = params_from(value);
  return ast;
}

}  // namespace quarnel
