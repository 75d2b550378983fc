// Registration cut short by memory running out, at every allocation it makes in turn. This program
// replaces the C heap with one that fails on request, and keeps the Json values on it (mimalloc is
// never loaded here), so every allocation of a registration can be the one that fails.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "schema/registry.hpp"
#include "tests/registry_fixtures.hpp"

namespace {

long allocations_left = -1;  // the allocation that fails: when it reaches 0; -1 never

}  // namespace

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  if (allocations_left >= 0 && allocations_left-- == 0) return nullptr;
  return __libc_malloc(size);
}
// No library is loaded here: the Json values take the C heap above.
extern "C" void* dlopen(const char*, int) { return nullptr; }

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace quarnel {
namespace {

using testing::J;

// Registers "B" (and its derived archive) into a registry of `models` others, the allocation
// numbered `failing` failing; whether it was cut short.
bool register_failing(Registry& reg, long failing) {
  const Json defn = J(R"({"name":"B","fields":{"a":{"type":"string"},"b":{"type":"number"}}})");
  allocations_left = failing;
  bool cut_short = false;
  try {
    (void)reg.register_(defn);
  } catch (const std::bad_alloc&) {
    cut_short = true;
  }
  allocations_left = -1;
  return cut_short;
}

TEST(RegistryOutOfMemory, AFailedRegistrationLeavesTheRegistryWhole) {
  for (int models : {0, 1, 7, 8, 15}) {  // around the sizes where the tables and blocks grow
    for (long failing = 0;; ++failing) {
      Registry reg;
      for (int i = 0; i < models; ++i) {
        ASSERT_TRUE(reg.register_(J(R"({"name":"M)" + std::to_string(i) + R"(","fields":{"a":"string"}})")));
      }
      const bool cut_short = register_failing(reg, failing);
      SCOPED_TRACE("models " + std::to_string(models) + ", failing allocation " + std::to_string(failing));
      // Neither the model nor its archive without the other; every listed name there to be read;
      // and the registry takes the model afterwards.
      EXPECT_EQ(reg.has("B"), reg.has("BDeleted"));
      std::size_t listed = 0;
      for (std::string_view name : reg.names()) listed += name.empty() ? 0 : 1;
      EXPECT_EQ(listed, reg.list().size());
      EXPECT_TRUE(reg.register_(J(R"({"name":"B","fields":{"a":"string"}})")));
      EXPECT_TRUE(reg.has("B") && reg.has("BDeleted"));
      if (!cut_short) break;
    }
  }
}

}  // namespace
}  // namespace quarnel
