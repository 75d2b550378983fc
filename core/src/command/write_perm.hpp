// The write-permission decision of single-document writes, with the creator probe that lets the Host
// fetch the target's "createdBy" before the core decides, and the owner scoping of every write filter
// planned for a writer whom only the rule "creator" admits. Reads are narrowed elsewhere (permission.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// What the Host reported about the creator probe. The probe document travels beside it.
enum class ProbeState { NotProbed, ProbedNotFound, ProbedFound };

// The Host's two probe arguments as one state: a report of success without its document counts as
// not found, a document without a report as not probed.
ProbeState probe_state_of(std::optional<bool> probe_found, bool probe_doc_given);

struct WriteCheck {
  enum Kind { Allowed, Denied, NeedsProbe };

  Kind kind = Allowed;
  std::string message;  // Denied: the caller's denial text
  Json probe;           // NeedsProbe: the findOne the Host runs first
};

// The decision for a single update or removal. `probe_doc` is read only in the ProbedFound state.
// `written` is the write's data ({} for a removal): when it names a field this context may write only
// as creator (`names_creator_only_field`), a writer admitted by role goes through the probe too, and
// only its own document passes.
WriteCheck check_write_perm(const Schema& schema, const MaybeContext& ctx, const Json& condition,
                            std::string_view denial, ProbeState probe, const Json* probe_doc, const Json& written);

// Whether "creator" stands in the model's read or write rule list.
bool has_creator_permission(const Schema& schema);

// Whether a new document of the model written under `ctx` gets "createdBy" (the context's userId):
// models whose rules name "creator", and, for a context that is not internal, models that declare a
// "createdBy" field.
bool stamps_creator(const Schema& schema, const MaybeContext& ctx);

// Whether the context may write the model only through its "creator" write rule.
bool writes_only_as_creator(const Schema& schema, const MaybeContext& ctx);

// Whether the write's data (plain or operators) names a field this context may write only on the
// documents it created: a declared field whose write rule admits it through "creator" alone, or
// "createdBy" itself (setting it, even to one's own id, would take another's document over). Never
// without a context or for an internal one.
bool names_creator_only_field(const Schema& schema, const MaybeContext& ctx, const Json& data);

// The filter of a planned write: the caller's condition, narrowed to {"createdBy": userId} for a writer
// admitted only as creator, or whose data `written` names a creator-only field, so a condition that
// names other users' documents never reaches them.
Json owner_scoped_filter(const Schema& schema, const MaybeContext& ctx, Json condition, const Json& written);

// The refusals every write on a condition begins with, in this order: the context gate, the model
// lookup, the condition checks (a NaN or infinite number among them, whatever the context; a field
// the context may not read, as in a read: "ERR_PERMISSION:无访问权限"), and a condition that
// constrains nothing ("ERR_PERMISSION:无批量写入权限"
// whatever the context: it would rewrite or remove every document). Gives the model.
Result<const Schema*> open_conditional_write(std::string_view model, const Registry& registry,
                                             const MaybeContext& ctx, const Json& condition);

}  // namespace quarnel
