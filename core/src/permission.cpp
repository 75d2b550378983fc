/*
 * Answers each permission question of a context against a model's rule lists. `evaluate_for` is
 * the one rule check, and the model, field, relation and compute questions feed it either the
 * model's list or a name's own list, falling back to a default when a name declares none. A
 * "creator" rule is settled by the CreatorMode given. Reads of a whole model that "creator" admits
 * are then narrowed by `merge_owner_condition`, unless a role, admin or internal context already
 * grants them. `filter_writable_data` reuses the writable-field rule to trim a write's data member
 * by member.
 */
#include "permission.hpp"

#include <algorithm>
#include <type_traits>

#include "ascending_lookup.hpp"
#include "json_read.hpp"

namespace quarnel {
namespace {

// Linear scan; rules and roles are compared by exact string equality.
bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A null list and a declared but empty list both count as no rules.
bool has_rules(const RuleList& rules) { return rules && !rules->empty(); }

bool creator_grants(const Context& ctx, CreatorMode mode) {
  switch (mode.kind) {
    case CreatorMode::PassKind:
      // Only a context that names a user can be narrowed by the owner condition; without one,
      // passing here would open every document.
      return ctx.has_user();
    case CreatorMode::DenyKind:
      return false;
    case CreatorMode::CheckDocKind: {
      // Any missing piece refuses: no user, no document, or a document that is not an object.
      if (!ctx.has_user() || !mode.doc || !mode.doc->is_object()) return false;
      auto owner = mode.doc->find("createdBy");
      return owner != mode.doc->end() && owner->is_string() &&
             owner->get_ref<const Json::string_t&>() == *ctx.userId;
    }
  }
  return false;
}

// "creator" is a rule word, never a role: a role spelled "creator" must not stand in for a user
// (it would admit every document with no owner condition to narrow them).
bool any_rule_matches_role(const std::vector<std::string>& rules, const Context& ctx) {
  auto matches = [&](std::string_view role) {
    return role != "creator" && contains(rules, role);
  };
  // A non-empty `roles` decides alone. Otherwise the single `role` is matched, or the empty string
  // when it is absent, so a rule list holding "" admits a context with no role at all.
  if (ctx.roles && !ctx.roles->empty()) return std::any_of(ctx.roles->begin(), ctx.roles->end(), matches);
  return matches(ctx.role ? std::string_view(*ctx.role) : std::string_view());
}

bool evaluate_for(const Context* ctx, const RuleList& rules, CreatorMode mode) {
  // With no rules (null or empty list) every context is admitted except a non-internal guest: an
  // empty read list admits role "user" but not role "guest".
  if (!has_rules(rules)) return !(ctx && !ctx->internal && ctx->is_guest());
  // The order matters: a missing context or an internal one passes first, then admins, then a
  // matching role, and "creator" is consulted only after all of them. Example: rules ["creator"]
  // with context {userId "u1", role "user"} gives true under Pass and false under Deny.
  if (!ctx || ctx->internal) return true;
  if (ctx->is_admin()) return true;
  if (any_rule_matches_role(*rules, *ctx)) return true;
  if (contains(*rules, "creator")) return creator_grants(*ctx, mode);
  return false;
}

// Whether a name's own rule list admits the context; an undeclared list admits it when `absent_admits`.
bool admits(const Context& ctx, const RuleList& rules, bool absent_admits) {
  // A declared empty list is not absent: it goes to `evaluate_for`, which admits every context but
  // a non-internal guest, whatever `absent_admits` says.
  return rules ? evaluate_for(&ctx, rules, CreatorMode::Pass) : absent_admits;
}

// Names whose own rule list admits the context (`admits`).
template <typename Range, typename RulesOf>
NameSet admitted_names(const Range& entries, const Context& ctx, RulesOf rules_of, bool absent_admits) {
  // `in_place` makes an engaged, empty set, so a context admitted to no name gets an empty set
  // rather than none, which would mean every name.
  NameSet out(std::in_place);
  for (const auto& [name, def] : entries) {
    // The end hint costs no search when names arrive in ascending order.
    if (admits(ctx, rules_of(def), absent_admits)) out->insert(out->end(), name);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> Context::effective_roles() const {
  std::vector<std::string_view> out;
  if (roles && !roles->empty()) {
    out.assign(roles->begin(), roles->end());
  } else {
    out.push_back(role ? std::string_view(*role) : std::string_view());
  }
  return out;
}

bool Context::is_admin() const {
  return roles && (contains(*roles, "admin") || contains(*roles, "super_admin"));
}

bool Context::is_guest() const {
  if (roles && !roles->empty()) return contains(*roles, "guest");
  return role && *role == "guest";
}

bool Context::has_user() const { return userId && !userId->empty(); }

MaybeContext context_from_value(const Json& value) {
  // No context means an unrestricted caller, so any non-object value yields that.
  if (!value.is_object()) return std::nullopt;
  Context ctx;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get_ref<const Json::string_t&>();
  };
  ctx.userId = text("userId");
  ctx.role = text("role");
  // An empty "roles" array gives an engaged but empty list, which every role check treats as
  // absent and falls back to `role`; non-string elements are dropped.
  if (auto roles = value.find("roles"); roles != value.end() && roles->is_array()) {
    ctx.roles.emplace();
    for (const Json& role : *roles) {
      if (role.is_string()) ctx.roles->push_back(role.get_ref<const Json::string_t&>());
    }
  }
  ctx.internal = truthy_member(value, "internal");
  return ctx;
}

bool evaluate(const MaybeContext& ctx, const RuleList& rules, CreatorMode mode) {
  return evaluate_for(ctx ? &*ctx : nullptr, rules, mode);
}

bool can_read_schema(const Schema& schema, const MaybeContext& ctx) {
  return evaluate(ctx, schema.read, CreatorMode::Pass);
}

bool can_write_schema(const Schema& schema, const MaybeContext& ctx) {
  // A guest is refused writes even when internal, whereas in `evaluate_for` an internal context
  // passes first.
  if (ctx && ctx->is_guest()) return false;
  // A declared empty write list limits a non-internal context to admins, where `evaluate_for`
  // would admit every non-guest.
  if (ctx && !ctx->internal && schema.write && schema.write->empty()) return ctx->is_admin();
  return evaluate(ctx, schema.write, CreatorMode::Pass);
}

NameSet get_readable_fields(const Schema& schema, const MaybeContext& ctx) {
  if (!ctx) return std::nullopt;
  return admitted_names(schema.fields, *ctx, [](const FieldDef& f) -> const RuleList& { return f.read; },
                        true);
}

NameSet get_writable_fields(const Schema& schema, const MaybeContext& ctx) {
  if (!ctx) return std::nullopt;
  // Fields that declare no write list inherit the model's writability: if only admins may write
  // the model, such fields are left out for everyone else.
  bool model_writable = can_write_schema(schema, ctx);
  return admitted_names(schema.fields, *ctx,
                        [](const FieldDef& f) -> const RuleList& { return f.write; }, model_writable);
}

NameSet get_readable_relations(const Schema& schema, const MaybeContext& ctx) {
  if (!ctx) return std::nullopt;
  return admitted_names(schema.relations, *ctx,
                        [](const RelationDef& r) -> const RuleList& { return r.read; }, true);
}

NameSet get_readable_computes(const Schema& schema, const MaybeContext& ctx) {
  if (!ctx) return std::nullopt;
  return admitted_names(schema.computes, *ctx,
                        [](const ComputeDef& c) -> const RuleList& { return c.read; }, true);
}

bool may_read_field(const FieldDef& field, const MaybeContext& ctx) {
  return !field.read || evaluate(ctx, field.read, CreatorMode::Pass);
}

bool is_field_readable(const Schema& schema, const MaybeContext& ctx, std::string_view path) {
  const FieldDef* field = schema.field(path_root(path));
  // No context, or a path whose root the model does not declare, is readable.
  if (!field || !ctx) return true;
  return may_read_field(*field, ctx);
}

bool is_relation_readable(const Schema& schema, const MaybeContext& ctx, std::string_view name) {
  // Without a context even an undeclared name is readable; with one, an undeclared relation is
  // refused.
  if (!ctx) return true;
  const RelationDef* relation = schema.relation(name);
  return relation && (!relation->read || evaluate(ctx, relation->read, CreatorMode::Pass));
}

namespace {

// `get_writable_fields` asked of each member's root in turn: the roots of keys in key order come in
// order too (almost always), so the fields are stepped through once rather than each written into a
// set and searched there. `Data` is const Json, whose kept members are copied, or Json handed over,
// whose kept members are moved.
template <typename Data>
Json writable_part(const Schema& schema, const MaybeContext& ctx, Data& data) {
  constexpr bool handed_over = !std::is_const_v<Data>;
  if (!ctx || !data.is_object()) {
    if constexpr (handed_over) return std::move(data);
    return data;
  }
  // Computed once, it is the default for every field that declares no write list.
  const bool model_writable = can_write_schema(schema, ctx);
  AscendingLookup fields(schema.fields);
  auto writable = [&](std::string_view root) {
    const FieldDef* field = fields.find(root);
    return field && admits(*ctx, field->write, model_writable);
  };
  Json out = Json::object();
  auto& kept = out.get_ref<Json::object_t&>();
  using Members = std::conditional_t<handed_over, Json::object_t, const Json::object_t>;
  for (auto& [key, value] : data.template get_ref<Members&>()) {
    // "_id" is always kept whatever the rules. Example: {"_id":1,"name.first":"a","secret":2} with
    // only "name" writable gives {"_id":1,"name.first":"a"}.
    if (key != "_id" && !writable(path_root(key))) continue;
    if constexpr (handed_over) {
      kept.emplace_hint(kept.end(), key, std::move(value));
    } else {
      kept.emplace_hint(kept.end(), key, value);
    }
  }
  return out;
}

}  // namespace

Json filter_writable_data(const Schema& schema, const MaybeContext& ctx, const Json& data) {
  return writable_part(schema, ctx, data);
}

Json filter_writable_data(const Schema& schema, const MaybeContext& ctx, Json&& data) {
  return writable_part(schema, ctx, data);
}

bool should_inject_owner_condition(const Schema& schema, const MaybeContext& ctx) {
  // These contexts either already see every document or cannot be tied to an owner, so no
  // condition is added.
  if (!ctx || !ctx->has_user() || ctx->internal || ctx->is_admin()) return false;
  if (!schema.read || !contains(*schema.read, "creator")) return false;
  // A matching role grants the whole model, so there is nothing to narrow.
  return !any_rule_matches_role(*schema.read, *ctx);
}

std::optional<Json> merge_owner_condition(const Schema& schema, const MaybeContext& ctx,
                                          const Json* condition) {
  if (!should_inject_owner_condition(schema, ctx)) {
    if (!condition) return std::nullopt;
    return *condition;
  }
  // `userId` is engaged and non-empty here, because `should_inject_owner_condition` requires
  // `has_user`.
  Json owner = Json::object({{"createdBy", *ctx->userId}});
  if (condition && is_truthy(*condition)) return Json::object({{"$and", Json::array({*condition, owner})}});
  return owner;
}

}  // namespace quarnel
