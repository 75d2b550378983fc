#include <gtest/gtest.h>

#include "dialect/join_keys.hpp"
#include "dialect/relpred.hpp"
#include "fixture.hpp"
#include "pipeline/lookup.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// Post has many comments (by postId) and tags through an array of ids; a comment has one author.
const Registry& posts() {
  static const Registry reg = quarnel::testing::registry_of({
             R"({"name": "Post", "collection": "posts", "timestamps": false,
                 "fields": {"title": "string", "tagIds": "array"},
                 "relations": {"comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
                               "tags": {"model": "Tag", "type": "many", "localField": "tagIds", "foreignField": "_id"},
                               "a__b": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
                               "byMeta": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "meta.post"}}})"_json,
             R"({"name": "Comment", "collection": "comments", "timestamps": false,
                 "fields": {"postId": "string", "status": "string", "score": "double", "votes": "int",
                            "authorId": "string", "extra": "array", "meta": "object"},
                 "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                               "likers": {"model": "User", "type": "many", "localField": "extra", "foreignField": "_id"}}})"_json,
             R"({"name": "User", "collection": "users", "timestamps": false,
                 "fields": {"name": "string", "active": "boolean"}})"_json,
             R"({"name": "Tag", "collection": "tags", "timestamps": false, "fields": {"label": "string"}})"_json,
  });
  return reg;
}

const Schema& post() { return **posts().get("Post"); }

// The predicate stage the planner writes for "posts with more than 5 approved comments".
Json comments_stage(const char* as = "__rp0__comments", const char* extra_match = R"({"status": "ok"})",
                    const char* having = R"({"n": {"$gt": 5}})") {
  Json match = {{"$and", Json::array({R"({"$expr": {"$eq": ["$postId", "$$rel__id"]}})"_json, Json::parse(extra_match)})}};
  return Json{{"as", as},
              {"from", "comments"},
              {"let", {{"rel__id", {{"$ifNull", Json::array({"$_id", nullptr})}}}}},
              {"pipeline", Json::array({Json{{"$match", match}},
                                        R"({"$group": {"_id": "$postId", "n": {"$sum": 1}}})"_json,
                                        Json{{"$match", Json::parse(having)}}})}};
}

// The EXISTS text and its values, or the first error.
std::string exists(const char* backend_name, const Json& lookup, bool negated = false, int counter = 0,
                   std::optional<std::string> ns = std::nullopt) {
  auto pred = relpred::parse(lookup, post(), posts(), backend(backend_name));
  if (!pred) return pred.error();
  std::vector<std::string> warnings;
  // The statement has bound `counter` values before the subquery.
  Binder binder{backend(backend_name), std::vector<Json>(static_cast<std::size_t>(counter))};
  auto clause = exists_clause(backend(backend_name), "t", Table{post(), std::move(ns)}, posts(), *pred, negated,
                              binder, &warnings);
  if (!clause) return clause.error();
  return clause->sql + " | " + Json(std::vector<Json>(binder.params.begin() + counter, binder.params.end())).dump();
}

TEST(RelationPredicate, ExistsSubquery) {
  EXPECT_EQ(exists("sqlite", comments_stage()),
            R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND c."status" = ? )"
            R"(GROUP BY c."postId" HAVING COUNT(*) > ?) | ["ok",5])");
  EXPECT_EQ(exists("sqlite", comments_stage(), true),
            R"(NOT EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND c."status" = ? )"
            R"(GROUP BY c."postId" HAVING COUNT(*) > ?) | ["ok",5])");
  // PostgreSQL numbers on from the statement's earlier placeholders.
  EXPECT_EQ(exists("pg", comments_stage(), false, 1),
            R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND c."status" = $2 )"
            R"(GROUP BY c."postId" HAVING COUNT(*) > $3) | ["ok",5])");
  EXPECT_EQ(exists("mysql", comments_stage("__rp3__comments")),
            "EXISTS (SELECT 1 FROM `comments` c WHERE c.`postId` = t.`_id` AND c.`status` = ? GROUP BY c.`postId` "
            "HAVING COUNT(*) > ?) | [\"ok\",5]");
  // A second test of the join test's shape is a condition to the document store, which the
  // translation could not tell from the join test.
  EXPECT_EQ(exists("mysql", comments_stage("__rp3__comments", R"({"$expr": {"$eq": ["$a", "$$b"]}})")),
            "关系聚合谓词 $lookup \"__rp3__comments\" 的 $match 含 2 个关联测试形态的 $expr：只有一个是与上层文档的关联，"
            "其余会被当作关联测试丢弃，拒绝翻译");
  // A command's tenant namespace reaches the related table of the same location.
  EXPECT_EQ(exists("sqlite", comments_stage(), false, 0, "tenant_a"),
            R"(EXISTS (SELECT 1 FROM "tenant_a"."comments" c WHERE c."postId" = t."_id" AND c."status" = ? )"
            R"(GROUP BY c."postId" HAVING COUNT(*) > ?) | ["ok",5])");
  // The having's placeholders after the filter's; a having without condition text is refused.
  EXPECT_EQ(exists("sqlite", comments_stage("__rp0__comments", R"({"$or": [{"votes": 1}, {"votes": 2}]})",
                                            R"({"n": {"$in": [1, 2]}})")),
            R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND (c."votes" = ? OR c."votes" = ?) )"
            R"(GROUP BY c."postId" HAVING COUNT(*) IN (?, ?)) | [1,2,1,2])");
  EXPECT_EQ(exists("sqlite", comments_stage("__rp0__comments", "{}", "{}")),
            "关系聚合谓词 \"comments\" 的 having 未翻译出任何条件（规划与翻译口径不一致）");
  EXPECT_EQ(exists("sqlite", comments_stage("__rp0__comments", "{}", R"({"m": 1})")),
            "SQL 后端无法翻译字段 \"m\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
  // A malformed group in the having is refused as in any condition, whatever stands beside it.
  EXPECT_EQ(exists("sqlite", comments_stage("__rp0__comments", "{}", R"({"$and": [], "n": 1})")), "$and 需要非空数组");
}

TEST(RelationPredicate, ParseRefusals) {
  auto with = [](const char* key, Json value) {
    Json stage = comments_stage();
    stage[key] = std::move(value);
    return stage;
  };
  auto sub = [&](const char* pipeline) { return with("pipeline", Json::parse(pipeline)); };
  struct Case {
    Json lookup;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {Json::object(), "关系聚合谓词 $lookup 缺少 as"},
           {with("as", 5), "关系聚合谓词 $lookup 缺少 as"},
           {with("as", "__rp0comments"), "关系聚合谓词 $lookup.as \"__rp0comments\" 形态非法"},
           {with("as", "_rp0__comments"), "关系聚合谓词 $lookup.as \"_rp0__comments\" 形态非法"},
           {with("as", "__rp0__nope"), "关系聚合谓词引用的关系 \"nope\" 未在 schema \"Post\" 中定义"},
           {sub(R"([{"$match": {}}])"), "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
           {with("pipeline", 5), "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
           {sub(R"([{"$group": {"_id": "$postId", "n": {"$sum": 1}}}])"),
            "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"},
           {sub(R"([{"$group": {"_id": "$postId"}}, {"$match": {}}])"), "关系聚合谓词 $group 没有聚合列"},
           {sub(R"([{"$group": 5}, {"$match": {}}])"), "关系聚合谓词 $group 阶段必须是对象"},
           {sub(R"([{"$lookup": {"as": "__rnX", "pipeline": []}}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])"),
            "关系聚合谓词内层 $lookup.as \"__rnX\" 形态非法（应为 __rn{序号}__{关系名}）"},
           {sub(R"([{"$lookup": {"as": "__rn0__post", "pipeline": []}}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])"),
            "关系聚合谓词嵌套关系 \"post\" 未在 schema \"Comment\" 中定义"},
       }) {
    auto pred = relpred::parse(c.lookup, post(), posts(), backend("sqlite"));
    EXPECT_EQ(pred ? "parsed" : pred.error(), c.error) << c.lookup.dump();
  }
  // The relation is what follows the first "__" after the number.
  auto pred = relpred::parse(with("as", "__rp1__a__b"), post(), posts(), backend("sqlite"));
  ASSERT_TRUE(pred) << pred.error();
  EXPECT_EQ(pred->relation + " " + pred->target + " " + pred->local_field + " " + pred->foreign_field, "a__b Comment _id postId");
}

TEST(RelationPredicate, Accumulators) {
  struct Case {
    const char* backend;
    const char* acc;
    const char* sql;
  };
  for (const auto& c : std::vector<Case>{
           {"pg", R"({"$avg": "$score"})", R"(AVG(CAST(c."score" AS DOUBLE PRECISION)))"},
           {"mysql", R"({"$avg": "$score"})", "AVG(CAST(c.`score` AS DOUBLE))"},
           {"sqlite", R"({"$max": "$$score"})", R"(MAX(c."score"))"},
           {"sqlite", R"({"$min": "score"})", R"(MIN(c."score"))"},
           {"sqlite", R"({"$sum": "score"})", R"(COALESCE(SUM(c."score"), CASE WHEN COUNT(*) > 0 THEN 0.0 END))"},
           {"pg", R"({"$sum": "$votes"})", R"(COALESCE(CAST(SUM(c."votes") AS BIGINT), CASE WHEN COUNT(*) > 0 THEN 0 END))"},
           {"sqlite", R"({"$sum": 1})", "COUNT(*)"},
           {"sqlite", R"({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$status", null]}, null]}, 0, 1]}})", R"(COUNT(c."status"))"},
           {"sqlite", R"({"$sum": 2})", "关系聚合谓词无法翻译 $sum 累积器 2"},
           {"sqlite", R"({"$sum": 1.0})", "关系聚合谓词无法翻译 $sum 累积器 1.0"},
           {"sqlite", R"({"$count": {}})", "关系聚合谓词不支持的累积器 $count（白名单 $count/$sum/$avg/$min/$max）"},
           {"sqlite", R"({"$avg": 1})", "关系聚合谓词 $avg 累积器必须带字段引用"},
           {"sqlite", R"({"$max": "$extra"})", "关系聚合谓词聚合字段 \"extra\" 无法映射到标量列"},
           {"sqlite", R"({"$max": "$meta.x"})", "关系聚合谓词聚合字段 \"meta.x\" 无法映射到标量列"},
           {"sqlite", R"(5)", "关系聚合谓词累积器必须恰有一个算子键"},
           {"sqlite", R"({})", "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）"},
           {"sqlite", R"({"$sum": 1, "$max": "$score"})", "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）"},
           {"sqlite", R"({"$sum": "$status"})",
            "SQL 后端无法对非数值字段 \"status\"（类型 string）求 $sum：文档存储忽略非数值，SQL 会按数值转换或报错，拒绝翻译"},
       }) {
    auto sql = acc_to_sql(backend(c.backend), **posts().get("Comment"), Json::parse(c.acc));
    EXPECT_EQ(sql ? sql->expr : sql.error(), c.sql) << c.acc;
  }
}

// A predicate whose conditions reach the comment's author through a nested lookup.
Json nested_stage(const char* filter, const char* nested_as = "__rn0__author") {
  Json match = {{"$and", Json::array({R"({"$expr": {"$eq": ["$postId", "$$rel__id"]}})"_json})}};
  for (const auto& c : Json::parse(filter)) match["$and"].push_back(c);
  Json nested = {{"as", nested_as},
                 {"from", "users"},
                 {"pipeline", Json::array({Json{{"$match", R"({"$and": [{"$expr": {"$eq": ["$_id", "$$nrel_authorId"]}}, {"active": true}]})"_json}}})}};
  return Json{{"as", "__rp0__comments"},
              {"pipeline", Json::array({Json{{"$lookup", nested}}, Json{{"$match", match}},
                                        R"({"$group": {"_id": "$postId", "n": {"$sum": 1}}})"_json,
                                        R"({"$match": {"n": {"$gte": 1}}})"_json})}};
}

TEST(RelationPredicate, NestedRelations) {
  const std::string head = R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id")";
  const std::string author = R"( AND EXISTS (SELECT 1 FROM "users" n0 WHERE n0."_id" = c."authorId" AND n0."active" = ?)";
  const std::string tail = R"( GROUP BY c."postId" HAVING COUNT(*) >= ?))";
  const std::string in_group =
      "嵌套关系条件 \"__rn0__author.name\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）";
  auto negation = [](const char* op) {
    return "嵌套关系条件 \"__rn0__author.name\" 含否定条件 " + std::string(op) +
           "：文档存储按「没有任何关联文档满足」判断，SQL 下推无法逐一对齐，拒绝翻译";
  };
  auto group_behind_prefix = [](const char* op) {
    return "嵌套关系条件 \"__rn0__author." + std::string(op) + "\" 把逻辑组 " + op +
           " 写在关系前缀之后：文档存储把它读作关联文档的字段路径而非逻辑组，SQL 下推无法对齐，拒绝翻译";
  };
  struct Case {
    const char* filter;  // the conditions beside the join test
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"__rn0__author.name": "x"}])", head + author + R"( AND n0."name" = ?))" + tail + R"( | [true,"x",1])"},
           {R"([{"status": "ok"}, {"$and": [{"__rn0__author.name": "x"}]}])",
            head + R"( AND c."status" = ?)" + author + R"( AND n0."name" = ?))" + tail + R"( | ["ok",true,"x",1])"},
           // Each condition, and each operator, may be met by another related document.
           {R"([{"__rn0__author.name": {"$gt": "a", "$regex": "^b", "$options": "s"}}, {"__rn0__author.active": false}])",
            head + author + R"( AND n0."name" > ?))" + author + R"( AND n0."name" REGEXP ?))" + author +
                R"( AND n0."active" = ?))" + tail + R"( | [true,"a",true,"^b",true,false,1])"},
           // The nested relation alone (no condition names it) restricts nothing.
           {R"([])", head + tail + " | [1]"},
           // Conditions in no order the planner writes are taken apart all the same.
           {R"([{"__rn0__author.name": "x"}, {"status": "ok"}, {"__rn0__author.active": false}, {"votes": 2}])",
            head + R"( AND (c."status" = ? AND c."votes" = ?))" + author + R"( AND n0."name" = ?))" + author +
                R"( AND n0."active" = ?))" + tail + R"( | ["ok",2,true,"x",true,false,1])"},
           {R"([{"$or": [{"status": "ok"}, {"__rn0__author.name": "x"}]}])", in_group},
           {R"([{"status": "ok", "__rn0__author.name": "x"}])", in_group},
           {R"([{"__rn0__author.name": {"$ne": "x"}}])", negation("$ne")},
           {R"([{"__rn0__author.name": null}])", negation("null")},
           {R"([{"__rn0__author.name": {"$exists": false}}])", negation("$exists")},
           {R"([{"__rn0__author.name": {"$in": ["a", null]}}])", negation("$in")},
           // An operator behind the prefix is refused as the translation refuses it alone, whatever
           // conditions on the same relation stand beside it (none may swallow it).
           {R"([{"__rn0__author.$and": []}, {"__rn0__author.name": "x"}])", "$and 需要非空数组"},
           {R"([{"$and": [{"__rn0__author.$and": []}, {"__rn0__author.name": "x"}]}])", "$and 需要非空数组"},
           {R"([{"__rn0__author.name": "x"}, {"__rn0__author.$and": []}])", "$and 需要非空数组"},
           {R"([{"__rn0__author.$or": 5}, {"__rn0__author.name": "x"}])", "$or 需要数组"},
           {R"([{"__rn0__author.$nor": [5]}, {"__rn0__author.name": "x"}])",
            "$nor 的元素必须是条件对象：第 1 个是 number（拒绝静默按「无过滤」处理）"},
           {R"([{"__rn0__author.$where": "x"}, {"__rn0__author.name": "x"}])",
            "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"},
           // The document store reads a group behind the prefix as the path of a field "$and" of the
           // related documents, which none holds: it is no group over them.
           {R"([{"__rn0__author.$and": [{"name": "x"}]}])", group_behind_prefix("$and")},
           {R"([{"__rn0__author.$and": [{}]}, {"__rn0__author.name": "x"}])", group_behind_prefix("$and")},
           {R"([{"status": "ok"}, {"__rn0__author.$or": [{"name": "x"}]}])", group_behind_prefix("$or")},
           {R"([{"__rn0__author.$nor": [{"name": "x"}]}])", group_behind_prefix("$nor")},
           // The predicate's own malformed groups are refused too.
           {R"([{"$and": []}, {"__rn0__author.name": "x"}])", "$and 需要非空数组"},
           {R"([{"__rn0__author.name": "x"}, {"$or": [{"status": "ok"}], "$nor": []}])", "$nor 需要非空数组"},
       }) {
    EXPECT_EQ(exists("sqlite", nested_stage(c.filter)), c.expected) << c.filter;
  }
}

// A nested condition that constrains nothing leaves its subquery out with the values the subquery had
// bound (the nested relation's own condition), so the numbers after it stay in step with the params.
TEST(RelationPredicate, NestedConditionConstrainingNothingBindsNothing) {
  const std::string head = R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id")";
  EXPECT_EQ(exists("pg", nested_stage(R"([{"__rn0__author.name": {}}, {"__rn0__author.name": "x"}])")),
            head + R"( AND EXISTS (SELECT 1 FROM "users" n0 WHERE n0."_id" = c."authorId" AND n0."active" = $1 )"
                   R"(AND n0."name" = $2) GROUP BY c."postId" HAVING COUNT(*) >= $3) | [true,"x",1])");
}

TEST(RelationPredicate, ArrayAndJsonKeys) {
  Json tags = comments_stage("__rp0__tags", "{}");
  tags["pipeline"][1]["$group"] = R"({"_id": null, "n": {"$sum": 1}})"_json;
  // Over an array local field the related rows of one parent form one group, which must not be empty.
  EXPECT_EQ(exists("sqlite", tags),
            R"(EXISTS (SELECT COUNT(*) FROM "tags" c WHERE c."_id" IN (SELECT value FROM json_each(t."tagIds")) )"
            R"(HAVING COUNT(*) > 0 AND (COUNT(*) > ?)) | [5])");
  EXPECT_EQ(exists("pg", tags, true),
            R"(NOT EXISTS (SELECT COUNT(*) FROM "tags" c WHERE t."tagIds" @> jsonb_build_array(c."_id") )"
            R"(HAVING COUNT(*) > 0 AND (COUNT(*) > $1)) | [5])");
  EXPECT_EQ(exists("mysql", tags),
            "EXISTS (SELECT COUNT(*) FROM `tags` c WHERE JSON_OVERLAPS(t.`tagIds`, JSON_ARRAY(c.`_id`)) "
            "HAVING COUNT(*) > 0 AND (COUNT(*) > ?)) | [5]");
  // A nested relation over an array field of the comment.
  EXPECT_EQ(exists("sqlite", nested_stage(R"([{"__rn0__likers.name": "x"}])", "__rn0__likers")),
            R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND EXISTS (SELECT 1 FROM "users" n0 )"
            R"(WHERE n0."_id" IN (SELECT value FROM json_each(c."extra")) AND n0."active" = ? AND n0."name" = ?) )"
            R"(GROUP BY c."postId" HAVING COUNT(*) >= ?) | [true,"x",1])");
  EXPECT_EQ(exists("sqlite", comments_stage("__rp0__byMeta", "{}")),
            "关系聚合谓词 \"byMeta\" 的外键 \"meta.post\" 无法映射到子表标量列");
}

// The subquery groups by the foreign key (all related rows together over an array local field): a
// `$group` key that makes other groups in the document store is refused.
TEST(RelationPredicate, GroupKeys) {
  const std::string by_post = R"(EXISTS (SELECT 1 FROM "comments" c WHERE c."postId" = t."_id" AND c."status" = ? )"
                              R"(GROUP BY c."postId" HAVING COUNT(*) > ?) | ["ok",5])";
  const std::string all_tags = R"(EXISTS (SELECT COUNT(*) FROM "tags" c WHERE c."_id" IN (SELECT value FROM json_each(t."tagIds")) )"
                               R"(HAVING COUNT(*) > 0 AND (COUNT(*) > ?)) | [5])";
  auto other_groups = [](const char* relation, const char* key, const char* foreign) {
    return "关系聚合谓词 \"" + std::string(relation) + "\" 的 $group._id " + key +
           " 会把关联文档分成别的组：SQL 只按外键 \"" + foreign + "\" 成组（数组本地键时全部成一组），拒绝翻译";
  };
  struct Case {
    const char* as;
    const char* key;  // the "_id" of the $group; none leaves it out
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           // The same groups: the foreign key, a constant, a field no related row holds.
           {"__rp0__comments", R"("$postId")", by_post},
           {"__rp0__comments", "null", by_post},
           {"__rp0__comments", R"("all")", by_post},
           {"__rp0__comments", R"("$PostId")", by_post},
           {"__rp0__tags", "null", all_tags},
           {"__rp0__tags", R"("$postId")", all_tags},
           // Other groups.
           {"__rp0__comments", nullptr, "关系聚合谓词 \"comments\" 的 $group 缺少 _id：文档存储拒绝这样的分组，拒绝翻译"},
           {"__rp0__comments", R"("$status")", other_groups("comments", R"("$status")", "postId")},
           {"__rp0__comments", R"("$meta.x")", other_groups("comments", R"("$meta.x")", "postId")},
           {"__rp0__comments", R"({"p": "$postId"})", other_groups("comments", R"({"p":"$postId"})", "postId")},
           {"__rp0__comments", R"("$$ROOT")", other_groups("comments", R"("$$ROOT")", "postId")},
           {"__rp0__tags", R"("$_id")", other_groups("tags", R"("$_id")", "_id")},
       }) {
    Json stage = std::string(c.as) == "__rp0__tags" ? comments_stage(c.as, "{}") : comments_stage(c.as);
    Json& group = stage["pipeline"][1]["$group"];
    group.erase("_id");
    if (c.key) group["_id"] = Json::parse(c.key);
    EXPECT_EQ(exists("sqlite", stage), c.expected) << c.as << " " << (c.key ? c.key : "no key");
  }
}

TEST(RelationPredicate, SubPipelineConditions) {
  struct Case {
    const char* stages;
    const char* condition;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"$match": {"$and": [{"$expr": {"$eq": ["$a", "$$rel_a"]}}, {"x": 1}]}}])", R"({"x":1})"},
           {R"([{"$match": {"$and": [{"$expr": {"$eq": ["$a", "$$rel_a"]}}, {"x": 1}, {"y": 2}]}}])", R"({"$and":[{"x":1},{"y":2}]})"},
           {R"([{"$match": {"$expr": {"$eq": ["$a", "$$rel_a"]}}}])", "none"},
           {R"([{"$match": {"$and": [], "x": 1}}])", R"({"x":1})"},
           {R"([{"$match": {"$and": [{"y": 2}], "x": 1}}])", R"({"$and":[{"y":2},{"x":1}]})"},
           // An "$expr" without a variable is a condition of its own.
           {R"([{"$match": {"$expr": {"$gt": ["$a", 1]}}}, {"$sort": {"a": 1}}, {"$match": {"z": 3}}])",
            R"({"$and":[{"$expr":{"$gt":["$a",1]}},{"z":3}]})"},
           // Only the correlated test goes: an "$expr" comparing with a variable otherwise stays.
           {R"([{"$match": {"$and": [{"$expr": {"$in": ["$_id", "$$rel_ids"]}}, {"a": 1}]}}])", R"({"a":1})"},
           {R"([{"$match": {"$expr": {"$gt": ["$a", "$$NOW"]}}}])", R"({"$expr":{"$gt":["$a","$$NOW"]}})"},
           {R"([{"$match": {"$expr": {"$eq": ["$$a", "$$b"]}, "x": 1}}])", R"({"$expr":{"$eq":["$$a","$$b"]},"x":1})"},
       }) {
    auto stages = Json::parse(c.stages).get<std::vector<Json>>();
    auto condition = lookup_extra_condition(stages);
    EXPECT_EQ(condition ? condition->dump() : "none", c.condition) << c.stages;
  }
}

}  // namespace
}  // namespace quarnel::sql
