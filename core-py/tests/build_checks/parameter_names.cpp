// Built by CTest only, never linked: a method body names its parameters, and the names are checked
// against the method's signature text when the body compiles. Built as is it must compile; with
// QUARNEL_MISNAMED_PARAMETER (a name plan_remove's signature lacks) or QUARNEL_BODY_OF_ANOTHER_METHOD
// (plan_remove's body listed under plan_update's text) it must not.
#include "arguments.hpp"
#include "method.hpp"

namespace quarnel::py {

PyObject* remove_body(RegistryObject&, const ArgsOf<text::kPlanRemove>& a) {
  Py<std::optional<bool>> probe_found = arg::optional_boolean(a, "probe_found");
  if (!probe_found) return nullptr;
#ifdef QUARNEL_MISNAMED_PARAMETER
  Py<std::int64_t> now = arg::int64(a, "now");
  if (!now) return nullptr;
#endif
  return a.given("probe_doc") ? Py_True : Py_False;
}

#ifdef QUARNEL_BODY_OF_ANOTHER_METHOD
PyMethodDef entry = method<text::kPlanUpdate, remove_body>();
#else
PyMethodDef entry = method<text::kPlanRemove, remove_body>();
#endif

}  // namespace quarnel::py
