// The context gate: the refusal of a planning call that carries no request context while the
// registry requires one, or under the text2query profile. Every planning entry that takes a context
// applies it first; what a present context may do is permission.hpp's question.
#pragma once

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// The requirement is checked before the profile; with a context, or without one under the standard
// profile with the requirement off (an unrestricted caller), the call passes.
Status context_gate(const Registry& registry, const MaybeContext& ctx);

}  // namespace quarnel
