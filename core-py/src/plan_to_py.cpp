#include "plan_to_py.hpp"

#include <utility>

#include "host_form.hpp"

namespace quarnel::py {
namespace {

#ifndef Py_GIL_DISABLED
// The key strs of the plans written lately. A host plans the same few queries again and again, whose
// plans name the same keys in the same order (the stages' operators, the model's field names, the
// arguments): kept from one plan to the next, the memo finds each where it expects it, where a memo
// made for one plan would miss every key and look it up anew. Used under the GIL by one plan at a
// time: a plan written while another is (host code run by the collector amid the first) gets a memo
// of its own. Forgotten, never freed, when the interpreter is finalized, which may free the strs it
// holds; the next interpreter makes its own.
struct LastingKeys {
  KeyMemo* memo = nullptr;
  bool in_use = false;
  bool forgotten_at_exit = false;  // the hook that forgets the memo is registered
};
constinit LastingKeys lasting;

// The lasting memo, when it is free (made on first use); nullptr when it is in use or cannot be kept.
KeyMemo* lasting_memo() {
  if (lasting.in_use) return nullptr;
  if (!lasting.memo) {
    if (!lasting.forgotten_at_exit) {
      if (Py_AtExit([] { lasting = LastingKeys{}; }) < 0) return nullptr;
      lasting.forgotten_at_exit = true;
    }
    lasting.memo = new KeyMemo();
  }
  return lasting.memo;
}
#endif

// The host form `write` gives, its keys through the lasting memo where it is free.
template <typename Write>
PyObject* written(Write write) {
#ifndef Py_GIL_DISABLED
  if (KeyMemo* keys = lasting_memo()) {
    lasting.in_use = true;
    HostForm out(*keys);
    write(out);
    PyObject* made = out.take();
    keys->forget_large_object();  // its keys are held no longer than its plan is written
    lasting.in_use = false;
    return made;
  }
#endif
  KeyMemo keys;
  HostForm out(keys);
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
