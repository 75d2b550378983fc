// The members that manage a Registry object: schemas (register, has, list), the host callables of
// synchronous computed fields (set_fn, clear_fns) and the two switches (profile, require_context).
#include "arguments.hpp"
#include "convert.hpp"
#include "host_definition.hpp"
#include "method.hpp"
#include "method_table.hpp"

namespace quarnel::py {
namespace {

PyObject* none_or_raised(const Status& done) {
  if (!done) return raise_core_error(done.error());
  Py_RETURN_NONE;
}

PyObject* register_(RegistryObject& self, const ArgsOf<text::kRegister>& a) {
  // Most definitions are read where they lie; any other is converted whole.
  if (std::optional<Definition> plain = plain_definition(a["defn"])) {
    return none_or_raised(self.core.register_definition(std::move(*plain)));
  }
  // None is handed on as null: the core's own refusal of a non-object is the documented error.
  Py<Json> defn = arg::as_is(a, "defn");
  if (!defn) return nullptr;
  Status done = self.core.register_(*defn);
  quarnel::release(*defn);  // cheaper than the destructor's walk
  return none_or_raised(done);
}

PyObject* has(RegistryObject& self, const ArgsOf<text::kHas>& a) {
  Py<std::string_view> name = arg::str(a, "name");
  if (!name) return nullptr;
  return PyBool_FromLong(self.core.has(*name));
}

PyObject* list(RegistryObject& self, const ArgsOf<text::kList>&) { return str_list_to_py(self.core.names()); }

PyObject* set_fn(RegistryObject& self, const ArgsOf<text::kSetFn>& a) {
  Py<std::string_view> fn_ref = arg::str(a, "fn_ref");
  if (!fn_ref) return nullptr;
  // Not checked for being callable: a non-callable fails when a computed field calls it.
  self.callbacks.set(*fn_ref, a["callback"]);
  Py_RETURN_NONE;
}

PyObject* clear_fns(RegistryObject& self, const ArgsOf<text::kClearFns>&) {
  self.callbacks.clear();
  Py_RETURN_NONE;
}

PyObject* profile(RegistryObject& self, const ArgsOf<text::kProfile>&) { return str_to_py(self.core.profile.name()); }

PyObject* set_profile(RegistryObject& self, const ArgsOf<text::kSetProfile>& a) {
  Py<std::string_view> name = arg::str(a, "profile");
  if (!name) return nullptr;
  Result<Profile> parsed = Profile::from_str_or_err(*name);
  if (!parsed) {
    PyObject* text = str_to_py(parsed.error());
    if (text) {
      PyErr_SetObject(PyExc_ValueError, text);
      Py_DECREF(text);
    }
    return nullptr;
  }
  self.core.profile = *parsed;
  Py_RETURN_NONE;
}

PyObject* require_context(RegistryObject& self, const ArgsOf<text::kRequireContext>&) {
  return PyBool_FromLong(self.core.require_context);
}

PyObject* set_require_context(RegistryObject& self, const ArgsOf<text::kSetRequireContext>& a) {
  Py<bool> require = arg::boolean(a, "require");
  if (!require) return nullptr;
  self.core.require_context = *require;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    method<text::kRegister, register_>(),
    method<text::kHas, has>(),
    method<text::kList, list>(),
    method<text::kSetFn, set_fn>(),
    method<text::kClearFns, clear_fns>(),
    method<text::kProfile, profile>(),
    method<text::kSetProfile, set_profile>(),
    method<text::kRequireContext, require_context>(),
    method<text::kSetRequireContext, set_require_context>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
