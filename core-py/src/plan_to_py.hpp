// Query plans and federated plans handed to the host: the objects converting their JSON form would
// give (json_to_py of `to_value()`), built straight from the plans through the form of
// pipeline/plan_form.hpp. The commands inside stay Json and are converted as such, but for a grouped
// query's $group and $project, written from the group; the frame around them and the post-processing
// record are written once, as host objects.
#pragma once

#include <Python.h>

#include "command/query_plan.hpp"
#include "federation/federated_plan.hpp"

namespace quarnel::py {

// A new dict, or NULL with the exception set when the interpreter cannot allocate. The plan is
// consumed.
PyObject* plan_to_py(QueryPlan&& plan);
PyObject* federated_plan_to_py(federation::FederatedPlan&& plan);

}  // namespace quarnel::py
