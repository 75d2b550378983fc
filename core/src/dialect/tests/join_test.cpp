/*
 * Checks the SQL that translate produces for $lookup stages, using the blog fixture's registry and
 * ad hoc registries, on the sqlite, pg and mysql backends. Most cases go through joins_of, which
 * cuts each statement down to its join clauses, so a case states only the LEFT JOINs it expects or
 * the refusal text that translate returns instead. Plain relation lookups become LEFT JOINs
 * aliased r0, r1 and so on. Paged sub-pipelines become ROW_NUMBER windows. Lookups named after
 * computed aggregates become grouped subqueries aliased a0, a1, placed after the relation joins.
 * Warnings, the root ORDER BY, namespaces and projected aggregate columns are checked on the full
 * statement text.
 */
#include <gtest/gtest.h>

#include "blog_fixture.hpp"
#include "dialect/join.hpp"
#include "dialect/translate.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;
using blog::registry;

// The statement's text from the first " LEFT JOIN " up to the root's ORDER BY, or the error.
std::string joins_of(const char* backend, std::string_view collection, const Json& pipeline,
                     const Registry& reg = registry(), std::string* warnings = nullptr) {
  // The backend name must be one that Backend::parse accepts, since its result is dereferenced;
  // only the first statement of the output is read below.
  auto out = translate(*Backend::parse(backend), blog::aggregate(collection, pipeline), reg);
  // A failed translation yields its error message in place of join text, so one expected string
  // per case holds either.
  if (!out) return out.error();
  // Warnings are written only on success, as the dumped JSON array, so a caller reusing one string
  // sees the list from its latest successful call.
  if (warnings) *warnings = out->at("warnings").dump();
  std::string text = out->at("stmts").at(0).at("text").get<std::string>();
  // Only the last " ORDER BY " can be the root's, so rfind is used rather than find.
  auto order = text.rfind(" ORDER BY ");
  // The ORDER BY is cut only when no ')' follows it, because one inside a window subquery, such as
  // OVER (PARTITION BY ... ORDER BY c."_id" ASC), is followed by closing parentheses and must stay
  // in the join text.
  if (order != std::string::npos && text.find(')', order) == std::string::npos) text.resize(order);
  auto at = text.find(" LEFT JOIN ");
  // A statement without any LEFT JOIN gives the empty string, which is how the unmatched-lookup
  // cases show that no join was emitted.
  return at == std::string::npos ? "" : text.substr(at);
}

// Each case runs one pipeline over authors and expects its join text from the first LEFT JOIN on,
// or the exact refusal.
TEST(Joins, SourcesConditionsAndPages) {
  struct Case {
    const char* backend;
    const char* stages;
    // Expected text from the first LEFT JOIN up to the root ORDER BY, or the whole error message.
    std::string joins;
  };
  // The plain one-to-many join of an author's posts: related rows carry the parent's _id in
  // authorId, and r0 is the alias of the first relation join.
  const std::string posts = R"( LEFT JOIN "posts" r0 ON r0."authorId" = t."_id")";
  // Builds the per-parent paging join: posts are numbered by ROW_NUMBER within each authorId
  // partition in the given order, the optional where filters them before numbering, and bounds
  // keeps a slice of __rn. For $skip 10 then $limit 5 the slice is __rn > 10 AND __rn <= 15, rows
  // 11 to 15 of each author.
  auto window = [](const std::string& order, const std::string& bounds, const std::string& where = "") {
    return R"( LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."authorId" ORDER BY )" + order +
           R"() AS "__rn" FROM "posts" c)" + where + R"() w WHERE )" + bounds + R"() r0 ON r0."authorId" = t."_id")";
  };
  // Consecutive paging stages compose: $limit 5, $skip 2, $limit 2 keeps rows 1 to 5, then drops
  // two, then keeps two, giving __rn > 2 AND __rn <= 4. A $skip of 0 pages nothing and leaves the
  // plain join. Without a $sort the window orders by c."_id" ASC.
  for (const auto& c : std::vector<Case>{
           // Through the name, the target model or the target collection.
           {"sqlite", R"([{"$lookup": {"as": "posts"}}])", posts},
           {"sqlite", R"([{"$lookup": {"as": "x", "from": "Post"}}])", posts},
           {"sqlite", R"([{"$lookup": {"as": "x", "from": "posts"}}])", posts},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"published": true}]}}]}}])",
            posts + R"( AND r0."published" = ?)"},
           // A sort alone orders the related rows; skip or limit page them per parent.
           {"pg", R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"score": -1}}, {"$skip": 10}, {"$limit": 5}]}}])",
            window(R"(c."score" DESC NULLS LAST)", R"(w."__rn" > 10 AND w."__rn" <= 15)")},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$limit": 5}]}}])", window(R"(c."_id" ASC)", R"(w."__rn" <= 5)")},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$skip": 3}]}}])", window(R"(c."_id" ASC)", R"(w."__rn" > 3)")},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$skip": 0}]}}])", posts},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$limit": 5}, {"$skip": 2}, {"$limit": 2}]}}])",
            window(R"(c."_id" ASC)", R"(w."__rn" > 2 AND w."__rn" <= 4)")},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$match": {"title": "T"}}, {"$limit": 1}]}}])",
            window(R"(c."_id" ASC)", R"(w."__rn" <= 1)", R"( WHERE c."title" = ?)")},
           // A later $sort is the primary order.
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"title": 1}}, {"$sort": {"score": -1}}, {"$limit": 2}]}}])",
            window(R"(c."score" DESC, c."title" ASC)", R"(w."__rn" <= 2)")},
           // Nested lookups join their parent's alias, also below a window.
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$limit": 1}, {"$lookup": {"as": "comments"}}]}}])",
            window(R"(c."_id" ASC)", R"(w."__rn" <= 1)") + R"( LEFT JOIN "comments" r1 ON r1."postId" = r0."_id")"},
           {"mysql", R"([{"$lookup": {"as": "posts", "pipeline": [{"$lookup": {"as": "author"}}, {"$unwind": {"path": "$author"}}]}}])",
            " LEFT JOIN `posts` r0 ON r0.`authorId` = t.`_id` LEFT JOIN `authors` r1 ON r1.`_id` = r0.`authorId`"},
           // Refusals: what the join cannot carry is never dropped.
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"meta": 1}}, {"$limit": 1}]}}])",
            "$lookup 关系 posts 的子 $sort 字段 meta 无法映射到本层标量列，窗口函数下推不支持"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"author.name": 1}}, {"$limit": 1}]}}])",
            "$lookup 关系 posts 的子 $sort 字段 author.name 无法映射到本层标量列，窗口函数下推不支持"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$skip": 2.5}]}}])", "$skip 须为整数，收到 2.5"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$skip": -3}, {"$limit": 5}]}}])", "skip 不能为负数（收到 -3），拒绝翻译"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$limit": 2}, {"$match": {"title": "T"}}]}}])",
            "SQL 后端无法翻译位于 $skip/$limit 之后的 $match：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$group": {"_id": null}}]}}])",
            "SQL 后端暂不支持的聚合阶段 $group：拒绝静默忽略后返回未聚合的原始行"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$lookup": {"as": "comments"}}, {"$unwind": "$comments"}]}}])",
            "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"},
           {"sqlite", R"([{"$lookup": {"as": "posts", "pipeline": [{"$match": {"$expr": {"$gt": ["$score", 1]}}}]}}])",
            "不支持的过滤条件操作符: $expr（SQL 侧无法安全翻译，拒绝静默丢弃）"},
           // An array local field joins by membership, as the document store's "$in" does.
           {"sqlite", R"([{"$lookup": {"as": "friends"}}])", R"( LEFT JOIN "authors" r0 ON r0."_id" IN (SELECT value FROM json_each(t."friendIds")))"},
           {"pg", R"([{"$lookup": {"as": "friends"}}])", R"( LEFT JOIN "authors" r0 ON t."friendIds" @> jsonb_build_array(r0."_id"))"},
           {"mysql", R"([{"$lookup": {"as": "friends"}}])", " LEFT JOIN `authors` r0 ON JSON_OVERLAPS(t.`friendIds`, JSON_ARRAY(r0.`_id`))"},
           {"sqlite", R"([{"$lookup": {"as": "friends", "pipeline": [{"$limit": 2}]}}])",
            "$lookup 关系 friends 的本地键 friendIds 是数组字段：按成员关系连接的关联文档无法按父文档分页，拒绝翻译"},
           {"sqlite", R"([{"$lookup": {"as": "metaMentor"}}])",
            "关系 metaMentor 的连接键 meta.mentor 无法映射到标量列（array / object 字段及其路径不能作为 JOIN 键），拒绝翻译"},
       }) {
    // Every case roots at the authors collection with the default blog registry; a mismatch is
    // reported with the pipeline text.
    EXPECT_EQ(joins_of(c.backend, "authors", Json::parse(c.stages)), c.joins) << c.stages;
  }
}

// A command-level namespace replaces the root model's namespace on each table that shares it. Shop
// and Item are both in crm, so shops, items and the items count subquery are read from tenant_a.
// Owner has no namespace, so owners stays unqualified.
TEST(Joins, CommandNamespaceReachesTablesOfTheRootsLocation) {
  Registry reg;
  for (const Json& defn : {
           R"({"name": "Shop", "collection": "shops", "namespace": "crm", "timestamps": false, "fields": {"ownerId": "string"},
               "relations": {"items": {"model": "Item", "foreignField": "shopId"},
                             "owner": {"model": "Owner", "type": "one", "localField": "ownerId", "foreignField": "_id"}},
               "computes": {"itemCount": {"agg": {"$count": "items"}}}})"_json,
           R"({"name": "Item", "collection": "items", "namespace": "crm", "timestamps": false, "fields": {"shopId": "string"}})"_json,
           R"({"name": "Owner", "collection": "owners", "timestamps": false, "fields": {"name": "string"}})"_json,
       }) {
    // All three definitions must register before the command is built, or the test stops here.
    ASSERT_TRUE(reg.register_(defn));
  }
  // "_itemCount" names the compute itemCount, whose $count over items becomes a grouped subquery
  // rather than a row join.
  Json cmd = blog::aggregate("shops", R"([{"$lookup": {"as": "items"}}, {"$lookup": {"as": "owner"}}, {"$lookup": {"as": "_itemCount"}}])"_json);
  // Set on the command itself, not on any model definition.
  cmd["namespace"] = "tenant_a";
  auto out = translate(Backend::Sqlite, cmd, reg);
  ASSERT_TRUE(out) << out.error();
  std::string text = out->at("stmts").at(0).at("text").get<std::string>();
  // Checked from " FROM " on: the root table, then the three joins in pipeline order, aliased r0,
  // r1 and a0.
  EXPECT_EQ(text.substr(text.find(" FROM ")),
            R"( FROM "tenant_a"."shops" t LEFT JOIN "tenant_a"."items" r0 ON r0."shopId" = t."_id" LEFT JOIN "owners" r1 )"
            R"(ON r1."_id" = t."ownerId" LEFT JOIN (SELECT c."shopId" AS "fk", COUNT(*) AS "v" FROM "tenant_a"."items" c )"
            R"(GROUP BY c."shopId") a0 ON a0."fk" = t."_id")");
}

// The related rows' sort is appended after the root's ORDER BY rather than replacing it, and each
// translation's warnings are checked alongside the ordering.
TEST(Joins, RelatedRowsKeepTheirRelationsOrder) {
  struct Case {
    const char* stages;
    std::string order;
    std::string warnings;
  };
  // Root $sort name comes first, then r0's score and title. With a $limit, the window has already
  // numbered the rows in sort order, so r0."__rn" ASC alone keeps that order. An unmappable key
  // such as meta.x is dropped with a warning while title still orders, unlike the paged case,
  // where such a key is refused.
  for (const auto& c : std::vector<Case>{
           {R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"score": -1, "title": 1}}]}}, {"$sort": {"name": 1}}])",
            R"( ORDER BY t."name" ASC, r0."score" DESC, r0."title" ASC)", "[]"},
           {R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"score": -1}}, {"$limit": 2}]}}])", R"( ORDER BY r0."__rn" ASC)", "[]"},
           {R"([{"$lookup": {"as": "posts", "pipeline": [{"$sort": {"meta.x": 1, "title": -1}}]}}])", R"( ORDER BY r0."title" DESC)",
            R"(["$lookup 关系 posts 的子 $sort 字段 meta.x 无法映射到本层标量列，关联文档未按该字段排序"])"},
       }) {
    auto out = translate(Backend::Sqlite, blog::aggregate("authors", Json::parse(c.stages)), registry());
    ASSERT_TRUE(out) << out.error();
    std::string text = out->at("stmts").at(0).at("text").get<std::string>();
    // rfind picks the last ORDER BY, which is the root one even when a window subquery carries its
    // own.
    EXPECT_EQ(text.substr(text.rfind(" ORDER BY ")), c.order) << c.stages;
    EXPECT_EQ(out->at("warnings").dump(), c.warnings) << c.stages;
  }
}

// A lookup that matches no relation is skipped with a warning and no join, and its nested stages
// go with it: the inner comments lookup adds neither a join nor a second warning.
TEST(Joins, UnmatchedLookupIsReportedAndSkippedWithItsNestedStages) {
  std::string warnings;
  EXPECT_EQ(joins_of("sqlite", "authors", R"([{"$lookup": {"pipeline": [{"$lookup": {"as": "comments"}}]}}])"_json,
                     registry(), &warnings),
            "");
  // The lookup has no "as", so the relation name in the message is empty.
  EXPECT_EQ(warnings, R"(["$lookup 关系  无法匹配 schema，跳过 JOIN"])");
  // Here "as" names no relation of comments even though "from" names a collection; the shared
  // warnings string is overwritten by this call.
  EXPECT_EQ(joins_of("sqlite", "comments", R"([{"$lookup": {"as": "nope", "from": "authors"}}])"_json, registry(), &warnings), "");
  EXPECT_EQ(warnings, R"(["$lookup 关系 nope 无法匹配 schema，跳过 JOIN"])");
}

// A lookup whose "as" is an underscore plus the name of a computed aggregate joins a subquery.
// That subquery groups the related rows by their foreign key and yields one value "v" per parent.
TEST(ComputeJoins, AggregateSubqueries) {
  struct Case {
    const char* backend;
    const char* stages;
    std::string joins;
    // Defaults to authors; the rating-sum case roots at posts instead.
    const char* collection = "authors";
  };
  // Builds the expected subquery over posts, grouped by authorId and joined as a0 on the parent's
  // _id. where carries the sub-pipeline's own filter.
  auto sub = [](const std::string& value, const std::string& where = "") {
    return R"( LEFT JOIN (SELECT c."authorId" AS "fk", )" + value + R"( AS "v" FROM "posts" c)" + where +
           R"( GROUP BY c."authorId") a0 ON a0."fk" = t."_id")";
  };
  // SUM is wrapped so that a parent whose related scores are all null gets 0.0 rather than null.
  // AVG casts to each backend's double type. The $expr tying authorId to $$aggv is left out, since
  // the grouping already ties rows to their parent. Aggregate aliases a0, a1 count separately from
  // r0, and their joins follow the relation joins regardless of stage order.
  for (const auto& c : std::vector<Case>{
           {"sqlite", R"([{"$lookup": {"as": "_postCount"}}])", sub("COUNT(*)")},
           {"sqlite", R"([{"$lookup": {"as": "_bestScore"}}])", sub(R"(MAX(c."score"))")},
           {"sqlite", R"([{"$lookup": {"as": "_scoreSum"}}])", sub(R"(COALESCE(SUM(c."score"), CASE WHEN COUNT(*) > 0 THEN 0.0 END))")},
           {"sqlite", R"([{"$lookup": {"as": "_meanScore"}}])", sub(R"(AVG(CAST(c."score" AS REAL)))")},
           {"pg", R"([{"$lookup": {"as": "_meanScore"}}])", sub(R"(AVG(CAST(c."score" AS DOUBLE PRECISION)))")},
           {"mysql", R"([{"$lookup": {"as": "_meanScore"}}])",
            " LEFT JOIN (SELECT c.`authorId` AS `fk`, AVG(CAST(c.`score` AS DOUBLE)) AS `v` FROM `posts` c GROUP BY c.`authorId`) a0 ON a0.`fk` = t.`_id`"},
           // A sum of integers stays an integer.
           {"pg", R"([{"$lookup": {"as": "_ratingSum"}}])",
            R"( LEFT JOIN (SELECT c."postId" AS "fk", COALESCE(CAST(SUM(c."rating") AS BIGINT), CASE WHEN COUNT(*) > 0 THEN 0 END) )"
            R"(AS "v" FROM "comments" c GROUP BY c."postId") a0 ON a0."fk" = t."_id")", "posts"},
           // Only the sub-pipeline's own conditions reach the subquery.
           {"sqlite", R"([{"$lookup": {"as": "_postCount", "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$aggv"]}}, {"title": "u1"}]}}]}}])",
            sub("COUNT(*)", R"( WHERE c."title" = ?)")},
           // Two aggregates over one relation are two subqueries, after the joins.
           {"sqlite", R"([{"$lookup": {"as": "_postCount"}}, {"$lookup": {"as": "mentor"}}, {"$lookup": {"as": "_bestScore"}}])",
            R"( LEFT JOIN "authors" r0 ON r0."_id" = t."mentorId")" + sub("COUNT(*)") +
                R"( LEFT JOIN (SELECT c."authorId" AS "fk", MAX(c."score") AS "v" FROM "posts" c GROUP BY c."authorId") a1 ON a1."fk" = t."_id")"},
           // Not a computed aggregate: an ordinary lookup, here one that matches nothing.
           {"sqlite", R"([{"$lookup": {"as": "_label"}}])", ""},
           {"sqlite", R"([{"$lookup": {"as": "_nothing", "from": "posts"}}])", R"( LEFT JOIN "posts" r0 ON r0."authorId" = t."_id")"},
       }) {
    // Each case compares the join text for its own collection and backend.
    EXPECT_EQ(joins_of(c.backend, c.collection, Json::parse(c.stages)), c.joins) << c.stages;
  }
  // The column: 0 for a count without related rows, null (kept) for the others.
  auto out = translate(Backend::Sqlite, blog::aggregate("authors", R"([{"$lookup": {"as": "_postCount"}},
      {"$lookup": {"as": "_bestScore"}}, {"$project": {"postCount": 1, "bestScore": 1}}])"_json), registry());
  ASSERT_TRUE(out) << out.error();
  const Json& stmt = out->at("stmts").at(0);
  std::string text = stmt.at("text").get<std::string>();
  // postCount is wrapped in COALESCE(a0."v", 0) so a parent without posts reads 0, while bestScore
  // is a1."v" as is and stays null.
  EXPECT_EQ(text.substr(0, text.find(" FROM ")),
            R"(SELECT t."_id", COALESCE(a0."v", 0) AS "postCount", a1."v" AS "bestScore", t.__present AS __present)");
  // Column 2 is bestScore, after _id at 0 and postCount at 1; its entry marks a value that is
  // neither array, JSON, bool nor a one-relation value.
  EXPECT_EQ(stmt.at("rowShape").at("columns").at(2).dump(),
            R"({"alias":"bestScore","always":true,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["bestScore"],"subShape":null})");
}

// Covers computed aggregates on a registry of its own: an aggregate over an object field, a
// relation to an unregistered model, a relation with an array local field, and a JSON-field
// condition in the sub-pipeline.
TEST(ComputeJoins, ArrayKeysJsonFieldsAndMissingTargets) {
  Registry reg;
  for (const Json& defn : {
           R"({"name": "Shop", "collection": "shops", "timestamps": false, "fields": {"tags": "array"},
               "relations": {"items": {"model": "Item", "foreignField": "shopId"},
                             "ghosts": {"model": "Ghost", "foreignField": "shopId"},
                             "tagged": {"model": "Item", "localField": "tags", "foreignField": "_id"}},
               "computes": {"metaMax": {"agg": {"$max": "items.meta"}}, "ghostCount": {"agg": {"$count": "ghosts"}},
                            "taggedCount": {"agg": {"$count": "tagged"}}}})"_json,
           R"({"name": "Item", "collection": "items", "timestamps": false, "fields": {"shopId": "string", "meta": "object"}})"_json,
       }) {
    ASSERT_TRUE(reg.register_(defn));
  }
  struct Case {
    const char* stages;
    std::string error;
  };
  // Over the array field tags, the subquery starts from the parent table p and joins each item
  // whose _id is among p's tags through json_each. It then groups by p._id, so the outer join
  // still matches on t."_id".
  for (const auto& c : std::vector<Case>{
           {R"([{"$lookup": {"as": "_metaMax"}}])", "计算列 \"metaMax\" 的聚合字段 meta 无法映射到关系 items 的标量列"},
           {R"([{"$lookup": {"as": "_ghostCount"}}])", "计算列 \"ghostCount\" 的聚合关系 \"ghosts\" 目标不可定位: Schema 未注册: Ghost"},
           // Over an array local field each shop's listed items are aggregated together.
           {R"([{"$lookup": {"as": "_taggedCount"}}])",
            R"( LEFT JOIN (SELECT p."_id" AS "fk", COUNT(*) AS "v" FROM "shops" p JOIN "items" c ON c."_id" IN )"
            R"((SELECT value FROM json_each(p."tags")) GROUP BY p."_id") a0 ON a0."fk" = t."_id")"},
           {R"([{"$lookup": {"as": "_metaMax", "pipeline": [{"$match": {"meta": {"$gt": 1}}}]}}])",
            "JSON 字段 \"meta\" 不支持条件操作符 $gt（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）"},
       }) {
    // The custom registry is passed to every case; each expects either join text or the exact
    // refusal.
    EXPECT_EQ(joins_of("sqlite", "shops", Json::parse(c.stages), reg), c.error) << c.stages;
  }
}

}  // namespace
}  // namespace quarnel::sql
