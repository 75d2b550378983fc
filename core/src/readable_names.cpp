#include "readable_names.hpp"

#include <array>
#include <string>

#include "error.hpp"
#include "json_read.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kOtherCollection =
    "ERR_PERMISSION:直通 pipeline 在用户上下文下不可使用读取其他集合的阶段 {}（其读取规则无法在直通中检查）";

bool restricts(const MaybeContext& ctx) { return ctx && !ctx->internal; }

Status no_access() { return fail(std::string(kNoReadAccess)); }

bool reads_other_collection(std::string_view key) {
  return key == "$lookup" || key == "$unionWith" || key == "$graphLookup";
}

// An admin passes every rule a collection could have (a guest's refusals aside), so only an admin
// may read another collection from stages whose target the check cannot judge.
bool may_read_any_collection(const Context& ctx) { return ctx.is_admin() && !ctx.is_guest(); }

// Operators that reach a field by a literal name instead of a "$field" reference.
bool names_field_literally(std::string_view key) {
  return key == "$getField" || key == "$setField" || key == "$unsetField";
}

// A rule a role meets on its own may be named anywhere; one met only through "creator" only over
// the context's own documents. The scope of reads of `schema` is worked out here when not known yet,
// since only such a rule needs it.
bool rule_admits(const MaybeContext& ctx, const RuleList& read, const Schema& schema, std::optional<Scope>& scope) {
  if (!read || evaluate(ctx, read, CreatorMode::Deny)) return true;
  if (!scope) scope = read_scope(schema, ctx);
  return *scope == Scope::OwnDocuments && evaluate(ctx, read, CreatorMode::Pass);
}

bool may_name_in(const Registry& registry, const Schema& schema, const MaybeContext& ctx, std::string_view path,
                 std::optional<Scope>& scope);

struct Walker {
  NameCheck names;
  std::optional<bool> hidden_cache{};

  bool may(std::string_view path) { return names.may(path); }
  const MaybeContext& ctx() const { return names.ctx(); }

  // Some declared field may not be named: then the whole document ("$$ROOT") may not be either.
  bool any_hidden() {
    if (!hidden_cache) {
      hidden_cache = false;
      for (const auto& [name, def] : names.schema().fields) {
        if (!may(name)) {
          hidden_cache = true;
          break;
        }
      }
    }
    return *hidden_cache;
  }

  Status reference(const std::string& text) {
    if (text.size() < 2 || text[0] != '$') return {};
    if (text[1] == '$') {
      std::string_view variable = path_root(std::string_view(text).substr(2));
      if ((variable == "ROOT" || variable == "CURRENT") && any_hidden()) return no_access();
      return {};
    }
    return may(std::string_view(text).substr(1)) ? Status{} : no_access();
  }

  // An expression, or a stage's value when `keys_name_fields` (there a plain key names a field:
  // an inclusion, an output or an alias, each a way to reach or shadow the field).
  Status expression(const Json& value, bool keys_name_fields) {
    if (value.is_string()) return reference(value.get_ref<const std::string&>());
    if (value.is_array()) {
      for (const Json& element : value) {
        if (auto ok = expression(element, keys_name_fields); !ok) return ok;
      }
      return {};
    }
    if (!value.is_object()) return {};
    for (const auto& [key, inner] : value.items()) {
      if (reads_other_collection(key) && !may_read_any_collection(*ctx())) return fail(fill(kOtherCollection, {key}));
      if (key == "$literal") continue;
      if (names_field_literally(key) && any_hidden()) return no_access();
      if (keys_name_fields && !key.starts_with('$') && !may(key)) return no_access();
      if (auto ok = expression(inner, keys_name_fields); !ok) return ok;
    }
    return {};
  }

  Status condition(const Json& value) {
    if (!value.is_object()) return {};
    for (const auto& [key, inner] : value.items()) {
      if (is_logical(key)) {
        if (!inner.is_array()) continue;
        for (const Json& element : inner) {
          if (auto ok = condition(element); !ok) return ok;
        }
      } else if (key == "$not") {
        if (auto ok = condition(inner); !ok) return ok;
      } else if (key == "$expr") {
        if (auto ok = expression(inner, false); !ok) return ok;
      } else if (key == "$comment") {
        continue;
      } else if (key.starts_with('$') || !may(key)) {
        return no_access();
      }
    }
    return {};
  }

  Status sort(const Json& value) {
    if (!value.is_object()) return {};
    for (const auto& [key, direction] : value.items()) {
      if (!may(key)) return no_access();
    }
    return {};
  }

  Status stages(const Json& list) {
    if (!list.is_array()) return {};
    for (const Json& stage : list) {
      if (!stage.is_object()) continue;
      for (const auto& [key, value] : stage.items()) {
        if (auto ok = stage_value(key, value); !ok) return ok;
      }
    }
    return {};
  }

  Status stage_value(const std::string& key, const Json& value) {
    if (reads_other_collection(key) && !may_read_any_collection(*ctx())) return fail(fill(kOtherCollection, {key}));
    if (key == "$match") return condition(value);
    if (key == "$sort") return sort(value);
    if (key == "$facet" && value.is_object()) {
      for (const auto& [name, pipeline] : value.items()) {
        if (auto ok = stages(pipeline); !ok) return ok;
      }
      return {};
    }
    return expression(value, true);
  }
};

// `may_name` under a restricting context, in a model it may read.
bool may_name_in(const Registry& registry, const Schema& schema, const MaybeContext& ctx, std::string_view path,
                 std::optional<Scope>& scope) {
  const std::string_view root = path_root(path);
  if (const FieldDef* field = schema.field(root)) return rule_admits(ctx, field->read, schema, scope);
  if (const ComputeDef* compute = schema.compute(root)) return rule_admits(ctx, compute->read, schema, scope);
  const RelationDef* relation = schema.relation(root);
  if (relation == nullptr || relation->model.empty()) return true;
  if (relation->read && !evaluate(ctx, relation->read, CreatorMode::Pass)) return false;  // is_relation_readable
  auto target = registry.get(relation->model);
  if (!target) return true;  // the planner reports the missing model where it looks the relation up
  if (!can_read_schema(**target, ctx)) return false;
  if (root.size() == path.size()) return true;
  std::optional<Scope> target_scope;  // the scope its lookup runs in
  return may_name_in(registry, **target, ctx, path.substr(root.size() + 1), target_scope);
}

}  // namespace

Scope read_scope(const Schema& schema, const MaybeContext& ctx) {
  return should_inject_owner_condition(schema, ctx) ? Scope::OwnDocuments : Scope::AnyDocuments;
}

bool NameCheck::readable_model() {
  // A model the context may not read has nothing it may name (a count of it is still planned).
  if (!model_readable_) model_readable_ = can_read_schema(schema_, ctx_);
  return *model_readable_;
}

bool NameCheck::may(std::string_view path) {
  return !restricts(ctx_) || (readable_model() && may_name_in(registry_, schema_, ctx_, path, scope_));
}

bool NameCheck::may_field(const FieldDef& field) {
  return !restricts(ctx_) || (readable_model() && rule_admits(ctx_, field.read, schema_, scope_));
}

bool may_name(const Registry& registry, const Schema& schema, const MaybeContext& ctx, std::string_view path,
              Scope scope) {
  return NameCheck(registry, schema, ctx, scope).may(path);
}

Status check_condition_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                             const Json& condition, Scope scope) {
  if (!restricts(ctx)) return {};
  return Walker{NameCheck(registry, schema, ctx, scope)}.condition(condition);
}

Status check_sort_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx, const Json& sort,
                        Scope scope) {
  if (!restricts(ctx)) return {};
  return Walker{NameCheck(registry, schema, ctx, scope)}.sort(sort);
}

Status check_stage_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx, const Json& stages,
                         Scope scope) {
  if (!restricts(ctx)) return {};
  return Walker{NameCheck(registry, schema, ctx, scope)}.stages(stages);
}

std::optional<Json> hidden_fields_projection(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                                             Scope scope) {
  if (!restricts(ctx)) return std::nullopt;
  Json hidden = Json::object();
  NameCheck names(registry, schema, ctx, scope);
  for (const auto& [name, def] : schema.fields) {
    if (!names.may(name)) hidden[name] = 0;
  }
  if (hidden.empty()) return std::nullopt;
  return hidden;
}

MaybeContext counting_context(const Registry& registry, const MaybeContext& ctx) {
  if (ctx) return ctx;
  if (registry.require_context || registry.profile.is_text2query()) return Context{};
  return std::nullopt;
}

}  // namespace quarnel
