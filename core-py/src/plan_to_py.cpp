#include "plan_to_py.hpp"

#include <utility>

#include "host_form.hpp"

namespace quarnel::py {

PyObject* plan_to_py(QueryPlan&& plan) {
  KeyMemo keys;
  HostForm out(keys);
  write_plan(std::move(plan), out);
  return out.take();
}

PyObject* federated_plan_to_py(federation::FederatedPlan&& plan) {
  KeyMemo keys;
  HostForm out(keys);
  federation::write_federated(std::move(plan), out);
  return out.take();
}

}  // namespace quarnel::py
