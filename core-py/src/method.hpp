// The frame every Registry method runs in: bind the arguments before anything else, take the
// method's claim, run the body behind the C++ exception barrier, release the claim on every way out.
// A block writes only bodies, each over its own method's arguments (`ArgsOf<text::kName>`, read by
// parameter name), and lists them with `method<text::kName, body>()`.
#pragma once

#include <Python.h>

#include <string_view>
#include <vector>

#include "binder.hpp"
#include "claim.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "registry_object.hpp"

namespace quarnel::py {

// Reads the arguments in the method's own order, calls the core and returns a new reference, or NULL
// with an exception set. It takes the arguments of its own method T, so it names only T's parameters.
template <const MethodText& T>
using MethodBody = PyObject* (*)(RegistryObject& self, const ArgsOf<T>& args);

namespace detail {

template <const MethodText& T, MethodBody<T> Body>
PyObject* run(PyObject* self, const ArgsOf<T>& args) {
  RegistryObject& object = *reinterpret_cast<RegistryObject*>(self);
  PyObject* result;
  std::vector<PyObject*> displaced;
  {
    ClaimGuard claim(object.claim, T.claim);
    if (!claim) return nullptr;
    result = Body(object, args);
    // Taken while the claim is held: once it is free another thread may retire more into the list.
    if constexpr (T.claim == Claim::exclusive) displaced = object.callbacks.take_retired();
  }
  // Callables displaced by an exclusive method are dropped only now, so their finalizers find the
  // object unclaimed (a finalizer's own set_fn drops what it displaces in its own frame).
  release(std::move(displaced));
  return result;
}

template <const MethodText& T, MethodBody<T> Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> PyObject* {
    ArgsOf<T> bound;
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    return run<T, Body>(self, bound);
  });
}

template <const MethodText& T, MethodBody<T> Body>
PyObject* noargs(PyObject* self, PyObject*) {
  // The interpreter has already refused any argument.
  return barrier([&] { return run<T, Body>(self, ArgsOf<T>()); });
}

}  // namespace detail

// The table entry of one method; its name, text and claim come from docs.hpp.
template <const MethodText& T, MethodBody<T> Body>
PyMethodDef method() {
  static_assert(kSignature<T>.method == std::string_view(T.name), "text must start with the name");
  if constexpr (kSignature<T>.count == 0) {
    return {T.name, detail::noargs<T, Body>, METH_NOARGS, T.doc};
  } else {
    return {T.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::fastcall<T, Body>)),
            METH_FASTCALL | METH_KEYWORDS, T.doc};
  }
}

}  // namespace quarnel::py
