/*
 * Tests the read-path computed-field cache built from a schema, the synchronous run over one
 * document, and the context filter for asynchronous fields. One model mixes synchronous,
 * asynchronous, aggregate and read-ruled computed fields. ensure_cache is checked for its
 * name-ordered entry lists and its two default maps, run_computes for how results and null results
 * are written, early stop on failure and its need for a function table, and select_async_fns for
 * which fields a request context keeps. FakeFns records each call, so the tests can check what
 * input every function saw.
 */
#include <gtest/gtest.h>

#include "computes/cache.hpp"
#include "computes/compute_run.hpp"
#include "computes_fixture.hpp"

namespace quarnel {
namespace {

using namespace testing;

// "both" carries both flags and so appears in both lists; "agg" carries neither and is in no list
// but still has a compute default; "admins" and "mine" share one fnRef.
constexpr std::string_view kModel = R"({"name": "M", "timestamps": false,
  "fields": {"n": {"type": "int", "default": 3}, "plain": "string"},
  "relations": {"items": {"model": "Item"}},
  "computes": {
    "both": {"type": "string", "fn": true, "asyncFn": true, "depends": ["n"]},
    "count": {"type": "int", "fn": true, "fnRef": "counter"},
    "free": {"type": "any", "fn": true},
    "agg": {"agg": {"$count": "items"}},
    "open": {"type": "string", "asyncFn": true},
    "closed": {"type": "string", "asyncFn": true, "read": []},
    "admins": {"type": "string", "asyncFn": true, "fnRef": "shared", "read": ["admin"]},
    "mine": {"type": "string", "asyncFn": true, "fnRef": "shared", "read": ["creator"]}}})";

TEST(ComputeCache, ListsEntriesAndDefaults) {
  const Cache cache = ensure_cache(schema_of(kModel));
  std::vector<std::string> sync, async;
  for (const auto& e : cache.sync_computes) sync.push_back(e.name + ":" + e.fn_ref);
  for (const auto& e : cache.async_computes) async.push_back(e.name + ":" + e.fn_ref);
  // Entries come in name order, and an entry without fnRef uses its own field name as the ref
  // ("both:both").
  EXPECT_EQ(sync, (std::vector<std::string>{"both:both", "count:counter", "free:free"}));
  EXPECT_EQ(async, (std::vector<std::string>{"admins:shared", "both:both", "closed:closed", "mine:shared", "open:open"}));
  // The sorted asynchronous list puts "admins" first, so the entry for "both" there sits at index
  // 1 and equals the synchronous one.
  EXPECT_EQ(cache.sync_computes[0], cache.async_computes[1]);
  // Only declared defaults are listed: "plain" is a string field with no "default" and is absent.
  EXPECT_EQ(Json(cache.field_defaults).dump(), R"({"n":3})");
  // Every computed field gets a default, aggregates included; typed ones take their type's empty
  // value, while "any" and the untyped "agg" take null.
  EXPECT_EQ(Json(cache.compute_defaults).dump(),
            R"({"admins":"","agg":null,"both":"","closed":"","count":0,"free":null,"mine":"","open":""})");
}

TEST(RunComputes, WritesResultsThenTypeDefaultsForNull) {
  const Cache cache = ensure_cache(schema_of(kModel));
  FakeFns fns;
  fns.returns("both", nullptr).returns("counter", nullptr).returns("free", nullptr);
  Json doc = J(R"({"count": 9, "n": 1})");
  ASSERT_TRUE(run_computes(doc, cache, &fns).has_value());
  // A null result takes the type default ("" and 0); "any" has none and stays null.
  EXPECT_EQ(doc.dump(), R"({"both":"","count":0,"free":null,"n":1})");
  ASSERT_EQ(fns.calls.size(), 3u);
  EXPECT_EQ(fns.calls[1].first, "counter");
  // The second function already sees "both" written as null, not yet as "", so type defaults
  // replace null results only after the functions have been called.
  EXPECT_EQ(fns.calls[1].second.dump(), R"({"both":null,"count":9,"n":1})");
}

TEST(RunComputes, StopsAtTheFirstFailureKeepingEarlierResults) {
  const Cache cache = ensure_cache(schema_of(kModel));
  FakeFns fns;
  // "both" succeeds and "counter" fails, so the run stops before "free".
  fns.returns("both", "B").on("counter", [](const Json&) -> Result<Json> { return fail("boom"); });
  Json doc = Json::object();
  auto ran = run_computes(doc, cache, &fns);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "boom");
  // The earlier result stays written and "count" and "free" are never touched; two recorded calls
  // show "free" was never invoked.
  EXPECT_EQ(doc.dump(), R"({"both":"B"})");
  EXPECT_EQ(fns.calls.size(), 2u);
}

TEST(RunComputes, NonObjectDocumentsAreStillPassedToEveryFunction) {
  const Cache cache = ensure_cache(schema_of(kModel));
  FakeFns fns;
  fns.returns("both", 1).returns("counter", 2).returns("free", 3);
  Json doc = "text";
  ASSERT_TRUE(run_computes(doc, cache, &fns).has_value());
  // A non-object document gets no result written into it, yet each function still receives it as
  // its input.
  EXPECT_EQ(doc.dump(), R"("text")");
  ASSERT_EQ(fns.calls.size(), 3u);
  EXPECT_EQ(fns.calls[2].second.dump(), R"("text")");
}

TEST(RunComputes, MissingFunctionsAndEmptyLists) {
  const Cache cache = ensure_cache(schema_of(kModel));
  Json doc = "text";
  // A null function table fails at the first synchronous field by name, with the fake's
  // missing-function text.
  auto refused = run_computes(doc, cache, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "计算列 both 未注册同步实现");

  // No synchronous field: nothing happens, not even a computed default, and no functions needed.
  const Cache none = ensure_cache(schema_of(R"({"name": "M", "computes": {"x": {"type": "int", "asyncFn": true}}})"));
  Json empty = Json::object();
  // With only an asynchronous field, a null table suffices and the object gains no key at all.
  EXPECT_TRUE(run_computes(empty, none, nullptr).has_value());
  EXPECT_EQ(empty.dump(), "{}");
}

TEST(SelectAsyncFns, KeepsWhatTheContextMayRead) {
  const Schema schema = schema_of(kModel);
  struct Case {
    const char* name;
    // Each case lists the asynchronous field names expected for that context, in name order.
    const char* ctx;  // nullptr: no context
    std::vector<std::string> want;
  } cases[] = {
      {"no context keeps all", nullptr, {"admins", "both", "closed", "mine", "open"}},
      {"a guest keeps only fields without a read rule", R"({"roles": ["guest"]})", {"both", "open"}},
      {"a user passes the empty rule and the creator rule", R"({"userId": "u1", "roles": ["user"]})",
       {"both", "closed", "mine", "open"}},
      {"an admin passes every rule", R"({"roles": ["admin"]})", {"admins", "both", "closed", "mine", "open"}},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = c.ctx ? ctx_of(c.ctx) : std::nullopt;
    std::vector<std::string> got;
    for (const auto& e : select_async_fns(schema, ctx)) got.push_back(e.name);
    // The cases show that the empty read list and the "creator" rule pass for the user context
    // with a userId but fail for the guest, while the admin role passes every rule.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
