#include <random>

#include <gtest/gtest.h>

#include "dialect/group.hpp"
#include "dialect/messages.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// The parts of a grouped query after the `$group`, as the aggregation walk hands them over.
struct Tail {
  const char* conditions = "[]";
  const char* having = nullptr;
  const char* sort = "[]";  // [[key, direction], ...]
  std::int64_t skip = 0;
  std::optional<std::int64_t> limit;
  const char* projection = nullptr;
  int counter = 0;
};

Result<SqlStmt> grouped(const char* backend_name, const char* group, const Tail& tail = {}) {
  auto group_spec = parse_group(Json::parse(group));
  if (!group_spec) return failure_of(group_spec);
  std::vector<Json> conditions = Json::parse(tail.conditions).get<std::vector<Json>>();
  std::vector<SortEntry> sort;
  for (const auto& entry : Json::parse(tail.sort)) sort.emplace_back(entry[0].get<std::string>(), entry[1].get<std::int64_t>());
  Json having = tail.having ? Json::parse(tail.having) : Json();
  Json projection = tail.projection ? Json::parse(tail.projection) : Json();
  // The caller's statement has bound `counter` values before the grouped one.
  Binder binder{backend(backend_name), std::vector<Json>(static_cast<std::size_t>(tail.counter))};
  std::vector<std::string> warnings;
  auto stmt = translate_group(Table{schema("User"), std::nullopt}, *group_spec, conditions,
                              tail.having ? &having : nullptr, sort, tail.skip, tail.limit,
                              tail.projection ? &projection : nullptr, binder, warnings);
  if (stmt) stmt->params.assign(binder.params.begin() + tail.counter, binder.params.end());
  return stmt;
}

// The text and the bound values, or the error.
std::string text(const char* backend_name, const char* group, const Tail& tail = {}) {
  auto stmt = grouped(backend_name, group, tail);
  if (!stmt) return stmt.error();
  return stmt->text + " | " + Json(stmt->params).dump();
}

// The statement from " HAVING " on, with the bound values, or the error.
std::string having_part(const char* backend_name, const char* group, const char* having) {
  std::string got = text(backend_name, group, {.having = having});
  std::size_t at = got.find(" HAVING ");
  return at == std::string::npos ? got : got.substr(at);
}

// Each result column as alias:path, with "!" for a boolean column.
std::string shape(const char* group, const Tail& tail = {}) {
  auto stmt = grouped("sqlite", group, tail);
  if (!stmt) return stmt.error();
  std::string out;
  for (const auto& col : stmt->row_shape->columns) {
    EXPECT_TRUE(col.always) << col.alias;
    out += (out.empty() ? "" : " ") + col.alias + ":" + Json(col.path).dump() + (col.bool_ ? "!" : "");
  }
  return out + (stmt->row_shape->present ? " present" : "");
}

TEST(GroupParse, KeysAndAccumulators) {
  auto group_spec = parse_group(R"({"_id": {"y": "$year", "d": {"m": "$month"}}, "total": {"$sum": "$amount"},
                              "avg": {"$avg": "$amount"}, "n": {"$sum": 1},
                              "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, null]}, 0, 1]}}})"_json);
  ASSERT_TRUE(group_spec) << group_spec.error();
  std::string keys;
  for (const auto& k : group_spec->keys) keys += k.output_path + "<" + k.source_field + "@" + k.stage_path + " ";
  EXPECT_EQ(keys, "d.m<month@_id.d.m y<year@_id.y ");
  std::string aggs;
  for (const auto& a : group_spec->aggregates) {
    aggs += a.output_name + "=" + std::to_string(static_cast<int>(a.kind)) + "(" + a.source_field.value_or("*") + ") ";
  }
  EXPECT_EQ(aggs, "avg=3(amount) c=1(email) n=0(*) total=2(amount) ");

  auto single = parse_group(R"({"_id": "$city"})"_json);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->keys.at(0).output_path + "@" + single->keys.at(0).stage_path, "city@_id");
  for (const char* none : {R"({"_id": null})", R"({})", R"({"_id": {}})"}) {
    auto empty = parse_group(Json::parse(none));
    ASSERT_TRUE(empty) << none;
    EXPECT_TRUE(empty->keys.empty()) << none;
  }
}

TEST(GroupParse, Refusals) {
  struct Case {
    const char* group;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"([1])", "$group 阶段必须是对象"},
           {R"({"_id": "city"})", "$group._id 仅支持字段引用，收到 city"},
           {R"({"_id": ""})", "$group._id 仅支持字段引用，收到 "},
           {R"({"_id": 5})", "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"},
           {R"({"_id": {"a": null}})", "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 null"},
           {R"({"_id": {"a": ["$x"]}})", "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 [\"$x\"]"},
           {R"({"n": {"$sum": 2}})", "SQL 后端无法翻译 $group 的 $sum 累积器 2"},
           {R"({"n": {"$sum": 1.0}})", "SQL 后端无法翻译 $group 的 $sum 累积器 1.0"},
           {R"({"n": {"$sum": "price"}})", "$group 累积器仅支持字段引用，收到 price"},
           {R"({"n": {"$count": {}}})", "SQL 后端不支持的 $group 累积器 $count（白名单 $count/$sum/$avg/$min/$max）"},
           {R"({"n": {"$sum": 1, "$avg": "$x"}})", "$group 累积器必须恰有一个算子键"},
           {R"({"n": {}})", "$group 累积器必须恰有一个算子键"},
           {R"({"n": 5})", "$group 累积器必须恰有一个算子键"},
           {R"({"n": {"$avg": 5}})", "$group 的 $avg 累积器必须带字段引用"},
           {R"({"n": {"$min": "price"}})", "$group 累积器仅支持字段引用，收到 price"},
       }) {
    auto group_spec = parse_group(Json::parse(c.group));
    EXPECT_EQ(group_spec ? "parsed" : group_spec.error(), c.error) << c.group;
  }
}

TEST(GroupTranslate, Statements) {
  struct Case {
    const char* backend;
    const char* group;
    Tail tail;
    const char* expected;
  };
  const char* by_name = R"({"_id": "$name", "n": {"$sum": 1}})";
  const char* by_two = R"({"_id": {"y": "$age", "m": "$score"}, "total": {"$sum": "$age"}, "avg": {"$avg": "$score"}})";
  for (const auto& c : std::vector<Case>{
           {"sqlite", by_name, {},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t GROUP BY t."name" | [])"},
           // Keys inside an "_id" object also group by whether the field is there: a missing one is
           // left out of "_id", a null one kept, so the two are different groups.
           {"sqlite", by_two, {},
            R"(SELECT t."score" AS "b0", CASE WHEN t."score" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',score,') > 0 THEN 1 ELSE 0 END AS "pb0", )"
            R"(t."age" AS "b1", CASE WHEN t."age" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',age,') > 0 THEN 1 ELSE 0 END AS "pb1", )"
            R"(AVG(CAST(t."score" AS REAL)) AS "a0", COALESCE(SUM(t."age"), CASE WHEN COUNT(*) > 0 THEN 0 END) AS "a1" FROM "users" t )"
            R"(GROUP BY t."score", t."age", CASE WHEN t."score" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',score,') > 0 THEN 1 ELSE 0 END, )"
            R"(CASE WHEN t."age" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',age,') > 0 THEN 1 ELSE 0 END | [])"},
           {"pg", by_two, {},
            R"(SELECT t."score" AS "b0", CASE WHEN t."score" IS NOT NULL OR strpos(COALESCE(t.__present, ','), ',score,') > 0 THEN 1 ELSE 0 END AS "pb0", )"
            R"(t."age" AS "b1", CASE WHEN t."age" IS NOT NULL OR strpos(COALESCE(t.__present, ','), ',age,') > 0 THEN 1 ELSE 0 END AS "pb1", )"
            R"(AVG(CAST(t."score" AS DOUBLE PRECISION)) AS "a0", COALESCE(CAST(SUM(t."age") AS BIGINT), CASE WHEN COUNT(*) > 0 THEN 0 END) AS "a1" )"
            R"(FROM "users" t GROUP BY t."score", t."age", CASE WHEN t."score" IS NOT NULL OR strpos(COALESCE(t.__present, ','), ',score,') > 0 THEN 1 ELSE 0 END, )"
            R"(CASE WHEN t."age" IS NOT NULL OR strpos(COALESCE(t.__present, ','), ',age,') > 0 THEN 1 ELSE 0 END | [])"},
           {"mysql", by_two, {},
            "SELECT t.`score` AS `b0`, CASE WHEN t.`score` IS NOT NULL OR INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',score,') > 0 THEN 1 ELSE 0 END AS `pb0`, "
            "t.`age` AS `b1`, CASE WHEN t.`age` IS NOT NULL OR INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',age,') > 0 THEN 1 ELSE 0 END AS `pb1`, "
            "AVG(CAST(t.`score` AS DOUBLE)) AS `a0`, COALESCE(CAST(SUM(t.`age`) AS SIGNED), CASE WHEN COUNT(*) > 0 THEN 0 END) AS `a1` FROM `users` t "
            "GROUP BY t.`score`, t.`age`, CASE WHEN t.`score` IS NOT NULL OR INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',score,') > 0 THEN 1 ELSE 0 END, "
            "CASE WHEN t.`age` IS NOT NULL OR INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',age,') > 0 THEN 1 ELSE 0 END | []"},
           // A sum over a double stays as the database sums it.
           {"pg", R"({"s": {"$sum": "$score"}})", {},
            R"(SELECT COALESCE(SUM(t."score"), CASE WHEN COUNT(*) > 0 THEN 0.0 END) AS "a0" FROM "users" t | [])"},
           {"sqlite", R"({"_id": null, "n": {"$sum": 1}, "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$name", null]}, null]}, 0, 1]}}})", {},
            R"(SELECT NULL AS "k", COUNT(t."name") AS "a0", COUNT(*) AS "a1" FROM "users" t | [])"},
           // Conditions before, having after: WHERE values first, then HAVING, then paging.
           {"pg", by_name,
            {.conditions = R"([{"age": {"$gt": 1}}, {}, {"active": true}])", .having = R"({"n": {"$gt": 5}})", .skip = 20, .limit = 10},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t WHERE t."age" > $1 AND t."active" = $2 )"
            R"(GROUP BY t."name" HAVING COUNT(*) > $3 LIMIT $4 OFFSET $5 | [1,true,5,10,20])"},
           {"mysql", by_name, {.skip = 20, .limit = 10},
            "SELECT t.`name` AS `b0`, COUNT(*) AS `a0` FROM `users` t GROUP BY t.`name` LIMIT ? OFFSET ? | [10,20]"},
           // The numbering runs on from the caller's counter.
           {"pg", by_name, {.having = R"({"_id": "Ann"})", .counter = 2},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t GROUP BY t."name" HAVING t."name" = $3 | ["Ann"])"},
           // Null sorts first ascending and last descending, as the document store sorts it.
           {"pg", by_name, {.sort = R"([["n", -1], ["_id", 1]])"},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t GROUP BY t."name" ORDER BY COUNT(*) DESC NULLS LAST, t."name" ASC NULLS FIRST | [])"},
           {"sqlite", by_name, {.sort = R"([["n", -1], ["_id", 1]])"},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t GROUP BY t."name" ORDER BY COUNT(*) DESC, t."name" ASC | [])"},
           // A name without a column is refused rather than grouped by a column of another name.
           {"sqlite", R"({"_id": "$name.first"})", {},
            "字段 \"name.first\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           // Having and order reach the expressions through the $group's own names; an accumulator
           // wins over a key path of the same text.
           {"sqlite", R"({"_id": {"n": "$name"}, "n": {"$sum": 1}})",
            {.having = R"({"$or": [{"n": {"$gt": 1}}, {"_id.n": "x"}]})", .sort = R"([["_id.n", 1]])"},
            R"(SELECT t."name" AS "b0", CASE WHEN t."name" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',name,') > 0 THEN 1 ELSE 0 END AS "pb0", )"
            R"(COUNT(*) AS "a0" FROM "users" t GROUP BY t."name", CASE WHEN t."name" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',name,') > 0 )"
            R"(THEN 1 ELSE 0 END HAVING (COUNT(*) > ? OR t."name" = ?) ORDER BY t."name" ASC | [1,"x"])"},
           {"sqlite", by_name, {.having = R"({"n": {"$exists": false}, "_id": null})"},
            R"(SELECT t."name" AS "b0", COUNT(*) AS "a0" FROM "users" t GROUP BY t."name" )"
            R"(HAVING ((t."name" IS NULL AND TRUE) AND 0) | [])"},
           {"pg", R"({"_id": "$active", "lo": {"$min": "$active"}, "hi": {"$max": "$Flag"}})", {},
            R"(SELECT t."active" AS "b0", BOOL_OR(t."Flag") AS "a0", BOOL_AND(t."active") AS "a1" FROM "users" t GROUP BY t."active" | [])"},
           {"sqlite", R"({"_id": "$active", "lo": {"$min": "$active"}})", {},
            R"(SELECT t."active" AS "b0", MIN(t."active") AS "a0" FROM "users" t GROUP BY t."active" | [])"},
       }) {
    EXPECT_EQ(text(c.backend, c.group, c.tail), c.expected) << c.backend << " " << c.group;
  }
}

// A condition on an output compares within the JSON type of its values: a key's and a "$min"/"$max"'s
// field type, a number for counts, sums and averages. A value of another type is decided here (never,
// or always under a negation), the rest is left to the server as before.
TEST(GroupTranslate, ConditionsOnOutputsCompareWithinAType) {
  struct Case {
    const char* backend;
    const char* having;
    const char* expected;  // from " HAVING " on
  };
  const char* group = R"({"_id": "$name", "lo": {"$min": "$name"}, "hi": {"$max": "$active"}, "n": {"$sum": 1},
                           "avg": {"$avg": "$score"}, "x": {"$max": "$list"}})";
  for (const auto& c : std::vector<Case>{
           {"sqlite", R"({"lo": {"$gt": 5}})", " HAVING 0 | []"},
           {"mysql", R"({"hi": 1})", " HAVING 0 | []"},
           {"mysql", R"({"hi": {"$ne": 1}})", " HAVING 1 | []"},
           {"pg", R"({"n": {"$lt": "9"}})", " HAVING FALSE | []"},
           {"sqlite", R"({"avg": {"$gte": true}})", " HAVING 0 | []"},
           {"sqlite", R"({"_id": {"$in": [5, "Ann"]}})", R"( HAVING t."name" IN (?) | ["Ann"])"},
           {"sqlite", R"({"$nor": [{"lo": {"$gt": 5}}]})", " HAVING NOT (0) | []"},
           {"sqlite", R"({"lo": {"$gte": "A"}})", R"( HAVING MIN(t."name") >= ? | ["A"])"},
           {"pg", R"({"hi": true})", R"( HAVING BOOL_OR(t."active") = $1 | [true])"},
           {"sqlite", R"({"n": {"$gt": 2}})", R"( HAVING COUNT(*) > ? | [2])"},
           {"sqlite", R"({"lo": {"$gte": null}})", R"( HAVING (MIN(t."name") IS NULL AND TRUE) | [])"},
           // A field whose declared type says nothing of its values ("Array" is no JSON column): the
           // server compares, as before. (An undeclared one has no column to group.)
           {"sqlite", R"({"x": {"$gt": "a"}})", R"( HAVING MAX(t."list") > ? | ["a"])"},
       }) {
    EXPECT_EQ(having_part(c.backend, group, c.having), c.expected) << c.backend << " " << c.having;
  }
}

// Every output is in its document whatever its value, null included; a key inside an "_id" object is
// there when its field was, which its presence (also grouped by) tells. Equality with null matches a
// missing key too, as the document store's does; "$exists" and null in a range comparison do not.
TEST(GroupTranslate, OutputsAreThereWhateverTheirValue) {
  const std::string name_there =
      R"(MAX(CASE WHEN t."name" IS NOT NULL OR instr(COALESCE(t.__present, ','), ',name,') > 0 THEN 1 ELSE 0 END) = 1)";
  struct Case {
    const char* having;
    std::string expected;  // from " HAVING " on
  };
  const char* group = R"({"_id": {"n": "$name", "a": "$age"}, "lo": {"$min": "$score"}})";
  for (const auto& c : std::vector<Case>{
           {R"({"_id.n": {"$gte": null}})", R"( HAVING (t."name" IS NULL AND )" + name_there + ") | []"},
           {R"({"_id.n": {"$lt": null}})", " HAVING 0 | []"},
           {R"({"_id.n": null})", R"( HAVING (t."name" IS NULL AND TRUE) | [])"},
           {R"({"_id.n": {"$exists": true}})", " HAVING " + name_there + " | []"},
           {R"({"_id.n": {"$exists": false}})", " HAVING NOT (" + name_there + ") | []"},
           {R"({"lo": {"$exists": true}})", " HAVING 1 | []"},
           {R"({"lo": {"$exists": false}})", " HAVING 0 | []"},
           {R"({"lo": {"$lte": null}})", R"( HAVING (MIN(t."score") IS NULL AND TRUE) | [])"},
       }) {
    EXPECT_EQ(having_part("sqlite", group, c.having), c.expected) << c.having;
  }
}

// The grouped documents hold "_id" and the accumulated outputs alone: any other name, the key's source
// field included, and a path below a key or an accumulator are missing from every one of them. A
// condition on such a name is the constant a document lacking the field gives (after the refusals a
// column's condition meets), a sort on it orders nothing; the table's column is never read.
TEST(GroupTranslate, NamesTheGroupDidNotWriteAreMissing) {
  struct Case {
    const char* group;
    Tail tail;
    const char* expected;  // from " HAVING " or " ORDER BY " on, "" when neither is written; or the error
  };
  const char* by_name = R"({"_id": "$name", "n": {"$sum": 1}})";
  const char* nested = R"({"_id": {"k": "$name"}, "n": {"$sum": 1}})";
  for (const auto& c : std::vector<Case>{
           {by_name, {.having = R"({"name": "Ann"})"}, " HAVING 0 | []"},
           {by_name, {.having = R"({"name": {"$exists": false}})"}, " HAVING 1 | []"},
           {by_name, {.having = R"({"name": {"$ne": "Ann"}})"}, " HAVING 1 | []"},
           {by_name, {.having = R"({"total": 1})"}, " HAVING 0 | []"},
           {by_name, {.having = R"({"age": {"$nin": [1]}, "n": {"$gt": 1}})"}, R"( HAVING (1 AND COUNT(*) > ?) | [1])"},
           {by_name, {.having = R"({"$or": [{"name": "Ann"}, {"n": 2}]})"}, R"( HAVING (0 OR COUNT(*) = ?) | [2])"},
           {by_name, {.having = R"({"_id.first": {"$exists": true}})"}, " HAVING 0 | []"},
           {by_name, {.having = R"({"n.x": {"$not": {"$gt": 1}}})"}, " HAVING 1 | []"},
           {nested, {.having = R"({"k": "Ann"})"}, " HAVING 0 | []"},
           {nested, {.having = R"({"name": "Ann", "_id.k": "Ann"})"}, R"( HAVING (t."name" = ? AND 0) | ["Ann"])"},
           {nested, {.having = R"({"_id.other": {"$exists": false}})"}, " HAVING 1 | []"},
           // Refused as on a column, though the answer is a constant.
           {by_name, {.having = R"({"name": {"$regex": 5}})"}, "$regex 需要字符串模式（字段 name），拒绝静默丢弃该条件"},
           {by_name, {.sort = R"([["name", 1]])"}, " | []"},
           {by_name, {.sort = R"([["name", 1], ["n", -1], ["_id.first", 1]])"}, R"( ORDER BY COUNT(*) DESC | [])"},
           {nested, {.sort = R"([["k", 1], ["_id.k", -1]])"}, R"( ORDER BY t."name" DESC | [])"},
           // "_id" of one key inside an object orders by that key.
           {nested, {.sort = R"([["_id", 1]])"}, R"( ORDER BY t."name" ASC | [])"},
       }) {
    std::string got = text("sqlite", c.group, c.tail);
    std::size_t at = std::min(got.find(" HAVING "), got.find(" ORDER BY "));
    if (at == std::string::npos) at = got.find(" | ");
    EXPECT_EQ(got.starts_with("SELECT ") && at != std::string::npos ? got.substr(at) : got, c.expected) << c.group;
  }
}

TEST(GroupTranslate, Refusals) {
  struct Case {
    const char* group;
    Tail tail;
    const char* error;
  };
  const char* by_name = R"({"_id": "$name", "n": {"$sum": 1}})";
  for (const auto& c : std::vector<Case>{
           {R"({"_id": "$meta.color"})", {},
            "SQL 后端无法把 $group 的 by 键 \"meta.color\" 映射到本表标量列（object/array 点号路径未映射为列）"},
           {R"({"_id": "$tags"})", {}, "SQL 后端无法把 $group 的 by 键 \"tags\" 映射到本表标量列（object/array 点号路径未映射为列）"},
           // A key or an accumulated field without a column (another letter case, the present list,
           // undeclared) would read whatever column the server takes the name for.
           {R"({"_id": "$Name"})", {}, "字段 \"Name\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           {R"({"_id": {"a": "$name", "b": "$__present"}})", {},
            "字段 \"__present\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           {R"({"_id": "$name", "m": {"$max": "$AGE"}})", {},
            "字段 \"AGE\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           {R"({"_id": null, "s": {"$sum": "$nosuch"}})", {},
            "字段 \"nosuch\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           {R"({"_id": null, "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$Score", null]}, null]}, 0, 1]}}})", {},
            "字段 \"Score\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
           {R"({"m": {"$max": "$meta.level"}})", {}, "$group 聚合字段 \"meta.level\" 无法映射到本表标量列（\"m\"）"},
           {R"({})", {}, "$group 查询没有可输出的分组键 / 聚合列"},
           {R"({"_id": "$name"})", {.projection = R"({"_id": 0})"}, "$group 查询没有可输出的分组键 / 聚合列"},
           {by_name, {.projection = R"({})"}, "$group 查询没有可输出的分组键 / 聚合列"},
           // "_id" as a whole object, or of no key, has no column to compare or order by.
           {R"({"_id": {"a": "$name", "b": "$age"}})", {.sort = R"([["_id", 1]])"}, "$sort 键 \"_id\" 不在 $group 的 by 键 / agg 别名域内"},
           {R"({"_id": {"a": {"b": "$name"}}})", {.having = R"({"_id.a": {"b": "x"}})"},
            "SQL 后端无法翻译字段 \"_id.a\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"},
           {R"({"_id": null, "n": {"$sum": 1}})", {.having = R"({"_id": null})"},
            "SQL 后端无法翻译字段 \"_id\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"},
           {by_name, {.conditions = R"([5])"}, "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"},
           {by_name, {.limit = -1}, "limit 不能为负数（收到 -1），拒绝翻译"},
           // The document store skips text and booleans in a sum or an average.
           {R"({"s": {"$sum": "$name"}})", {},
            "SQL 后端无法对非数值字段 \"name\"（类型 string）求 $sum：文档存储忽略非数值，SQL 会按数值转换或报错，拒绝翻译"},
           {R"({"s": {"$avg": "$Flag"}})", {},
            "SQL 后端无法对非数值字段 \"Flag\"（类型 Boolean）求 $avg：文档存储忽略非数值，SQL 会按数值转换或报错，拒绝翻译"},
           // Outputs on overlapping paths would be merged into one place by row restoration.
           {R"({"_id": "$score", "name": {"$max": "$age"}})",
            {.projection = R"({"name.first": "$_id", "_id": 0, "name": 1})"},
            "$group 的输出路径 \"name.first\" 与 \"name\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {R"({"_id": {"a": "$name"}, "a": {"$max": "$age"}})", {.projection = R"({"a": "$_id.a", "_id": 0, "x": "$a"})"}, nullptr},
           {R"({"_id": {"a": "$name"}, "_id.a": {"$max": "$age"}})", {},
            "$group 的输出路径 \"_id.a\" 与 \"_id.a\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           // Rows sharing an "_id" are merged into one document by row restoration.
           {R"({"_id": {"a": "$name", "b": "$age"}, "n": {"$sum": 1}})", {.projection = R"({"_id": "$_id.a", "n": 1})"},
            "$group 之后的 $project 把不唯一的输出 \"_id.a\" 放在 _id：行还原按 _id 合并行，拒绝翻译"},
           {by_name, {.projection = R"({"_id": "$n"})"},
            "$group 之后的 $project 把不唯一的输出 \"n\" 放在 _id：行还原按 _id 合并行，拒绝翻译"},
           {by_name, {.projection = R"({"n": 0, "name": "$_id"})"}, "$group 之后的 $project 混用了包含与排除（字段 \"n\"）"},
           {by_name, {.projection = R"({"n": {"$add": ["$n", 1]}})"},
            "$group 之后的 $project 字段 \"n\" 的取值 {\"$add\":[\"$n\",1]} 无法在 SQL 下推（仅支持 0/1 与对 $group 输出的 \"$\" 引用），拒绝静默丢弃"},
           {by_name, {.projection = R"({"n": "$$ROOT"})"},
            "$group 之后的 $project 字段 \"n\" 的取值 \"$$ROOT\" 无法在 SQL 下推（仅支持 0/1 与对 $group 输出的 \"$\" 引用），拒绝静默丢弃"},
       }) {
    auto stmt = grouped("sqlite", c.group, c.tail);
    if (!c.error) {
      EXPECT_TRUE(stmt) << c.group << " " << (stmt ? "" : stmt.error());
      continue;
    }
    EXPECT_EQ(stmt ? stmt->text : stmt.error(), c.error) << c.group;
  }
}

// ---- Many outputs and many projection entries --------------------------------------------------

constexpr int kPadding = 40;

// `group` with kPadding more accumulators "zz0", "zz1", ...: they sort after every other name, so
// they are placed after the other outputs, and they lie on no path of another output.
std::string padded_group(const std::string& group) {
  Json padded = Json::parse(group);
  for (int k = 0; k < kPadding; ++k) padded["zz" + std::to_string(k)] = Json{{"$sum", 1}};
  return padded.dump();
}

// `projection` with kPadding more entries of its own kind, so that it keeps its kind and its
// refusals: an exclusion drops names nothing writes ("yy0", ...); otherwise every padding
// accumulator is included and renamed ("rr0": "$zz0", ...). No projection, or an empty one, stays.
std::optional<std::string> padded_projection(const std::optional<std::string>& projection) {
  if (!projection) return std::nullopt;
  Json padded = Json::parse(*projection);
  if (padded.empty()) return projection;
  bool included = false, excluded = false, id_excluded = false;
  for (const auto& [key, value] : padded.items()) {
    bool drops = (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value.get<double>() == 0);
    if (key == "_id") {
      id_excluded = drops;
    } else {
      (drops ? excluded : included) = true;
    }
  }
  const bool inclusion = included || (!excluded && !id_excluded);
  for (int k = 0; k < kPadding; ++k) {
    std::string n = std::to_string(k);
    if (inclusion) {
      padded["zz" + n] = 1;
      padded["rr" + n] = "$zz" + n;
    } else {
      padded["yy" + n] = 0;
    }
  }
  return padded.dump();
}

// Each result column as alias:path, leaving out the padding's own columns; or the error. Padding
// alone is the refusal of a query without outputs, which it would have been without the padding.
std::string placement(const std::string& group, const std::optional<std::string>& projection) {
  auto stmt = grouped("sqlite", group.c_str(), {.projection = projection ? projection->c_str() : nullptr});
  if (!stmt) return stmt.error();
  std::string out;
  for (const auto& col : stmt->row_shape->columns) {
    if (col.path.front().starts_with("zz") || col.path.front().starts_with("rr")) continue;
    out += (out.empty() ? "" : " ") + col.alias + ":" + Json(col.path).dump();
  }
  return out.empty() ? std::string(msg::kGroupNoOutput) : out;
}

TEST(GroupTranslate, ProjectionPlacesOutputs) {
  struct Case {
    const char* group;
    const char* projection;
    const char* columns;
  };
  const char* by_name = R"({"_id": "$name", "n": {"$sum": 1}, "top": {"$max": "$age"}})";
  const char* by_two = R"({"_id": {"a": "$name", "d": {"m": "$active"}}, "n": {"$sum": 1}})";
  for (const auto& c : std::vector<Case>{
           // Without a projection the $group's own names: the key is the document's "_id".
           {by_name, nullptr, R"(b0:["_id"] a0:["n"] a1:["top"])"},
           {by_two, nullptr, R"(b0:["_id","a"] b1:["_id","d","m"]! a0:["n"])"},
           // The grouped-query builder's projections.
           {by_name, R"({"name": "$_id", "_id": 0, "n": 1})", R"(b0:["name"] a0:["n"])"},
           {by_two, R"({"a": "$_id.a", "d.m": "$_id.d.m", "_id": 0, "n": 1})", R"(b0:["a"] b1:["d","m"]! a0:["n"])"},
           {R"({"_id": "$_id"})", R"({"_id": 1})", R"(b0:["_id"])"},
           {R"({"_id": {"_id": "$_id", "x": "$name"}})", R"({"_id": "$_id._id", "x": "$_id.x"})", R"(b0:["_id"] b1:["x"])"},
           // Inclusion keeps "_id" unless it is excluded; exclusion keeps everything else.
           {by_name, R"({"n": 1})", R"(b0:["_id"] a0:["n"])"},
           {by_name, R"({"_id": 0, "n": 1})", R"(a0:["n"])"},
           {by_name, R"({"_id": 0})", R"(a0:["n"] a1:["top"])"},
           {by_name, R"({"n": 0})", R"(b0:["_id"] a1:["top"])"},
           {by_two, R"({"_id.d": 0})", R"(b0:["_id","a"] a0:["n"])"},
           // A reference to the whole "_id" carries every key below the new name; one output may be
           // placed twice.
           {by_two, R"({"k": "$_id", "_id": 0, "n": 1, "m": "$n"})", R"(b0:["k","a"] b1:["k","d","m"]! a0:["n"] a0_2:["m"])"},
           // Names the $group did not write give nothing, as in the document store.
           {by_name, R"({"name": 1, "n": 1})", R"(b0:["_id"] a0:["n"])"},
           {by_name, R"({"_id": 1})", R"(b0:["_id"])"},
           {by_two, R"({"_id.d.m": 0, "n": false})", R"(b0:["_id","a"])"},
           {by_two, R"({"_id": 0, "_id.d": 1})", R"(b1:["_id","d","m"]!)"},
           {by_two, R"({"_id.d.m.x": 1, "n": 1})", R"(b0:["_id","a"] b1:["_id","d","m"]! a0:["n"])"},
           // One output reached by several references, in the order of their names, a deeper one first.
           {by_two, R"({"a": "$_id.d", "k": "$_id", "_id": 0})", R"(b0:["k","a"] b1:["a","m"]! b1_2:["k","d","m"]!)"},
           {by_two, R"({"a": "$_id.d", "b": "$_id.d.m", "k": "$_id", "_id": 0, "j": "$_id.d"})",
            R"(b0:["k","a"] b1:["a","m"]! b1_2:["b"]! b1_3:["j","m"]! b1_4:["k","d","m"]!)"},
       }) {
    const char* projection = c.projection;
    EXPECT_EQ(shape(c.group, {.projection = projection}), c.columns) << c.group << " " << (projection ? projection : "-");
    // The same places among many outputs and many entries.
    auto given = projection ? std::optional<std::string>(projection) : std::nullopt;
    EXPECT_EQ(placement(padded_group(c.group), padded_projection(given)), placement(c.group, given))
        << c.group << " " << (projection ? projection : "-");
  }
}

// Which clash is named does not depend on how many outputs and entries there are: each case gives
// the same with kPadding more of both.
// HAVING and ORDER BY find the outputs they name by a search in a group of a few outputs and through
// an index in a group of many: each case reads alike in both.
TEST(GroupTranslate, ManyOutputsAreNamedAsFew) {
  struct Case {
    const char* group;
    Tail tail;
  };
  const char* by_name = R"({"_id": "$name", "n": {"$sum": 1}, "top": {"$max": "$age"}})";
  const char* nested = R"({"_id": {"k": "$name", "deep": {"a": "$age"}}, "n": {"$sum": 1}})";
  const char* one_inside = R"({"_id": {"k": "$name"}, "n": {"$sum": 1}})";
  const std::vector<Case> cases = {
      {by_name, {.having = R"({"n": {"$gt": 1}, "top": 3, "_id": "Ann"})"}},
      {by_name, {.having = R"({"$or": [{"name": "Ann"}, {"n": 2}, {"zz1.x": 1}, {"_id.first": {"$exists": true}}]})"}},
      {by_name, {.sort = R"([["name", 1], ["n", -1], ["top", 1], ["_id", -1], ["n.x", 1]])"}},
      {nested, {.having = R"({"_id.k": "Ann", "_id.deep.a": {"$gte": 3}, "k": 1, "_id.deep.b": 1})"}},
      {nested, {.sort = R"([["_id.deep.a", -1], ["_id.k", 1], ["deep", 1]])"}},
      // A place above a key is an object: refused where it orders, unless "_id" holds one key.
      {nested, {.sort = R"([["_id.deep", 1]])"}},
      {nested, {.sort = R"([["_id", 1]])"}},
      {nested, {.having = R"({"_id.deep": {"a": 3}})"}},
      {one_inside, {.sort = R"([["_id", 1], ["_id.k", -1]])"}},
  };
  auto tail_of = [](const std::string& group, const Tail& tail) {
    std::string got = text("sqlite", group.c_str(), tail);
    std::size_t at = std::min(got.find(" HAVING "), got.find(" ORDER BY "));
    return got.starts_with("SELECT ") && at != std::string::npos ? got.substr(at) : got;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tail_of(padded_group(c.group), c.tail), tail_of(c.group, c.tail)) << c.group;
  }
}

TEST(GroupTranslate, ManyOutputsClashAsFew) {
  struct Case {
    const char* group;
    const char* projection;
    const char* expected;
  };
  const char* four = R"({"a": {"$sum": 1}, "b": {"$sum": 1}, "c": {"$sum": 1}, "d": {"$sum": 1}})";
  const char* two_keys = R"({"_id": {"a": "$name", "b": "$age"}, "n": {"$sum": 1}})";
  for (const auto& c : std::vector<Case>{
           // Equal paths.
           {R"({"_id": {"a": "$name"}, "_id.a": {"$max": "$age"}})", nullptr,
            "$group 的输出路径 \"_id.a\" 与 \"_id.a\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"a": 1, "x": "$a"})", R"(a0:["a"] a0_2:["x"])"},
           {R"({"_id": {"a": "$name"}, "_id.a": {"$max": "$age"}, "n": {"$sum": 1}})", R"({"_id": 0, "n": 1, "x": "$_id.a"})",
            "$group 的输出路径 \"x\" 与 \"x\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           // A later path below an earlier one, and above it.
           {R"({"a": {"$sum": 1}, "a.b": {"$sum": 1}})", nullptr,
            "$group 的输出路径 \"a\" 与 \"a.b\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {R"({"a": {"$sum": 1}, "a.b.c": {"$sum": 1}, "b": {"$sum": 1}})", nullptr,
            "$group 的输出路径 \"a\" 与 \"a.b.c\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"a": 1, "a.x": "$b"})",
            "$group 的输出路径 \"a\" 与 \"a.x\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"b": 1, "b.x": "$a"})",
            "$group 的输出路径 \"b.x\" 与 \"b\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"x": "$a", "y": "$b", "x ": "$c", "y.": "$d"})",
            "$group 的输出路径 \"y\" 与 \"y.\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"x..y": "$a", "x.": "$b"})",
            "$group 的输出路径 \"x..y\" 与 \"x.\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"x.y": "$a", "x": "$b"})",
            "$group 的输出路径 \"x.y\" 与 \"x\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           // Paths that share a start without one lying below the other.
           {four, R"({"x": "$a", "xy": "$b", "x_": "$c", "x.y": "$d", "_id": 0})",
            "$group 的输出路径 \"x\" 与 \"x.y\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"x": "$a", "xy": "$b", "x_": "$c", "x/y": "$d"})", R"(a0:["x"] a1:["xy"] a2:["x_"] a3:["x/y"])"},
           // The first path, in the order the outputs are placed, that clashes with a later one; then
           // the first such later one.
           {four, R"({"a": 1, "b": 1, "b.k": "$c", "a.k": "$d"})",
            "$group 的输出路径 \"a\" 与 \"a.k\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {four, R"({"p.q": "$a", "b": 1, "p": "$c", "p.r": "$d"})",
            "$group 的输出路径 \"p.q\" 与 \"p\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           // "_id" of an output that several rows share: checked before that output's clashes, after
           // the clashes of the outputs placed before it.
           {two_keys, R"({"_id": "$_id.a", "n": 1})",
            "$group 之后的 $project 把不唯一的输出 \"_id.a\" 放在 _id：行还原按 _id 合并行，拒绝翻译"},
           {two_keys, R"({"_id": "$_id.a", "_id.x": "$n"})",
            "$group 之后的 $project 把不唯一的输出 \"_id.a\" 放在 _id：行还原按 _id 合并行，拒绝翻译"},
           {two_keys, R"({"_id": "$_id.b", "k": "$_id.a", "k.x": "$n"})",
            "$group 的输出路径 \"k\" 与 \"k.x\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           {R"({"_id": "$name", "n": {"$sum": 1}})", R"({"_id": 1, "_id.x": "$n"})",
            "$group 的输出路径 \"_id\" 与 \"_id.x\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译"},
           // Nothing placed.
           {two_keys, R"({"a": "$_id.a.x", "b": "$_id.b.", "c": "$_i", "_id": 0})", "$group 查询没有可输出的分组键 / 聚合列"},
       }) {
    const std::optional<std::string> projection = c.projection ? std::optional<std::string>(c.projection) : std::nullopt;
    EXPECT_EQ(placement(c.group, projection), c.expected) << c.group << " " << (c.projection ? c.projection : "-");
    EXPECT_EQ(placement(padded_group(c.group), padded_projection(projection)), c.expected)
        << "padded: " << c.group << " " << (c.projection ? c.projection : "-");
  }
}

// Random groups and projections over a few overlapping paths (with empty segments among them): each
// gives the same columns or the same refusal with many outputs and entries as with few.
TEST(GroupTranslate, ManyOutputsAgreeWithFewOnRandomProjections) {
  const std::vector<std::string> paths = {"a", "b", "a.b", "a.c", "a.b.c", "b.a", "x", "x.", ".x", "a..b", "ab", "_id", "_id.a", "_id.b"};
  const std::vector<std::string> names = {"a", "b", "a.b", "x", "x.", "_id.a", "_id.a.b", ""};  // accumulators
  const std::vector<std::string> keys = {"a", "b", "a.b", "c", "d.e"};
  const std::vector<std::string> fields = {"$name", "$age", "$score"};
  std::mt19937 random(20260413);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 3000; ++round) {
    Json group = Json::object();
    switch (random() % 4) {
      case 0: break;
      case 1: group["_id"] = nullptr; break;
      case 2: group["_id"] = pick(fields); break;
      default: {
        Json id = Json::object();
        for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) id[pick(keys)] = pick(fields);
        group["_id"] = id;
      }
    }
    for (int k = static_cast<int>(random() % 4); k > 0; --k) group[pick(names)] = Json{{"$sum", 1}};
    std::optional<std::string> projection;
    if (random() % 5 != 0) {
      Json entries = Json::object();
      for (int k = static_cast<int>(random() % 5); k > 0; --k) {
        switch (random() % 3) {
          case 0: entries[pick(paths)] = random() % 2; break;
          case 1: entries[pick(paths)] = random() % 2 == 0; break;
          default: entries[pick(paths)] = "$" + pick(paths);
        }
      }
      projection = entries.dump();
    }
    const std::string few = placement(group.dump(), projection);
    EXPECT_EQ(placement(padded_group(group.dump()), padded_projection(projection)), few)
        << group.dump() << " " << projection.value_or("-");
  }
}

}  // namespace
}  // namespace quarnel::sql
