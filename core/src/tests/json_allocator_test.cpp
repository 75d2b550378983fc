#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "types.hpp"

namespace quarnel {
namespace {

// A build that asks for mimalloc gets it: a machine without the library would quietly fall back to
// the C heap, and every planning call would pay the slower allocator unnoticed.
TEST(JsonAllocator, ValuesComeFromTheHeapTheBuildAskedFor) {
#if QUARNEL_MIMALLOC
  EXPECT_TRUE(json_values_from_mimalloc());
#else
  EXPECT_FALSE(json_values_from_mimalloc());
#endif
}

// Values built on one thread are read, copied and freed on another, as a host's worker threads
// hand planned values around; every block goes back to the heap that gave it.
TEST(JsonAllocator, ValuesCrossThreads) {
  Json built = Json::array();
  std::thread builder([&] {
    for (int i = 0; i < 1000; ++i) {
      built.push_back(make_object("name", "member " + std::to_string(i) + " with a long enough string", "rank", i));
    }
  });
  builder.join();
  Json copied;
  std::thread reader([&] {
    copied = built;
    built = nullptr;
  });
  reader.join();
  ASSERT_EQ(copied.size(), 1000u);
  EXPECT_EQ(copied[999]["rank"], 999);
  EXPECT_EQ(copied[0]["name"], "member 0 with a long enough string");
}

}  // namespace
}  // namespace quarnel
