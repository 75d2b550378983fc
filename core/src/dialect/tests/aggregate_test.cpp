#include <gtest/gtest.h>

#include "blog_fixture.hpp"
#include "dialect/aggregate.hpp"
#include "dialect/translate.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;
using blog::registry;

// The translation of an aggregate command, or its error as `text`.
struct Out {
  std::string text;
  std::string params;
  std::string warnings;
  std::string unsupported;
  Json shape;
};

Out run(const char* backend, std::string_view collection, const Json& pipeline) {
  auto out = translate(*Backend::parse(backend), blog::aggregate(collection, pipeline), registry());
  if (!out) return {out.error(), "", "", "", Json()};
  const Json& stmt = out->at("stmts").at(0);
  return {stmt.at("text").get<std::string>(), stmt.at("params").dump(), out->at("warnings").dump(),
          out->at("unsupported").dump(), stmt.at("rowShape")};
}

// The text from the last occurrence of `marker` on ("" when absent).
std::string tail(const std::string& text, std::string_view marker) {
  auto at = text.rfind(marker);
  return at == std::string::npos ? "" : text.substr(at);
}

TEST(Aggregate, PlannedQueryWithJoinsPagedDocumentsAndComputedAggregate) {
  Json pipeline = blog::stages(
      "Comment(condition: @c, sort: @s, skip: @k, limit: @l) { body post { title } }",
      R"({"c": {"rating": {"$gt": 2}}, "s": {"post.title": 1, "rating": -1}, "k": 10, "l": 5})"_json);
  Out out = run("pg", "comments", pipeline);
  EXPECT_EQ(out.text,
            R"(SELECT * FROM (SELECT q.*, DENSE_RANK() OVER (ORDER BY q.__first) AS __page FROM (SELECT p.*, )"
            R"(MIN(p.__row) OVER (PARTITION BY p."_id") AS __first FROM (SELECT t."_id", t."body", t."postId", t."rating", )"
            R"(r0."_id" AS "post_0__id", r0."__present" AS "post_0__present", r0."title" AS "post_0_title", )"
            R"(t.__present AS __present, ROW_NUMBER() OVER (ORDER BY r0."title" ASC NULLS FIRST, )"
            R"(t."rating" DESC NULLS LAST) AS __row FROM "comments" t LEFT JOIN "posts" r0 ON r0."_id" = t."postId" )"
            R"(WHERE t."rating" > $1) p) q) w WHERE w.__page > $2 AND w.__page <= $3 ORDER BY w.__row)");
  EXPECT_EQ(out.params, "[2,10,15]");
  EXPECT_EQ(out.shape.dump(),
            R"({"columns":[)"
            R"({"alias":"_id","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["_id"],"subShape":null},)"
            R"({"alias":"body","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["body"],"subShape":null},)"
            R"({"alias":"postId","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["postId"],"subShape":null},)"
            R"({"alias":"rating","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["rating"],"subShape":null},)"
            R"({"alias":"post_0__id","always":false,"bool":false,"isArray":true,"json":false,"one":true,"ones":[true],"path":["post","_id"],"subShape":null},)"
            R"({"alias":"post_0__present","always":false,"bool":false,"isArray":true,"json":false,"one":true,"ones":[true],"path":["post","__present"],"presentList":true,"subShape":null},)"
            R"({"alias":"post_0_title","always":false,"bool":false,"isArray":true,"json":false,"one":true,"ones":[true],"path":["post","title"],"subShape":null}],)"
            R"("present":"__present"})");

  // Without joins the page is the statement's own LIMIT and OFFSET.
  out = run("sqlite", "comments", blog::stages("Comment(condition: @c, sort: @s, skip: @k, limit: @l) { body }",
                                                R"({"c": {"rating": 1}, "s": {"rating": -1}, "k": 4, "l": 2})"_json));
  EXPECT_EQ(out.text, R"(SELECT t."_id", t."body", t."postId", t."rating", t.__present AS __present FROM "comments" t )"
                      R"(WHERE t."rating" = ? ORDER BY t."rating" DESC LIMIT ? OFFSET ?)");
  EXPECT_EQ(out.params, "[1,2,4]");
}

TEST(Aggregate, PlaceholdersRunOnThroughJoinsComputedAggregatesWhereAndPage) {
  Json lookup_cond = R"({"$lookup": {"as": "comments", "from": "comments", "pipeline": [
      {"$match": {"$and": [{"$expr": {"$eq": ["$postId", "$$rel__id"]}}, {"rating": {"$gte": 3}}]}}]}})"_json;
  Json agg_cond = R"({"$lookup": {"as": "_commentCount", "from": "comments", "pipeline": [
      {"$match": {"$and": [{"$expr": {"$eq": ["$postId", "$$aggv"]}}, {"body": "x"}]}}]}})"_json;
  Json pipeline = Json::array({R"({"$match": {"title": "T"}})"_json, lookup_cond, agg_cond,
                               R"({"$addFields": {"commentCount": 1}})"_json, R"({"$limit": 3})"_json});
  Out out = run("pg", "posts", pipeline);
  EXPECT_EQ(tail(out.text, " FROM \"posts\" t"),
            R"( FROM "posts" t LEFT JOIN "comments" r0 ON r0."postId" = t."_id" AND r0."rating" >= $1 )"
            R"(LEFT JOIN (SELECT c."postId" AS "fk", COUNT(*) AS "v" FROM "comments" c WHERE c."body" = $2 GROUP BY c."postId") a0 )"
            R"(ON a0."fk" = t."_id" WHERE t."title" = $3) p) q) w WHERE w.__page <= $4 ORDER BY w.__row)");
  EXPECT_EQ(out.params, R"([3,"x","T",3])");
}

TEST(Aggregate, StageWalkRefusesWhatOneSelectCannotCarry) {
  struct Case {
    const char* pipeline;
    std::string error;  // empty: translated
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"$count": "n"}])", "SQL 后端暂不支持的聚合阶段 $count：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{}])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
           {R"([5])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$group": {"_id": "$name"}}, {}])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$group": {"_id": "$name"}}, 5])", "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$facet": {}}])", "SQL 后端暂不支持的聚合阶段 $facet"},
           {R"([{"$replaceRoot": {"newRoot": "$x"}}])", "SQL 后端暂不支持的聚合阶段 $replaceRoot"},
           // A stage of two keys is no stage: translating one of them would drop the other unseen.
           {R"([{"$match": {"age": 1}, "$limit": 1}])",
            "聚合阶段须恰好只有一个键（阶段名），收到 {\"$limit\":1,\"$match\":{\"age\":1}}：文档存储拒绝这样的阶段，只翻译其中一个键会静默丢弃其余键，拒绝翻译"},
           {R"([{"$lookup": {"as": "posts", "pipeline": [{"$match": {}, "$limit": 1}]}}])",
            "聚合阶段须恰好只有一个键（阶段名），收到 {\"$limit\":1,\"$match\":{}}：文档存储拒绝这样的阶段，只翻译其中一个键会静默丢弃其余键，拒绝翻译"},
           // A command that would write is refused whole: no part of it is skipped into a read.
           {R"([{"$match": {"age": 1}, "$merge": {"into": "x"}}])",
            "聚合阶段 $merge（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
           {R"([{"$lookup": {"as": "nowhere", "from": "x", "pipeline": [{"$out": "x"}]}}])",
            "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
           {R"([{"$lookup": {"as": "posts", "pipeline": [{"$match": {}, "$out": "x"}]}}])",
            "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
           {R"([{"$match": {"age": 1}}, {"$out": "x"}])", "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
           // A grouped pipeline is one GROUP BY: what follows the $group must be its having, order,
           // page or projection, and what comes before it must not cut rows.
           {R"([{"$sort": {"age": 1}}, {"$lookup": {"as": "posts"}}, {"$group": {"_id": "$name", "n": {"$sum": 1}}},
                {"$facet": {"__rows": [{"$match": {}}]}}, {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {}]}}}])", ""},
           {R"([{"$limit": 5}, {"$group": {"_id": "$name"}}])",
            "SQL 后端无法翻译位于 $skip/$limit 之后的 $group：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果"},
           {R"([{"$group": {"_id": "$name"}}, {"$limit": 2}, {"$match": {"_id": "x"}}])",
            "SQL 后端无法翻译位于 $skip/$limit 之后的 $match：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果"},
           {R"([{"$group": {"_id": "$name"}}, {"$group": {"_id": "$_id"}}])",
            "SQL 后端暂不支持的聚合阶段 $group：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$group": {"_id": "$name"}}, {"$lookup": {"as": "posts"}}])",
            "SQL 后端暂不支持的聚合阶段 $lookup：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$group": {"_id": "$name"}}, {"$facet": {"rows": []}}])",
            "SQL 后端暂不支持的聚合阶段 $facet：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$group": {"_id": "$name"}}, {"$sort": {"_id": "up"}}])",
            "$sort 字段 _id 的方向须为非零数字（正数升序、负数降序），收到 \"up\""},
           {R"([{"$group": {"_id": 5}}])", "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"},
           // Relation predicates: the $lookup is read back, the proxy key becomes its subquery.
           {R"([{"$lookup": {"as": "__rp0__posts", "pipeline": []}}])", "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
           {R"([{"$match": {"__rp0__posts.0": {"$exists": true}}}])",
            "关系聚合谓词代理字段 \"__rp0__posts.0\" 没有对应的 $lookup"},
           // $unwind only of a "one" relation joined before it.
           {R"([{"$lookup": {"as": "mentor"}}, {"$unwind": {"path": "$mentor", "preserveNullAndEmptyArrays": true}}])", ""},
           {R"([{"$lookup": {"as": "posts"}}, {"$unwind": {"path": "$posts"}}])",
            "SQL 后端不支持的 $unwind 路径 $posts（非 one 关系 $lookup 产物）"},
           {R"([{"$unwind": {"path": "$mentor"}}, {"$lookup": {"as": "mentor"}}])",
            "SQL 后端不支持的 $unwind 路径 $mentor（非 one 关系 $lookup 产物）"},
           {R"([{"$lookup": {"as": "mentor"}}, {"$unwind": "$mentor"}])",
            "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"},
           // $addFields only of computed aggregates taken before it.
           {R"([{"$lookup": {"as": "_postCount"}}, {"$addFields": {"postCount": 1}}])", ""},
           {R"([{"$addFields": {"postCount": 1}}, {"$lookup": {"as": "_postCount"}}])",
            "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"},
           {R"([{"$addFields": {}}])", "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"},
           // Filters and sorts come before the page in one SELECT; the stage order must agree.
           {R"([{"$limit": 5}, {"$match": {"age": 1}}])",
            "SQL 后端无法翻译位于 $skip/$limit 之后的 $match：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果"},
           {R"([{"$skip": 2}, {"$sort": {"age": 1}}])",
            "SQL 后端无法翻译位于 $skip/$limit 之后的 $sort：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果"},
           {R"([{"$skip": 0}, {"$sort": {"age": 1}}])", ""},
           {R"([{"$limit": 5}, {"$lookup": {"as": "mentor"}}, {"$unwind": {"path": "$mentor"}}, {"$project": {"name": 1, "mentor": 1}}])", ""},
           // A relation's documents come whole from their join: a later projection may not drop them.
           {R"([{"$lookup": {"as": "mentor"}}, {"$unwind": {"path": "$mentor"}}, {"$project": {"name": 1}}])",
            "$project 排除了之前的阶段取回或算出的 \"mentor\"，或只保留了它的一部分：SQL 后端仍会交回它，拒绝翻译"},
           // Stage values are checked, never dropped.
           {R"([{"$limit": "5"}])", "$limit 须为整数，收到 \"5\""},
           {R"([{"$skip": 2.5}])", "$skip 须为整数，收到 2.5"},
           {R"([{"$skip": 9223372036854775808}])", "$skip 须为整数，收到 9223372036854775808"},
           {R"([{"$limit": -1}])", "limit 不能为负数（收到 -1），拒绝翻译"},
           {R"([{"$skip": -1.0}])", "skip 不能为负数（收到 -1），拒绝翻译"},
           {R"([{"$sort": "age"}])", "$sort 必须是对象，收到 \"age\""},
           {R"([{"$sort": {"age": "-1"}}])", "$sort 字段 age 的方向须为非零数字（正数升序、负数降序），收到 \"-1\""},
           {R"([{"$sort": {"age": 0}}])", "$sort 字段 age 的方向须为非零数字（正数升序、负数降序），收到 0"},
           {R"([{"$sort": {}}])", ""},
       }) {
    Out out = run("sqlite", "authors", Json::parse(c.pipeline));
    EXPECT_EQ(out.text.starts_with("SELECT ") ? "" : out.text, c.error) << c.pipeline;
  }
  EXPECT_EQ(run("sqlite", "authors", R"({"$match": {}})"_json).text, "aggregate 命令的 pipeline 必须是数组，收到 {\"$match\":{}}");
  Json no_pipeline = blog::aggregate("authors", nullptr);
  no_pipeline.erase("pipeline");
  auto out = translate(Backend::Sqlite, no_pipeline, registry());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->at("stmts").at(0).at("text"),
            R"(SELECT t."_id", t."active", t."age", t."friendIds", t."mentorId", t."meta", t."name", t.__present AS __present FROM "authors" t)");
}

TEST(Aggregate, GroupedPipelinesAndRelationPredicates) {
  Out out = run("pg", "posts", blog::stages("Post(condition: @c, group: @g, having: @h, sort: @s, skip: @k, limit: @l) { authorId n }",
                                            R"({"c": {"published": true}, "g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}},
                                                "h": {"n": {"$gt": 1}}, "s": {"n": -1}, "k": 1, "l": 2})"_json));
  EXPECT_EQ(out.text, R"(SELECT t."authorId" AS "b0", COUNT(*) AS "a0" FROM "posts" t WHERE t."published" = $1 GROUP BY t."authorId" )"
                      R"(HAVING COUNT(*) > $2 ORDER BY COUNT(*) DESC NULLS LAST LIMIT $3 OFFSET $4)");
  EXPECT_EQ(out.params, "[true,1,2,1]");
  // The subquery takes its placeholders where its proxy key stands in the WHERE, after the joins'.
  out = run("pg", "posts", blog::stages("Post(condition: @c, sort: @s, limit: @l) { title author(condition: @ac) { name } }",
                                        R"({"c": {"title": {"$ne": "x"}, "comments": {"$count": {"$gte": 2}}}, "s": {"title": 1},
                                            "l": 3, "ac": {"active": true}})"_json));
  EXPECT_EQ(tail(out.text, " FROM \"posts\" t"),
            R"( FROM "posts" t LEFT JOIN "authors" r0 ON r0."_id" = t."authorId" AND r0."active" = $1 WHERE (EXISTS (SELECT 1 )"
            R"(FROM "comments" c WHERE c."postId" = t."_id" GROUP BY c."postId" HAVING COUNT(*) >= $2) AND )"
            R"((t."title" <> $3 OR t."title" IS NULL))) p) q) w WHERE w.__page <= $4 ORDER BY w.__row)");
  EXPECT_EQ(out.params, R"([true,2,"x",3])");
}

// The stages after a `$group` read the grouped documents: "_id" and the accumulated outputs. Every
// `$match` must hold; a name the group did not write is missing (the key's source column is never
// read); a `$match`, `$sort` or `$project` after the group's `$project` would read names it renamed or
// dropped, and is refused.
TEST(Aggregate, StagesAfterTheGroupReadItsOutputs) {
  struct Case {
    const char* after;     // the stages after {"$group": {"_id": "$name", "n": {"$sum": 1}}}
    const char* expected;  // the statement from " HAVING " or " ORDER BY " on, with its values; or the error
  };
  const std::string after_projection = "SQL 后端无法翻译位于 $group 之后的 $project 之后的 ";
  const std::string why = "：HAVING / ORDER BY 只按 $group 的输出判断，拒绝静默改变结果";
  for (const auto& c : std::vector<Case>{
           {R"([{"$match": {"name": "Ann"}}])", " HAVING 0 []"},
           {R"([{"$match": {"n": {"$gt": 1}}}, {"$sort": {"name": 1}}, {"$match": {"_id": "Ann"}}])",
            R"( HAVING (COUNT(*) > ? AND t."name" = ?) [1,"Ann"])"},
           {R"([{"$sort": {"name": -1, "n": -1}}])", " ORDER BY COUNT(*) DESC []"},
           {R"([{"$project": {"name": "$_id", "n": 1}}, {"$limit": 2}])", " LIMIT ? [2]"},
           {R"([{"$project": {"name": "$_id", "n": 1}}, {"$match": {"name": "Ann"}}])", nullptr},
           {R"([{"$project": {"n": 0}}, {"$sort": {"n": 1}}])", nullptr},
           {R"([{"$project": {"n": 1}}, {"$project": {"_id": 0}}])", nullptr},
       }) {
    Json pipeline = Json::parse(c.after);
    pipeline.insert(pipeline.begin(), R"({"$group": {"_id": "$name", "n": {"$sum": 1}}})"_json);
    Out out = run("sqlite", "authors", pipeline);
    std::size_t at = std::min({out.text.find(" HAVING "), out.text.find(" ORDER BY "), out.text.find(" LIMIT ")});
    std::string got = !out.text.starts_with("SELECT ") || at == std::string::npos ? out.text : out.text.substr(at) + " " + out.params;
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.after;
    } else {
      const std::string kind = Json::parse(c.after).back().begin().key();
      EXPECT_EQ(got, after_projection + kind + why) << c.after;
    }
  }
}

TEST(Aggregate, SkipAndLimitComposeInStageOrder) {
  struct Case {
    const char* stages;
    const char* paging;  // the statement's tail
    const char* params;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"$skip": 3}, {"$skip": 4}])", " LIMIT -1 OFFSET ?", "[7]"},
           {R"([{"$limit": 5}, {"$skip": 2}])", " LIMIT ? OFFSET ?", "[3,2]"},
           {R"([{"$limit": 5}, {"$skip": 9}])", " LIMIT ? OFFSET ?", "[0,9]"},
           {R"([{"$skip": 2}, {"$limit": 5}, {"$limit": 8}])", " LIMIT ? OFFSET ?", "[5,2]"},
           {R"([{"$limit": 10.0}])", " LIMIT ?", "[10]"},
           {R"([{"$skip": 0}])", "", "[]"},
       }) {
    Out out = run("sqlite", "comments", Json::parse(c.stages));
    const std::string from = " FROM \"comments\" t";
    EXPECT_EQ(out.text.substr(out.text.find(from) + from.size()), c.paging) << c.stages;
    EXPECT_EQ(out.params, c.params) << c.stages;
  }
}

TEST(Aggregate, RootSortKeys) {
  struct Case {
    const char* backend;
    const char* stages;
    std::string order;  // from " ORDER BY " on
    std::string warnings;
    std::string unsupported;
  };
  const std::string none = "[]";
  auto unmapped = [](const char* key) {
    return "[\"$sort 字段 " + std::string(key) + " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序\"]";
  };
  auto entry = [](const char* key) {
    return "[{\"code\":\"sortField\",\"field\":\"" + std::string(key) + "\",\"reason\":\"$sort 字段无法映射到有效列，需 Host 侧兜底排序\"}]";
  };
  for (const auto& c : std::vector<Case>{
           // The order the keys are written in; only a negative number sorts descending.
           {"sqlite", R"([{"$sort": {"name": -1.0, "age": 1}}])", R"( ORDER BY t."name" DESC, t."age" ASC)", none, none},
           {"mysql", R"([{"$sort": {"age": -2}}])", " ORDER BY t.`age` DESC", none, none},
           // PostgreSQL is told to sort missing values as the others do.
           {"pg", R"([{"$sort": {"name": 1, "age": -1}}])", R"( ORDER BY t."name" ASC NULLS FIRST, t."age" DESC NULLS LAST)", none, none},
           // A later $sort is the primary order.
           {"sqlite", R"([{"$sort": {"name": 1}}, {"$sort": {"age": -1}}])", R"( ORDER BY t."age" DESC, t."name" ASC)", none, none},
           // Through the join of a relation of the root, taken before the sort.
           {"sqlite", R"([{"$lookup": {"as": "mentor"}}, {"$sort": {"mentor.name": 1}}])", R"( ORDER BY r0."name" ASC)", none, none},
           {"sqlite", R"([{"$sort": {"mentor.name": 1}}, {"$lookup": {"as": "mentor"}}])", "", unmapped("mentor.name"), entry("mentor.name")},
           // A relation of a relation is no field of the root: no root document has it, so it orders nothing.
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$lookup": {"as": "author"}}]}}, {"$sort": {"author.name": 1}}])",
            "", none, none},
           {"sqlite", R"([{"$lookup": {"as": "mentor"}}, {"$sort": {"mentor.meta.level": 1, "mentor.posts": 1}}])", "",
            unmapped("mentor.meta.level").substr(0, unmapped("mentor.meta.level").size() - 1) + "," + unmapped("mentor.posts").substr(1),
            entry("mentor.meta.level").substr(0, entry("mentor.meta.level").size() - 1) + "," + entry("mentor.posts").substr(1)},
           // Relations, computed fields without a column and whole JSON fields have no order.
           {"sqlite", R"([{"$sort": {"posts": 1}}])", "", unmapped("posts"), entry("posts")},
           {"sqlite", R"([{"$sort": {"postCount": 1}}])", "", unmapped("postCount"), entry("postCount")},
           {"sqlite", R"([{"$sort": {"meta": 1}}])", "", unmapped("meta"), entry("meta")},
           // Names without a column: left out of the order (every row ties on them), the rest still orders.
           {"sqlite", R"([{"$sort": {"name.first": 1}}])", "", none, none},
           {"pg", R"([{"$sort": {"nosuch": -1, "name": 1}}])", R"( ORDER BY t."name" ASC NULLS FIRST)", none, none},
           // A value inside a JSON column sorts by the document store's order of types, then by value.
           {"pg", R"([{"$sort": {"meta.level": 1}}])",
            R"( ORDER BY CASE WHEN jsonb_typeof(t."meta" #> '{level}') = 'number' THEN 1 WHEN jsonb_typeof(t."meta" #> '{level}') = 'string' THEN 2 )"
            R"(WHEN jsonb_typeof(t."meta" #> '{level}') = 'boolean' THEN 4 WHEN jsonb_typeof(t."meta" #> '{level}') = 'null' THEN 0 )"
            R"(WHEN jsonb_typeof(t."meta" #> '{level}') IS NOT NULL THEN 3 ELSE 0 END ASC NULLS FIRST, )"
            R"(CASE WHEN jsonb_typeof(t."meta" #> '{level}') = 'number' THEN (t."meta" #>> '{level}')::numeric END ASC NULLS FIRST, )"
            R"(CASE WHEN jsonb_typeof(t."meta" #> '{level}') = 'string' THEN (t."meta" #>> '{level}') END ASC NULLS FIRST, )"
            R"(CASE WHEN jsonb_typeof(t."meta" #> '{level}') = 'boolean' THEN (t."meta" #>> '{level}')::boolean END ASC NULLS FIRST)",
            none, none},
       }) {
    Out out = run(c.backend, "authors", parse_json_with_sort_orders(c.stages));
    EXPECT_EQ(tail(out.text, " ORDER BY "), c.order) << c.stages << "\n" << out.text;
    EXPECT_EQ(out.warnings, c.warnings) << c.stages;
    EXPECT_EQ(out.unsupported, c.unsupported) << c.stages;
  }
  // A key a JSON path cannot address is refused, not dropped.
  EXPECT_EQ(run("sqlite", "authors", R"([{"$sort": {"meta.a\"b": 1}}])"_json).text,
            "字段 \"meta.a\\\"b\" 的 JSON 路径段 \"a\\\"b\" 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译");
}

// The host sorts the rows by a key no column carries: a page cut from them before that order would
// hold the wrong rows, so the statement is refused once a $skip or $limit follows such a key.
TEST(Aggregate, PagingAfterASortLeftToTheHost) {
  struct Case {
    const char* backend;
    const char* stages;
    const char* refused_for;  // the key the refusal names; nullptr when translated
    std::string tail;         // translated: the statement from its FROM on
    const char* host_key;     // translated: the key left to the host, if any
  };
  const char* const none = nullptr;
  for (const auto& c : std::vector<Case>{
           // A whole object, a relation, a computed value without a column, a relation not yet joined.
           {"sqlite", R"([{"$sort": {"meta": 1}}, {"$limit": 2}])", "meta", "", none},
           {"pg", R"([{"$sort": {"posts": 1}}, {"$skip": 1}])", "posts", "", none},
           {"mysql", R"([{"$sort": {"name": 1, "postCount": -1}}, {"$skip": 1}, {"$limit": 2}])", "postCount", "", none},
           {"sqlite", R"([{"$sort": {"friendIds": 1}}, {"$project": {"name": 1}}, {"$limit": 2}])", "friendIds", "", none},
           {"sqlite", R"([{"$sort": {"mentor.name": 1}}, {"$lookup": {"as": "mentor"}}, {"$limit": 1}])", "mentor.name", "",
            none},
           // A later $sort orders first, but the host still sorts by the earlier key.
           {"sqlite", R"([{"$sort": {"meta": 1}}, {"$sort": {"name": 1}}, {"$skip": 3}])", "meta", "", none},
           // Without paging, or with a skip of 0 that cuts nothing, the host sorts every row.
           {"sqlite", R"([{"$sort": {"meta": 1}}])", none, R"( FROM "authors" t)", "meta"},
           {"pg", R"([{"$sort": {"posts": -1}}, {"$skip": 0}])", none, R"( FROM "authors" t)", "posts"},
           // Every key has a column, or orders nothing: the statement orders and pages the rows.
           {"sqlite", R"([{"$sort": {"name": 1}}, {"$skip": 1}, {"$limit": 2}])", none,
            R"( FROM "authors" t ORDER BY t."name" ASC LIMIT ? OFFSET ?)", none},
           {"sqlite", R"([{"$project": {"name": 1}}, {"$sort": {"meta": 1}}, {"$limit": 2}])", none,
            R"( FROM "authors" t LIMIT ?)", none},
           {"sqlite", R"([{"$lookup": {"as": "mentor"}}, {"$sort": {"mentor.name": 1}}, {"$limit": 1}])", none,
            R"( FROM "authors" t LEFT JOIN "authors" r0 ON r0."_id" = t."mentorId") p) q) w WHERE w.__page <= ? ORDER BY w.__row)",
            none},
       }) {
    Out out = run(c.backend, "authors", Json::parse(c.stages));
    if (c.refused_for) {
      EXPECT_EQ(out.text, "aggregate 命令的 $sort 字段 " + std::string(c.refused_for) +
                              " 无法映射到有效列，而其后又有 $skip 或 $limit：Host 无法在已分页的行上兜底排序，拒绝翻译")
          << c.stages;
      continue;
    }
    EXPECT_EQ(tail(out.text, " FROM \"authors\" t"), c.tail) << c.stages << "\n" << out.text;
    const std::string host_key = c.host_key ? c.host_key : "";
    EXPECT_EQ(out.unsupported, c.host_key ? "[{\"code\":\"sortField\",\"field\":\"" + host_key +
                                                "\",\"reason\":\"$sort 字段无法映射到有效列，需 Host 侧兜底排序\"}]"
                                          : "[]")
        << c.stages;
    EXPECT_EQ(out.warnings, c.host_key ? "[\"$sort 字段 " + host_key +
                                             " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序\"]"
                                       : "[]")
        << c.stages;
  }
}

TEST(Aggregate, RootColumns) {
  struct Case {
    const char* collection;
    const char* stages;
    std::string columns;  // up to " FROM "
  };
  for (const auto& c : std::vector<Case>{
           // "_id" once; relations and computed fields without a column select nothing.
           {"authors", R"([{"$project": {"_id": 1, "name": 1, "posts": 1, "label": 1, "postCount": 1}}])",
            R"(SELECT t."_id", t."name", t.__present AS __present)"},
           {"authors", R"([{"$project": {"_id": 0, "meta.level": 1}}])",
            // A path inside a JSON column selects the column: restoration keeps the path of it.
            R"(SELECT t."meta" AS "meta_level", t.__present AS __present)"},
           // A computed aggregate brings its own column.
           {"authors", R"([{"$lookup": {"as": "_bestScore"}}, {"$project": {"bestScore": 1, "name": 1}}])",
            R"(SELECT t."_id", t."name", a0."v" AS "bestScore", t.__present AS __present)"},
       }) {
    Out out = run("sqlite", c.collection, Json::parse(c.stages));
    EXPECT_EQ(out.text.substr(0, out.text.find(" FROM ")), c.columns) << c.stages;
  }
}

// A stage after a root projection reads only what it kept; what SQL would still read from the
// table's column is refused, never read as if the projection were not there.
TEST(Aggregate, StagesAfterAProjectionReadOnlyWhatItKept) {
  const std::string after = "用到了之前的 $project 排除或只保留了一部分的字段";
  struct Case {
    const char* collection;
    const char* stages;
    std::string error;  // empty: translated
  };
  for (const auto& c : std::vector<Case>{
           {"authors", R"([{"$project": {"name": 1}}, {"$match": {"age": 1}}])", "$match " + after + R"( "age"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"age": 0}}, {"$match": {"$or": [{"name": "x"}, {"age.x": 1}]}}])",
            "$match " + after + R"( "age"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"meta.level": 0}}, {"$match": {"$expr": {"$eq": ["$meta.x", 1]}}}])",
            "$match " + after + R"( "meta"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"_id": 0, "name": 1}}, {"$match": {"_id": "a"}}])",
            "$match " + after + R"( "_id"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"meta.level": 1}}, {"$sort": {"meta.level": 1}}])",
            "$sort " + after + R"( "meta"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"name": 1}}, {"$group": {"_id": "$age", "n": {"$sum": 1}}}])",
            "$group " + after + R"( "age"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"name": 1}}, {"$lookup": {"as": "mentor"}}])",
            "$lookup " + after + R"( "mentorId"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$project": {"name": 1}}, {"$lookup": {"as": "_postCount"}}, {"$addFields": {"postCount": 1}}])", ""},
           {"posts", R"([{"$project": {"_id": 0, "title": 1}}, {"$lookup": {"as": "comments"}}])",
            "$lookup " + after + R"( "_id"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           // Names kept whole, and names no row has, are read as before.
           {"authors", R"([{"$project": {"name": 1, "age": 1}}, {"$match": {"age": 1, "nosuch": 2}}, {"$sort": {"name": 1}}])", ""},
           {"authors", R"([{"$project": {"name": 1}}, {"$lookup": {"as": "posts"}}, {"$sort": {"posts.score": 1}}])", ""},
           // What a relation's join or a computed aggregate brings cannot be left out after it.
           {"authors", R"([{"$lookup": {"as": "posts"}}, {"$project": {"posts.title": 1, "name": 1}}])",
            R"($project 排除了之前的阶段取回或算出的 "posts"，或只保留了它的一部分：SQL 后端仍会交回它，拒绝翻译)"},
           {"authors", R"([{"$lookup": {"as": "posts"}}, {"$project": {"_id": 0, "posts": 1}}])",
            "$project 排除了 _id，而带关联文档的行按 _id 合并成文档：SQL 后端无法如实交回，拒绝翻译"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"_id": 0, "title": 1}}]}}])",
            "关系 posts 的 $project 排除了 _id，而关联文档的行按 _id 合并：SQL 后端无法如实交回，拒绝翻译"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$lookup": {"as": "comments"}}, {"$project": {"title": 1}}]}}])",
            R"($project 排除了之前的阶段取回或算出的 "comments"，或只保留了它的一部分：SQL 后端仍会交回它，拒绝翻译)"},
           // In a relation as at the root: a dropped name orders nothing, a name kept in part is refused.
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"title": 1}}, {"$sort": {"score": 1}}]}}])", ""},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"meta.k": 1}}, {"$sort": {"meta.k": 1}}]}}])",
            "$sort " + after + R"( "meta"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"meta.k": 1}}, {"$match": {"meta.k": 1}}]}}])",
            "$match " + after + R"( "meta"：SQL 后端仍按表中的列判断，拒绝翻译)"},
           // A `$project` that is no object, or names nothing, is refused as the document store refuses it.
           {"authors", R"([{"$project": {}}])", "$project 是空对象，没有指定任何字段：文档库拒绝这样的投影，拒绝翻译"},
           {"authors", R"([{"$project": "name"}])", R"(投影 "name" 不是对象：文档库拒绝这样的投影，拒绝翻译)"},
           {"authors", R"([{"$project": []}])", "投影 [] 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {}}]}}])",
            "$project 是空对象，没有指定任何字段：文档库拒绝这样的投影，拒绝翻译"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": 5}]}}])",
            "投影 5 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {"authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"title": 1}}, {"$lookup": {"as": "comments"}}]}}])", ""},
           {"authors", R"([{"$project": {"name": "$age"}}])",
            R"(投影字段 "name" 的取值 "$age" 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
       }) {
    Out out = run("sqlite", c.collection, Json::parse(c.stages));
    EXPECT_EQ(out.text.starts_with("SELECT ") ? "" : out.text, c.error) << c.stages;
  }
  // A name a relation's projection dropped orders nothing; its other keys still order.
  Out related = run("sqlite", "authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$project": {"title": 1}}, {"$sort": {"score": 1, "title": -1}}]}}])"_json);
  EXPECT_EQ(related.text.find("score"), std::string::npos) << related.text;
  EXPECT_NE(related.text.find(R"(."title" DESC)"), std::string::npos) << related.text;
  // A dropped name orders nothing; an exclusion inside a JSON column selects it whole, to be cut.
  Out out = run("sqlite", "authors", R"([{"$sort": {"_id": 1}}, {"$project": {"age": 0, "meta.level": 0}}, {"$sort": {"age": -1}}])"_json);
  EXPECT_EQ(tail(out.text, " ORDER BY"), R"( ORDER BY t."_id" ASC)");
  EXPECT_EQ(out.shape.at("columns").dump(), run("sqlite", "authors", R"([{"$project": {"age": 0, "meta.level": 0}}])"_json)
                                                    .shape.at("columns").dump());
  const Json& columns = out.shape.at("columns");
  auto meta = std::ranges::find_if(columns, [](const Json& col) { return col.at("alias") == "meta"; });
  ASSERT_NE(meta, columns.end());
  EXPECT_EQ(meta->at("cut").dump(), R"([["level"]])");
  EXPECT_EQ(std::ranges::count_if(columns, [](const Json& col) { return col.at("alias") == "age"; }), 0);
  // A computed aggregate a projection dropped still orders the rows, its value is not handed back.
  for (const char* project : {R"({"name": 1})", R"({"postCount": 0})", R"({"postCount.x": 1, "name": 1})"}) {
    Out dropped = run("sqlite", "authors", Json::parse(R"([{"$lookup": {"as": "_postCount"}}, {"$sort": {"postCount": -1}}, {"$project": )" +
                                                       std::string(project) + "}]"));
    EXPECT_NE(dropped.text.find(R"( ORDER BY COALESCE(a0."v", 0) DESC)"), std::string::npos) << dropped.text;
    EXPECT_EQ(dropped.text.find(" AS \"postCount\""), std::string::npos) << dropped.text;
    EXPECT_EQ(dropped.shape.dump().find("postCount"), std::string::npos) << project;
  }
}

TEST(Aggregate, PresentColumnAndAliasesStayApart) {
  Registry reg;
  ASSERT_TRUE(reg.register_(R"({"name": "Odd", "collection": "odd", "timestamps": false,
      "fields": {"x__present_y": "string", "__present": "string", "r_0__id": "string"},
      "relations": {"r": {"model": "Odd", "type": "one", "localField": "r_0__id", "foreignField": "_id"}}})"_json));
  std::string long_as(70, 'k');
  Json pipeline = Json::array({Json{{"$lookup", {{"as", "r"}}}}, Json{{"$lookup", {{"as", long_as}, {"from", "odd"}}}}});
  auto out = translate(Backend::Postgres, blog::aggregate("odd", pipeline), reg);
  ASSERT_TRUE(out) << out.error();
  const Json& stmt = out->at("stmts").at(0);
  EXPECT_EQ(stmt.at("text").get<std::string>().substr(0, stmt.at("text").get<std::string>().find(" FROM ")),
            // A field declared "__present" has no column: the column is the present list, never a field.
            R"(SELECT t."_id", t."r_0__id", t."x__present_y", )"
            R"(r0."_id" AS "r_0__id_2", r0."__present" AS "r_0__present", )"
            R"(r0."r_0__id" AS "r_0_r_0__id", r0."x__present_y" AS "r_0_x__present_y", )"
            R"(r1."_id" AS ")" + std::string(61, 'k') + R"(_2", r1."__present" AS ")" + std::string(63, 'k') + R"(", )"
            R"(r1."r_0__id" AS ")" + std::string(61, 'k') + R"(_3", )"
            R"(r1."x__present_y" AS ")" + std::string(61, 'k') + R"(_4", t.__present AS __present)");
  EXPECT_EQ(stmt.at("rowShape").at("present"), "__present");
}

TEST(PredResolver, ProxyKeysBecomeTheirSubqueries) {
  std::vector<std::string> calls;
  PredResolver resolver({"__rp0__posts", "__rp1__posts"},
                        [&](std::size_t index, bool negated, Binder& binder, std::vector<std::string>*) -> Result<WhereClause> {
                          calls.push_back(std::to_string(index) + (negated ? " not" : ""));
                          binder.bind(index);
                          return WhereClause{"EXISTS (" + std::to_string(index) + ")", false};
                        });
  struct Case {
    const char* key;
    const char* value;
    std::string result;
  };
  for (const auto& c : std::vector<Case>{
           {"name", R"({"$exists": 1})", "none"},
           {"__r", R"(1)", "none"},
           {"__rp1__posts.0", R"({"$exists": false, "x": 1})", "EXISTS (1) [1]"},
           {"__rp0__posts.0", R"({"$exists": true})", "EXISTS (0) [0]"},
           {"__rp0__posts", R"({"$exists": true})", "EXISTS (0) [0]"},
           {"__rp2__posts.0", R"({"$exists": true})", "关系聚合谓词代理字段 \"__rp2__posts.0\" 没有对应的 $lookup"},
           {"__rp0__posts.0", R"({"$exists": 1})", "关系聚合谓词代理字段 \"__rp0__posts.0\" 的条件非法（须为 {\"$exists\": bool}）"},
           {"__rp0__posts.0", R"(true)", "关系聚合谓词代理字段 \"__rp0__posts.0\" 的条件非法（须为 {\"$exists\": bool}）"},
       }) {
    Binder binder{Backend::Sqlite, {}};
    auto got = resolver.resolve(c.key, Json::parse(c.value), binder, nullptr);
    std::string text = !got ? got.error() : !*got ? "none" : (*got)->sql + " " + Json(binder.params).dump();
    EXPECT_EQ(text, c.result) << c.key;
  }
  EXPECT_EQ(Json(calls).dump(), R"(["1 not","0","0"])");
}

}  // namespace
}  // namespace quarnel::sql
