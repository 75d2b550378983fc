// The route override: which places of a plan it rewrites, which overrides change nothing, and its
// refusal under text2query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/route_override.hpp"

namespace quarnel {
namespace {

// Command documents whose user data deliberately holds "kind", "collection", "source" and
// "namespace", so a rewrite of anything but the command itself shows.
constexpr const char* kFind =
    R"({"kind":"find","collection":"posts","source":"default","namespace":null,"filter":{"kind":"k","collection":"c","source":"s"},"projection":null})";
// kCount is the only sample whose namespace is not null ("t1"), so the second test can tell a kept
// namespace from a replaced one; its user data sits inside an "$or" array, which the override must
// leave as it is.
constexpr const char* kCount =
    R"({"kind":"countDocuments","collection":"posts","source":"default","namespace":"t1","filter":{"$or":[{"kind":"k","collection":"c"}]}})";
// The inserted "doc" holds all four routing keys, "namespace" among them, so only the command's
// own top-level fields may change.
constexpr const char* kInsert =
    R"({"kind":"insertOne","collection":"posts","source":"default","namespace":null,"doc":{"kind":"k","collection":"c","source":"s","namespace":"n"}})";
// The $lookup sub-pipeline carries its own "kind" and "collection"; a rewrite that walked into the
// pipeline would show here.
constexpr const char* kAggregate =
    R"({"kind":"aggregate","collection":"posts","source":"default","namespace":null,"pipeline":[{"$lookup":{"from":"users","pipeline":[{"$match":{"kind":"k","collection":"c"}}]}}]})";

// Builds the expected result: a fresh parse of the command with only its top-level "source" and
// "namespace" replaced. ns is a Json so that null or an array can be expected as well as a string.
Json with(const char* command, const char* source, const Json& ns) {
  Json doc = Json::parse(command);
  doc["source"] = source;
  doc["namespace"] = ns;
  return doc;
}

struct OverrideCase {
  const char* name;
  Json plan;
  Json expected;
};

TEST(ApplyRouteOverride, RewritesOnlyCommandDocumentsAtTheirPlaces) {
  const Json user_doc = Json::parse(R"({"kind":"k","collection":"c","source":"s","namespace":"n"})");
  // "ignored" checks that keys other than source and namespace are not copied into commands.
  const Json over = Json::parse(R"({"source":"archive","namespace":"t9","ignored":1})");
  const Json t9 = "t9";
  // The cases map the places that get rewritten: a bare command plan, each object in "commands",
  // "countCommand", "command", "needsProbe", "findCommand", "deleteCommand", and the "command" of
  // each object step. Null slots, non-object entries, "returns", "postprocess", "sort", "degraded"
  // and a top-level array stay as they are. Any object in "commands" counts as a command, even one
  // holding user data.
  const std::vector<OverrideCase> cases = {
      {"bare count plan", Json::parse(kCount), with(kCount, "archive", t9)},
      {"query plan with count command",
       Json{{"collection", "posts"}, {"mode", "find"}, {"commands", Json::array({Json::parse(kFind), Json::parse(kAggregate)})},
            {"countCommand", Json::parse(kCount)}, {"postprocess", Json{{"ast", user_doc}, {"inject", nullptr}}},
            {"sort", user_doc}},
       Json{{"collection", "posts"}, {"mode", "find"},
            {"commands", Json::array({with(kFind, "archive", t9), with(kAggregate, "archive", t9)})},
            {"countCommand", with(kCount, "archive", t9)}, {"postprocess", Json{{"ast", user_doc}, {"inject", nullptr}}},
            {"sort", user_doc}}},
      {"insert plan leaves the documents alone",
       Json{{"command", Json::parse(kInsert)}, {"returns", Json::array({user_doc})}},
       Json{{"command", with(kInsert, "archive", t9)}, {"returns", Json::array({user_doc})}}},
      {"probe", Json{{"needsProbe", Json::parse(kFind)}}, Json{{"needsProbe", with(kFind, "archive", t9)}}},
      {"remove plan with archive",
       Json{{"archiveCollection", "posts_deleted"}, {"findCommand", Json::parse(kFind)}, {"deleteCommand", Json::parse(kCount)}},
       Json{{"archiveCollection", "posts_deleted"}, {"findCommand", with(kFind, "archive", t9)},
            {"deleteCommand", with(kCount, "archive", t9)}}},
      {"remove plan without archive",
       Json{{"archiveCollection", nullptr}, {"findCommand", nullptr}, {"deleteCommand", Json::parse(kCount)}},
       Json{{"archiveCollection", nullptr}, {"findCommand", nullptr}, {"deleteCommand", with(kCount, "archive", t9)}}},
      {"mutation steps",
       Json{{"steps", Json::array({Json{{"command", Json::parse(kInsert)}, {"data", user_doc}}, "stray", user_doc})},
            {"degraded", Json::array({user_doc})}},
       Json{{"steps", Json::array({Json{{"command", with(kInsert, "archive", t9)}, {"data", user_doc}}, "stray", user_doc})},
            {"degraded", Json::array({user_doc})}}},
      {"user documents elsewhere in a plan stay", Json{{"extra", user_doc}, {"commands", Json::array({user_doc, 5})}},
       Json{{"extra", user_doc},
            {"commands", Json::array({Json{{"kind", "k"}, {"collection", "c"}, {"source", "archive"}, {"namespace", "t9"}}, 5})}}},
      {"values that are no plan", Json::array({Json::parse(kFind)}), Json::array({Json::parse(kFind)})},
  };
  // apply_route_override rewrites the plan in place, so each case works on its own copy.
  for (const auto& c : cases) {
    Json plan = c.plan;
    apply_route_override(plan, over);
    EXPECT_EQ(plan.dump(), c.expected.dump()) << c.name;
  }
}

// The source is taken only when it is a non-empty string. The namespace is taken whenever its key
// is present, null and arrays included. A route that is not an object changes nothing. For
// example, {"source":"","namespace":"t2"} keeps "default" and gives "t2".
TEST(ApplyRouteOverride, ReadsSourceAndNamespaceByTheirOwnRules) {
  struct Case {
    const char* name;
    Json route;
    const char* source;  // expected source after the override
    Json ns;             // expected namespace after the override
  };
  const Json t1 = "t1";
  const std::vector<Case> cases = {
      {"source only", Json{{"source", "archive"}}, "archive", t1},
      {"null namespace takes it away", Json{{"namespace", nullptr}}, "default", nullptr},
      {"namespace value copied as given", Json{{"namespace", Json::array({1})}}, "default", Json::array({1})},
      {"empty source ignored", Json{{"source", ""}}, "default", t1},
      {"numeric source ignored", Json{{"source", 7}}, "default", t1},
      {"empty source with namespace", Json{{"source", ""}, {"namespace", "t2"}}, "default", "t2"},
      {"empty object", Json::object(), "default", t1},
      {"not an object", Json("archive"), "default", t1},
      {"null", Json(nullptr), "default", t1},
      {"array", Json::array({Json{{"source", "archive"}}}), "default", t1},
  };
  for (const auto& c : cases) {
    // A fresh parse each time, since the previous case's override would otherwise carry over.
    Json plan = Json::parse(kCount);
    apply_route_override(plan, c.route);
    EXPECT_EQ(plan.dump(), with(kCount, c.source, c.ns).dump()) << c.name;
  }
}

// With the default profile, both flag values get a value back. Under Text2Query only the false
// flag passes, and true yields the error.
TEST(EnsureRouteOverrideAllowed, RefusesAnyOverrideUnderText2Query) {
  Registry reg;
  EXPECT_TRUE(ensure_route_override_allowed(reg, true).has_value());
  EXPECT_TRUE(ensure_route_override_allowed(reg, false).has_value());
  // The profile is the only thing that changes between these checks.
  reg.profile = Profile::Text2Query;
  EXPECT_TRUE(ensure_route_override_allowed(reg, false).has_value());
  auto refused = ensure_route_override_allowed(reg, true);
  ASSERT_FALSE(refused.has_value());
  // The exact error text, including its ERR_TEXT2QUERY prefix, is fixed here, so any change to the
  // message breaks this test.
  EXPECT_EQ(refused.error(), "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

}  // namespace
}  // namespace quarnel
