/*
 * Picks the allocate/release pair behind Json values: mimalloc's mi_malloc and mi_free, loaded
 * privately, when built with QUARNEL_MIMALLOC and both symbols resolve; otherwise malloc and free.
 */
#include "json_allocator.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace quarnel {

namespace detail {
JsonHeap load_json_heap() {
  const JsonHeap c_heap{&std::malloc, &std::free, false};
#if QUARNEL_MIMALLOC
  void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library) return c_heap;
  auto* allocate = reinterpret_cast<void* (*)(std::size_t)>(dlsym(library, "mi_malloc"));
  auto* release = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
  // Memory must go back to the allocator that gave it, so the pair is used only whole and falls
  // back to the C heap otherwise.
  if (!allocate || !release) return c_heap;
  return JsonHeap{allocate, release, true};
#else
  return c_heap;
#endif
}
}  // namespace detail

bool json_values_from_mimalloc() {
#if QUARNEL_MIMALLOC
  return detail::json_heap().mimalloc;
#else
  return false;
#endif
}

}  // namespace quarnel
