#include "errors.hpp"

#include <unistd.h>

#include <string>

#include "binder.hpp"
#include "error.hpp"
#include "messages.hpp"

namespace quarnel::py {

PyObject* raise_core_error(std::string_view text) {
  // Decoded with "replace": a stray invalid byte must not turn the core's message into a UnicodeError.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message) {
    PyErr_SetObject(PyExc_RuntimeError, message);
    Py_DECREF(message);
  }
  return nullptr;
}

void hold_thread_for_good() {
  for (;;) pause();
}

std::unexpected<Raised> wrong_type(const Args& args, std::size_t i, std::string_view expected, PyObject* got) {
  std::string text = fill(msg::kWrongArgType, {args.method(), args.name(i), expected, Py_TYPE(got)->tp_name});
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return raised();
}

}  // namespace quarnel::py
