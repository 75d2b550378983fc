// How the Registry class learns its methods: each method block (one source file under methods/, plus
// lib.cpp) holds a static table of entries and registers it at load time with one line,
//   const BlockRegistration registration{block};
// The class is built from every registered block the first time the module is imported.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

namespace quarnel::py {

struct MethodBlock {
  std::span<const PyMethodDef> methods;  // no sentinel entry
  const MethodBlock* next = nullptr;
};

// Pushes `block` onto the process-wide list. Runs during static initialisation of the module, before
// the interpreter calls the initialisation function; the list never changes afterwards.
class BlockRegistration {
 public:
  explicit BlockRegistration(MethodBlock& block) noexcept;
};

// Every registered method, ending in the sentinel entry; false with SystemError set when two blocks
// declare the same name.
bool collect_methods(std::vector<PyMethodDef>& out);

}  // namespace quarnel::py
