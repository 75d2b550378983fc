// Planning relation predicates: the walk and its numbering, proxy conditions, the exact $lookup
// stages (join, filter, nested lookups, owner conditions, group, having), the read checks of
// everything a predicate touches, and the helpers the SQL translation reads back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/plan_names.hpp"
#include "pipeline/relation_filter_plan.hpp"
#include "predicate_fixture.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel {
namespace {

using testing::expect_outcome;

constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// {"stages", "condition"} of the plan, null when the condition holds no predicate, or the error.
Result<Json> planned(const Registry& reg, std::string_view model, std::string_view condition, const MaybeContext& ctx) {
  // relation_filter::plan gives a Result holding an optional plan. An error passes through
  // failure_of, an empty optional becomes JSON null (the condition held no relation predicate),
  // and otherwise the stages are returned beside the rewritten condition, which is what the cases
  // compare.
  auto plan = relation_filter::plan(fixture::schema_of(reg, model), reg, ctx, Json::parse(condition));
  if (!plan) return failure_of(plan);
  if (!*plan) return Json();
  // Each predicate the walk finds gets exactly one $lookup stage, in the same order, so the two
  // lists must have equal length on every successful plan; the read-back tests index both by the
  // same position.
  EXPECT_EQ((*plan)->stages.size(), (*plan)->preds.size());
  return Json{{"stages", (*plan)->stages}, {"condition", (*plan)->condition}};
}

// The stage of a `$exists: true` predicate on User.posts with alias `as`, no filter, no context.
std::string plain_posts_stage(std::string_view as) {
  // The alias is the only part that varies. The let binds rel__id to the owner's _id, or null when
  // absent, through $ifNull. The $match joins posts.authorId to it, the $group counts the joined
  // posts per authorId, and the having n > 0 keeps only owners with at least one post, which is
  // how `$exists: true` is written.
  return R"({"$lookup": {"as": ")" + std::string(as) + R"(", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
    "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                 {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}})";
}

// One planner case. By default it expects success, runs with no context and queries User; cases
// that need a read context or another queried model set the trailing members.
struct PlanCase {
  const char* name;
  const char* condition;
  std::string want;  // {"stages", "condition"}, null, or the error text
  bool ok = true;
  MaybeContext ctx = std::nullopt;
  const char* model = "User";
};

// Each case's outcome goes through expect_outcome with the case name as its label, so a failing
// case is reported by name rather than by position.
void run(const Registry& reg, const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) expect_outcome(planned(reg, c.model, c.condition, c.ctx), c.ok, c.want, c.name);
}

TEST(RelationFilterPlan, WalksAndRewrites) {
  const Registry reg = fixture::predicate_registry();
  // friendIds is an array local field. The let falls back to an empty array when the field is not
  // an array, the join uses $in instead of $eq, and the group key is null, so every joined user
  // falls into one group. The `$count: {$gte: 2}` comparison becomes the having unchanged.
  const std::string friends_stage = R"({"$lookup": {"as": "__rp1__friends", "from": "users",
      "let": {"rel_friendIds": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}},
      "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$rel_friendIds"]}}},
                   {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$match": {"n": {"$gte": 2}}}]}})";
  // bestFriendId is a scalar local field, so the join is an $eq and the group key is the target's
  // own $_id; `$exists: true` again becomes n > 0.
  const std::string best_stage = R"({"$lookup": {"as": "__rp2__bestFriend", "from": "users",
      "let": {"rel_bestFriendId": {"$ifNull": ["$bestFriendId", null]}},
      "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$rel_bestFriendId"]}}},
                   {"$group": {"_id": "$_id", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}})";
  // Aliases are numbered in walk order, not text order. In the $or case the $or array is visited
  // before the top-level bestFriend key, so posts is 0, friends 1 and bestFriend 2. Each predicate
  // key is replaced in place by "<alias>.0" with `$exists: true`, or false when negated. $not
  // around `$exists: false` cancels to true. Two predicates on one relation get two stages. Keys
  // under $expr or under a field value are not predicates, so those conditions plan to null.
  std::vector<PlanCase> cases = {
      {"no predicate", R"({"name": "a", "profile.city": "x", "$expr": {"posts": 1}, "tags": {"posts": 1}})", "null"},
      {"not an object", "[1, 2]", "null"},
      {"one predicate", R"({"posts": {"$exists": true}, "name": "a"})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") +
           R"(], "condition": {"__rp0__posts.0": {"$exists": true}, "name": "a"}})"},
      {"$or first, then the top-level key; an array local field groups all joined documents as one",
       R"({"bestFriend": {"$exists": true}, "$or": [{"posts": {"$exists": true}}, {"friends": {"$count": {"$gte": 2}}}]})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") + "," + friends_stage + "," + best_stage +
           R"(], "condition": {"$or": [{"__rp0__posts.0": {"$exists": true}}, {"__rp1__friends.0": {"$exists": true}}],
               "__rp2__bestFriend.0": {"$exists": true}}})"},
      {"$not around exists false is a semi-join", R"({"$not": {"posts": {"$exists": false}}})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") + R"(], "condition": {"__rp0__posts.0": {"$exists": true}}})"},
      {"$not around exists true is an anti-join", R"({"$not": {"posts": {"$exists": true}}})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") + R"(], "condition": {"__rp0__posts.0": {"$exists": false}}})"},
      {"a predicate under $nor keeps its place", R"({"$nor": [{"posts": {"$exists": true}}, {"name": "x"}]})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") +
           R"(], "condition": {"$nor": [{"__rp0__posts.0": {"$exists": true}}, {"name": "x"}]}})"},
      {"two predicates on one relation", R"({"$and": [{"posts": {"$exists": true}}, {"posts": {"$exists": true}}]})",
       R"({"stages": [)" + plain_posts_stage("__rp0__posts") + "," + plain_posts_stage("__rp1__posts") +
           R"(], "condition": {"$and": [{"__rp0__posts.0": {"$exists": true}}, {"__rp1__posts.0": {"$exists": true}}]}})"},
      {"filter, nested lookup with its owner condition, sum",
       R"({"posts": {"$filter": {"status": 1, "comments.body": "x"}, "$sum": {"$of": "status", "$gt": 2}}})",
       R"({"stages": [{"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
            "pipeline": [
              {"$lookup": {"as": "__rn0__comments", "from": "comments", "let": {"nrel__id": {"$ifNull": ["$_id", null]}},
                           "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$postId", "$$nrel__id"]}}, {"createdBy": "u1"}]}}]}},
              {"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": 1}, {"__rn0__comments.body": "x"}]}},
              {"$group": {"_id": "$authorId", "v": {"$sum": "$status"}}},
              {"$match": {"v": {"$gt": 2}}}]}}],
           "condition": {"__rp0__posts.0": {"$exists": true}}})",
       true, fixture::member()},
      {"owner condition of the target joins the match", R"({"comments": {"$count": {"$of": "score", "$lt": 3}}})",
       R"({"stages": [{"$lookup": {"as": "__rp0__comments", "from": "comments", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
            "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$postId", "$$rel__id"]}}, {"createdBy": "u1"}]}},
                         {"$group": {"_id": "$postId", "n": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$score", null]}, null]}, 0, 1]}}}},
                         {"$match": {"n": {"$lt": 3}}}]}}],
           "condition": {"__rp0__comments.0": {"$exists": true}}})",
       true, fixture::member(), "Post"},
      {"main form: having kept whole, only its aggregates grouped",
       R"({"posts": {"agg": {"a": {"$avg": "status"}, "b": {"$count": "*"}}, "having": {"$and": [{"a": {"$gt": 1}}]}}})",
       R"({"stages": [{"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
            "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                         {"$group": {"_id": "$authorId", "a": {"$avg": "$status"}}},
                         {"$match": {"$and": [{"a": {"$gt": 1}}]}}]}}],
           "condition": {"__rp0__posts.0": {"$exists": true}}})"},
  };
  // In the filter case the nested comments $lookup comes first in the sub-pipeline, because the
  // $match after it reads __rn0__comments.body. Its let uses the nrel_ prefix, and under the
  // member context the expected stage adds {"createdBy": "u1"} to both the nested match and the
  // top match. In the main-form case b is declared in agg but not named in having, so only a is
  // grouped.
  run(reg, cases);
}

TEST(RelationFilterPlan, RefusesBadConditions) {
  const Registry reg = fixture::predicate_registry();
  // The empty $or sits inside a $filter of an otherwise valid predicate and is still refused,
  // because logical groups are checked before the walk. A dotted path whose first part is a
  // relation is refused rather than read as a predicate. Errors raised while reading a predicate
  // value reach the caller unchanged, so their text is the same one the predicate reader's own
  // tests expect.
  std::vector<PlanCase> cases = {
      {"empty group anywhere, before the walk", R"({"posts": {"$filter": {"$or": []}, "$exists": true}})",
       "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", false},
      {"logical key without an array", R"({"$and": {"posts": {"$exists": true}}})", "$and 需要数组", false},
      {"a predicate in an array inside a logical array", R"({"$or": [[{"posts": {"$exists": true}}], {"name": "a"}]})",
       "$or 的元素必须是条件对象：第 1 个是 array（拒绝静默按「无过滤」处理）", false},
      {"$not holding no object", R"({"$not": [1]})", "$not 需要对象（仅支持包裹单个关系聚合谓词）", false},
      {"$not with two keys", R"({"$not": {"posts": {"$exists": true}, "friends": {"$exists": true}}})",
       "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）", false},
      {"$not with no key", R"({"$not": {}})", "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）", false},
      {"$not around a field", R"({"$not": {"name": "x"}})", "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"name\"", false},
      {"path through a relation", R"({"posts.title": "x"})", "二级关系路径 \"posts.title\" 首批不支持（关系聚合谓词仅支持一级关系）", false},
      {"predicate errors pass through", R"({"posts": {"$exists": "yes"}})", "关系聚合谓词 \"posts\" 的 $exists 必须是布尔", false},
  };
  run(reg, cases);
}

TEST(RelationFilterPlan, ChecksWhatTheContextMayRead) {
  const Registry reg = fixture::predicate_registry();
  // Going by the cases below, the auditor context can plan predicates that reach the audits model
  // both directly and as a nested relation, and the editor context can plan on secretPosts.
  const MaybeContext auditor = fixture::ctx_of(R"({"userId": "a1", "roles": ["auditor"]})");
  const MaybeContext editor = fixture::ctx_of(R"({"userId": "e1", "roles": ["editor"]})");
  // For the passing contexts only the proxy condition is compared, since the stage does not depend
  // on who reads it.
  const char* ok_condition = R"({"__rp0__audits.0": {"$exists": true}})";
  // Each failing case makes exactly one part unreadable for the member context: the relation, its
  // target model, a field in the target filter, the aggregated field, a nested relation, a nested
  // model, or a nested filter field. All of them give the same kNoAccess text. The hr context
  // reads salary, so the same kinds of use plan a full stage.
  std::vector<PlanCase> cases = {
      {"relation not readable", R"({"secretPosts": {"$exists": true}})", std::string(kNoAccess), false, fixture::member()},
      {"target model not readable", R"({"audits": {"$exists": true}})", std::string(kNoAccess), false, fixture::member()},
      {"target filter field not readable", R"({"friends": {"$filter": {"salary": {"$gt": 1}}, "$exists": true}})",
       std::string(kNoAccess), false, fixture::member()},
      {"aggregated field not readable", R"({"friends": {"$sum": {"$of": "salary", "$gt": 1}}})", std::string(kNoAccess),
       false, fixture::member()},
      {"nested relation not readable", R"({"posts": {"$filter": {"secretComments.body": "x"}, "$exists": true}})",
       std::string(kNoAccess), false, fixture::member()},
      {"nested model not readable", R"({"posts": {"$filter": {"audits.level": 1}, "$exists": true}})",
       std::string(kNoAccess), false, fixture::member()},
      {"nested filter field not readable", R"({"posts": {"$filter": {"author.salary": 1}, "$exists": true}})",
       std::string(kNoAccess), false, fixture::member()},
      {"reader of everything", R"({"friends": {"$filter": {"salary": 1}, "$sum": {"$of": "salary", "$gt": 1}}})",
       R"({"stages": [{"$lookup": {"as": "__rp0__friends", "from": "users",
            "let": {"rel_friendIds": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}},
            "pipeline": [{"$match": {"$and": [{"$expr": {"$in": ["$_id", "$$rel_friendIds"]}}, {"salary": 1}]}},
                         {"$group": {"_id": null, "v": {"$sum": "$salary"}}}, {"$match": {"v": {"$gt": 1}}}]}}],
           "condition": {"__rp0__friends.0": {"$exists": true}}})",
       true, fixture::hr()},
  };
  run(reg, cases);
  // The readers of the guarded model and relation, and no context at all, pass.
  for (const MaybeContext& ctx : {auditor, MaybeContext{}}) {
    auto got = planned(reg, "User", R"({"audits": {"$exists": true}})", ctx);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["condition"].dump(), Json::parse(ok_condition).dump());
  }
  // These two only check that planning succeeds: editor may use secretPosts, and auditor may reach
  // audits as a nested relation under posts.
  EXPECT_TRUE(planned(reg, "User", R"({"secretPosts": {"$exists": true}})", editor));
  EXPECT_TRUE(planned(reg, "User", R"({"posts": {"$filter": {"audits.level": 1}, "$exists": true}})", auditor));
}

TEST(RelationFilterPlan, PrefixFilter) {
  struct Case {
    const char* in;
    const char* want;
    bool ok = true;
  } cases[] = {
      {R"({"a": 1, "$expr": {"$eq": ["$a", 1]}, "$or": [{"b": {"$gt": 1}}, {"$and": [{"c.d": 2}]}]})",
       R"({"A.a": 1, "$expr": {"$eq": ["$a", 1]}, "$or": [{"A.b": {"$gt": 1}}, {"$and": [{"A.c.d": 2}]}]})"},
      {R"({"$nor": {"a": 1}})", "嵌套关系过滤中 $nor 需要数组", false},
      {"5", "5"},
  };
  for (const auto& c : cases) {
    // The input text doubles as the case label.
    expect_outcome(relation_predicate::prefix_filter(Json::parse(c.in), "A."), c.ok, c.want, c.in);
  }
}

TEST(RelationFilterPlan, NestedRelationNameFromAlias) {
  struct Case {
    const char* alias;
    std::optional<std::string_view> want;
  } cases[] = {
      {"__rn0__comments", "comments"}, {"__rn12__a__b", "a__b"}, {"__rnx__y", "y"},  {"__rp0__posts", std::nullopt},
      {"__rn0comments", std::nullopt}, {"__rn", std::nullopt},   {"__r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_name::nested_relation(c.alias), c.want) << c.alias;
}

// The aliases and proxy keys the translation reads back are the ones the planner builds, and the
// two kinds of alias are never read as each other.
TEST(RelationFilterPlan, AliasesReadBackAsTheirRelation) {
  // The names include an empty one, one with dots and one that itself looks like a nested alias,
  // so reading an alias back must rely only on the prefix and the number, never on the content of
  // the relation name.
  for (std::string_view rel : {"posts", "a__b", "__rn0__x", "a.b", ""}) {
    EXPECT_EQ(plan_name::predicate_relation(plan_name::predicate_alias(3, rel)), rel) << rel;
    const std::string alias = plan_name::predicate_alias(5, rel);
    // A proxy key built from an alias reads back as that same alias.
    EXPECT_EQ(plan_name::predicate_proxy_alias(plan_name::predicate_proxy_key(alias)), alias) << rel;
    EXPECT_EQ(plan_name::nested_relation(plan_name::nested_alias(12, rel)), rel) << rel;
    // The proxy form "<alias>.0" that the planner writes into the condition counts as a predicate
    // alias.
    EXPECT_TRUE(plan_name::is_predicate_alias(plan_name::predicate_alias(0, rel) + ".0")) << rel;
    // A nested alias is never taken for a predicate alias, whatever the relation name, so the two
    // namespaces cannot be confused.
    EXPECT_EQ(plan_name::predicate_relation(plan_name::nested_alias(0, rel)), std::nullopt) << rel;
    EXPECT_FALSE(plan_name::is_predicate_alias(plan_name::nested_alias(0, rel))) << rel;
  }
}

}  // namespace
}  // namespace quarnel
