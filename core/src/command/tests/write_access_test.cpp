// Access rules of the write planners as a hostile caller meets them: numbers that are not numbers in
// a write's condition.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "command/bulk.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using writes_test::ctx_or_none;
using writes_test::J;
using writes_test::make_registry;

// Every planner that writes on a condition, with data that would otherwise be planned.
using ConditionalWrite = std::function<Result<Json>(const Registry&, const MaybeContext&, const Json&)>;

const std::pair<const char*, ConditionalWrite> kConditionalWrites[] = {
    {"update",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_update("Open", reg, ctx, condition, J(R"({"b": "x"})"), Json(), 1, ProbeState::NotProbed, nullptr);
     }},
    {"update_many",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_update_many("Open", reg, ctx, condition, J(R"({"b": "x"})"), 1);
     }},
    {"upsert",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_upsert("Open", reg, ctx, condition, J(R"({"b": "x"})"), Json(), 1, "o9");
     }},
    {"remove",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_remove("Open", reg, ctx, condition, ProbeState::NotProbed, nullptr);
     }},
};

TEST(WriteConditions, NumbersThatAreNotNumbersAreRefused) {
  const Registry reg = make_registry();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Json condition;
    const char* refusal;  // nullptr: planned
  };
  const Case cases[] = {
      {"infinity", Json{{"a", inf}}, "写操作条件 a 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"minus infinity under an operator", Json{{"a", {{"$gt", -inf}}}},
       "写操作条件 a.$gt 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"NaN inside $in", Json{{"a", {{"$in", {1, nan}}}}}, "写操作条件 a.$in.1 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"NaN inside $or", Json{{"$or", {Json{{"b", "x"}}, Json{{"a", nan}}}}},
       "写操作条件 $or.1.a 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"finite numbers", Json{{"a", {{"$lt", 1.5e308}}}}, nullptr},
  };
  for (const char* who : {writes_test::kMember, writes_test::kAdmin, writes_test::kInternal,
                          static_cast<const char*>(nullptr)}) {
    const MaybeContext ctx = ctx_or_none(who);
    for (const auto& [planner, plan] : kConditionalWrites) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(planner) + " / " + c.name + " / " + (who ? who : "no context"));
        auto got = plan(reg, ctx, c.condition);
        if (c.refusal) {
          ASSERT_FALSE(got.has_value()) << got->dump();
          EXPECT_EQ(got.error(), c.refusal);
        } else {
          EXPECT_TRUE(got.has_value()) << got.error();
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
