#include <gtest/gtest.h>

#include "schema/registry.hpp"

namespace quarnel {
namespace {

using namespace nlohmann::literals;

TEST(Registry, RegistersModelAndArchive) {
  Registry reg;
  ASSERT_TRUE(reg.register_(R"({"name": "User"})"_json));
  EXPECT_EQ(reg.list(), (std::vector<std::string>{"User", "UserDeleted"}));
}

}  // namespace
}  // namespace quarnel
