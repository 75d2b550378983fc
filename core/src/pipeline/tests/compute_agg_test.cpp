// Relation-aggregate computed fields: one $lookup per selected, readable aggregate in name order and one
// $addFields with every value; the read checks; owner conditions; array local fields.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/shared_fixture.hpp"
#include "pipeline/compute_agg.hpp"
#include "predicate_fixture.hpp"

namespace quarnel {
namespace {

using testing::expect_outcome;

// Posts and users with an aggregate of every operator and every way of being unreadable.
Registry compute_registry() {
  // Starts from the predicate registry and registers extended Post and User definitions, plus
  // Review, on this copy only.
  Registry reg = fixture::predicate_registry();
  Json post = fixture::post_def();
  // audits joins on authorId instead of _id; its auditCount is expected to fail for a member on
  // the target model's read rule.
  post["relations"]["audits"] = Json::parse(R"({"model": "Audit", "localField": "authorId", "foreignField": "userId"})");
  // The read rule sits on the relation itself, so secretCount is refused for anyone without the
  // editor role.
  post["relations"]["secretComments"] = Json::parse(R"({"model": "Comment", "foreignField": "postId", "read": ["editor"]})");
  post["computes"]["scoreSum"] = Json::parse(R"({"agg": {"$sum": "comments.score"}})");
  post["computes"]["scoreAvg"] = Json::parse(R"({"agg": {"$avg": "comments.score"}})");
  post["computes"]["lowScore"] = Json::parse(R"({"agg": {"$min": "comments.score"}})");
  // hiddenCount's own read rule makes a member's selection of it pass over silently, while an
  // editor gets its stages.
  post["computes"]["hiddenCount"] = Json::parse(R"({"agg": {"$count": "comments"}, "read": ["editor"]})");
  post["computes"]["secretCount"] = Json::parse(R"({"agg": {"$count": "secretComments"}})");
  post["computes"]["auditCount"] = Json::parse(R"({"agg": {"$count": "audits"}})");
  // Aggregates User.salary, which the fixture lets only "hr" read, so members are refused and hr
  // is not.
  post["computes"]["authorSalary"] = Json::parse(R"({"agg": {"$max": "author.salary"}})");
  post["relations"]["reviews"] = Json::parse(R"({"model": "Review", "foreignField": "postId"})");
  post["computes"]["ratingSum"] = Json::parse(R"({"agg": {"$sum": "reviews.rating"}})");
  Json user = fixture::user_def();
  user["relations"]["ghosts"] = Json::parse(R"({"model": "Ghost", "foreignField": "userId"})");
  user["computes"]["friendCount"] = Json::parse(R"({"agg": {"$count": "friends"}})");
  // Ghost is never registered, so ghostCount fails with the unregistered-schema error rather than
  // a permission error.
  user["computes"]["ghostCount"] = Json::parse(R"({"agg": {"$count": "ghosts"}})");
  // Reviews are readable by everyone; each rating only by the review's creator.
  Json review = Json::parse(R"({"name": "Review", "collection": "reviews",
      "fields": {"postId": "string", "rating": {"type": "number", "read": ["creator"]}, "createdBy": "string"}})");
  // Any failed registration aborts, so no test runs against a partly built registry.
  if (!reg.register_(post) || !reg.register_(user) || !reg.register_(review)) std::abort();
  return reg;
}

// Builds the expected $lookup text for one aggregate: results land in "_" plus the name, aggv is
// the document's _id or null, and the join compares the foreign field with $$aggv. For example
// lookup("commentCount", "comments", "postId") gives as "_commentCount" with {"$expr": {"$eq":
// ["$postId", "$$aggv"]}}.
std::string lookup(std::string_view name, std::string_view from, std::string_view foreign, std::string_view extra = "") {
  std::string join = R"({"$expr": {"$eq": ["$)" + std::string(foreign) + R"(", "$$aggv"]}})";
  // A non-empty extra, such as an owner condition, is ANDed after the join instead of replacing
  // it.
  std::string match = extra.empty() ? join : R"({"$and": [)" + join + "," + std::string(extra) + "]}";
  return R"({"$lookup": {"as": "_)" + std::string(name) + R"(", "from": ")" + std::string(from) +
         R"(", "let": {"aggv": {"$ifNull": ["$_id", null]}}, "pipeline": [{"$match": )" + match + "}]}}";
}

// $ifNull turns a missing lookup array into [], so the size comes out 0 for a document with
// nothing joined.
std::string size_of(std::string_view name) {
  return R"({"$size": {"$ifNull": ["$_)" + std::string(name) + R"(", []]}})";
}

TEST(ComputeAggStages, BuildsLookupsAndValues) {
  const Registry reg = compute_registry();
  const std::string owner = R"({"createdBy": "u1"})";
  struct Case {
    const char* name;
    // An ordered set, so its name order is the expected order of the lookups and of the $addFields
    // keys.
    std::set<std::string, std::less<>> selected;
    MaybeContext ctx;
    std::string want;
    // Post by default; only the array-local-field row uses User.
    const char* model = "Post";
  } cases[] = {
      {"count", {"commentCount"}, std::nullopt,
       "[" + lookup("commentCount", "comments", "postId") + R"(, {"$addFields": {"commentCount": )" +
           size_of("commentCount") + "}}]"},
      {"sum is null over no document", {"scoreSum"}, std::nullopt,
       "[" + lookup("scoreSum", "comments", "postId") + R"(, {"$addFields": {"scoreSum": {"$cond": [{"$eq": [)" +
           size_of("scoreSum") + R"(, 0]}, null, {"$sum": "$_scoreSum.score"}]}}}])"},
      {"avg, min, max in name order, one $addFields", {"topScore", "scoreAvg", "lowScore"}, std::nullopt,
       "[" + lookup("lowScore", "comments", "postId") + "," + lookup("scoreAvg", "comments", "postId") + "," +
           lookup("topScore", "comments", "postId") +
           R"(, {"$addFields": {"lowScore": {"$min": "$_lowScore.score"}, "scoreAvg": {"$avg": "$_scoreAvg.score"}, "topScore": {"$max": "$_topScore.score"}}}])"},
      {"owner condition of the target", {"commentCount"}, fixture::member(),
       "[" + lookup("commentCount", "comments", "postId", owner) + R"(, {"$addFields": {"commentCount": )" +
           size_of("commentCount") + "}}]"},
      {"not selected, or not an aggregate", {"summary", "title"}, std::nullopt, "[]"},
      {"unreadable computed field passed over", {"hiddenCount"}, fixture::member(), "[]"},
      {"reader of the computed field", {"hiddenCount"}, fixture::ctx_of(R"({"userId": "e1", "roles": ["editor"]})"),
       "[" + lookup("hiddenCount", "comments", "postId", R"({"createdBy": "e1"})") + R"(, {"$addFields": {"hiddenCount": )" + size_of("hiddenCount") +
           "}}]"},
      {"array local field", {"friendCount"}, std::nullopt,
       R"([{"$lookup": {"as": "_friendCount", "from": "users",
            "let": {"aggv": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}},
            "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$aggv"]}}}]}},
           {"$addFields": {"friendCount": {"$size": {"$ifNull": ["$_friendCount", []]}}}}])",
       "User"},
  };
  // $sum is wrapped in a $cond giving null when the lookup array is empty; topScore, scoreAvg,
  // lowScore come out as lowScore, scoreAvg, topScore; comments are readable by their creator, so
  // a member or an editor gets createdBy equal to their own userId ANDed in; friendIds is an
  // array, so aggv is that array or [] and the join uses $in; summary and title yield no stages.
  for (const auto& c : cases) {
    expect_outcome(build_agg_stages(fixture::schema_of(reg, c.model), reg, c.ctx, c.selected), true, c.want, c.name);
  }
}

// Each row selects one computed field and expects the whole build to fail, unlike hiddenCount,
// which is skipped.
TEST(ComputeAggStages, RefusesWhatCannotBeRead) {
  const Registry reg = compute_registry();
  constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";
  struct Case {
    const char* name;
    const char* compute;
    MaybeContext ctx;
    std::string_view error;
    const char* model = "Post";
  } cases[] = {
      {"relation not readable", "secretCount", fixture::member(), kNoAccess},
      {"target model not readable", "auditCount", fixture::member(), kNoAccess},
      {"aggregated field not readable", "authorSalary", fixture::member(), kNoAccess},
      // The lookup fetches every review, so a sum would tell the member about others' ratings.
      {"field its creator alone reads, over others' documents", "ratingSum", fixture::member(), kNoAccess},
      {"target not registered", "ghostCount", std::nullopt, "Schema 未注册: Ghost", "User"},
  };
  for (const auto& c : cases) {
    expect_outcome(build_agg_stages(fixture::schema_of(reg, c.model), reg, c.ctx, {c.compute}), false, c.error, c.name);
  }
  // The same fields pass for their readers, and for no context.
  for (const MaybeContext& ctx : {fixture::hr(), MaybeContext{}}) {
    // authorSalary builds for hr, who may read salary, and when there is no context at all.
    auto got = build_agg_stages(fixture::schema_of(reg, "Post"), reg, ctx, {"authorSalary"});
    EXPECT_TRUE(got) << got.error();
  }
}

}  // namespace
}  // namespace quarnel
