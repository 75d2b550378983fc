// What a caller may name under a context: the fields a condition, a sort or a caller's stage refers
// to must be fields it may read. Naming is learning: a condition or an order on a value tells the
// caller about that value, bit by bit, as surely as reading it would. Whether a model or relation may
// be read at all, and the owner condition, stay with permission.hpp and the planners.
#pragma once

#include <optional>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The one refusal of reading: a model, relation or field the context may not read.
inline constexpr std::string_view kNoReadAccess = "ERR_PERMISSION:无访问权限";

// Whether the documents a condition or sort runs over are already limited to the context's own
// ({"createdBy": userId} is part of the filter). Only then may a field the context reads only as
// "creator" be named.
enum class Scope { AnyDocuments, OwnDocuments };

// The scope a read of `schema` runs in: own documents exactly when the owner condition is merged.
Scope read_scope(const Schema& schema, const MaybeContext& ctx);

// Whether the context may name `path`: nothing of a model it may not read; a declared field by its root's read rule (a "creator" rule
// counts only in OwnDocuments), a path through a relation by the relation's and the related model's
// rules and then the rest of the path against the related model (in the scope its lookup runs in).
// Undeclared names ("_id", "createdBy", ...) may be named; so may everything without a context or
// with an internal one.
bool may_name(const Registry& registry, const Schema& schema, const MaybeContext& ctx, std::string_view path,
              Scope scope);

// `may_name` for many names of one model: whether the context may read the model at all is asked
// once, with the first name, instead of for every name. Without a scope given, the names are judged
// in the scope reads of the model run in (`read_scope`), worked out only when a rule needs it.
class NameCheck {
 public:
  NameCheck(const Registry& registry, const Schema& schema, const MaybeContext& ctx, Scope scope)
      : registry_(registry), schema_(schema), ctx_(ctx), scope_(scope) {}
  NameCheck(const Registry& registry, const Schema& schema, const MaybeContext& ctx)
      : registry_(registry), schema_(schema), ctx_(ctx) {}

  bool may(std::string_view path);
  // `may` of a path whose root is `field`, a field the model declares, without looking it up again.
  bool may_field(const FieldDef& field);

  const Schema& schema() const { return schema_; }
  const MaybeContext& ctx() const { return ctx_; }

 private:
  bool readable_model();

  const Registry& registry_;
  const Schema& schema_;
  const MaybeContext& ctx_;
  std::optional<Scope> scope_;
  std::optional<bool> model_readable_;
};

// Every field a condition names, through "$and"/"$or"/"$nor", "$not" and the field references of
// "$expr"; any other top-level operator, which the check cannot see into, is refused under a
// restricting context. A key that names a relation as a whole (a relation predicate) is checked only
// for the relation and its model: its filter is the predicate planner's to check.
Status check_condition_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                             const Json& condition, Scope scope);

// Every key of a sort order.
Status check_sort_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx, const Json& sort,
                        Scope scope);

// A caller's own aggregation stages: none may read another collection ($lookup, $unionWith,
// $graphLookup, at any depth: a clear refusal) unless the context is an admin, and none may name, as a key or as a "$field"
// reference, a field the context may not name ($match and $sort by the rules above).
Status check_stage_names(const Registry& registry, const Schema& schema, const MaybeContext& ctx, const Json& stages,
                         Scope scope);

// {"<field>": 0, ...} for the declared fields the context may not name in this scope; none when it
// may name them all (and always without a restricting context).
std::optional<Json> hidden_fields_projection(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                                             Scope scope);

// A count or an existence test has no context gate: a call without a context while the registry
// requires one (or under text2query) is judged as the least trusted caller that is not a guest, a
// context with no user and no role. Any other call keeps its own context.
MaybeContext counting_context(const Registry& registry, const MaybeContext& ctx);

}  // namespace quarnel
