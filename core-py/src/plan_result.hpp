// The last step of every method that returns a plan: the route override, checked only once the core
// has planned (so a planning error is reported first), then the plan as a host value.
#pragma once

#include <Python.h>

#include <optional>

#include "convert.hpp"
#include "registry_object.hpp"
#include "types.hpp"

namespace quarnel::py {

// The override counts as given when the host passed something whose JSON value is not null; given,
// it is refused under text2query whatever it holds, else applied to the whole plan.
PyObject* with_route_override(RegistryObject& self, Json&& plan, const std::optional<Json>& route_override);
// The same, the plan's objects made through `keys` (which the call's host callables used too).
PyObject* with_route_override(RegistryObject& self, Json&& plan, const std::optional<Json>& route_override,
                              KeyMemo& keys);

}  // namespace quarnel::py
