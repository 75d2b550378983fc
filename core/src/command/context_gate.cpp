/*
 * Lets a planning call through when it carries a context; without one, it refuses first for a
 * registry that requires a context, then under the text2query profile.
 */
#include "command/context_gate.hpp"

#include <string>

#include "error.hpp"

namespace quarnel {

namespace {
constexpr std::string_view kText2QueryNeedsContext = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文";
}  // namespace

Status context_gate(const Registry& registry, const MaybeContext& ctx) {
  if (ctx) return {};
  if (registry.require_context) return fail(std::string(kNoContextMessage));
  if (registry.profile.is_text2query()) return fail(std::string(kText2QueryNeedsContext));
  return {};
}

}  // namespace quarnel
