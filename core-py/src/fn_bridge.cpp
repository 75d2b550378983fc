/*
 * Lets the core call host callables for synchronous computed fields. call_sync finds the callable,
 * caching each lookup per bridge, converts the input to a host object, calls it, and converts the
 * result back to Json. A raised host exception becomes "Type: message" error text through
 * take_failure. A non-Exception interrupt is instead kept in interrupt_, stops any later calls,
 * and is re-raised unchanged by raise_failure.
 */
#include "fn_bridge.hpp"

#include <utility>

#include "computes/messages.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "errors.hpp"
#include "text.hpp"

namespace quarnel::py {

namespace {

// UTF-8 of a host str with unencodable characters (lone surrogates) replaced; nullopt on failure.
std::optional<std::string> utf8_of(PyObject* text) {
  // "replace" stops a lone surrogate from making the encoding fail.
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  if (!bytes) return std::nullopt;
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

std::string type_qualname(PyObject* exception) {
  PyObject* name = PyType_GetQualName(Py_TYPE(exception));
  std::optional<std::string> text = name ? utf8_of(name) : std::nullopt;
  Py_XDECREF(name);
  // A failed name lookup or encoding leaves an exception set, so it is cleared and the type's
  // tp_name is used instead.
  if (!text) PyErr_Clear();
  return text.value_or(Py_TYPE(exception)->tp_name);
}

std::string message_of(PyObject* exception) {
  PyObject* str = calling_host([&] { return PyObject_Str(exception); });  // its __str__ is host code
  std::optional<std::string> text = str ? utf8_of(str) : std::nullopt;
  Py_XDECREF(str);
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return *text;
}

// The type's qualified name, ": ", and str() of the exception (": <exception str() failed>" when
// that fails).
std::string exception_text(PyObject* exception) {
  return type_qualname(exception) + ": " + message_of(exception);
}

}  // namespace

std::string PyFnBridge::take_failure() {
  PyObject* exception = PyErr_GetRaisedException();
  // Reached only when the failing call returned NULL without setting an exception.
  if (!exception) return "SystemError: <no exception set>";
  std::string text = exception_text(exception);
  // Only the first interrupt is kept. A later interrupt, and any ordinary Exception, is released
  // once its text is taken.
  if (!interrupt_ && !PyErr_GivenExceptionMatches(exception, PyExc_Exception)) {
    interrupt_ = exception;
  } else {
    Py_DECREF(exception);
  }
  return text;
}

PyObject* PyFnBridge::callable_for(std::string_view fn_ref) {
  for (const auto& [name, callable] : found_) {
    if (same_text(name, fn_ref)) return callable;
  }
  PyObject* callable = callbacks_.find(fn_ref);
  if (callable) found_.emplace_back(fn_ref, callable);
  return callable;
}

Result<Json> PyFnBridge::call_sync(std::string_view fn_ref, const Json& input) {
  // After an interrupt no callable runs; every later call fails with that interrupt's text.
  if (interrupt_) return fail(exception_text(interrupt_));
  PyObject* callable = callable_for(fn_ref);
  if (!callable) return fail(fill(computes_msg::kNoSyncFn, {fn_ref}));
  Py_INCREF(callable);  // held through the call, whatever the callable does meanwhile
  PyObject* argument = sources_ ? sources_->to_py(input, keys_) : json_to_py(input, keys_);
  PyObject* returned = argument ? calling_host([&] { return PyObject_CallOneArg(callable, argument); }) : nullptr;
  Py_XDECREF(argument);
  Py_DECREF(callable);
  if (!returned) return fail(take_failure());
  if (sources_) sources_->keep_result(input, returned);
  // A NaN or infinity becomes null, as JSON text carries it.
  Py<Json> value = py_to_json(returned, NonFinite::Null);
  // Only an exact str result is noted, so a later equal text can reuse that same object.
  if (value && value->is_string() && PyUnicode_CheckExact(returned)) {
    if (ValueMemo* values = keys_.values()) values->note(value->get_ref<const std::string&>(), returned);
  }
  Py_DECREF(returned);
  if (!value) return fail(take_failure());
  return std::move(*value);
}

PyObject* PyFnBridge::raise_failure(std::string_view core_error) {
  if (!interrupt_) return raise_core_error(core_error);
  // Ownership passes to the interpreter and the slot is cleared, so the destructor does not
  // release the reference a second time.
  PyErr_SetRaisedException(std::exchange(interrupt_, nullptr));
  return nullptr;
}

Result<Json> PyFnBridge::call_async(std::string_view fn_ref, const Json&) {
  return fail(fill(computes_msg::kAsyncByHost, {fn_ref}));
}

}  // namespace quarnel::py
