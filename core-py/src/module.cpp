// The module quarnel_py: multi-phase initialisation with one exec step that adds the class Registry
// (built once per process from every registered method block) and then the function system_context.
#include <Python.h>

#include <new>
#include <vector>

#include "docs.hpp"
#include "errors.hpp"
#include "messages.hpp"
#include "method_table.hpp"
#include "registry_object.hpp"

namespace quarnel::py {
namespace {

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
    PyErr_SetString(PyExc_TypeError, msg::kNoConstructorArgs);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // The memory is zeroed but holds no C++ objects yet; nothing may run host code (and so the cycle
  // collector) before they are constructed.
  auto* object = reinterpret_cast<RegistryObject*>(self);
  new (&object->claim) ClaimWord(0);
  try {
    new (&object->core) Registry();
  } catch (const std::bad_alloc&) {
    PyObject_GC_UnTrack(self);
    type->tp_free(self);
    return PyErr_NoMemory();
  }
  new (&object->callbacks) Callbacks();
  return self;
}

int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  return reinterpret_cast<RegistryObject*>(self)->callbacks.traverse(visit, arg);
}

// Breaks a cycle that runs through a callback (a callable that refers back to its Registry).
int registry_clear(PyObject* self) {
  release(reinterpret_cast<RegistryObject*>(self)->callbacks.take_all());
  return 0;
}

void registry_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<RegistryObject*>(self);
  std::vector<PyObject*> taken = object->callbacks.take_all();
  object->callbacks.~Callbacks();
  object->core.~Registry();
  object->claim.~ClaimWord();
  Py_TYPE(self)->tp_free(self);
  // Released last: a finalizer run by these may do anything, but can no longer reach this object.
  release(std::move(taken));
}

// The slots are filled in by ready_registry_type; only the object header is set here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject registry_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
std::vector<PyMethodDef>* registry_methods = nullptr;  // lives as long as the process, like the type

// Built on the first exec step and reused by every later module object (re-import, subinterpreters).
PyTypeObject* ready_registry_type() {
  if (registry_methods) return &registry_type;
  auto* methods = new std::vector<PyMethodDef>();
  if (!collect_methods(*methods)) {
    delete methods;
    return nullptr;
  }
  registry_type.tp_name = "quarnel_py.Registry";
  registry_type.tp_basicsize = sizeof(RegistryObject);
  registry_type.tp_itemsize = 0;
  // Neither subclassable nor given an instance dict; collected through its callbacks.
  registry_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  registry_type.tp_doc = "Registry()\n--\n\n";
  registry_type.tp_new = registry_new;
  registry_type.tp_alloc = PyType_GenericAlloc;
  registry_type.tp_free = PyObject_GC_Del;
  registry_type.tp_dealloc = registry_dealloc;
  registry_type.tp_traverse = registry_traverse;
  registry_type.tp_clear = registry_clear;
  registry_type.tp_methods = methods->data();
  if (PyType_Ready(&registry_type) < 0) {
    delete methods;
    return nullptr;
  }
  registry_methods = methods;
  return &registry_type;
}

PyObject* system_context(PyObject*, PyObject*) {
  PyObject* ctx = PyDict_New();
  if (ctx && PyDict_SetItemString(ctx, "internal", Py_True) < 0) Py_CLEAR(ctx);
  return ctx;
}

PyMethodDef module_functions[] = {
    {"system_context", system_context, METH_NOARGS, text::kSystemContext},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  PyObject* done = barrier([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "quarnel_py: the exec step was given an object that is not a module");
      return nullptr;
    }
    PyTypeObject* type = ready_registry_type();
    if (!type) return nullptr;
    if (PyModule_AddObjectRef(module, "Registry", reinterpret_cast<PyObject*>(type)) < 0) return nullptr;
    if (PyModule_AddFunctions(module, module_functions) < 0) return nullptr;
    return Py_None;  // borrowed marker of success
  });
  return done ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quarnel_py",
    "",  // an empty documentation, not None
    0,   // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quarnel::py

PyMODINIT_FUNC PyInit_quarnel_py() { return PyModuleDef_Init(&quarnel::py::module_def); }
