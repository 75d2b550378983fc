#include <gtest/gtest.h>

#include "dialect/filter.hpp"
#include "error.hpp"
#include "dialect/select.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

struct Translated {
  std::string sql;  // or the error text
  std::string params;
  std::vector<std::string> warnings;
};

// How the filter reaches the translation: read where the caller keeps it, or handed over (a find's
// filter is), when the translation takes its compared values apart instead of copying them.
enum class Road { Read, HandedOver };

// The condition over the table of `model` (User unless named), as a read (warnings collected) or a
// write (caveats fail).
Translated where(std::string_view backend_name, const Json& filter, bool read = true,
                 RelPredResolver* rel = nullptr, std::string_view model = "User", Road road = Road::Read) {
  Binder binder{backend(backend_name), {}};
  std::vector<std::string> warnings;
  Json handed_over = road == Road::HandedOver ? filter : Json();
  FilterScope scope{.alias = "t", .col = col_fn(schema(model)), .rel = rel, .binder = binder,
                    .warnings = read ? &warnings : nullptr,
                    .taken = road == Road::HandedOver ? &handed_over : nullptr};
  auto clause = scope.root(road == Road::HandedOver ? handed_over : filter);
  if (!clause) return {clause.error(), "", warnings};
  EXPECT_TRUE(binder.dialect().placeholders_match(clause->sql, binder.params.size())) << dump(filter);
  return {clause->sql, dump(Json(binder.params)), warnings};
}

struct Case {
  const char* backend;
  const char* filter;
  std::string sql;
  std::string params = "[]";
  std::vector<std::string> warnings = {};
};

// Each case on both roads: a filter handed over answers exactly as one that is only read.
void check(const std::vector<Case>& cases, bool read = true, std::string_view model = "User") {
  for (const auto& c : cases) {
    for (Road road : {Road::Read, Road::HandedOver}) {
      auto got = where(c.backend, Json::parse(c.filter), read, nullptr, model, road);
      const char* on = road == Road::Read ? " (read)" : " (handed over)";
      EXPECT_EQ(got.sql, c.sql) << c.backend << " " << c.filter << on;
      EXPECT_EQ(got.params, c.params) << c.backend << " " << c.filter << on;
      EXPECT_EQ(got.warnings, c.warnings) << c.backend << " " << c.filter << on;
    }
  }
}

const std::string kSqlitePresent = "instr(COALESCE(t.__present, ','), ',{},') > 0";
std::string present(const char* key) { return fill(kSqlitePresent, {key}); }

TEST(Filter, ComparisonsAndPlaceholders) {
  check({
      {"sqlite", R"(null)", ""},
      {"sqlite", R"({})", ""},
      {"pg", R"({"age": 5})", R"(t."age" = $1)", "[5]"},
      {"pg", R"({"age": 2.5})", R"(t."age" = CAST($1 AS double precision))", "[2.5]"},
      {"pg", R"({"age": 2.0})", R"(t."age" = CAST($1 AS double precision))", "[2.0]"},
      {"mysql", R"({"age": 2.5})", "t.`age` = ?", "[2.5]"},
      {"pg", R"({"age": {"$gte": 18, "$lt": 65}})", R"((t."age" >= $1 AND t."age" < $2))", "[18,65]"},
      {"sqlite", R"({"age": {"$gt": 1, "$lte": 9}, "name": "x", "active": true})",
       R"((t."active" = ? AND (t."age" > ? AND t."age" <= ?) AND t."name" = ?))", R"([true,1,9,"x"])"},
      {"pg", R"({"age": {"$in": [1, 2.5]}})", R"(t."age" IN ($1, CAST($2 AS double precision)))", "[1,2.5]"},
      {"sqlite", R"({"name": {"$eq": "Ann"}})", R"(t."name" = ?)", R"(["Ann"])"},
  });
}

TEST(Filter, NullsMissingKeysAndNegations) {
  check({
      // Equality with null needs the key present with a null value.
      {"sqlite", R"({"name": null})", R"((t."name" IS NULL AND )" + present("name") + ")"},
      {"sqlite", R"({"name": {"$eq": null}})", R"((t."name" IS NULL AND )" + present("name") + ")"},
      {"pg", R"({"name": null})", R"((t."name" IS NULL AND strpos(COALESCE(t.__present, ','), ',name,') > 0))"},
      {"sqlite", R"({"name": {"$ne": null}})", R"(t."name" IS NOT NULL)"},
      // Negations select the rows where the value is missing or null, as the document store does.
      {"sqlite", R"({"name": {"$ne": "Ann"}})", R"((t."name" <> ? OR t."name" IS NULL))", R"(["Ann"])"},
      {"sqlite", R"({"age": {"$nin": [1, 2]}})", R"((t."age" NOT IN (?, ?) OR t."age" IS NULL))", "[1,2]"},
      {"sqlite", R"({"age": {"$in": [1, null]}})", R"((t."age" IN (?) OR (t."age" IS NULL AND )" + present("age") + "))",
       "[1]"},
      {"sqlite", R"({"age": {"$nin": [1, null]}})",
       R"(((t."age" IN (?) OR (t."age" IS NULL AND )" + present("age") + "))) IS NOT TRUE", "[1]"},
      {"sqlite", R"({"age": {"$nin": [null]}})", R"(NOT ((t."age" IS NULL AND )" + present("age") + "))"},
      {"sqlite", R"({"age": {"$not": {"$gt": 5}}})", R"((t."age" > ?) IS NOT TRUE)", "[5]"},
      {"sqlite", R"({"name": {"$not": {"$exists": true}}})", "NOT (" + present("name") + ")"},
      {"sqlite", R"({"name": {"$not": {"$regex": "^a"}}})", R"((t."name" REGEXP ?) IS NOT TRUE)", R"(["^a"])"},
      {"sqlite", R"({"$nor": [{"age": 1}]})", R"((t."age" = ?) IS NOT TRUE)", "[1]"},
      {"sqlite", R"({"$nor": [{"name": {"$exists": false}}]})", "NOT (NOT (" + present("name") + "))"},
      // "$exists" reads its operand as the document store does: 0, null and "" ask for a missing field.
      {"sqlite", R"({"name": {"$exists": 0}})", "NOT (" + present("name") + ")"},
      {"sqlite", R"({"name": {"$exists": null}})", "NOT (" + present("name") + ")"},
      {"sqlite", R"({"name": {"$exists": ""}})", "NOT (" + present("name") + ")"},
      {"sqlite", R"({"name": {"$exists": 1}})", present("name")},
      {"sqlite", R"({"name": {"$exists": []}})", present("name")},
      {"sqlite", R"({"name": {"$exists": false}})", "NOT (" + present("name") + ")"},
      {"sqlite", R"({"name": {"$in": []}})", "0"},
      {"sqlite", R"({"name": {"$nin": []}})", "1"},
      {"pg", R"({"name": {"$in": []}})", "FALSE"},
      {"pg", R"({"name": {"$nin": []}})", "TRUE"},
  });
}

TEST(Filter, LogicalGroups) {
  check({
      {"pg", R"({"score": 3, "$or": [{"age": 1}, {"name": "x"}]})",
       R"(((t."age" = $1 OR t."name" = $2) AND t."score" = $3))", R"([1,"x",3])"},
      // Fixed order $and, $or, $nor, whatever the byte order of the keys.
      {"sqlite", R"({"$or": [{"age": 1}, {"age": 2}], "$nor": [{"age": 3}], "$and": [{"age": 4}]})",
       R"((t."age" = ? AND (t."age" = ? OR t."age" = ?) AND (t."age" = ?) IS NOT TRUE))", "[4,1,2,3]"},
      {"sqlite", R"({"$and": [{}, {"age": 1}]})", R"(t."age" = ?)", "[1]"},
      // An element that constrains nothing: "$or" always true, "$nor" always false; the numbers of
      // the dropped placeholders are reused.
      {"pg", R"({"$or": [{"age": 1}, {}], "name": "x"})", R"(t."name" = $1)", R"(["x"])"},
      {"pg", R"({"$nor": [{"age": 1}, {}], "name": "x"})", R"((FALSE AND t."name" = $1))", R"(["x"])"},
      {"sqlite", R"({"$nor": [{}]})", "0"},
      {"mysql", R"({"$nor": [{}]})", "0"},
      {"pg", R"({"$nor": [{}]})", "FALSE"},
  });
}

// The clauses of one group element are gathered in the group's own list: several stand as one
// (a AND b), a single one as itself, and an element whose clauses all drop out constrains nothing. A
// key met again in another element reads the same column, compared by each value's own type.
TEST(Filter, GroupElementsOfSeveralClauses) {
  const std::string empty_ops = "字段 t.\"{}\" 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效";
  check({
      {"sqlite", R"({"$or": [{"age": 1, "name": "x"}, {"age": 2}]})",
       R"(((t."age" = ? AND t."name" = ?) OR t."age" = ?))", R"([1,"x",2])"},
      {"pg", R"({"$or": [{"age": 2}, {"$and": [{"age": 1}], "name": "x"}]})",
       R"((t."age" = $1 OR (t."age" = $2 AND t."name" = $3)))", R"([2,1,"x"])"},
      {"sqlite", R"({"$nor": [{"age": 1, "name": "x"}]})", R"(((t."age" = ? AND t."name" = ?)) IS NOT TRUE)",
       R"([1,"x"])"},
      {"sqlite", R"({"$or": [{"age": 1}, {"age": {}, "name": {}}], "score": 3})", R"(t."score" = ?)", "[3]",
       {fill(empty_ops, {"age"}), fill(empty_ops, {"name"})}},
      {"sqlite", R"({"$or": [{"meta.a": 1}, {"meta.a": "x"}, {"age": "x"}]})",
       R"((CASE WHEN json_type(t."meta", '$.a') IN ('integer', 'real') THEN json_extract(t."meta", '$.a') END = ? OR )"
       R"(CASE WHEN json_type(t."meta", '$.a') = 'text' THEN json_extract(t."meta", '$.a') END = ? OR 0))",
       R"([1,"x"])"},
  });
}

// The deepest parenthesis nesting of a statement text (no literals in these).
int nesting(const std::string& sql) {
  int depth = 0, deepest = 0;
  for (char c : sql) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

TEST(Filter, LongGroupsStayFlatAndShallow) {
  auto branches = [](int n) {
    Json any = Json::array();
    for (int i = 0; i < n; ++i) any.push_back({{"age", i}});
    return Json{{"$or", any}};
  };
  std::string flat;
  for (int i = 0; i < 64; ++i) flat += (i ? " OR " : "") + std::string(R"(t."age" = ?)");
  EXPECT_EQ(where("sqlite", branches(64)).sql, "(" + flat + ")");
  // One more clause than fits side by side: the last two share a pair of parentheses.
  std::string split = "(" + flat.substr(0, flat.rfind(" OR ")) + R"( OR (t."age" = ? OR t."age" = ?)))";
  EXPECT_EQ(where("sqlite", branches(65)).sql, split);
  // "$and" and "$nor" take the same shape; an "$or" that one element leaves unconstrained drops all
  // its values, however many were bound before that element.
  auto group = [&branches](const char* op, int n) { return Json{{op, branches(n)["$or"]}}; };
  std::string and_split = split;
  for (std::size_t at = and_split.find(" OR "); at != std::string::npos; at = and_split.find(" OR ", at)) {
    and_split.replace(at, 4, " AND ");
  }
  EXPECT_EQ(where("sqlite", group("$and", 65)).sql, and_split);
  EXPECT_EQ(where("sqlite", group("$nor", 65)).sql, "(" + split + ") IS NOT TRUE");
  Json unconstrained = branches(70);
  unconstrained["$or"].push_back(Json::object());
  unconstrained["name"] = "x";
  auto dropped = where("pg", unconstrained);
  EXPECT_EQ(dropped.sql, R"(t."name" = $1)");
  EXPECT_EQ(dropped.params, R"(["x"])");
  for (const char* backend : {"sqlite", "pg", "mysql"}) {
    auto many = where(backend, branches(10000));
    EXPECT_EQ(nesting(many.sql), 3) << backend;
    EXPECT_EQ(Json::parse(many.params).size(), 10000u) << backend;
    EXPECT_TRUE(many.sql.ends_with(backend == std::string("pg") ? "= $10000)))" : "= ?)))")) << backend;
  }
}

// The statement's head goes in front of its condition whether the condition's buffer has room for
// it (a long group's text) or not; no condition, no WHERE.
TEST(Filter, StatementTextWithItsCondition) {
  const std::string long_condition = "(t.\"age\" = ? OR t.\"name\" = ? OR t.\"age\" = ?)";
  struct RoomCase {
    std::string condition;
    std::size_t room;  // bytes reserved past the condition
  };
  const std::vector<RoomCase> cases = {
      {"", 0}, {"", 100}, {"a = ?", 0}, {long_condition, 0}, {long_condition, 21}, {long_condition, 1000},
  };
  for (const auto& c : cases) {
    WhereClause where{c.condition, true};
    where.sql.reserve(where.sql.size() + c.room);
    const std::string expected = c.condition.empty() ? "SELECT 1 FROM t" : "SELECT 1 FROM t WHERE " + c.condition;
    EXPECT_EQ(with_where("SELECT 1 FROM t", std::move(where)), expected) << c.condition << " " << c.room;
  }
}

// A column of a declared type never meets a value of another JSON type: decided here, as the document
// store decides it, never left to the server's coercion or type error.
TEST(Filter, ValuesOfAnotherTypeNeverMeetAColumn) {
  check({
      {"sqlite", R"({"age": "30"})", "0"},
      {"mysql", R"({"age": "30"})", "0"},
      {"pg", R"({"active": "true"})", "FALSE"},
      {"mysql", R"({"active": 1})", "0"},
      {"mysql", R"({"score": {"$gt": "x"}})", "0"},
      {"sqlite", R"({"name": 5})", "0"},
      {"sqlite", R"({"_id": 5})", "0"},
      {"pg", R"({"age": [30]})", "FALSE"},
      {"sqlite", R"({"age": {"$regex": "^3"}})", "0"},
      // Negations of such a comparison select every row, missing values included.
      {"sqlite", R"({"age": {"$ne": "30"}})", "1"},
      {"sqlite", R"({"age": {"$not": {"$gt": "x"}}})", "NOT (0)"},
      {"pg", R"({"age": {"$nin": ["30", true]}})", "TRUE"},
      // In a list only the values of the column's type are compared.
      {"sqlite", R"({"age": {"$in": ["30", 30, true, 2.5]}})", R"(t."age" IN (?, ?))", "[30,2.5]"},
      {"sqlite", R"({"age": {"$in": ["30", null]}})", R"((t."age" IS NULL AND )" + present("age") + ")"},
      {"pg", R"({"age": {"$nin": ["30", 4]}})", R"((t."age" NOT IN ($1) OR t."age" IS NULL))", "[4]"},
      // Same-type comparisons are unchanged; an undeclared name has no column, so no value meets it.
      {"pg", R"({"age": 2.5, "score": 3, "active": false, "name": "x"})",
       R"((t."active" = $1 AND t."age" = CAST($2 AS double precision) AND t."name" = $3 AND t."score" = $4))",
       R"([false,2.5,"x",3])"},
      {"sqlite", R"({"nosuch": "x"})", "0"},
  });
}

// Null is equal to null alone and neither greater nor less than anything: "$gte"/"$lte" null select
// what equality with null selects (the key there holding null), "$gt"/"$lt" null nothing, on a plain
// column and on a JSON path alike, and their negations turn that around. Writes read them the same.
TEST(Filter, NullInARangeComparison) {
  const std::string age_null = R"((t."age" IS NULL AND )" + present("age") + ")";
  const std::string pg_age_null = R"((t."age" IS NULL AND strpos(COALESCE(t.__present, ','), ',age,') > 0))";
  const std::vector<Case> cases{
      {"sqlite", R"({"age": {"$gte": null}})", age_null},
      {"sqlite", R"({"age": {"$lte": null}})", age_null},
      {"pg", R"({"age": {"$lte": null}})", pg_age_null},
      {"mysql", R"({"createdBy": {"$gte": null}})",
       "(t.`createdBy` IS NULL AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',createdBy,') > 0)"},
      {"sqlite", R"({"nosuch": {"$gte": null}})", "0"},  // no column: missing from every row
      {"sqlite", R"({"age": {"$gt": null}})", "0"},
      {"pg", R"({"age": {"$lt": null}})", "FALSE"},
      {"sqlite", R"({"nosuch": {"$lt": null}})", "0"},
      {"sqlite", R"({"age": {"$gte": null, "$lte": null}})", "(" + age_null + " AND " + age_null + ")"},
      {"sqlite", R"({"age": {"$gte": null, "$gt": 5}})", R"((t."age" > ? AND )" + age_null + ")", "[5]"},
      // Negations: every row but those holding null; every row.
      {"sqlite", R"({"$nor": [{"createdBy": {"$lte": null}}]})",
       R"(NOT ((t."createdBy" IS NULL AND )" + present("createdBy") + "))"},
      {"sqlite", R"({"age": {"$not": {"$gte": null}}})", "NOT (" + age_null + ")"},
      {"sqlite", R"({"age": {"$not": {"$gt": null}}})", "NOT (0)"},
      {"pg", R"({"$nor": [{"age": {"$lt": null}}]})", "NOT (FALSE)"},
      // A JSON path: the value there is JSON null.
      {"sqlite", R"({"meta.level": {"$gte": null}})", R"(json_type(t."meta", '$.level') = 'null')"},
      {"pg", R"({"meta.level": {"$lte": null}})", R"(jsonb_typeof(t."meta" #> '{level}') = 'null')"},
      {"mysql", R"({"meta.level": {"$gt": null}})", "0"},
      {"sqlite", R"({"meta.level": {"$not": {"$lte": null}}})", R"((json_type(t."meta", '$.level') = 'null') IS NOT TRUE)"},
  };
  check(cases);
  check(cases, false);
}

// A name the table has no column for is missing from every row, as it is from every document: a name
// in another letter case (SQLite and MariaDB would read the declared column), a path below a scalar
// field, the present list's own column, an undeclared name. The condition is answered as on a row
// that lacks the field, a constant: the name never reaches the statement, nor do its values.
TEST(Filter, NamesWithoutAColumnAreMissingFromEveryRow) {
  const std::vector<Case> cases{
      {"sqlite", R"({"NAME": "Ann"})", "0"},
      {"mysql", R"({"Name": {"$regex": "^A"}})", "0"},
      {"pg", R"({"AGE": {"$gt": 1}})", "FALSE"},
      {"sqlite", R"({"_ID": "u1"})", "0"},
      {"sqlite", R"({"__present": {"$regex": ",name,"}})", "0"},
      {"sqlite", R"({"name.first": "x"})", "0"},
      {"sqlite", R"({"Meta.color": "red"})", "0"},
      {"sqlite", R"({"TAGS": "red"})", "0"},
      {"sqlite", R"({"nosuch": {"$in": ["x", 1]}})", "0"},
      // Equality with null asks for the key with a null value, as on a declared column.
      {"sqlite", R"({"NAME": null})", "0"},
      {"sqlite", R"({"NAME": {"$in": [null]}})", "0"},
      {"sqlite", R"({"NAME": {"$ne": null}})", "0"},
      {"sqlite", R"({"NAME": {"$exists": true}})", "0"},
      // What a missing field meets: a negation, "$exists": false.
      {"sqlite", R"({"NAME": {"$ne": "Ann"}})", "1"},
      {"pg", R"({"NAME": {"$nin": ["Ann", null]}})", "TRUE"},
      {"sqlite", R"({"NAME": {"$exists": false}})", "1"},
      {"sqlite", R"({"NAME": {"$exists": 0}})", "1"},
      {"sqlite", R"({"NAME": {"$exists": null}})", "1"},
      {"mysql", R"({"NAME": {"$not": {"$regex": "^A"}}})", "1"},
      {"sqlite", R"({"NAME": {"$not": {"$ne": "Ann"}}})", "0"},
      {"sqlite", R"({"NAME": {"$ne": "Ann", "$exists": true}})", "0"},
      // Beside real columns, whose values alone are bound.
      {"pg", R"({"AGE": {"$ne": 5}, "age": 5})", R"((TRUE AND t."age" = $1))", "[5]"},
      {"sqlite", R"({"$or": [{"PASSWORD": {"$regex": "^s3"}}, {"name": "Ann"}]})", R"((0 OR t."name" = ?))", R"(["Ann"])"},
      {"pg", R"({"$nor": [{"Name": "x"}, {"age": {"$gt": 3}}]})", R"(((FALSE OR t."age" > $1)) IS NOT TRUE)", "[3]"},
      // Refused as on a column.
      {"sqlite", R"({"NAME": {"$in": "x"}})", "$in/$nin 需要数组（字段 t.\"NAME\"），拒绝静默丢弃该条件", ""},
      {"sqlite", R"({"NAME": {"$size": 1}})", "不支持的过滤条件操作符: $size（字段 t.\"NAME\"；SQL 侧无法安全翻译，拒绝静默丢弃）", ""},
      {"sqlite", R"({"a,b": null})", "字段名 \"a,b\" 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断", ""},
  };
  check(cases);
  check(cases, false);  // a write's condition alike
  // Caveats as on a column: a warning on a read, the error of a write.
  const std::string empty = "字段 t.\"NAME\" 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效";
  check({{"sqlite", R"({"NAME": {}})", "", "[]", {empty}}});
  check({{"sqlite", R"({"NAME": {}})", empty, ""}}, false);
  // Declared, the present list's name is still no field's column.
  check({{"sqlite", R"({"__present": {"$regex": ",it's,"}})", "0"}, {"sqlite", R"({"__present": null})", "0"}}, true,
        "Hostile");
  // A path through a relation or a computed field may be in a document a stage made: refused.
  const std::string unmapped = "SQL 后端无法翻译字段 \"{}\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表";
  check({{"sqlite", R"({"user.name": "Ann"})", fill(unmapped, {"user.name"}), ""},
         {"sqlite", R"({"label": "x"})", fill(unmapped, {"label"}), ""},
         {"sqlite", R"({"User.name": "Ann"})", "0"}},
        true, "Order");
}

TEST(Filter, WholeJsonColumns) {
  const std::string u2 =
      "对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite "
      "保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）";
  check({
      {"sqlite", R"({"tags": "red"})",
       R"(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE json_each.value = ? AND json_each.type = 'text'))",
       R"(["red"])"},
      {"sqlite", R"({"tags": true})",
       R"(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE json_each.value = ? AND json_each.type IN ('true', 'false')))",
       "[true]"},
      {"pg", R"({"tags": {"$ne": "red"}})", R"((t."tags" @> $1::jsonb) IS NOT TRUE)", R"(["[\"red\"]"])"},
      {"pg", R"({"tags": 5})", R"(t."tags" @> $1::jsonb)", R"(["[5]"])"},
      {"mysql", R"({"tags": 5})", "JSON_OVERLAPS(t.`tags`, ?)", R"(["5"])"},
      {"mysql", R"({"tags": {"$eq": "a"}})", "JSON_OVERLAPS(t.`tags`, ?)", R"(["\"a\""])"},
      {"sqlite", R"({"tags": ["a", "b"]})", R"(json(t."tags") = json(?))", R"(["[\"a\",\"b\"]"])"},
      {"pg", R"({"tags": ["a"]})", R"(t."tags" = $1::jsonb)", R"(["[\"a\"]"])"},
      {"mysql", R"({"tags": ["a"]})", "JSON_EXTRACT(t.`tags`, '$') = JSON_EXTRACT(?, '$')", R"(["[\"a\"]"])"},
      {"sqlite", R"({"tags": {"$ne": ["a"]}})", R"((json(t."tags") <> json(?) OR t."tags" IS NULL))", R"(["[\"a\"]"])"},
      {"sqlite", R"({"tags": {"$eq": 1, "$ne": 2}})",
       R"((EXISTS (SELECT 1 FROM json_each(t."tags") WHERE json_each.value = ? AND json_each.type IN ('integer', 'real'))) IS NOT TRUE)",
       "[2]"},
      {"sqlite", R"({"tags": {"$exists": true, "$eq": "x"}})",
       R"((EXISTS (SELECT 1 FROM json_each(t."tags") WHERE json_each.value = ? AND json_each.type = 'text') AND )" +
           present("tags") + ")",
       R"(["x"])"},
      {"sqlite", R"({"meta": {"$exists": false}})", "NOT (" + present("meta") + ")"},
      {"sqlite", R"({"meta": {"$exists": "no"}})", present("meta")},
      {"sqlite", R"({"meta": {"$exists": 0}})", "NOT (" + present("meta") + ")"},
      {"pg", R"({"meta": {"a": 1}})", R"(t."meta" = $1::jsonb)", R"(["{\"a\":1}"])", {fill(u2, {"postgres"})}},
      {"sqlite", R"({"meta": {}})", R"(json(t."meta") = json(?))", R"(["{}"])", {fill(u2, {"sqlite"})}},
  });
}

TEST(Filter, JsonPathsCompareByJsonType) {
  const std::string dash_one =
      "JSON_EXTRACT(JSON_EXTRACT(t.`meta`, '$.*'), JSON_UNQUOTE(JSON_SEARCH(CONVERT(JSON_KEYS(t.`meta`) USING utf8mb4) "
      "COLLATE utf8mb4_bin, 'one', '-1' COLLATE utf8mb4_bin)))";
  const std::string pg_level = R"(CASE WHEN jsonb_typeof(t."meta" #> '{level}') = 'number' THEN (t."meta" #>> '{level}')::numeric END)";
  const std::string sqlite_level_num =
      R"(CASE WHEN json_type(t."meta", '$.level') IN ('integer', 'real') THEN json_extract(t."meta", '$.level') END)";
  const std::string sqlite_level_text =
      R"(CASE WHEN json_type(t."meta", '$.level') = 'text' THEN json_extract(t."meta", '$.level') END)";
  check({
      {"sqlite", R"({"meta.level": "5"})", sqlite_level_text + " = ?", R"(["5"])"},
      {"pg", R"({"meta.level": {"$gt": 5}})", pg_level + " > $1", "[5]"},
      {"pg", R"({"meta.level": {"$lt": 9.5}})", pg_level + " < CAST($1 AS double precision)", "[9.5]"},
      {"mysql", R"({"meta.flag": true})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.flag')) = 'BOOLEAN' THEN "
       "(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.flag')) = 'true') END = ?",
       "[true]"},
      // MySQL and MariaDB compare an integer exactly (as a DECIMAL), a double as a DOUBLE.
      {"mysql", R"({"meta.level": 5})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.level')) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', "
       "'DECIMAL') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.level')) AS DECIMAL(65,30)) END = ?",
       "[5]"},
      {"mysql", R"({"meta.level": 5.5})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.level')) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', "
       "'DECIMAL') THEN (JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.level')) + 0) END = ?",
       "[5.5]"},
      // Strings inside JSON carry a padding collation there: compared as bytes ("a " is not "a"), while a
      // regular expression reads characters.
      {"mysql", R"({"meta.note": {"$gt": "a"}})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.note')) = 'STRING' THEN "
       "CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.note')) AS BINARY) END > ?",
       R"(["a"])"},
      {"mysql", R"({"meta.note": {"$regex": "^a"}})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.note')) = 'STRING' THEN "
       "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.note')) END REGEXP CONCAT('(?-i)', ?)",
       R"(["^a"])"},
      // MariaDB's path cannot name a key that begins with "-": its value is found by the key's place
      // among JSON_KEYS, the key a LIKE pattern with "%", "_" escaped, the rest of the path below it.
      {"mysql", R"({"meta.-1": 8})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(" + dash_one + ", '$')) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', "
       "'DECIMAL') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(" + dash_one + ", '$')) AS DECIMAL(65,30)) END = ?",
       "[8]"},
      {"mysql", R"({"meta.x.-a_%.y": {"$exists": true}})",
       "JSON_EXTRACT(JSON_EXTRACT(JSON_EXTRACT(JSON_EXTRACT(t.`meta`, '$.x'), '$.*'), JSON_UNQUOTE(JSON_SEARCH(CONVERT(JSON_KEYS("
       "JSON_EXTRACT(t.`meta`, '$.x')) USING utf8mb4) COLLATE utf8mb4_bin, 'one', '-a\\\\_\\\\%' COLLATE utf8mb4_bin))), "
       "'$.y') IS NOT NULL"},
      {"mysql", R"({"meta.-\"": 1})",
       "字段 \"meta.-\\\"\" 的 JSON 路径段 \"-\\\"\" 以 \"-\" 开头且含双引号、反斜杠或控制字符：mysql 后端（MariaDB）的 JSON 路径无法寻址这样的键，拒绝翻译", ""},
      // MariaDB compares array members as doubles: an integer that a double may confuse is refused there.
      {"mysql", R"({"tags": 9007199254740993})",
       "字段 tags 的数组成员条件：整数 9007199254740993 不在 ±2^53 之内，mysql 后端（MariaDB）按双精度比较数组成员，会把相邻的整数当成相等，拒绝翻译", ""},
      {"mysql", R"({"tags": -9007199254740992})",
       "字段 tags 的数组成员条件：整数 -9007199254740992 不在 ±2^53 之内，mysql 后端（MariaDB）按双精度比较数组成员，会把相邻的整数当成相等，拒绝翻译", ""},
      {"mysql", R"({"tags": -9007199254740991})", "JSON_OVERLAPS(t.`tags`, ?)", R"(["-9007199254740991"])"},
      {"sqlite", R"({"meta.-1": 8})",
       R"(CASE WHEN json_type(t."meta", '$."-1"') IN ('integer', 'real') THEN json_extract(t."meta", '$."-1"') END = ?)", "[8]"},
      {"sqlite", R"({"meta.level": {"$ne": 5}})",
       "(" + sqlite_level_num + " <> ? OR " + sqlite_level_num + " IS NULL)", "[5]"},
      {"sqlite", R"({"meta.level": {"$in": [1, "1", 2]}})",
       "(" + sqlite_level_num + " IN (?, ?) OR " + sqlite_level_text + " IN (?))", R"([1,2,"1"])"},
      {"sqlite", R"({"meta.level": {"$nin": [1]}})",
       "(" + sqlite_level_num + " NOT IN (?) OR " + sqlite_level_num + " IS NULL)", "[1]"},
      // JSON null is null; a missing path is not null.
      {"pg", R"({"meta.color": null})", R"(jsonb_typeof(t."meta" #> '{color}') = 'null')"},
      {"mysql", R"({"meta.color": null})", "JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.color')) = 'NULL'"},
      {"sqlite", R"({"meta.color": {"$ne": null}})", R"(NOT (json_type(t."meta", '$.color') = 'null'))"},
      {"sqlite", R"({"meta.color": {"$not": {"$eq": null}}})", R"((json_type(t."meta", '$.color') = 'null') IS NOT TRUE)"},
      {"sqlite", R"({"meta.color": {"$exists": false}})", R"(NOT (json_type(t."meta", '$.color') IS NOT NULL))"},
      {"pg", R"({"meta.color": {"$exists": true}})", R"((t."meta" #> '{color}') IS NOT NULL)"},
      {"mysql", R"({"meta.color": {"$exists": true}})", "JSON_EXTRACT(t.`meta`, '$.color') IS NOT NULL"},
      {"sqlite", R"({"tags.0": "red"})",
       R"(CASE WHEN json_type(t."tags", '$[0]') = 'text' THEN json_extract(t."tags", '$[0]') END = ?)", R"(["red"])"},
      {"mysql", R"({"meta.name": {"$regex": "^A"}})",
       "CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.name')) = 'STRING' THEN JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, "
       "'$.name')) END REGEXP CONCAT('(?-i)', ?)",
       R"(["^A"])"},
  });
}

TEST(Filter, RegexAndCaveats) {
  const std::string empty_ops =
      "字段 t.\"age\" 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效";
  check({
      {"pg", R"({"name": {"$regex": "^a", "$options": "i"}})", R"(t."name" ~* $1)", R"(["^a"])"},
      {"pg", R"({"name": {"$regex": "^a"}})", R"(t."name" ~ $1)", R"(["^a"])"},
      {"mysql", R"({"name": {"$regex": "^a"}})", "t.`name` REGEXP CONCAT('(?-i)', ?)", R"(["^a"])"},
      {"mysql", R"({"name": {"$regex": "^a", "$options": "ix"}})", "t.`name` REGEXP CONCAT('(?i)', ?)", R"(["^a"])",
       {"$regex 的 $options 含后端 mysql 无法表达的 flags（x），相应语义无法生效（字段 t.`name`）"}},
      {"sqlite", R"({"name": {"$regex": "^a", "$options": "im"}})", R"(t."name" REGEXP ?)", R"(["^a"])",
       {"$regex 的 $options 含后端 sqlite 无法表达的 flags（im），相应语义无法生效（字段 t.\"name\"）"}},
      {"sqlite", R"({"name": {"$regex": "^a", "$options": 5}})", R"(t."name" REGEXP ?)", R"(["^a"])"},
      {"sqlite", R"({"name": {"$options": "i"}})", "", "[]",
       {"$options 出现在没有 $regex 的条件中（字段 t.\"name\"），该修饰符无法生效"}},
      {"sqlite", R"({"age": {}})", "", "[]", {empty_ops}},
      {"sqlite", R"({"age": {"$not": {}}})", "", "[]", {empty_ops}},
  });
  // Without a warnings list (the writes) every caveat is the error.
  check(
      {
          {"sqlite", R"({"age": {}})", empty_ops, ""},
          {"sqlite", R"({"$nor": [{"age": {"$not": {}}}]})", empty_ops, ""},
          {"sqlite", R"({"name": {"$options": "i"}})", "$options 出现在没有 $regex 的条件中（字段 t.\"name\"），该修饰符无法生效",
           ""},
          {"pg", R"({"meta": {"a": 1}})",
           "对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / "
           "SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）",
           ""},
      },
      false);
}

TEST(Filter, Refusals) {
  check({
      {"sqlite", R"([1])", "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"(5)", "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"("x")", "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"(true)", "filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$and": 5})", "$and 需要数组", ""},
      {"sqlite", R"({"$nor": []})", "$nor 需要非空数组", ""},
      {"sqlite", R"({"$or": []})", "$or 需要非空数组", ""},
      // Every logical group needs a non-empty array of condition objects: anything else would drop
      // the group's condition, or the whole WHERE.
      {"sqlite", R"({"$and": [], "age": 1})", "$and 需要非空数组", ""},
      {"mysql", R"({"$and": {"age": 1}})", "$and 需要数组", ""},
      {"pg", R"({"$or": [null, {"name": "A"}]})", "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$or": [{"age": 1}, null]})", "$or 的元素必须是条件对象：第 2 个是 null（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$and": [null]})", "$and 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$nor": [{"age": 1}, [{"age": 2}]]})", "$nor 的元素必须是条件对象：第 2 个是 array（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$or": [{"$and": [{"age": 1}, 5]}]})", "$and 的元素必须是条件对象：第 2 个是 number（拒绝静默按「无过滤」处理）", ""},
      {"sqlite", R"({"$expr": {}})", "不支持的过滤条件操作符: $expr（SQL 侧无法安全翻译，拒绝静默丢弃）", ""},
      {"sqlite", R"({"age": {"gt": 5}})",
       "不支持的过滤条件操作符: gt（字段 t.\"age\"；SQL 侧无法安全翻译，拒绝静默丢弃）", ""},
      {"mysql", R"({"age": {"$size": 2}})",
       "不支持的过滤条件操作符: $size（字段 t.`age`；SQL 侧无法安全翻译，拒绝静默丢弃）", ""},
      {"sqlite", R"({"age": {"$in": "red"}})", "$in/$nin 需要数组（字段 t.\"age\"），拒绝静默丢弃该条件", ""},
      {"sqlite", R"({"name": {"$regex": 5}})", "$regex 需要字符串模式（字段 t.\"name\"），拒绝静默丢弃该条件", ""},
      {"sqlite", R"({"tags": null})",
       "JSON 字段 \"tags\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃", ""},
      {"sqlite", R"({"meta": 5})",
       "JSON 字段 \"meta\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃", ""},
      {"sqlite", R"({"meta": {"a": 1, "$exists": true}})", "JSON 字段 \"meta\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）",
       ""},
      {"sqlite", R"({"tags": {"$size": 2}})",
       "JSON 字段 \"tags\" 不支持条件操作符 $size（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）", ""},
      {"sqlite", R"({"meta.list": [1]})",
       "JSON 路径 json_extract(t.\"meta\", '$.list') 的条件取值须为数字、字符串、布尔或 null（收到 array），拒绝静默丢弃该条件",
       ""},
      {"sqlite", R"({"meta..a": 1})", "字段 \"meta..a\" 的 JSON 路径含空段，拒绝翻译", ""},
      {"sqlite", R"({"meta.": 1})", "字段 \"meta.\" 的 JSON 路径含空段，拒绝翻译", ""},
  });
  // A declared field with a comma in its name: its null test cannot read the present list.
  check({{"sqlite", R"({"a,b": null})", "字段名 \"a,b\" 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断", ""},
         {"sqlite", R"({"a,b": 1})", R"(t."a,b" = ?)", "[1]"}},
        true, "Hostile");
}

TEST(Filter, HostileKeysStayNamesOrLiterals) {
  check({
      {"pg", R"({"meta.x'); DROP TABLE users; --": 1})",
       R"(CASE WHEN jsonb_typeof(t."meta" #> '{"x''); DROP TABLE users; --"}') = 'number' THEN (t."meta" #>> '{"x''); DROP TABLE users; --"}')::numeric END = $1)",
       "[1]"},
  });
  check({
      {"sqlite", R"({"we\"ird": {"$exists": true}, "it's": null})",
       R"(((t."it's" IS NULL AND instr(COALESCE(t.__present, ','), ',it''s,') > 0) AND instr(COALESCE(t.__present, ','), ',we"ird,') > 0))"},
      {"mysql", R"({"back\\slash": null})",
       R"((t.`back\slash` IS NULL AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), ',back\\slash,') > 0))"},
      {"pg", R"({"na_me%": {"$exists": true}})", R"(strpos(COALESCE(t.__present, ','), ',na_me%,') > 0)"},
      {"mysql", R"({"a`b": 1})", "t.`a``b` = ?", "[1]"},
  }, true, "Hostile");
}

// A resolver that claims the keys of relation predicates: it is asked before the column mapping.
struct FakeResolver : RelPredResolver {
  Result<std::optional<WhereClause>> resolve(std::string_view key, const Json&, Binder& binder,
                                             std::vector<std::string>*) override {
    if (key == "__rp0__posts.0") return WhereClause{"EXISTS (SELECT 1 WHERE " + binder.bind(1) + " = 1)", false};
    if (key == "__rp1__bad.0") return fail(std::string("resolver refused"));
    return std::nullopt;
  }
};

TEST(Filter, RelationPredicateResolverComesFirst) {
  FakeResolver rel;
  auto ok = where("pg", R"({"__rp0__posts.0": {"$exists": true}, "age": 3})"_json, true, &rel);
  EXPECT_EQ(ok.sql, R"((EXISTS (SELECT 1 WHERE $1 = 1) AND t."age" = $2))");
  EXPECT_EQ(ok.params, "[1,3]");
  EXPECT_EQ(where("pg", R"({"__rp1__bad.0": {"$exists": true}})"_json, true, &rel).sql, "resolver refused");
}

}  // namespace
}  // namespace quarnel::sql
