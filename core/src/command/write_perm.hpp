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
WriteCheck check_write_perm(const Schema& schema, const MaybeContext& ctx, const Json& condition,
                            std::string_view denial, ProbeState probe, const Json* probe_doc);

// Whether "creator" stands in the model's read or write rule list.
bool has_creator_permission(const Schema& schema);

// Whether the context may write the model only through its "creator" write rule.
bool writes_only_as_creator(const Schema& schema, const MaybeContext& ctx);

// The filter of a planned write: the caller's condition, narrowed to {"createdBy": userId} for a writer
// admitted only as creator, so a condition that names other users' documents never reaches them.
Json owner_scoped_filter(const Schema& schema, const MaybeContext& ctx, Json condition);

// The refusals every write on a condition begins with, in this order: the context gate, the model
// lookup, the condition checks (a NaN or infinite number among them, whatever the context), and a
// condition that constrains nothing ("ERR_PERMISSION:无批量写入权限"
// whatever the context: it would rewrite or remove every document). Gives the model.
Result<const Schema*> open_conditional_write(std::string_view model, const Registry& registry,
                                             const MaybeContext& ctx, const Json& condition);

}  // namespace quarnel
