// The route override: a trusted caller sends every command document of a finished plan to another
// data source or namespace. Only command documents at their places in a plan are rewritten, never
// the documents, filters or updates they carry. Under text2query the override is refused outright.
#pragma once

#include <optional>
#include <string>

#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// Refuses a received (non-null) override under text2query; allows every override under standard.
Status ensure_route_override_allowed(const Registry& registry, bool given);

// Rewrites "source" (when the override's "source" is a non-empty string) and "namespace" (whenever
// the key is present, null included) of every command document of `plan`. An override that is not an
// object, or an empty object, changes nothing.
void apply_route_override(Json& plan, const Json& route_override);

// The walk of `apply_route_override`: the plan itself when it is a command document, else the
// elements of "commands", the documents under "command", "countCommand", "findCommand",
// "deleteCommand" and "needsProbe", and the "command" of each element of "steps".
void override_walk(Json& plan, const std::optional<std::string>& source, bool set_namespace, const Json& ns);

}  // namespace quarnel
