// The request context and every permission question about a model for it: may it read or write the
// model, which fields, relations and computed fields it may read or write, and whether its reads are
// narrowed to its own documents (the owner condition {"createdBy": userId}). Pure functions; no
// context (std::nullopt) means an unrestricted caller.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

struct Context {
  std::optional<std::string> userId;              // only from a JSON string
  std::optional<std::vector<std::string>> roles;  // only from a JSON array: its string elements
  std::optional<std::string> role;                // only from a JSON string
  bool internal = false;                          // truthiness of "internal"

  // `roles` when present and non-empty, else [role] (or [""] without a role).
  std::vector<std::string_view> effective_roles() const;
  // Only `roles` is consulted for the admin bypass.
  bool is_admin() const;
  // `roles` holds "guest"; or, with `roles` absent or empty, `role` is "guest".
  bool is_guest() const;
  // A non-empty string userId: the only kind of user a "creator" rule can stand for.
  bool has_user() const;
};

using MaybeContext = std::optional<Context>;

// A context read from the host's document; none unless the value is an object.
MaybeContext context_from_value(const Json& value);

// What a "creator" rule grants inside `evaluate`.
struct CreatorMode {
  enum Kind { PassKind, DenyKind, CheckDocKind };

  Kind kind = PassKind;
  const Json* doc = nullptr;  // borrowed for CheckDoc

  // Satisfied (for a context with a user): whole models and name sets, where the owner condition
  // then narrows the documents.
  static const CreatorMode Pass;
  // Grants nothing: the admission step before a creator probe.
  static const CreatorMode Deny;
  // Grants when the document's "createdBy" is a string equal to the context's non-empty userId.
  static CreatorMode CheckDoc(const Json& document) { return {CheckDocKind, &document}; }
};

inline constexpr CreatorMode CreatorMode::Pass{CreatorMode::PassKind, nullptr};
inline constexpr CreatorMode CreatorMode::Deny{CreatorMode::DenyKind, nullptr};

// Name sets: none means no context (every name permitted); sorted so hosts get sorted lists.
using NameSet = std::optional<std::set<std::string, std::less<>>>;

bool evaluate(const MaybeContext& ctx, const RuleList& rules, CreatorMode mode);

bool can_read_schema(const Schema& schema, const MaybeContext& ctx);
bool can_write_schema(const Schema& schema, const MaybeContext& ctx);

NameSet get_readable_fields(const Schema& schema, const MaybeContext& ctx);
NameSet get_writable_fields(const Schema& schema, const MaybeContext& ctx);
NameSet get_readable_relations(const Schema& schema, const MaybeContext& ctx);
NameSet get_readable_computes(const Schema& schema, const MaybeContext& ctx);

// A declared field by its own read rule; one without a rule is read by every context.
bool may_read_field(const FieldDef& field, const MaybeContext& ctx);
// Judged by the path's root; true when the model declares no fields or not that root.
bool is_field_readable(const Schema& schema, const MaybeContext& ctx, std::string_view path);
// The whole name (not split at "."); with a context, an undeclared relation is not readable.
bool is_relation_readable(const Schema& schema, const MaybeContext& ctx, std::string_view name);

// Keeps "_id" and the members whose root is writable; a non-object, or no context, comes back as is.
Json filter_writable_data(const Schema& schema, const MaybeContext& ctx, const Json& data);
// The same of data handed over: the members kept are moved out of it.
Json filter_writable_data(const Schema& schema, const MaybeContext& ctx, Json&& data);

bool should_inject_owner_condition(const Schema& schema, const MaybeContext& ctx);

// {"$and": [condition, {"createdBy": userId}]} for a truthy condition, the owner condition alone for
// none or a falsy one; the condition unchanged when no owner condition applies. `condition` nullptr
// means none given.
std::optional<Json> merge_owner_condition(const Schema& schema, const MaybeContext& ctx,
                                          const Json* condition);

}  // namespace quarnel
