/*
 * Tests context_gate over combinations of require_context, profile and whether a context is
 * present, building a fresh Registry for each case. A case with an empty expected message must
 * pass, and any other must fail with exactly that message.
 */
#include <gtest/gtest.h>

#include "command/context_gate.hpp"

namespace quarnel {
namespace {

TEST(ContextGate, RefusesAMissingContextOnlyWhenRequiredOrUnderText2Query) {
  const std::string no_context =
      "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";
  const std::string t2q = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文";
  struct Case {
    const char* name;
    bool require;
    Profile profile;
    bool with_context;
    std::string want;  // empty: passes
  } cases[] = {
      {"standard, requirement off, no context: unrestricted caller", false, Profile::Standard, false, ""},
      {"requirement on", true, Profile::Standard, false, no_context},
      {"requirement is checked before the profile", true, Profile::Text2Query, false, no_context},
      {"text2query", false, Profile::Text2Query, false, t2q},
      {"any context passes, even an empty one", true, Profile::Text2Query, true, ""},
  };
  for (const auto& c : cases) {
    Registry reg;
    reg.require_context = c.require;
    reg.profile = c.profile;
    // An empty object still yields a context, and that is enough to satisfy both the requirement
    // and the text2query profile.
    const MaybeContext ctx = c.with_context ? context_from_value(Json::object()) : std::nullopt;
    auto gate = context_gate(reg, ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(gate.has_value()) << c.name;
    } else {
      ASSERT_FALSE(gate.has_value()) << c.name;
      EXPECT_EQ(gate.error(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarnel
