#include <gtest/gtest.h>

#include "dialect/kept_buffers.hpp"
#include "dialect/projection.hpp"
#include "dialect/select.hpp"
#include "dialect/translate.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// A command document as the planner writes it, at the location of `collection`.
Json command(const char* kind, const char* collection, const Json& extra = Json::object(),
             const Json& ns = Json()) {
  Json cmd{{"kind", kind}, {"collection", collection}, {"source", "default"}, {"namespace", ns}};
  for (const auto& [key, value] : extra.items()) cmd[key] = value;
  return cmd;
}

std::string translated(const char* backend_name, const Json& cmd) {
  auto out = translate(backend(backend_name), cmd, registry());
  return out ? dump(*out) : out.error();
}

// The statement text alone, or the error.
std::string text(const char* backend_name, const Json& cmd) {
  auto out = translate(backend(backend_name), cmd, registry());
  if (!out) return out.error();
  return out->at("stmts").at(0).at("text").get<std::string>();
}

TEST(Translate, CountStatement) {
  EXPECT_EQ(translated("sqlite", command("countDocuments", "users")),
            R"({"backend":"sqlite","stmts":[{"isWrite":false,"params":[],"returning":[],)"
            R"("rowShape":{"columns":[],"present":""},"text":"SELECT COUNT(*) FROM \"users\" t"}],)"
            R"("unsupported":[],"warnings":[]})");
  EXPECT_EQ(translated("postgresql", command("countDocuments", "users", R"({"filter": {"age": {"$gt": 30}}})"_json)),
            R"({"backend":"postgres","stmts":[{"isWrite":false,"params":[30],"returning":[],)"
            R"("rowShape":{"columns":[],"present":""},"text":"SELECT COUNT(*) FROM \"users\" t WHERE t.\"age\" > $1"}],)"
            R"("unsupported":[],"warnings":[]})");
  EXPECT_EQ(text("mysql", command("countDocuments", "users", R"({"filter": null})"_json)),
            "SELECT COUNT(*) FROM `users` t");
}

TEST(Translate, FindStatementAndRowShape) {
  EXPECT_EQ(translated("sqlite", command("find", "people", R"({"filter": {"name": "Ann"}, "projection": null})"_json)),
            R"({"backend":"sqlite","stmts":[{"isWrite":false,"params":["Ann"],"returning":[],"rowShape":{"columns":[)"
            R"({"alias":"_id","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["_id"],"subShape":null},)"
            R"({"alias":"active","always":false,"bool":true,"isArray":false,"json":false,"one":false,"ones":[],"path":["active"],"subShape":null},)"
            R"({"alias":"name","always":false,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],"path":["name"],"subShape":null}],)"
            R"("present":"__present"},"text":"SELECT t.\"_id\", t.\"active\", t.\"name\", t.__present AS __present FROM \"people\" t WHERE t.\"name\" = ?"}],)"
            R"("unsupported":[],"warnings":[]})");
}

TEST(Translate, FindColumns) {
  struct Case {
    const char* backend;
    const char* collection;
    const char* extra;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"mysql", "people", R"({})",
            "SELECT t.`_id`, t.`active`, t.`name`, t.__present AS __present FROM `people` t"},
           {"pg", "users", R"({"projection": {"meta.color": 1}})",
            R"(SELECT t."_id", t."meta" AS "meta_color", t.__present AS __present FROM "users" t)"},
           {"sqlite", "users", R"({"projection": {"meta.color": 1}})",
            R"(SELECT t."_id", t."meta" AS "meta_color", t.__present AS __present FROM "users" t)"},
           {"mysql", "users", R"({"projection": {"meta.a.b": true}})",
            "SELECT t.`_id`, t.`meta` AS `meta_a_b`, t.__present AS __present FROM `users` t"},
           {"sqlite", "users", R"({"projection": {"tags": 1}})",
            R"(SELECT t."_id", t."tags", t.__present AS __present FROM "users" t)"},
           {"sqlite", "people", R"({"projection": {"_id": 0, "name": 1}})",
            R"(SELECT t."name", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": {"_id": false, "name": 1}})",
            R"(SELECT t."name", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": {"_id": 0.0, "name": 1}})",
            R"(SELECT t."name", t.__present AS __present FROM "people" t)"},
           // Any number other than 0 includes, as the document store reads it.
           {"sqlite", "people", R"({"projection": {"name": 1.0}})",
            R"(SELECT t."_id", t."name", t.__present AS __present FROM "people" t)"},
           {"sqlite", "users", R"({"projection": {"meta.k": 0, "tags.x.y": 0, "name": 0, "age": 0, "score": 0, "list": 0, "Flag": 0, "createdAt": 0, "updatedAt": 0, "createdBy": 0}})",
            R"(SELECT t."_id", t."active", t."meta", t."tags", t.__present AS __present FROM "users" t)"},
           // A name without a column is missing from every row: selecting it would fail the statement.
           {"sqlite", "people", R"({"projection": {"Name": 1, "_id": 1}})",
            R"(SELECT t."_id", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": {"x.y": 1, "name.first": 1}})",
            R"(SELECT t."_id", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": {"active": 0}})",
            R"(SELECT t."_id", t."name", t.__present AS __present FROM "people" t)"},
           // No projection, null and an empty one hand back whole documents; a value that is no object is refused.
           {"sqlite", "people", R"({"projection": {}})",
            R"(SELECT t."_id", t."active", t."name", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": null})",
            R"(SELECT t."_id", t."active", t."name", t.__present AS __present FROM "people" t)"},
           {"sqlite", "people", R"({"projection": [1]})", "投影 [1] 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {"sqlite", "people", R"({"projection": "name"})", R"(投影 "name" 不是对象：文档库拒绝这样的投影，拒绝翻译)"},
           {"sqlite", "people", R"({"projection": 5})", "投影 5 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {"sqlite", "orders", R"({"projection": {"label": 1}})",
            R"(SELECT t."_id", t.__present AS __present FROM "crm"."orders" t)"},
           {"sqlite", "orders", R"({"projection": {"user": 1, "total": 1}})",
            R"(SELECT t."_id", t."total", t.__present AS __present FROM "crm"."orders" t)"},
           // Aliases stay unique and within 63 bytes; the row shape keeps the real path.
           {"pg", "users", R"({"projection": {"meta.a_b": 1, "meta_a.b": 1, "meta_a_b": 1}})",
            R"(SELECT t."_id", t."meta" AS "meta_a_b", t.__present AS __present FROM "users" t)"},
           {"pg", "users", R"({"projection": {"__present": 1}})",
            R"(SELECT t."_id", t.__present AS __present FROM "users" t)"},
           {"sqlite", "users", R"({"projection": {"meta.x": 1}, "filter": {"$nor": [{}]}})",
            R"(SELECT t."_id", t."meta" AS "meta_x", t.__present AS __present FROM "users" t WHERE 0)"},
           {"pg", "users", R"({"projection": {"_id": 0}, "filter": {"$nor": [{}]}})",
            R"(SELECT t."Flag", t."active", t."age", t."createdAt", t."createdBy", t."list", t."meta", t."name", t."score", t."tags", t."updatedAt", t.__present AS __present FROM "users" t WHERE FALSE)"},
       }) {
    EXPECT_EQ(text(c.backend, command("find", c.collection, Json::parse(c.extra))), c.text) << c.extra;
  }
}

// A find's sort, skip and limit order and page its rows as the document store's cursor does: sorted
// (the keys in the order given), then skipped, then cut, whatever order the members come in; the page
// is bound after the filter's values.
TEST(Translate, FindOrdersAndPages) {
  struct Case {
    const char* backend;
    const char* collection;
    const char* extra;
    std::string text;
    const char* params;
  };
  const std::string people = R"(SELECT t."_id", t."active", t."name", t.__present AS __present FROM "people" t)";
  const std::string name_only = R"(SELECT t."_id", t."name", t.__present AS __present FROM "users" t)";
  for (const auto& c : std::vector<Case>{
           {"sqlite", "people", R"({"sort": {"name": -1, "active": 1}})",
            people + R"( ORDER BY t."name" DESC, t."active" ASC)", "[]"},
           {"pg", "people", R"({"limit": 2, "filter": {"name": "x"}, "skip": 3, "sort": {"active": 1, "_id": -1}})",
            R"(SELECT t."_id", t."active", t."name", t.__present AS __present FROM "people" t WHERE t."name" = $1)"
            R"( ORDER BY t."active" ASC NULLS FIRST, t."_id" DESC NULLS LAST LIMIT $2 OFFSET $3)",
            R"(["x",2,3])"},
           {"mysql", "people", R"({"skip": 4})", "SELECT t.`_id`, t.`active`, t.`name`, t.__present AS __present FROM `people` t"
                                        " LIMIT 18446744073709551615 OFFSET ?", "[4]"},
           {"sqlite", "people", R"({"skip": 4.0, "limit": 1})", people + " LIMIT ? OFFSET ?", "[1,4]"},
           {"sqlite", "people", R"({"skip": 0, "limit": 7, "sort": {}})", people + " LIMIT ?", "[7]"},
           {"sqlite", "people", R"({"skip": null, "limit": null, "sort": null, "batchSize": 5, "hint": {"name": 1}})", people, "[]"},
           // The sort orders by columns the projection leaves out, and inside JSON fields by type then value.
           {"sqlite", "users", R"({"projection": {"name": 1}, "sort": {"age": 1}})", name_only + R"( ORDER BY t."age" ASC)", "[]"},
           {"mysql", "users", R"({"projection": {"name": 1}, "sort": {"meta.n": -1}, "limit": 1})",
            "SELECT t.`_id`, t.`name`, t.__present AS __present FROM `users` t ORDER BY "
            "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL') THEN 1"
            " WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) = 'STRING' THEN 2"
            " WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) = 'BOOLEAN' THEN 4"
            " WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) = 'NULL' THEN 0"
            " WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) IS NOT NULL THEN 3 ELSE 0 END DESC,"
            " CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')"
            " THEN (JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.n')) + 0) END DESC,"
            " CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) = 'STRING'"
            " THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.n')) AS BINARY) END DESC,"
            " CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.n')) = 'BOOLEAN'"
            " THEN (JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.n')) = 'true') END DESC LIMIT ?",
            "[1]"},
           // A name no row has orders nothing.
           {"sqlite", "people", R"({"sort": {"nosuch": 1, "name": 1}, "limit": 2})", people + R"( ORDER BY t."name" ASC LIMIT ?)", "[2]"},
           // Refused as the $sort, $skip and $limit stages refuse the same values.
           {"sqlite", "people", R"({"sort": [["name", 1]]})", R"($sort 必须是对象，收到 [["name",1]])", ""},
           {"sqlite", "people", R"({"sort": {"name": "asc"}})", R"($sort 字段 name 的方向须为非零数字（正数升序、负数降序），收到 "asc")", ""},
           {"sqlite", "people", R"({"sort": {"name": 0}})", "$sort 字段 name 的方向须为非零数字（正数升序、负数降序），收到 0", ""},
           {"sqlite", "people", R"({"skip": "2"})", R"($skip 须为整数，收到 "2")", ""},
           {"sqlite", "people", R"({"skip": -1})", "skip 不能为负数（收到 -1），拒绝翻译", ""},
           {"sqlite", "people", R"({"limit": 1.5})", "$limit 须为整数，收到 1.5", ""},
           {"sqlite", "people", R"({"limit": -2})", "limit 不能为负数（收到 -2），拒绝翻译", ""},
           {"sqlite", "people", R"({"limit": true})", "$limit 须为整数，收到 true", ""},
           {"sqlite", "people", R"({"limit": 0})",
            "find 命令的 limit 为 0：文档库的 find 把它读作不限条数，而 $limit 0 读作没有文档，两种读法不一，拒绝翻译", ""},
           // What the statement does not carry out is refused by name, unless it is off.
           {"sqlite", "people", R"({"collation": {"locale": "fr"}})",
            R"(find 命令的成员 "collation" 会改变文档库交回的文档，SQL 后端没有翻译它，拒绝静默忽略)", ""},
           {"sqlite", "people", R"({"singleBatch": true})",
            R"(find 命令的成员 "singleBatch" 会改变文档库交回的文档，SQL 后端没有翻译它，拒绝静默忽略)", ""},
           {"sqlite", "people", R"({"singleBatch": false, "returnKey": false, "showRecordId": null})", people, "[]"},
           {"sqlite", "people", R"({"max": {"name": "m"}})",
            R"(find 命令的成员 "max" 会改变文档库交回的文档，SQL 后端没有翻译它，拒绝静默忽略)", ""},
           {"sqlite", "people", R"({"Limit": 1})",
            R"(find 命令的成员 "Limit" 与 "limit" 只差字母大小写：文档库不认这个名字，SQL 后端也不把它当作 limit，拒绝静默忽略)", ""},
       }) {
    auto out = translate(backend(c.backend), command("find", c.collection, parse_json_with_sort_orders(c.extra)), registry());
    if (!out) {
      EXPECT_EQ(out.error(), c.text) << c.extra;
      continue;
    }
    const Json& stmt = out->at("stmts").at(0);
    EXPECT_EQ(stmt.at("text").get<std::string>(), c.text) << c.extra;
    EXPECT_EQ(dump(stmt.at("params")), c.params) << c.extra;
  }
}

// A sort key no column carries (a whole JSON field, a path through a relation) is left to the host, as
// an aggregate's is, while the find takes every row; a page of rows the host would sort afterwards
// would be the wrong page, so a paged find is refused.
TEST(Translate, FindSortKeyWithoutColumn) {
  struct Case {
    const char* collection;
    const char* extra;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"users", R"({"sort": {"tags": 1, "name": -1}})",
            R"(SELECT t."_id", t."Flag", t."active", t."age", t."createdAt", t."createdBy", t."list", t."meta", t."name", t."score", t."tags", t."updatedAt", t.__present AS __present FROM "users" t ORDER BY t."name" DESC NULLS LAST)"
            R"( | [{"code":"sortField","field":"tags","reason":"$sort 字段无法映射到有效列，需 Host 侧兜底排序"}])"
            R"( | ["$sort 字段 tags 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"])"},
           {"orders", R"({"sort": {"user.name": 1}, "projection": {"total": 1}})",
            R"(SELECT t."_id", t."total", t.__present AS __present FROM "crm"."orders" t)"
            R"( | [{"code":"sortField","field":"user.name","reason":"$sort 字段无法映射到有效列，需 Host 侧兜底排序"}])"
            R"( | ["$sort 字段 user.name 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"])"},
           {"users", R"({"sort": {"meta": 1}, "limit": 3})",
            "find 命令的 sort 字段 meta 无法映射到有效列，而命令又有 skip 或 limit：Host 无法在已分页的行上兜底排序，拒绝翻译"},
           {"orders", R"({"sort": {"user.name": 1}, "skip": 1})",
            "find 命令的 sort 字段 user.name 无法映射到有效列，而命令又有 skip 或 limit：Host 无法在已分页的行上兜底排序，拒绝翻译"},
       }) {
    auto out = translate(backend("pg"), command("find", c.collection, parse_json_with_sort_orders(c.extra)), registry());
    const std::string got = out ? out->at("stmts").at(0).at("text").get<std::string>() + " | " +
                                      dump(out->at("unsupported")) + " | " + dump(out->at("warnings"))
                                : out.error();
    EXPECT_EQ(got, c.outcome) << c.extra;
  }
}

TEST(Translate, LongJsonPathAliasesAreCut) {
  std::string key(70, 'k');
  auto out = translate(Backend::Postgres, command("find", "users", Json{{"projection", {{"meta." + key, 1}}}}), registry());
  ASSERT_TRUE(out) << out.error();
  const Json& col = out->at("stmts").at(0).at("rowShape").at("columns").at(1);
  std::string alias = "meta_" + std::string(58, 'k');
  EXPECT_EQ(col.at("alias"), alias);
  EXPECT_EQ(dump(col.at("path")), dump(Json::array({"meta"})));
  EXPECT_EQ(dump(col.at("keep")), dump(Json::array({key})));
  EXPECT_EQ(col.at("json"), true);
}

TEST(Translate, AliasesDifferingOnlyInCaseStayApart) {
  // MySQL and MariaDB would read "meta_A" and "meta_a" as one column.
  auto out = translate(Backend::MySql, command("find", "users", Json{{"projection", {{"meta.A", 1}, {"meta.a", 1}}}}), registry());
  ASSERT_TRUE(out) << out.error();
  const Json& columns = out->at("stmts").at(0).at("rowShape").at("columns");
  EXPECT_EQ(columns.at(1).at("alias"), "meta_A");
  EXPECT_EQ(columns.at(2).at("alias"), "meta_a_2");
}

// The aliases kept in a list while few and in a hash set past that are taken alike: one sequence of
// wishes (repeats, case variants, names cut at 63 bytes, a UTF-8 character across the cut, numbered
// variants wished for themselves) is taken by a set that only lists, one that only hashes and ones
// that move from the list to the set part-way.
TEST(Aliases, TakenAlikeWhetherListedOrHashed) {
  const std::string long_name(70, 'x');
  const std::string cut_in_character = std::string(62, 'y') + "\u00e9\u00e9";
  std::vector<std::string> wishes;
  for (int round = 0; round < 6; ++round) {
    for (const std::string& wish : {std::string("name"), std::string("Name"), std::string("NAME"), std::string("name_2"),
                                    std::string("__present"), std::string("__Present"), long_name, long_name + "z",
                                    cut_in_character, std::string("_id"), "f" + std::to_string(round)}) {
      wishes.push_back(wish);
    }
  }
  auto taken = [&](std::size_t scanned_up_to) {
    AliasSet aliases({"__present", "__row"}, scanned_up_to);
    std::vector<std::string> out;
    for (const std::string& wish : wishes) out.push_back(aliases.take(wish));
    return out;
  };
  const std::vector<std::string> hashed = taken(0);
  EXPECT_EQ(hashed.at(0), "name");
  EXPECT_EQ(hashed.at(1), "Name_2");
  EXPECT_EQ(hashed.at(3), "name_2_2");
  EXPECT_EQ(hashed.at(4), "__present_2");
  for (std::size_t scanned_up_to : {std::size_t{1}, std::size_t{2}, std::size_t{5}, AliasSet::kScannedUpTo,
                                    wishes.size() + 2}) {
    EXPECT_EQ(taken(scanned_up_to), hashed) << "listing up to " << scanned_up_to;
  }
}

TEST(Translate, FindOneIsFindAndHasNoPaging) {
  Json extra = R"({"filter": {"age": {"$gte": 1}, "name": "x"}, "projection": {"name": 1}})"_json;
  auto find = translate(Backend::Postgres, command("find", "users", extra), registry());
  auto one = translate(Backend::Postgres, command("findOne", "users", extra), registry());
  ASSERT_TRUE(find && one);
  EXPECT_EQ(dump(*find), dump(*one));
  EXPECT_EQ(find->at("stmts").at(0).at("text"),
            R"(SELECT t."_id", t."name", t.__present AS __present FROM "users" t WHERE (t."age" >= $1 AND t."name" = $2))");
}

TEST(Translate, LocatesTheTable) {
  struct Case {
    Json cmd;
    std::string text;
  };
  Json tenant = command("countDocuments", "orders", Json::object(), "tenant_a");
  Json no_source = command("countDocuments", "users");
  no_source.erase("source");
  Json numeric_ns = command("countDocuments", "orders", Json::object(), 5);
  for (const auto& c : std::vector<Case>{
           {tenant, R"(SELECT COUNT(*) FROM "tenant_a"."orders" t)"},
           {command("countDocuments", "orders"), R"(SELECT COUNT(*) FROM "crm"."orders" t)"},
           {numeric_ns, R"(SELECT COUNT(*) FROM "crm"."orders" t)"},
           {command("countDocuments", "orders", Json::object(), ""), R"(SELECT COUNT(*) FROM "orders" t)"},
           {no_source, R"(SELECT COUNT(*) FROM "users" t)"},
           {command("find", "nowhere"), "Schema 未定位（source = default, namespace = None, collection = nowhere）"},
           {command("countDocuments", "nowhere", Json::object(), "x"),
            "Schema 未定位（source = default, namespace = Some(\"x\"), collection = nowhere）"},
       }) {
    EXPECT_EQ(text("sqlite", c.cmd), c.text) << dump(c.cmd);
  }
}

constexpr std::string_view kNulName = "字段名、路径或别名含 NUL 字符，无法写入 SQL 语句，拒绝翻译";

TEST(Translate, RefusesKindsAndCarriesFilterErrors) {
  Json no_kind = command("find", "users");
  no_kind.erase("kind");
  Json numeric_kind = command("find", "users");
  numeric_kind["kind"] = 5;
  struct Case {
    Json cmd;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {no_kind, "translate: 未支持的命令 kind = "},
           {numeric_kind, "translate: 未支持的命令 kind = "},
           {Json::array(), "translate: 未支持的命令 kind = "},
           {command("FIND", "users"), "translate: 未支持的命令 kind = FIND"},
           {command("count", "users"), "translate: 未支持的命令 kind = count"},
           {command("find", "users", R"({"filter": 5, "projection": {"meta..x": 1}})"_json),
            "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"},
           {command("find", "users", R"({"projection": {"meta..x": 1}})"_json),
            "字段 \"meta..x\" 的 JSON 路径含空段，拒绝翻译"},
           {command("countDocuments", "users", R"({"filter": {"$or": []}})"_json), "$or 需要非空数组"},
           // A name without a column never reaches the text, a NUL in it neither: a group key on it is
           // refused as having no column (a filter on it is answered as missing, below).
           {command("aggregate", "users", Json{{"pipeline", {{{"$group", {{"_id", std::string("$a\0b", 4)}}}}}}}),
            "字段 \"a\\u0000b\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
       }) {
    EXPECT_EQ(translated("sqlite", c.cmd), c.error) << dump(c.cmd);
  }
  // MySQL escapes the segment inside the path, but the column alias is made of the key itself. (A name
  // without a column never reaches the text: it is left out.)
  EXPECT_EQ(translated("mysql", command("find", "users", Json{{"projection", {{std::string("meta.a\0", 7), 1}}}})),
            kNulName);
  auto missing = translate(Backend::Sqlite, command("countDocuments", "users", Json{{"filter", {{std::string("a\0b", 3), 1}}}}),
                           registry());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->at("stmts").at(0).at("text"), R"(SELECT COUNT(*) FROM "users" t WHERE 0)");
}

TEST(Translate, ReadsReportWarnings) {
  EXPECT_EQ(translated("sqlite", command("countDocuments", "users", R"({"filter": {"name": {"$options": "i"}}})"_json)),
            R"({"backend":"sqlite","stmts":[{"isWrite":false,"params":[],"returning":[],)"
            R"("rowShape":{"columns":[],"present":""},"text":"SELECT COUNT(*) FROM \"users\" t"}],"unsupported":[],)"
            R"("warnings":["$options 出现在没有 $regex 的条件中（字段 t.\"name\"），该修饰符无法生效"]})");
}

// A translation's statements, warnings and error as one text.
std::string outcome(Result<Translation> translation) {
  if (!translation) return "error: " + translation.error();
  Json stmts = Json::array();
  for (auto& stmt : translation->stmts) stmts.push_back(std::move(stmt).to_value());
  return dump(Json{{"stmts", std::move(stmts)}, {"warnings", translation->warnings}});
}

// A long group of `n` elements, alternating an int and a string column, with `extra` elements
// placed at their positions among them.
Json long_group(int n, const std::vector<std::pair<int, Json>>& extra = {}) {
  Json elements = Json::array();
  for (int i = 0; i < n; ++i) {
    for (const auto& [at, element] : extra) {
      if (at == i) elements.push_back(element);
    }
    elements.push_back(i % 2 == 0 ? Json{{"age", i}} : Json{{"name", "n" + std::to_string(i)}});
  }
  return elements;
}

// A command handed over to the translation is taken apart as its filter is translated: the result
// is the same as that of the command read in place, whatever its groups hold, on every backend,
// including the errors met after some elements were already taken.
// Filters with long groups and elements of every kind among them.
std::vector<std::pair<const char*, Json>> filters_with_long_groups() {
  return {
      {"ints and strings", Json{{"$or", long_group(200)}}},
      {"nor", Json{{"$nor", long_group(70)}}},
      {"both groups and a field", Json{{"$or", long_group(9)}, {"$nor", long_group(5)}, {"active", true}}},
      {"every kind of element",
       Json{{"$or", long_group(80, {{3, R"({"age": 1, "name": "x"})"_json},
                                   {10, R"({"age": {"$gt": 2}})"_json},
                                   {11, R"({"name": null})"_json},
                                   {12, R"({"score": 2.5})"_json},
                                   {13, R"({"meta.a": "x"})"_json},
                                   {14, R"({"tags": ["a"]})"_json},
                                   {15, R"({"age": "30"})"_json},
                                   {16, R"({"$or": [{"name": "y"}, {"age": 4}]})"_json},
                                   {17, R"({"$and": [{"name": "z"}]})"_json}})}}},
      {"an element that constrains nothing", Json{{"$or", long_group(30, {{20, Json::object()}})}, {"name", "k"}}},
      {"inside an and", Json{{"$and", Json::array({Json{{"$or", long_group(12)}}, Json{{"age", 5}}})}}},
      {"an error after some were taken", Json{{"$or", long_group(40, {{25, R"({"age": {"$bad": 1}})"_json}})}}},
      {"an element that is no object", Json{{"$or", long_group(40, {{25, Json(3)}})}}},
  };
}

TEST(Translate, CommandHandedOverTranslatesAsReadInPlace) {
  for (const auto& [name, filter] : filters_with_long_groups()) {
    for (const char* kind : {"find", "findOne", "countDocuments"}) {
      const Json read = command(kind, "users", Json{{"filter", filter}, {"projection", {{"name", 1}}}});
      for (const char* backend_name : {"sqlite", "pg", "mysql"}) {
        Json handed = read;
        EXPECT_EQ(outcome(translate_statements(backend(backend_name), std::move(handed), registry())),
                  outcome(translate_statements(backend(backend_name), read, registry())))
            << name << " " << kind << " " << backend_name;
      }
    }
  }
}

// The buffers a long statement hands back serve the next long statement of the thread, which must
// not see anything of the earlier one: its text and values are the same as when written afresh, on
// every backend, whether the next statement is shorter, longer or small.
TEST(Translate, StatementsInKeptBuffersAreWrittenAfresh) {
  const Json longer = command("find", "users", Json{{"filter", {{"$or", long_group(6000)}}}});
  const Json shorter = command("find", "users", Json{{"filter", {{"$or", long_group(5000, {{7, Json{{"age", 1}}}})}}}});
  const Json longest = command("find", "users", Json{{"filter", {{"$nor", long_group(9000)}}}});
  const Json small = command("find", "users", Json{{"filter", {{"name", "k"}}}});
  for (const char* backend_name : {"sqlite", "pg", "mysql"}) {
    auto translated = [backend_name](const Json& cmd) {
      return translate_statements(backend(backend_name), cmd, registry());
    };
    std::vector<std::string> fresh;
    for (const Json* cmd : {&shorter, &longest, &small}) fresh.push_back(outcome(translated(*cmd)));
    auto first = translated(longer);
    ASSERT_TRUE(first) << first.error();
    const char* handed_back = first->stmts.front().text.data();
    keep_buffers(*first);
    auto second = translated(shorter);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->stmts.front().text.data(), handed_back) << backend_name;
    EXPECT_EQ(outcome(std::move(second)), fresh[0]) << backend_name;
    std::size_t i = 1;
    for (const Json* cmd : {&longest, &small}) {
      auto next = translated(*cmd);
      ASSERT_TRUE(next) << next.error();
      keep_buffers(*next);
      EXPECT_EQ(outcome(translated(*cmd)), fresh[i++]) << backend_name;
    }
  }
}

// A text handed its storage from the buffers of bound texts kept from earlier statements holds just the
// text asked for, whether the buffer was shorter or longer than it, or none was left.
TEST(Translate, KeptTextsHoldTheTextsAskedFor) {
  struct Case {
    const char* name;
    std::vector<std::size_t> kept;   // the lengths of the bound texts handed back first
    std::vector<std::size_t> asked;  // the lengths of the texts asked for then
  };
  const std::vector<Case> cases = {
      {"none kept", {}, {16, 40, 0}},
      {"shorter kept", {16, 17}, {200, 40}},
      {"longer kept", {200, 100, 31}, {16, 0, 3, 17}},
      {"too long to keep", {kKeptTextUpTo + 1}, {20}},
      {"more asked than kept", {20}, {20, 21, 22}},
  };
  // Handed back with the statement's buffers, or one by one as the host reads them.
  const std::vector<std::pair<const char*, void (*)(std::vector<Json>&&)>> roads = {
      {"with the statement", [](std::vector<Json>&& values) { keep_buffers(std::string(), std::move(values)); }},
      {"one by one",
       [](std::vector<Json>&& values) {
         BoundRelease release;
         for (Json& value : values) release(value);
       }},
  };
  for (const auto& [road, hand_back] : roads) {
    for (const Case& c : cases) {
      std::vector<Json> values;
      for (std::size_t n : c.kept) values.emplace_back(std::string(n, 'k'));
      values.emplace_back(7);
      hand_back(std::move(values));
      for (std::size_t i = 0; i < c.asked.size(); ++i) {
        const std::string text(c.asked[i], static_cast<char>('a' + i));
        const Json made = kept_text(text);
        EXPECT_EQ(made, Json(text)) << road << ": " << c.name << " " << i;
      }
    }
  }
}

// The elements of a group served one at a time from a copy of them, as a host would read its own
// list: an element of one field as the field and its value, any other whole; an element that is no
// object cannot be read.
class CopiedElements final : public ElementReader {
 public:
  CopiedElements(Json elements, const Json& in_place_of) : elements_(std::move(elements)), in_place_of_(in_place_of) {}
  const Json& in_place_of() const override { return in_place_of_; }
  std::size_t size() const override { return elements_.size(); }
  Result<Element> read(std::size_t i) override {
    Json& element = elements_[i];
    if (!element.is_object()) return fail("unreadable");
    auto& members = element.get_ref<Json::object_t&>();
    if (members.size() == 1 && !members.begin()->first.starts_with('$')) {
      return Element{members.begin()->first, &members.begin()->second, nullptr};
    }
    return Element{{}, nullptr, &element};
  }

 private:
  Json elements_;
  const Json& in_place_of_;
};

// A find whose filter's "$or" (else "$nor") is read one element at a time translates as the same
// find holding it, as long as every element can be read; one that cannot ends it with the reader's
// failure, whatever came before.
TEST(Translate, GroupReadElementByElementTranslatesAsHeld) {
  for (const auto& [name, filter] : filters_with_long_groups()) {
    const char* op = filter.contains("$or") ? "$or" : "$nor";
    if (!filter.contains(op)) continue;
    for (const char* kind : {"find", "findOne"}) {
      const Json held = command(kind, "users", Json{{"filter", filter}, {"projection", {{"name", 1}}}});
      const bool readable = std::ranges::all_of(filter.at(op), [](const Json& element) { return element.is_object(); });
      for (const char* backend_name : {"sqlite", "pg", "mysql"}) {
        Json read = held;
        Json& group = read.at("filter").at(op);
        group = Json::array();
        CopiedElements elements(filter.at(op), group);
        const std::string expected = readable ? outcome(translate_statements(backend(backend_name), held, registry()))
                                              : "error: unreadable";
        EXPECT_EQ(outcome(translate_statements(backend(backend_name), std::move(read), registry(), &elements)), expected)
            << name << " " << kind << " " << backend_name;
      }
    }
  }
}

TEST(Paging, LimitOffsetTable) {
  struct Case {
    const char* backend;
    std::optional<std::int64_t> limit;
    std::int64_t skip;
    int counter;
    std::string text;
    std::string params;
  };
  for (const auto& c : std::vector<Case>{
           {"pg", 10, 20, 2, " LIMIT $3 OFFSET $4", "[10,20]"},
           {"pg", std::nullopt, 20, 2, " OFFSET $3", "[20]"},
           {"pg", 10, 0, 0, " LIMIT $1", "[10]"},
           {"mysql", std::nullopt, 20, 0, " LIMIT 18446744073709551615 OFFSET ?", "[20]"},
           {"mysql", 10, 20, 0, " LIMIT ? OFFSET ?", "[10,20]"},
           {"sqlite", std::nullopt, 20, 0, " LIMIT -1 OFFSET ?", "[20]"},
           {"sqlite", 0, 0, 0, " LIMIT ?", "[0]"},
           {"sqlite", std::nullopt, 0, 0, "", "[]"},
           {"sqlite", -5, 0, 0, "limit 不能为负数（收到 -5），拒绝翻译", ""},
           {"pg", std::nullopt, -1, 0, "skip 不能为负数（收到 -1），拒绝翻译", ""},
       }) {
    // `counter` values are bound before the page, as the statement's other parts do.
    Binder binder{backend(c.backend), std::vector<Json>(static_cast<std::size_t>(c.counter))};
    auto paging = limit_offset_sql(binder, c.limit, c.skip);
    EXPECT_EQ(paging ? *paging : paging.error(), c.text) << c.backend;
    std::vector<Json> bound(binder.params.begin() + c.counter, binder.params.end());
    EXPECT_EQ(paging ? dump(Json(bound)) : "", c.params) << c.backend;
  }
}

// What the documents hold after projections, written "_id" (when kept), "only:" (names not listed are
// dropped) or "all but:" (names not listed are whole), then each listed name: "-" dropped, "{...}"
// the paths kept below it, "[...]" the paths cut out of it.
std::string held(const Kept& kept) {
  std::string out = std::string(kept.keeps_id() ? "_id " : "") + (kept.open() ? "all but:" : "only:");
  for (const KeptName& name : kept.listed()) {
    out += " " + name.name + (name.dropped ? "-" : "");
    auto list = [&](const std::vector<std::string>& paths, const char* open, const char* close) {
      if (paths.empty()) return;
      out += open;
      for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + paths[i];
      out += close;
    };
    list(name.keep, "{", "}");
    list(name.cut, "[", "]");
  }
  return out;
}

// Each projection is composed after the ones before it; the last one's error, or what is held.
std::string projected(const std::vector<const char*>& projections) {
  Kept kept;
  for (const char* text : projections) {
    if (auto ok = kept.project(Json::parse(text)); !ok) return ok.error();
  }
  return held(kept);
}

TEST(Projection, ValuesReadAsTheDocumentStoreReadsThem) {
  struct Case {
    const char* projection;
    std::string held;
  };
  for (const auto& c : std::vector<Case>{
           // Any number other than 0 includes (1.0 and -1 too), as true does; 0, 0.0 and false exclude.
           {R"({"b": 1, "a": true, "c.x": 1.0, "d": -1, "e": 18446744073709551615, "f": 0.5})", "_id only: a b c{x} d e f"},
           {R"({"c": 0, "m.s": 0.0, "n": false, "m.t.u": 0})", "_id all but: c- m[s,t.u] n-"},
           {R"({"_id": 0.0, "name": 1})", "only: name"},
           {R"({"_id": false})", "all but:"},
           {R"({"_id": 1})", "_id only:"},
           {R"({"_id": 1.0, "name": true})", "_id only: name"},
           // A `$project` that is no object, or names nothing, is refused as the document store refuses it.
           {R"({})", "$project 是空对象，没有指定任何字段：文档库拒绝这样的投影，拒绝翻译"},
           {R"([])", "投影 [] 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {R"([1])", "投影 [1] 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {R"(null)", "投影 null 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           {R"("x")", R"(投影 "x" 不是对象：文档库拒绝这样的投影，拒绝翻译)"},
           {R"(5)", "投影 5 不是对象：文档库拒绝这样的投影，拒绝翻译"},
           // An object of paths is its dotted paths.
           {R"({"meta": {"k": 1, "z": {"y": true}}})", "_id only: meta{k,z.y}"},
           {R"({"meta": {"k": 0}})", "_id all but: meta[k]"},
           // A path below "_id" keeps nothing of it, but says which kind the projection is.
           {R"({"_id.x": 1})", "_id only:"},
           // Expressions compute new values: refused, never read as an inclusion or an exclusion.
           {R"({"name": "$age"})", R"(投影字段 "name" 的取值 "$age" 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
           {R"({"name": "x"})", R"(投影字段 "name" 的取值 "x" 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
           {R"({"name": null})", R"(投影字段 "name" 的取值 null 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
           {R"({"name": [1]})", R"(投影字段 "name" 的取值 [1] 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
           {R"({"meta": {"k": {"$literal": 1}}})",
            R"(投影字段 "meta.k" 的取值 {"$literal":1} 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理)"},
           {R"({"meta": {}})", R"(投影字段 "meta" 的取值是空对象：文档库拒绝这样的投影，拒绝翻译)"},
           // What the document store refuses.
           {R"({"a": 1, "b": 0})", R"(投影混用了包含与排除（字段 "b"）：文档库拒绝这样的投影，拒绝翻译)"},
           {R"({"a": 0, "_id": 1})", R"(投影混用了包含与排除（字段 "_id"）：文档库拒绝这样的投影，拒绝翻译)"},
           {R"({"meta": 1, "meta.k": 1})", R"(投影的路径 "meta" 与 "meta.k" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
           {R"({"meta.k": 0, "meta.k.z": 0})", R"(投影的路径 "meta.k" 与 "meta.k.z" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
       }) {
    EXPECT_EQ(projected({c.projection}), c.held) << c.projection;
  }
}

TEST(Projection, SuccessiveProjectionsCompose) {
  struct Case {
    std::vector<const char*> projections;
    std::string held;
  };
  for (const auto& c : std::vector<Case>{
           // A later projection sees only what the earlier ones kept.
           {{R"({"name": 1, "n": 1})", R"({"n": 1, "ok": 1})"}, "_id only: n"},
           {{R"({"name": 0})", R"({"name": 1, "n": 1})"}, "_id only: n"},
           {{R"({"name": 1})", R"({"name": 0})"}, "_id only: name-"},
           {{R"({"_id": 0})", R"({"name": 1})"}, "only: name"},
           {{R"({"name": 1})", R"({"_id": 0.0})"}, "only: name"},
           {{R"({"_id": 1})", R"({"name": 1})"}, "_id only:"},
           // A part kept or cut stays so when the later projection takes the whole name.
           {{R"({"meta.k": 1})", R"({"meta": 1, "name": 1})"}, "_id only: meta{k}"},
           {{R"({"meta.secret": 0})", R"({"meta": 1})"}, "_id only: meta[secret]"},
           {{R"({"meta": 1})", R"({"meta.k": 1})"}, "_id only: meta{k}"},
           // Cuts add up; a name dropped before is not cut again.
           {{R"({"meta.secret": 0})", R"({"meta.x": 0, "name": 0})", R"({"name.y": 0})"}, "_id all but: meta[secret,x] name-"},
           // Two parts of one name would have to be laid over each other: refused.
           {{R"({"meta.secret": 0})", R"({"meta.k": 1})"},
            R"(前后两个投影都只保留或裁去字段 "meta" 的一部分：SQL 后端无法如实合成，拒绝翻译)"},
           {{R"({"meta.k": 1})", R"({"meta.k.z": 0})"},
            R"(前后两个投影都只保留或裁去字段 "meta" 的一部分：SQL 后端无法如实合成，拒绝翻译)"},
       }) {
    EXPECT_EQ(projected(c.projections), c.held) << c.projections.front();
  }
  // A stage after a projection writes a name whole (a relation's documents, a computed value).
  Kept kept;
  ASSERT_TRUE(kept.project(R"({"name": 1})"_json));
  kept.write("comments");
  EXPECT_EQ(held(kept), "_id only: comments name");
  ASSERT_TRUE(kept.project(R"({"comments": 0})"_json));
  kept.write("comments");
  EXPECT_EQ(held(kept), "_id only: comments name");
}

// A caller may send a projection of thousands of keys; past a few, names and paths are found through
// indexes. Each case has enough keys to use them and reads as a short one reads.
TEST(Projection, ManyKeysReadAsFewDo) {
  auto numbered = [](const char* prefix, int i) {
    return std::string(prefix) + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
  };
  // The keys "<prefix><from>" up to "<prefix><to - 1>" (two digits), each with `value`, as the members
  // of a JSON object.
  auto keys = [&](const char* prefix, int from, int to, const char* value) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "\"" : ", \"") + numbered(prefix, i) + "\": " + value;
    return out;
  };
  // The same names, each followed by `each`, joined by `sep`.
  auto listed = [&](const char* prefix, int from, int to, const char* each, const char* sep) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "" : sep) + numbered(prefix, i) + each;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> projections;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"many names", {"{" + keys("n", 0, 40, "1") + "}"}, "_id only: " + listed("n", 0, 40, "", " ")},
      {"many paths below one name", {"{" + keys("meta.p", 0, 40, "1") + "}"},
       "_id only: meta{" + listed("p", 0, 40, "", ",") + "}"},
      // A name met again after others ("a05-x" sorts between "a05" and "a05.k").
      {"a name met again after others", {"{" + keys("a", 0, 40, "1") + R"(, "a05-x": 1, "a05.k": 1})"},
       R"(投影的路径 "a05" 与 "a05.k" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
      {"a path below one read before", {"{" + keys("meta.p", 0, 40, "0") + R"(, "meta.p17.z": 0})"},
       R"(投影的路径 "meta.p17" 与 "meta.p17.z" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
      {"a path above one read before", {R"({"meta": {"p17": {"z": 0}, )" + keys("q", 0, 40, "0") + R"(}, "meta.p17": 0})"},
       R"(投影的路径 "meta.p17.z" 与 "meta.p17" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
      {"a path read twice", {R"({"meta": {)" + keys("p", 0, 40, "0") + R"(}, "meta.p39": 0})"},
       R"(投影的路径 "meta.p39" 与 "meta.p39" 重叠：文档库拒绝这样的投影，拒绝翻译)"},
      // Exclusions composed: names of both in name order, the cuts of one name joined once each.
      {"exclusions composed", {"{" + keys("x", 0, 40, "0") + "}", "{" + keys("x", 20, 60, "0") + "}"},
       "_id all but: " + listed("x", 0, 60, "-", " ")},
      {"cuts joined", {"{" + keys("meta.c", 0, 30, "0") + "}", "{" + keys("meta.c", 20, 50, "0") + "}"},
       "_id all but: meta[" + listed("c", 0, 50, "", ",") + "]"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> texts;
    for (const std::string& text : c.projections) texts.push_back(text.c_str());
    EXPECT_EQ(projected(texts), c.held) << c.name;
  }
}

TEST(Projection, CountFieldPattern) {
  struct Case {
    const char* value;
    std::optional<std::string> field;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, null]}, 0, 1]})", "email"},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$", 5]}, null, 7]}, 0, 1], "x": 1})", ""},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, null]}, 0, 1.0]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, null]}, 1, 0]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["email", null]}, null]}, 0, 1]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, 0]}, 0, 1]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": []}, null]}, 0, 1]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email"]}, null]}, 0, 1, 2]})", std::nullopt},
           {R"({"$cond": [{"$eq": [{"$ifNull": ["$email"]}]}, 0, 1]})", std::nullopt},
           {R"([1])", std::nullopt},
       }) {
    EXPECT_EQ(count_field_pattern(Json::parse(c.value)), c.field) << c.value;
  }
}

}  // namespace
}  // namespace quarnel::sql
