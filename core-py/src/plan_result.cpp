/*
 * Turns a finished plan into a host value: the core checks the route override, which is applied
 * when given, and the plan is converted through a key memo.
 */
#include "plan_result.hpp"

#include "command/route_override.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "lasting_keys.hpp"

namespace quarnel::py {

// Without a caller's memo, the keys come from a memo of its own.
PyObject* with_route_override(RegistryObject& self, Json&& plan, const std::optional<Json>& route_override) {
  LastingKeys keys;
  return with_route_override(self, std::move(plan), route_override, keys.keys());
}

PyObject* with_route_override(RegistryObject& self, Json&& plan, const std::optional<Json>& route_override,
                              KeyMemo& keys) {
  const bool given = route_override.has_value() && !route_override->is_null();
  // The check runs whether or not an override was given; a refusal is raised before any
  // conversion.
  if (Status allowed = ensure_route_override_allowed(self.core, given); !allowed) {
    return raise_core_error(allowed.error());
  }
  if (given) apply_route_override(plan, *route_override);
  return json_to_py(std::move(plan), keys);
}

}  // namespace quarnel::py
