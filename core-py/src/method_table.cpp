/*
 * Keeps a lock-free, process-wide singly linked list of method blocks and flattens it into one
 * Python method table. Each BlockRegistration constructor pushes its block with a release store,
 * and collect_methods walks the list with an acquire load. Blocks therefore come out in reverse
 * registration order.
 */
#include "method_table.hpp"

#include <atomic>
#include <cstring>
#include <string>

namespace quarnel::py {
namespace {

// Constant-initialised, so it is ready before any block's registration runs.
std::atomic<const MethodBlock*> blocks{nullptr};

}  // namespace

BlockRegistration::BlockRegistration(MethodBlock& block) noexcept {
  const MethodBlock* head = blocks.load(std::memory_order_relaxed);
  // When compare_exchange_weak fails it reloads head, so block.next is linked again to the newer
  // head before the retry.
  do {
    block.next = head;
  } while (!blocks.compare_exchange_weak(head, &block, std::memory_order_release, std::memory_order_relaxed));
}

bool collect_methods(std::vector<PyMethodDef>& out) {
  out.clear();
  for (const MethodBlock* block = blocks.load(std::memory_order_acquire); block; block = block->next) {
    for (const PyMethodDef& def : block->methods) {
      for (const PyMethodDef& earlier : out) {
        if (std::strcmp(earlier.ml_name, def.ml_name) == 0) {
          std::string text = std::string("quarnel_py: two method blocks define Registry.") + def.ml_name;
          PyErr_SetString(PyExc_SystemError, text.c_str());
          return false;
        }
      }
      out.push_back(def);
    }
  }
  out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return true;
}

}  // namespace quarnel::py
