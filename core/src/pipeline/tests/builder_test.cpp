// The pipeline builder: argument resolution, the three shapes and the order of their stages, the
// refusals of each shape, object-field flattening and `override_or_append`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shared_fixture.hpp"
#include "pipeline/builder.hpp"
#include "pipeline/gql.hpp"
#include "predicate_fixture.hpp"

namespace quarnel {
namespace {

using testing::expect_outcome;

// Parses the GQL text and builds its pipeline in one step, so a case can end in a parse error or a
// build error; a parse failure is passed on through failure_of before the params text is parsed at
// all.
Result<Json> build(const Registry& reg, std::string_view gql, std::string_view params, const MaybeContext& ctx = {}) {
  auto ast = parse_gql(gql);
  if (!ast) return failure_of(ast);
  return build_pipeline(*ast, Json::parse(params), reg, ctx);
}

// One table row for the builder tests; a row that leaves out ok and ctx expects success and builds
// with no request context.
struct BuildCase {
  const char* name;
  const char* gql;
  const char* params;
  std::string want;  // the stage list, or the error text
  // false when want holds the exact error text rather than the JSON of the stage list.
  bool ok = true;
  MaybeContext ctx = std::nullopt;
};

// Runs every row through build and checks success or failure against ok and the stages or error
// against want, labelling any mismatch with the row's name.
void run(const Registry& reg, const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) expect_outcome(build(reg, c.gql, c.params, c.ctx), c.ok, c.want, c.name);
}

// Expected stages for selecting Post's "one" relation author: the let variable takes authorId, or
// null when the post has none, the inner $match joins it to the user's _id, and $project keeps _id
// and only the selected name.
constexpr const char* kAuthorLookup =
    R"({"$lookup": {"as": "author", "from": "users", "let": {"rel_authorId": {"$ifNull": ["$authorId", null]}},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$rel_authorId"]}}}, {"$project": {"_id": 1, "name": 1}}]}})";
// A "one" relation is unwound to a single object; preserveNullAndEmptyArrays keeps a post whose
// author lookup found nothing.
constexpr const char* kAuthorUnwind = R"({"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": true}})";

TEST(BuildPipeline, NormalShape) {
  const Registry reg = fixture::predicate_registry();
  // Stages come as $match, relation lookups, $sort, $skip, $limit, with computed aggregates after
  // paging. A bare value without "@" is still looked up after dropping its first character, so
  // "cond" reads params["ond"] and the match is {"status": 2}. A relation predicate becomes a
  // counting lookup named "__rp0__posts" placed before the $match, which tests "__rp0__posts.0"
  // alongside the remaining "name". With {"$or": [], "tags.0": 1} the array-index error wins, so
  // the path check runs before the empty-group check. Under the standard profile a text limit
  // passes through unchanged.
  std::vector<BuildCase> cases = {
      {"nothing at all", "User", "{}", "[]"},
      {"condition, lookup with unwind, order and paging",
       "Post(condition: @c, sort: @s, skip: @k, limit: @n) { title, author { name } }",
       R"({"c": {"status": 1}, "s": {"title": 1}, "k": 20, "n": 10})",
       std::string(R"([{"$match": {"status": 1}}, )") + kAuthorLookup + ", " + kAuthorUnwind +
           R"(, {"$sort": {"title": 1}}, {"$skip": 20}, {"$limit": 10}])"},
      {"a many relation has no unwind", "User { posts { } }", "{}",
       R"([{"$lookup": {"as": "posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
           "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}]}}])"},
      {"null and missing arguments are not given", "Post(condition: @c, limit: @gone, skip: @k) { title }",
       R"({"c": null, "k": null})", "[]"},
      {"a bare identifier loses its first character", "Post(condition: cond) { title }",
       R"({"cond": {"status": 1}, "ond": {"status": 2}})", R"([{"$match": {"status": 2}}])"},
      {"a limit given as text under standard", "Post(limit: @n) { title }", R"({"n": "10"})", R"([{"$limit": "10"}])"},
      {"predicates first, then the rewritten match",
       "User(condition: @c) { name }", R"({"c": {"name": "a", "posts": {"$exists": true}}})",
       R"([{"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
            "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                         {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}},
           {"$match": {"__rp0__posts.0": {"$exists": true}, "name": "a"}}])"},
      {"computed aggregates come last", "Post(sort: @s, limit: @n) { title, commentCount }",
       R"({"s": {"title": -1}, "n": 3})",
       R"([{"$sort": {"title": -1}}, {"$limit": 3},
           {"$lookup": {"as": "_commentCount", "from": "comments", "let": {"aggv": {"$ifNull": ["$_id", null]}},
                        "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$aggv"]}}}]}},
           {"$addFields": {"commentCount": {"$size": {"$ifNull": ["$_commentCount", []]}}}}])"},
      {"a path under a computed field selects it", "Post { topScore.x }", "{}",
       R"([{"$lookup": {"as": "_topScore", "from": "comments", "let": {"aggv": {"$ifNull": ["$_id", null]}},
                        "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$aggv"]}}}]}},
           {"$addFields": {"topScore": {"$max": "$_topScore.score"}}}])"},
      {"a non-array pipeline is refused", "Post(pipeline: @p) { title }", R"({"p": {"$match": {}}})",
       R"($pipeline 必须是聚合阶段数组（直通模式），收到 {"$match":{}})", false},
      {"a null pipeline builds the normal shape", "Post(pipeline: @p, limit: @n) { title }", R"({"p": null, "n": 1})",
       R"([{"$limit": 1}])"},
      {"having without group", "Post(having: @h) { title }", R"({"h": {"n": 1}})",
       "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）", false},
      {"shape check before the empty-group check", "User(condition: @c) { name }",
       R"({"c": {"$or": [], "tags.0": 1}})",
       "数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）", false},
      {"undeclared relation", "User { pets { name } }", "{}", "关系 \"pets\" 未在 schema \"User\" 中定义", false},
      {"unregistered model", "Pet { name }", "{}", "Schema 未注册: Pet", false},
      {"a predicate in a relation's condition", "User { posts(condition: @pc) { title } }",
       R"({"pc": {"comments": {"$exists": true}}})",
       "关系 \"posts\" 的 condition 不支持关系聚合谓词（仅根查询的 condition 可用；关系内的条件无法规划为 semi-join）", false},
      {"a predicate in a deeper relation's condition", "User { posts { comments(condition: @cc) { body } } }",
       R"({"cc": {"$not": {"post": {"$exists": true}}}})",
       "关系 \"comments\" 的 condition 不支持关系聚合谓词（仅根查询的 condition 可用；关系内的条件无法规划为 semi-join）", false},
  };
  run(reg, cases);
}

TEST(BuildPipeline, Text2QueryLimits) {
  // Under Profile::Text2Query every query gets a $limit of at most 1000: a missing limit becomes
  // 1000, 5000 is cut to 1000, and the text "10" is replaced by 1000 instead of passing through;
  // object-path sorts and $pipeline pass-through are refused.
  const Registry t2q = fixture::predicate_registry(Profile::Text2Query);
  std::vector<BuildCase> cases = {
      {"always a limit", "User", "{}", R"([{"$limit": 1000}])", true, fixture::member()},
      {"a large limit is cut", "Post(limit: @n) { title }", R"({"n": 5000})", R"([{"$limit": 1000}])"},
      {"a text limit becomes the maximum", "Post(limit: @n) { title }", R"({"n": "10"})", R"([{"$limit": 1000}])"},
      {"sort on an object path", "User(sort: @s) { name }", R"({"s": {"address.city": 1}})",
       "对象点号路径 \"address.city\" 不支持排序（U4/D2：text2query 档功能收缩）", false},
      {"no pass-through", "Post(pipeline: @p) { title }", R"({"p": []})",
       "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）", false},
  };
  run(t2q, cases);
}

TEST(BuildPipeline, PassThroughShape) {
  const Registry reg = fixture::predicate_registry();
  // In pass-through the condition's $match comes before every caller stage, so a caller's $set
  // cannot change createdBy before it is checked. $sort and $skip replace the first caller stage
  // holding that key, dropping its other keys such as "$x"; a later stage with the same key stays,
  // and $limit is appended when no stage has it. Group, having and undeclared relations are
  // ignored, while a declared relation, an empty $nor and a relation predicate are refused.
  std::vector<BuildCase> cases = {
      {"condition first, every caller stage kept, limit appended",
       "Post(pipeline: @p, condition: @c, limit: @n) { title }",
       R"({"p": [{"$match": {"a": 1}}, {"$project": {"a": 1}}], "c": {"b": 2}, "n": 5})",
       R"([{"$match": {"b": 2}}, {"$match": {"a": 1}}, {"$project": {"a": 1}}, {"$limit": 5}])"},
      {"a caller's $set cannot defeat the owner condition", "Post(pipeline: @p, condition: @c) { title }",
       R"({"p": [{"$set": {"createdBy": "u1"}}], "c": {"$and": [{}, {"createdBy": "u1"}]}})",
       R"([{"$match": {"$and": [{}, {"createdBy": "u1"}]}}, {"$set": {"createdBy": "u1"}}])"},
      {"sort and skip replace the caller's stages", "Post(pipeline: @p, sort: @s, skip: @k) { title }",
       R"({"p": [{"$sort": {"a": 1}, "$x": 1}, {"$skip": 3}, {"$sort": {"b": 1}}], "s": {"title": 1}, "k": 7})",
       R"([{"$sort": {"title": 1}}, {"$skip": 7}, {"$sort": {"b": 1}}])"},
      {"group, having and undeclared relations ignored", "Post(pipeline: @p, group: @g, having: @h) { title, pets { x } }",
       R"({"p": [], "g": {"by": ["zzz"]}, "h": 1})", "[]"},
      {"a declared relation", "Post(pipeline: @p) { title, author { name } }", R"({"p": []})",
       "`$pipeline` 直通模式不支持关系字段 [author]（自定义 pipeline 与关系下推不能并用）", false},
      {"the condition is checked", "Post(pipeline: @p, condition: @c) { title }", R"({"p": [], "c": {"$nor": []}})",
       "$nor 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", false},
      {"a relation predicate in the condition", "User(pipeline: @p, condition: @c) { name }",
       R"({"p": [], "c": {"$or": [{"name": "a"}, {"posts": {"$exists": true}}]}})",
       "`$pipeline` 直通模式的 condition 不支持关系聚合谓词（直通模式不规划 semi-join，谓词会被当作普通字段匹配）", false},
  };
  run(reg, cases);
}

TEST(BuildPipeline, GroupedShape) {
  const Registry reg = fixture::predicate_registry();
  // The grouped shape is $match, $group, $limit, then a $project that moves the key out of _id
  // under its by name and drops _id. With no by keys the key is null, and the $facet/$replaceRoot
  // pair falls back to {"_id": null, "n": 0} when $group yields no row, so a count over no
  // documents still returns one row. Here object sub-selections are not flattened, so "profile {
  // city }" counts as a relation and is refused.
  std::vector<BuildCase> cases = {
      {"grouped with an ordinary condition", "Post(group: @g, condition: @c, limit: @n) { authorId, n }",
       R"({"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}, "c": {"status": 1}, "n": 2})",
       R"([{"$match": {"status": 1}}, {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$limit": 2},
           {"$project": {"_id": 0, "authorId": "$_id", "n": 1}}])"},
      {"a whole-table count", "Post(group: @g) { n }", R"({"g": {"agg": {"n": {"$count": "*"}}}})",
       R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$facet": {"__rows": [{"$match": {}}]}},
           {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "n": 0}]}}},
           {"$project": {"_id": 0, "n": 1}}])"},
      {"a relation predicate in the condition", "User(group: @g, condition: @c) { n }",
       R"({"g": {"agg": {"n": {"$count": "*"}}}, "c": {"posts": {"$exists": true}}})",
       "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）", false},
      {"the read check", "User(group: @g) { salary }", R"({"g": {"by": ["salary"]}})", "ERR_PERMISSION:无访问权限", false,
       fixture::member()},
      {"a selected relation", "Post(group: @g) { n, author { name } }", R"({"g": {"agg": {"n": {"$count": "*"}}}})",
       "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）", false},
      {"object sub-selections are not flattened", "User(group: @g) { profile { city } }",
       R"({"g": {"by": ["profile.city"]}})", "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）", false},
  };
  run(reg, cases);
}

TEST(BuildPipeline, FlattensObjectSubSelections) {
  const Registry reg = fixture::predicate_registry();
  struct Case {
    const char* gql;
    // The root's field list expected after the build has flattened object sub-selections.
    std::vector<std::string> fields;
    // How many relations remain on the root after flattening.
    std::size_t relations;
  } cases[] = {
      {"User { name, profile { city zip } }", {"name", "profile.city", "profile.zip"}, 0},
      {"User { profile { } }", {}, 0},
      {"User { profile { city }, posts { title }, profile { zip } }", {"profile.city", "profile.zip"}, 1},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast);
    // build_pipeline rewrites the tree itself, which is why the checks below read ast->fields and
    // ast->relations after the call; "profile { city zip }" becomes "profile.city" and
    // "profile.zip", an empty sub-selection adds nothing, and two profile selections merge in
    // selection order while posts stays the one relation.
    auto stages = build_pipeline(*ast, Json::object(), reg, std::nullopt);
    ASSERT_TRUE(stages) << c.gql << ": " << stages.error();
    EXPECT_EQ(ast->fields, c.fields) << c.gql;
    EXPECT_EQ(ast->relations.size(), c.relations) << c.gql;
  }
  // address is declared as a plain "object" with no nested fields, so its sub-selection stays a
  // relation and is refused as undeclared.
  expect_outcome(build(reg, "User { address { city } }", "{}"), false, "关系 \"address\" 未在 schema \"User\" 中定义",
                 "an object field without nested definitions stays a relation");
}

TEST(BuildPipeline, PassThroughRequested) {
  struct Case {
    const char* gql;
    const char* params;
    std::string want;  // "true", "false" or the error text
  } cases[] = {
      {"Post { title }", "{}", "false"},
      {"Post(pipeline: @p) { title }", "{}", "false"},
      {"Post(pipeline: @p) { title }", R"({"p": null})", "false"},
      {"Post(pipeline: @p) { title }", R"({"p": []})", "true"},
      {"Post(pipeline: @p) { title }", R"({"p": "[]"})", R"($pipeline 必须是聚合阶段数组（直通模式），收到 "[]")"},
      {"Post(pipeline: @p) { title }", R"({"p": 0})", "$pipeline 必须是聚合阶段数组（直通模式），收到 0"},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast);
    const Json params = Json::parse(c.params);
    // pass_through_requested reads the bound arguments, so bind_query must run first; a missing or
    // null pipeline gives false, any array, even empty, gives true, and any other value is an
    // error quoting its JSON text, such as "[]" for the string.
    bind_query(*ast, params);
    auto got = pass_through_requested(*ast);
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error(), c.want) << c.gql << " " << c.params;
  }
}

TEST(BuildPipeline, OverrideOrAppend) {
  Json stages = Json::parse(R"([{"$match": {"a": 1}}, {"$sort": {"a": 1}, "$extra": 1}, {"$sort": {"b": 1}}])");
  // The first $sort stage is replaced whole by {"$sort": {"c": -1}}, losing its "$extra" key, and
  // the later {"$sort": {"b": 1}} is left alone.
  override_or_append(stages, "$sort", Json::parse(R"({"c": -1})"));
  // No stage holds $limit, so {"$limit": 4} is appended after the last stage.
  override_or_append(stages, "$limit", 4);
  EXPECT_EQ(stages.dump(), Json::parse(R"([{"$match": {"a": 1}}, {"$sort": {"c": -1}}, {"$sort": {"b": 1}}, {"$limit": 4}])").dump());
}

}  // namespace
}  // namespace quarnel
