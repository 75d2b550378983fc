// The allocator of Json's objects, object members and string boxes. Planning builds and drops many
// small values on every call, and the general-purpose heap made allocating and freeing them the
// largest share of the core's work; mimalloc's size-classed free lists serve them far more cheaply.
//
// mimalloc is loaded privately (dlopen, RTLD_LOCAL) and reached only through this allocator: linked
// in, Debian's build would replace operator new and malloc for every library loaded beside it, and a
// host process that also loads other C++ modules would then free memory with the wrong allocator.
// Memory always goes back to the allocator that gave it: the choice is made once per process, before
// the first value. Where the library cannot be loaded the C heap serves instead. Builds with the
// sanitizers use the standard allocator, so that they watch every value.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace quarnel {

namespace detail {
struct JsonHeap {
  void* (*allocate)(std::size_t size);
  void (*release)(void* block);
  bool mimalloc;  // false: the C heap
};
JsonHeap load_json_heap();
inline const JsonHeap& json_heap() {
  static const JsonHeap heap = load_json_heap();
  return heap;
}

template <class T>
struct HeapAllocator {
  using value_type = T;
  HeapAllocator() noexcept = default;
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "both heaps align to max_align_t only");
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = json_heap().allocate(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { json_heap().release(block); }
  template <class U>
  bool operator==(const HeapAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace detail

#if QUARNEL_MIMALLOC
template <class T>
using JsonAllocator = detail::HeapAllocator<T>;
#else
template <class T>
using JsonAllocator = std::allocator<T>;
#endif

// Whether Json values come from mimalloc in this process.
bool json_values_from_mimalloc();

// Arrays keep the standard allocator, so that an array's elements are a plain std::vector<Json>, the
// type the core's item lists use (moving them to mimalloc too saved only 1-3% more).
template <class T, class... Ignored>
using JsonArray = std::vector<T>;

}  // namespace quarnel
