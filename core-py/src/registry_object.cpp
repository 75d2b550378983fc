/*
 * Keeps the fn_ref map of host callables and passes their references out in batches: set and clear
 * move displaced references to the retired list, take_retired and take_all empty it for the caller
 * to drop through release, and traverse reports both lists to the collector.
 */
#include "registry_object.hpp"

namespace quarnel::py {

PyObject* Callbacks::find(std::string_view fn_ref) const {
  auto it = map_.find(fn_ref);
  return it == map_.end() ? nullptr : it->second;
}

void Callbacks::set(std::string_view fn_ref, PyObject* callable) {
  retired_.reserve(retired_.size() + 1);  // so that nothing can fail once the entry has changed
  auto it = map_.find(fn_ref);
  // A missing key is first inserted as nullptr, so the exchange below handles new and existing
  // entries alike.
  if (it == map_.end()) it = map_.emplace(std::string(fn_ref), nullptr).first;
  PyObject* displaced = std::exchange(it->second, Py_NewRef(callable));
  if (displaced) retired_.push_back(displaced);
}

void Callbacks::clear() {
  retired_.reserve(retired_.size() + map_.size());
  for (auto& entry : map_) retired_.push_back(entry.second);
  map_.clear();
}

std::vector<PyObject*> Callbacks::take_retired() { return std::exchange(retired_, {}); }

std::vector<PyObject*> Callbacks::take_all() {
  std::vector<PyObject*> out = std::exchange(retired_, {});
  out.reserve(out.size() + map_.size());
  for (auto& entry : map_) out.push_back(entry.second);
  map_.clear();
  return out;
}

int Callbacks::traverse(visitproc visit, void* arg) const {
  for (const auto& entry : map_) Py_VISIT(entry.second);
  for (PyObject* retired : retired_) Py_VISIT(retired);
  return 0;
}

void release(std::vector<PyObject*>&& references) {
  // Moved into a local first, so the caller's vector is already empty before any Py_DECREF runs
  // host code.
  std::vector<PyObject*> local = std::move(references);
  for (PyObject* reference : local) Py_DECREF(reference);
}

}  // namespace quarnel::py
