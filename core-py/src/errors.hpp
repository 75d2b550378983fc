// How failures leave a method: a set Python exception marked by `Raised`, the RuntimeError of a core
// error text, the TypeError of an argument of the wrong host type, the barrier that keeps any C++
// exception from unwinding through interpreter frames, and the frame host code runs in.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string_view>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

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
// exception into MemoryError or SystemError. The one unwinding it lets pass is a thread's end
// (pthread_exit unwinds the stack as a forced exception, which must never be swallowed): the thread
// then holds no thread state, so nothing here may touch the interpreter.
template <typename F>
PyObject* barrier(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "quarnel_py: unexpected C++ exception");
  }
  return nullptr;
}

// Never returns: the thread stays parked for the rest of the process.
[[noreturn]] void hold_thread_for_good();

// Runs `call`, a call into the interpreter that may run host code, which throws no C++ exception. At
// exit the interpreter ends a daemon thread that asks for it again by unwinding its stack; unwound out
// of here it would run this module's destructors (which drop references) with no thread state, so the
// thread is held here for good instead, as it would be in interpreter code with nothing to unwind.
template <typename F>
decltype(auto) calling_host(F&& call) {
  struct HeldIfUnwound {
    bool returned = false;
    ~HeldIfUnwound() {
      if (!returned) hold_thread_for_good();
    }
  } frame;
  decltype(auto) result = std::forward<F>(call)();
  frame.returned = true;
  return result;
}

}  // namespace quarnel::py
