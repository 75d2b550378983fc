// The host object behind quarnel_py.Registry: its core registry, the host callables of synchronous
// computed fields by fn_ref, and the claim word. Methods reach it only through the method frame
// (method.hpp), which holds the claim while they run.
#pragma once

#include <Python.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claim.hpp"
#include "schema/registry.hpp"

namespace quarnel::py {

// fn_ref -> host callable, each entry holding one strong reference. Dropping a reference can run host
// code (a finalizer), so a displaced reference is never dropped while the map is being changed or
// while the method that changed it holds its claim: it waits in `retired`, which the method frame
// takes over while it still holds the claim and drops once it has released it. The list itself is
// only ever touched under the exclusive claim: without the GIL another thread's set_fn may run as
// soon as the claim is free.
class Callbacks {
 public:
  using Map = std::map<std::string, PyObject*, std::less<>>;

  Callbacks() = default;
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Borrowed; nullptr when nothing is registered under `fn_ref`.
  PyObject* find(std::string_view fn_ref) const;

  // Stores a new reference to `callable`; the one it replaces is retired.
  void set(std::string_view fn_ref, PyObject* callable);
  // Retires every entry.
  void clear();

  // Hands the retired references over; the method frame takes them under the claim and drops them
  // (`release`) after releasing it.
  std::vector<PyObject*> take_retired();

  // Empties the map and the retired list and hands every reference over (collector, object's end).
  std::vector<PyObject*> take_all();

  // Reports every held reference to the cycle collector.
  int traverse(visitproc visit, void* arg) const;

 private:
  Map map_;
  std::vector<PyObject*> retired_;
};

// Drops references handed over by `Callbacks::take_all`.
void release(std::vector<PyObject*>&& references);

struct RegistryObject {
  PyObject_HEAD
  ClaimWord claim;
  Registry core;
  Callbacks callbacks;
};

}  // namespace quarnel::py
