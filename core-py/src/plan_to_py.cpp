#include "plan_to_py.hpp"

#include <utility>

#include "host_form.hpp"
#include "lasting_keys.hpp"

namespace quarnel::py {
namespace {

// The host form `write` gives, its keys through the lasting memo where it is free.
template <typename Write>
PyObject* written(Write write) {
  LastingKeys keys;
  HostForm out(keys.keys());
  write(out);
  return out.take();
}

}  // namespace

PyObject* plan_to_py(QueryPlan&& plan) {
  return written([&plan](HostForm& out) { write_plan(std::move(plan), out); });
}

PyObject* federated_plan_to_py(federation::FederatedPlan&& plan) {
  return written([&plan](HostForm& out) { federation::write_federated(std::move(plan), out); });
}

}  // namespace quarnel::py
