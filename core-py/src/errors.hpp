// How failures leave a method: a set Python exception marked by `Raised`, the RuntimeError of a core
// error text, the TypeError of an argument of the wrong host type, and the barrier that keeps any C++
// exception from unwinding through interpreter frames.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string_view>

namespace quarnel::py {

class Args;

// A Python exception is set; the method returns NULL.
struct Raised {};
template <typename T>
using Py = std::expected<T, Raised>;
inline std::unexpected<Raised> raised() { return std::unexpected<Raised>(Raised{}); }

// Every core failure, whatever its code prefix, becomes RuntimeError with the whole text.
PyObject* raise_core_error(std::string_view text);

// TypeError "Registry.<method>() argument '<name>' must be <expected>, not <type of got>".
std::unexpected<Raised> wrong_type(const Args& args, std::size_t i, std::string_view expected, PyObject* got);

// Runs `body` (returning a new reference or NULL with an exception set) and turns an escaping C++
// exception into MemoryError or SystemError.
template <typename F>
PyObject* barrier(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "quarnel_py: unexpected C++ exception");
  }
  return nullptr;
}

}  // namespace quarnel::py
