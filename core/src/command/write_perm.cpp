#include "command/write_perm.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "bson.hpp"
#include "command/command_docs.hpp"
#include "command/context_gate.hpp"
#include "command/update_docs.hpp"
#include "command/write_messages.hpp"
#include "error.hpp"
#include "readable_names.hpp"

namespace quarnel {

namespace {

bool names_creator(const RuleList& rules) {
  return rules && std::ranges::find(*rules, "creator") != rules->end();
}

// The model's write rules on their own, "creator" granting nothing: what an admin, an internal
// caller or a writer by role passes, and a writer admitted only as creator does not.
bool admitted_without_creator(const Schema& schema, const MaybeContext& ctx) {
  if (!ctx->internal && schema.write && schema.write->empty()) return ctx->is_admin();
  return evaluate(ctx, schema.write, CreatorMode::Deny);
}

// A field rule that admits the context through "creator" and nothing else.
bool admits_only_as_creator(const MaybeContext& ctx, const RuleList& rules) {
  return names_creator(rules) && !evaluate(ctx, rules, CreatorMode::Deny) && evaluate(ctx, rules, CreatorMode::Pass);
}

bool is_own_document(const Context& ctx, const Json& doc) {
  if (!ctx.has_user() || !doc.is_object()) return false;
  auto owner = doc.find("createdBy");
  return owner != doc.end() && owner->is_string() && owner->get_ref<const std::string&>() == *ctx.userId;
}

Json probe_command(const Schema& schema, const Json& condition) {
  return cmd_find_one(schema, condition, Json{{"_id", 1}, {"createdBy", 1}});
}

}  // namespace

ProbeState probe_state_of(std::optional<bool> probe_found, bool probe_doc_given) {
  if (!probe_found) return ProbeState::NotProbed;
  return *probe_found && probe_doc_given ? ProbeState::ProbedFound : ProbeState::ProbedNotFound;
}

WriteCheck check_write_perm(const Schema& schema, const MaybeContext& ctx, const Json& condition,
                            std::string_view denial, ProbeState probe, const Json* probe_doc, const Json& written) {
  // Made only where the write is refused: most writes are not.
  auto denied = [denial] { return WriteCheck{WriteCheck::Denied, std::string(denial), {}}; };
  if (!ctx) return {};
  if (ctx->is_guest()) return denied();
  const bool by_role = admitted_without_creator(schema, ctx);
  if (by_role && !names_creator_only_field(schema, ctx, written)) return {};
  if (!by_role && !names_creator(schema.write)) return denied();
  if (!is_truthy(condition)) return denied();
  switch (probe) {
    case ProbeState::NotProbed:
      return {WriteCheck::NeedsProbe, {}, probe_command(schema, condition)};
    case ProbeState::ProbedNotFound:
      return denied();
    case ProbeState::ProbedFound:
      if (probe_doc && is_own_document(*ctx, *probe_doc)) return {};
      return denied();
  }
  return denied();
}

bool has_creator_permission(const Schema& schema) {
  return names_creator(schema.read) || names_creator(schema.write);
}

bool stamps_creator(const Schema& schema, const MaybeContext& ctx) {
  return has_creator_permission(schema) || (ctx && !ctx->internal && schema.field("createdBy"));
}

bool writes_only_as_creator(const Schema& schema, const MaybeContext& ctx) {
  return ctx && !admitted_without_creator(schema, ctx) && can_write_schema(schema, ctx);
}

bool names_creator_only_field(const Schema& schema, const MaybeContext& ctx, const Json& data) {
  if (!ctx || ctx->internal) return false;
  return !for_each_written_field(data, [&](std::string_view field, const Json* value) {
    std::string_view root = path_root(field);
    if (root == "createdBy") return value && value->is_null();
    const FieldDef* def = schema.field(root);
    return !(def && admits_only_as_creator(ctx, def->write));
  });
}

Json owner_scoped_filter(const Schema& schema, const MaybeContext& ctx, Json condition, const Json& written) {
  if (!writes_only_as_creator(schema, ctx) && !names_creator_only_field(schema, ctx, written)) return condition;
  // A creator-only writer always has a user: the "creator" rule admits no context without one.
  Json owner = Json{{"createdBy", *ctx->userId}};
  return Json{{"$and", Json::array({std::move(condition), std::move(owner)})}};
}

Result<const Schema*> open_conditional_write(std::string_view model, const Registry& registry,
                                             const MaybeContext& ctx, const Json& condition) {
  if (auto ok = context_gate(registry, ctx); !ok) return failure_of(ok);
  auto schema = registry.get(model);
  if (!schema) return schema;
  if (auto ok = validate_condition(condition); !ok) return failure_of(ok);
  if (auto path = non_finite_path(condition)) return fail(fill(write_msg::kNonFiniteCondition, {*path}));
  if (auto ok = validate_condition_shape(**schema, condition, registry.profile.is_text2query()); !ok)
    return failure_of(ok);
  // Which documents a write reaches, and its count, tell what the condition tested. It is judged over
  // every document: the creator probe runs the condition unscoped. A context that may not write the
  // model is refused by every write planner whatever the condition names (a probe it gets can only
  // end in the refusal), so it keeps the planner's own text.
  if (auto ok = check_condition_names(registry, **schema, ctx, condition, Scope::AnyDocuments);
      !ok && can_write_schema(**schema, ctx))
    return failure_of(ok);
  if (constrains_nothing(condition)) return fail(std::string(write_msg::kNoBulkWrite));
  return schema;
}

}  // namespace quarnel
