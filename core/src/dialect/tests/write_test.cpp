/*
 * Checks the SQL that translate writes for deleteMany, insertOne, insertMany, updateMany and
 * findOneAndUpdate, backend by backend, on the accounts fixture and a few ad hoc registries. Most
 * cases go through statements, which merges a short command over a base one and renders each
 * statement as one text line. In the same call it translates the command again, handed over by
 * value, and insists that giving up its values changes nothing. The expected text spells out the
 * __present bookkeeping, the placeholders of each backend and the MySQL statement sequences used
 * instead of RETURNING or ON CONFLICT. An error expectation is the translator's refusal text
 * verbatim.
 */
#include <gtest/gtest.h>

#include "dialect/translate.hpp"
#include "dialect/write.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// A command handed over may give its values up to the statements instead of copying them: it must
// translate to the very statements (or the very error) the command read in place gives.
void expect_same_when_handed_over(Backend backend, const Json& cmd, const Result<Json>& read_in_place) {
  // Json(cmd) hands translate_statements a temporary, so it may move values out of it; cmd itself
  // stays untouched for the failure messages.
  auto taken = translate_statements(backend, Json(cmd), registry());
  // When either side fails, both must fail, and with the same text; a success on one side and a
  // failure on the other shows up through has_value.
  if (!read_in_place || !taken) {
    EXPECT_EQ(taken.has_value(), read_in_place.has_value()) << dump(cmd);
    if (!read_in_place && !taken) {
      EXPECT_EQ(taken.error(), read_in_place.error()) << dump(cmd);
    }
    return;
  }
  Json stmts = Json::array();
  // The rvalue to_value lets each statement give up its parameters as well; only the stmts member
  // of the in-place result is compared, not its warnings.
  for (auto& stmt : taken->stmts) stmts.push_back(std::move(stmt).to_value());
  EXPECT_EQ(dump(stmts), dump(read_in_place->at("stmts"))) << dump(cmd);
}

// Each statement as "text | params | isWrite | returning", one per line, or the error.
std::string statements(const char* backend_name, const char* kind, const char* extra) {
  // The base command; each key of extra replaces its member, so an extra carrying "collection" or
  // "namespace" (e.g. {"collection": "nowhere"}) retargets it.
  Json cmd{{"kind", kind}, {"collection", "accounts"}, {"source", "default"}, {"namespace", nullptr}};
  // Json::parse throws on malformed text, so a broken extra fails the test as an exception rather
  // than as an unequal string.
  Json parsed = Json::parse(extra);
  for (const auto& [key, value] : parsed.items()) cmd[key] = value;
  auto out = translate(backend(backend_name), cmd, registry());
  // Every case, error or not, is translated a second time handed over before its text is examined.
  expect_same_when_handed_over(backend(backend_name), cmd, out);
  if (!out) return out.error();
  // A successful case must carry no warnings and no unsupported entries, so a translation that
  // only warned fails here.
  EXPECT_EQ(dump(out->at("warnings")), "[]");
  EXPECT_EQ(dump(out->at("unsupported")), "[]");
  std::string text;
  // One line per statement, in the field order the Case expectations spell out; "returning" is the
  // RETURNING column list, empty where the statement has none, even for a read-back SELECT.
  for (const auto& stmt : out->at("stmts")) {
    text += stmt.at("text").get<std::string>() + " | " + dump(stmt.at("params")) + " | " +
            dump(stmt.at("isWrite")) + " | " + dump(stmt.at("returning")) + "\n";
  }
  return text;
}

// One expectation: a backend name as backend() takes it ("sqlite", "pg", "mysql"), the command
// kind, a Json object merged over the base command, and either the statement lines or the exact
// error.
struct Case {
  const char* backend;
  const char* kind;
  const char* extra;
  std::string expected;
};

// Each case reports its backend and extra on a mismatch, so a failing row names itself.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(statements(c.backend, c.kind, c.extra), c.expected) << c.backend << " " << c.extra;
}

// The refusal for an upsert whose new row would get no _id, shared by the cases that reach it
// through a missing _id and through a null one.
constexpr std::string_view kNoId =
    "upsert 插入的新行没有 _id：条件与 $setOnInsert 都没有给出 _id，SQL 表不会生成它。请由 Host 提供 _id"
    "（在 upsert 数据中给出 \"_id\"，或为模型设置 idPrefix 并传入 new_id）";

// The full accounts column list a write hands back when no projection narrows it: _id first, then
// the declared fields in byte order ("a,b" before "active", since ',' sorts before 'c'), then
// __present.
const std::string kReturned = R"(["_id","a,b","active","age","email","it's","meta","name","score","tags","__present"])";

// A declared field named like the present-list column never reaches a write.
TEST(Write, RefusesAFieldNamedLikeThePresentColumn) {
  // A registry whose one model declares a field under the present-list column's own name; each of
  // the five writes below tries to store it through a different path: insertOne, insertMany, $set,
  // $unset and $setOnInsert.
  const Registry reg = registry_of({R"({"name": "Keeper", "collection": "keepers", "timestamps": false,
                                         "fields": {"__present": "string", "name": "string"}})"_json});
  // The text expected from all fifteen command-and-backend pairs.
  const std::string refused = "字段名 \"__present\" 与记录存在字段的 __present 列同名，拒绝写入";
  for (const char* extra : {
           R"({"kind": "insertOne", "doc": {"_id": "k1", "__present": ",name,"}})",
           R"({"kind": "insertMany", "docs": [{"_id": "k1", "__present": "x"}]})",
           R"({"kind": "updateMany", "update": {"$set": {"__present": ","}}})",
           R"({"kind": "updateMany", "update": {"$unset": {"__present": 1}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "k1"}, "update": {"$set": {"name": "n"}, "$setOnInsert": {"__present": "x"}}, "options": {"upsert": true}})",
       }) {
    Json cmd = Json::parse(extra);
    cmd["collection"] = "keepers";
    // All three backends must give the refusal itself; a translation that succeeded would dump its
    // statements and so fail the comparison.
    for (const char* name : {"sqlite", "pg", "mysql"}) {
      auto out = translate(backend(name), cmd, reg);
      EXPECT_EQ(out ? dump(*out) : out.error(), refused) << name << " " << extra;
    }
  }
}

// Fields whose names sort before "_id" (capitals) follow it among an insert's columns, and a
// document's keys list them first: each cell is still bound from its own member, and the present list
// names the keys in key order.
TEST(Write, ColumnsThatSortBeforeTheIdTakeTheirOwnValues) {
  // Capitalised names sort before "_id" in byte order, so this model has declared fields on both
  // sides of the id column.
  const Registry reg = registry_of({R"({"name": "Shelf", "collection": "shelves", "timestamps": false,
                                         "fields": {"Zone": "string", "Count": "int", "Aisle": "string",
                                                    "tags": "array"}})"_json});
  const Json cmd = R"({"kind": "insertMany", "collection": "shelves", "docs": [
      {"_id": "s1", "Zone": "north", "Count": 2, "tags": ["x"], "Aisle": "a"},
      {"tags": null, "Zone": "south", "_id": "s2", "Count": null}]})"_json;
  // Both backends bind the same values in the same order; only SQLite's statement text is checked
  // below.
  for (const char* name : {"sqlite", "pg"}) {
    auto out = translate(backend(name), cmd, reg);
    ASSERT_TRUE(out) << out.error();
    // Both rows bind in the column order _id, Aisle, Count, Zone, tags, __present. Row one binds
    // "s1", "a", 2, "north", the tags as JSON text, and ",Aisle,Count,Zone,_id,tags,". Row two has
    // no Aisle and a null Count and tags, so all three bind NULL. Yet only the two null keys enter
    // its list, ",Count,Zone,_id,tags,": a key that is present but null differs from an absent
    // one.
    EXPECT_EQ(dump(out->at("stmts").at(0).at("params")),
              R"(["s1","a",2,"north","[\"x\"]",",Aisle,Count,Zone,_id,tags,","s2",null,null,"south",null,)"
              R"(",Count,Zone,_id,tags,"])")
        << name;
  }
  // _id leads the column list although "Aisle" sorts before it, and __present closes it.
  auto sqlite = translate(backend("sqlite"), cmd, reg);
  ASSERT_TRUE(sqlite) << sqlite.error();
  EXPECT_EQ(sqlite->at("stmts").at(0).at("text").get<std::string>(),
            R"(INSERT INTO "shelves" ("_id", "Aisle", "Count", "Zone", "tags", "__present") VALUES )"
            R"((?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?))");
}

// No filter and a null filter both delete every row, with no WHERE at all. MySQL names the alias
// after DELETE, and PostgreSQL numbers its placeholders. "$nor" holding an empty filter matches no
// row, so its condition collapses to FALSE. Refused with the filter translator's own text: an
// empty operator object, "$options" without "$regex", and whole-object equality on the object
// field meta on PostgreSQL. A namespace qualifies the table, and an unknown collection fails to
// locate a schema.
TEST(Write, Delete) {
  check({
      {"sqlite", "deleteMany", R"({})", "DELETE FROM \"accounts\" AS t | [] | true | []\n"},
      {"sqlite", "deleteMany", R"({"filter": null})", "DELETE FROM \"accounts\" AS t | [] | true | []\n"},
      {"pg", "deleteMany", R"({"filter": {"age": {"$gt": 30}}})",
       "DELETE FROM \"accounts\" AS t WHERE t.\"age\" > $1 | [30] | true | []\n"},
      {"mysql", "deleteMany", R"({"filter": {"age": {"$gt": 30}}})",
       "DELETE t FROM `accounts` AS t WHERE t.`age` > ? | [30] | true | []\n"},
      {"pg", "deleteMany", R"({"filter": {"$nor": [{}, {"age": 1}]}})", "DELETE FROM \"accounts\" AS t WHERE FALSE | [] | true | []\n"},
      {"mysql", "deleteMany", R"({"filter": {"$nor": [{"name": {}}]}})",
       "字段 t.`name` 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效"},
      {"sqlite", "deleteMany", R"({"filter": {"name": {"$options": "i"}}})",
       "$options 出现在没有 $regex 的条件中（字段 t.\"name\"），该修饰符无法生效"},
      {"pg", "deleteMany", R"({"filter": {"meta": {"a": 1}}})",
       "对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite "
       "保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"},
      {"sqlite", "deleteMany", R"({"namespace": "tenant_a"})", "DELETE FROM \"tenant_a\".\"accounts\" AS t | [] | true | []\n"},
      {"sqlite", "deleteMany", R"({"collection": "nowhere"})",
       "Schema 未定位（source = default, namespace = None, collection = nowhere）"},
  });
}

// A null value leaves its column out of the insert but keeps its key in __present: {"_id": "a1",
// "name": "Ann", "age": null} binds "a1", "Ann", ",_id,age,name,". PostgreSQL casts JSON columns
// with ::jsonb and binds objects with sorted keys. A command whose document has no non-null value,
// or no document at all, writes only __present (",name," or ",,"). insertMany takes the union of
// its documents' columns and binds NULL where a document lacks one. An upsertById of 1 rather than
// true stays a plain insert.
TEST(Write, Insert) {
  // With upsertById true, every column of the model is written, so a replaced row keeps nothing of
  // its old values. MySQL has no ON CONFLICT here: it updates each document's row by _id, then
  // inserts from a derived table, LEFT JOINed to the table, only the rows whose _id is missing;
  // bound text there goes through CONCAT. Documents repeating an _id keep only the last one,
  // placed at its last occurrence: [a, b, a with age 2] binds b first, then a with age 2 and no
  // name.
  check({
      {"sqlite", "insertOne", R"({"doc": {"_id": "a1", "name": "Ann", "age": null}})",
       R"(INSERT INTO "accounts" ("_id", "name", "__present") VALUES (?, ?, ?) | ["a1","Ann",",_id,age,name,"] | true | [])"
       "\n"},
      {"pg", "insertOne", R"({"doc": {"_id": "k7", "tags": ["x"], "meta": {"b": 1, "a": 2}}})",
       R"(INSERT INTO "accounts" ("_id", "meta", "tags", "__present") VALUES ($1, $2::jsonb, $3::jsonb, $4) | ["k7","{\"a\":2,\"b\":1}","[\"x\"]",",_id,meta,tags,"] | true | [])"
       "\n"},
      {"mysql", "insertOne", R"({"doc": {"name": null}})", "INSERT INTO `accounts` (__present) VALUES (?) | [\",name,\"] | true | []\n"},
      {"pg", "insertOne", R"({})", "INSERT INTO \"accounts\" (__present) VALUES ($1) | [\",,\"] | true | []\n"},
      {"sqlite", "insertOne", R"({"doc": {"_id": "a1", "extra": 1}})",
       "字段 \"extra\" 在表 accounts 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
      {"sqlite", "insertOne", R"({"doc": {"_id": "a1", "a,b": "x"}})", "字段名 \"a,b\" 含逗号，无法记入 __present 列表，拒绝写入"},
      {"pg", "insertMany", R"({"docs": [{"_id": "a", "name": "A"}, {"_id": "b", "age": 3}]})",
       R"(INSERT INTO "accounts" ("_id", "age", "name", "__present") VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) | ["a",null,"A",",_id,name,","b",3,null,",_id,age,"] | true | [])"
       "\n"},
      {"sqlite", "insertMany", R"({"docs": [{"it's": "q"}], "upsertById": 1})",
       R"(INSERT INTO "accounts" ("it's", "__present") VALUES (?, ?) | ["q",",it's,"] | true | [])"
       "\n"},
      // A document written by id replaces the row whole: every column it does not give becomes NULL.
      {"pg", "insertMany", R"({"collection": "people", "docs": [{"_id": "a", "name": "A"}], "upsertById": true})",
       R"(INSERT INTO "people" ("_id", "active", "name", "__present") VALUES ($1, $2, $3, $4) ON CONFLICT ("_id") DO UPDATE SET "active" = EXCLUDED."active", "name" = EXCLUDED."name", "__present" = EXCLUDED."__present" | ["a",null,"A",",_id,name,"] | true | [])"
       "\n"},
      {"sqlite", "insertMany", R"({"collection": "people", "docs": [{"_id": "a", "active": false}], "upsertById": true})",
       R"(INSERT INTO "people" ("_id", "active", "name", "__present") VALUES (?, ?, ?, ?) ON CONFLICT ("_id") DO UPDATE SET "active" = EXCLUDED."active", "name" = EXCLUDED."name", "__present" = EXCLUDED."__present" | ["a",false,null,",_id,active,"] | true | [])"
       "\n"},
      // Without ON CONFLICT: the row with the same "_id" is replaced, the rows not there are inserted;
      // bound text in the derived rows goes through CONCAT, or MariaDB drops its trailing spaces.
      {"mysql", "insertMany",
       R"({"collection": "people", "docs": [{"_id": "a", "name": "A"}, {"_id": "b", "active": true}], "upsertById": true})",
       "UPDATE `people` AS t SET `active` = ?, `name` = ?, `__present` = ? WHERE t.`_id` = ? | [null,\"A\",\",_id,name,\",\"a\"] | true | []\n"
       "UPDATE `people` AS t SET `active` = ?, `name` = ?, `__present` = ? WHERE t.`_id` = ? | [true,null,\",_id,active,\",\"b\"] | true | []\n"
       "INSERT INTO `people` (`_id`, `active`, `name`, `__present`) SELECT v.* FROM (SELECT CONCAT(?) AS `_id`, ? AS `active`, "
       "CONCAT(?) AS `name`, CONCAT(?) AS `__present` UNION ALL SELECT CONCAT(?), ?, ?, CONCAT(?)) AS v LEFT JOIN `people` AS e ON e.`_id` = v.`_id` WHERE "
       "e.`_id` IS NULL | [\"a\",null,\"A\",\",_id,name,\",\"b\",true,null,\",_id,active,\"] | true | []\n"},
      {"sqlite", "insertMany", R"({"docs": [{"_id": "a"}, {"name": "n"}], "upsertById": true})",
       "insertMany 按 _id 覆盖写（upsertById）时每个文档都需要非空的 _id：第 2 个文档没有"},
      {"sqlite", "insertMany", R"({})", "insertMany 无文档"},
      {"sqlite", "insertMany", R"({"docs": {"_id": "a"}})", "insertMany 无文档"},
      {"sqlite", "insertMany", R"({"docs": []})", "insertMany 无文档"},
      {"sqlite", "insertMany", R"({"docs": [{}, {"name": null}]})", "insertMany 无标量可写字段"},
      // Of documents sharing an "_id" the last one is written: one statement writes each row once.
      {"pg", "insertMany", R"({"docs": [{"_id": "a", "name": "A"}, {"_id": "b"}, {"_id": "a", "age": 2}], "upsertById": true})",
       R"(INSERT INTO "accounts" ("_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present") VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, $10::jsonb, $11), ($12, $13, $14, $15, $16, $17, $18::jsonb, $19, $20, $21::jsonb, $22) ON CONFLICT ("_id") DO UPDATE SET "a,b" = EXCLUDED."a,b", "active" = EXCLUDED."active", "age" = EXCLUDED."age", "email" = EXCLUDED."email", "it's" = EXCLUDED."it's", "meta" = EXCLUDED."meta", "name" = EXCLUDED."name", "score" = EXCLUDED."score", "tags" = EXCLUDED."tags", "__present" = EXCLUDED."__present" | ["b",null,null,null,null,null,null,null,null,null,",_id,","a",null,null,2,null,null,null,null,null,null,",_id,age,"] | true | [])"
       "\n"},
      {"sqlite", "insertMany", R"({"docs": [{"name": "n"}, {"nope": 1}]})",
       "字段 \"nope\" 在表 accounts 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
  });
}

// Each $set or $inc key moves to the end of __present. REPLACE drops ",name," (leaving ","), then
// 'name,' is appended, so ",_id,name,age," becomes ",_id,age,name,". COALESCE starts a NULL list
// from ",". $unset keys are only dropped. SET runs $inc, then $set, then $unset, each in key
// order, and the list drops the unset keys before moving the others. MySQL builds the same with
// CONCAT and doubles a quote inside a key, as in 'it''s,'. $inc adds to COALESCE(col, 0), so a
// NULL column counts from zero.
TEST(Write, UpdateMany) {
  // A null $set still marks its key present. Refused: an update with nothing to change (none, {},
  // or $setOnInsert alone) or one that is not an object, and $inc on a JSON column. So are
  // operators other than $set, $inc and $unset, dotted paths, undeclared or comma-bearing names,
  // and one column under two operators, a null $set included. An operator value that is not an
  // object is refused too, as is an _id the filter does not pin to that same value; {"_id": "a"}
  // with $set _id "a" passes. The update is checked first, so a bad filter is reported only once
  // the update is valid.
  check({
      {"pg", "updateMany", R"({"filter": {"name": "new"}, "update": {"$set": {"name": "done"}}})",
       R"(UPDATE "accounts" AS t SET "name" = $1, "__present" = REPLACE(COALESCE("__present", ','), ',name,', ',') || 'name,' WHERE t."name" = $2 | ["done","new"] | true | [])"
       "\n"},
      {"mysql", "updateMany", R"({"filter": {"name": "new"}, "update": {"$set": {"name": "done"}}})",
       "UPDATE `accounts` AS t SET `name` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',name,', ','), "
       "'name,') WHERE t.`name` = ? | [\"done\",\"new\"] | true | []\n"},
      // "$inc" sorts before "$set" and "$unset"; the unset keys leave the list first, the set keys are
      // moved to its end once each.
      {"sqlite", "updateMany",
       R"({"update": {"$unset": {"age": 1}, "$set": {"tags": [1], "name": "x"}, "$inc": {"score": 2.5}}})",
       R"(UPDATE "accounts" AS t SET "score" = COALESCE("score", 0) + ?, "name" = ?, "tags" = ?, "age" = NULL, "__present" = REPLACE(REPLACE(REPLACE(REPLACE(COALESCE("__present", ','), ',age,', ','), ',score,', ',') || 'score,', ',name,', ',') || 'name,', ',tags,', ',') || 'tags,' | [2.5,"x","[1]"] | true | [])"
       "\n"},
      {"mysql", "updateMany", R"({"update": {"$set": {"it's": "q"}}})",
       "UPDATE `accounts` AS t SET `it's` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',it''s,', ','), "
       "'it''s,') | [\"q\"] | true | []\n"},
      // A null "$set" writes NULL and keeps the key in the present list.
      {"sqlite", "updateMany", R"({"update": {"$set": {"name": null, "age": 1}}})",
       R"(UPDATE "accounts" AS t SET "age" = ?, "name" = ?, "__present" = REPLACE(REPLACE(COALESCE("__present", ','), ',age,', ',') || 'age,', ',name,', ',') || 'name,' | [1,null] | true | [])"
       "\n"},
      {"sqlite", "updateMany", R"({"update": {"$inc": {"tags": 1}}})",
       "SQL 后端不支持对 object/array 字段 \"tags\" 执行 $inc（JSON 列无法数值自增）"},
      {"sqlite", "updateMany", R"({"update": {"$set": {"name": null}}})",
       R"(UPDATE "accounts" AS t SET "name" = ?, "__present" = REPLACE(COALESCE("__present", ','), ',name,', ',') || 'name,' | [null] | true | [])"
       "\n"},
      {"sqlite", "updateMany", R"({"update": {"$setOnInsert": {"name": 1}}})", "没有提供要更新的字段"},
      {"sqlite", "updateMany", R"({"update": {}})", "没有提供要更新的字段"},
      {"sqlite", "updateMany", R"({})", "没有提供要更新的字段"},
      {"sqlite", "updateMany", R"({"update": []})", "update 必须是对象"},
      {"sqlite", "updateMany", R"({"update": {"$push": {"tags": 1}}})",
       "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"},
      {"sqlite", "updateMany", R"({"update": {"$set": {"meta.a": 1}}})",
       "SQL 后端不支持更新点号路径 \"meta.a\"（JSON 列内的局部更新无法翻译），拒绝静默丢弃"},
      {"sqlite", "updateMany", R"({"update": {"$unset": {"extra": 1}}})",
       "字段 \"extra\" 在表 accounts 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
      {"sqlite", "updateMany", R"({"update": {"$set": {"a,b": "x"}}})", "字段名 \"a,b\" 含逗号，无法记入 __present 列表，拒绝写入"},
      // One column assigned by two operators: refused whatever the backend would make of it.
      {"pg", "updateMany", R"({"update": {"$inc": {"age": 1}, "$set": {"age": 2}}})",
       "字段 \"age\" 同时出现在更新操作符 $inc 与 $set 中（各后端对同一列的多次赋值处理不一），拒绝翻译"},
      {"mysql", "updateMany", R"({"update": {"$set": {"name": "x"}, "$unset": {"name": 1}}})",
       "字段 \"name\" 同时出现在更新操作符 $set 与 $unset 中（各后端对同一列的多次赋值处理不一），拒绝翻译"},
      {"sqlite", "findOneAndUpdate", R"({"update": {"$inc": {"score": 1}, "$unset": {"score": 1}}})",
       "字段 \"score\" 同时出现在更新操作符 $inc 与 $unset 中（各后端对同一列的多次赋值处理不一），拒绝翻译"},
      // A null "$set" entry assigns NULL like any other, so it meets the other operator.
      {"sqlite", "updateMany", R"({"update": {"$inc": {"age": 1}, "$set": {"age": null}}})",
       "字段 \"age\" 同时出现在更新操作符 $inc 与 $set 中（各后端对同一列的多次赋值处理不一），拒绝翻译"},
      // An operator names its fields in an object; "_id" is never renamed or removed.
      {"mysql", "updateMany", R"({"update": {"$set": 5}})", "更新操作符 $set 的值须为字段对象，收到 5，拒绝静默跳过"},
      {"pg", "updateMany", R"({"update": {"$set": {"age": 1}, "$unset": ["name"]}})",
       "更新操作符 $unset 的值须为字段对象，收到 [\"name\"]，拒绝静默跳过"},
      {"sqlite", "updateMany", R"({"filter": {"name": "x"}, "update": {"$set": {"_id": "b"}}})",
       "更新不能改写 _id：$set 给出 _id 值 \"b\"，而条件没有把 _id 定为该值（文档存储的 _id 不可变），拒绝翻译"},
      {"pg", "updateMany", R"({"filter": {"_id": "a"}, "update": {"$unset": {"_id": 1}}})",
       "更新不能改写 _id：$unset 给出 _id 值 1，而条件没有把 _id 定为该值（文档存储的 _id 不可变），拒绝翻译"},
      {"sqlite", "updateMany", R"({"filter": {"_id": "a"}, "update": {"$set": {"_id": "a"}}})",
       R"(UPDATE "accounts" AS t SET "_id" = ?, "__present" = REPLACE(COALESCE("__present", ','), ',_id,', ',') || '_id,' WHERE t."_id" = ? | ["a","a"] | true | [])"
       "\n"},
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"email": "e"}, "update": {"$set": {"_id": "b"}, "$setOnInsert": {"name": "n"}}, "options": {"upsert": true}})",
       "更新不能改写 _id：$set 给出 _id 值 \"b\"，而条件没有把 _id 定为该值（文档存储的 _id 不可变），拒绝翻译"},
      // The update is examined before the filter.
      {"sqlite", "updateMany", R"({"filter": 5, "update": {"$push": {"a": 1}}})",
       "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"},
      {"sqlite", "updateMany", R"({"filter": 5, "update": {"$set": {"age": 1}}})",
       "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"},
  });
}

// With RETURNING (SQLite here), one UPDATE hands back the row, with all columns unless a
// projection drops some. MySQL runs five statements. It drops any id table of that name, copies
// the ids the filter matches into a temporary table keyed on _id, updates the rows that are kept
// and still match, reads them back by kept id, then drops the table. The UPDATE repeats the
// filter, so a kept id is written only where the filter still holds. The read-back goes by id
// alone, so a row the update moved out of the filter still comes back.
TEST(Write, FindOneAndUpdate) {
  // A projection narrows the RETURNING or read-back columns, but __present always stays; an
  // excluded name the model lacks ("nosuch") is passed over. A PostgreSQL upsert binds the $set
  // value twice, once for the new row ($2) and once for the conflict update ($4). Refused:
  // projections with dotted paths, with both inclusions and exclusions, with values other than
  // 1/true or 0/false, and projections that are not objects.
  check({
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"returnDocument": "after"}})",
       R"(UPDATE "accounts" AS t SET "age" = ?, "__present" = REPLACE(COALESCE("__present", ','), ',age,', ',') || 'age,' WHERE t."_id" = ? RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | [3,"a"] | true | )" +
           kReturned + "\n"},
      // Without RETURNING: the ids the filter matches are kept, those rows are updated where the filter
      // still holds, and read back by id, so a row the update moves out of the filter comes back.
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"upsert": 1}})",
       "DROP TEMPORARY TABLE IF EXISTS `__matched_ids` | [] | true | []\n"
       "CREATE TEMPORARY TABLE `__matched_ids` (PRIMARY KEY (`_id`)) AS SELECT t.`_id` FROM `accounts` t WHERE t.`_id` = ? "
       "| [\"a\"] | true | []\n"
       "UPDATE `accounts` AS t SET `age` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',age,', ','), "
       "'age,') WHERE (t.`_id` = ?) AND t.`_id` IN (SELECT `_id` FROM `__matched_ids`) | [3,\"a\"] | true | []\n"
       "SELECT t.`_id`, t.`a,b`, t.`active`, t.`age`, t.`email`, t.`it's`, t.`meta`, t.`name`, t.`score`, t.`tags`, "
       "t.`__present` FROM `accounts` t WHERE t.`_id` IN (SELECT `_id` FROM `__matched_ids`) | [] | false | []\n"
       "DROP TEMPORARY TABLE `__matched_ids` | [] | true | []\n"},
      // The filter stands whole beside the kept ids (an "$or" too); no filter keeps every id. The kept
      // ids sit in the table's own schema.
      {"mysql", "findOneAndUpdate",
       R"({"filter": {"$or": [{"name": "x"}, {"age": 1}]}, "update": {"$inc": {"age": 1}}, "namespace": "tenant_a"})",
       "DROP TEMPORARY TABLE IF EXISTS `tenant_a`.`__matched_ids` | [] | true | []\n"
       "CREATE TEMPORARY TABLE `tenant_a`.`__matched_ids` (PRIMARY KEY (`_id`)) AS SELECT t.`_id` FROM `tenant_a`.`accounts` t "
       "WHERE (t.`name` = ? OR t.`age` = ?) | [\"x\",1] | true | []\n"
       "UPDATE `tenant_a`.`accounts` AS t SET `age` = COALESCE(`age`, 0) + ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), "
       "',age,', ','), 'age,') WHERE ((t.`name` = ? OR t.`age` = ?)) AND t.`_id` IN (SELECT `_id` FROM `tenant_a`.`__matched_ids`) "
       "| [1,\"x\",1] | true | []\n"
       "SELECT t.`_id`, t.`a,b`, t.`active`, t.`age`, t.`email`, t.`it's`, t.`meta`, t.`name`, t.`score`, t.`tags`, "
       "t.`__present` FROM `tenant_a`.`accounts` t WHERE t.`_id` IN (SELECT `_id` FROM `tenant_a`.`__matched_ids`) | [] | false | []\n"
       "DROP TEMPORARY TABLE `tenant_a`.`__matched_ids` | [] | true | []\n"},
      {"mysql", "findOneAndUpdate", R"({"filter": {}, "update": {"$set": {"age": 3}}, "options": {"projection": {"_id": 1}}})",
       "DROP TEMPORARY TABLE IF EXISTS `__matched_ids` | [] | true | []\n"
       "CREATE TEMPORARY TABLE `__matched_ids` (PRIMARY KEY (`_id`)) AS SELECT t.`_id` FROM `accounts` t | [] | true | []\n"
       "UPDATE `accounts` AS t SET `age` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',age,', ','), "
       "'age,') WHERE t.`_id` IN (SELECT `_id` FROM `__matched_ids`) | [3] | true | []\n"
       "SELECT t.`_id`, t.`__present` FROM `accounts` t WHERE t.`_id` IN (SELECT `_id` FROM `__matched_ids`) | [] | false | []\n"
       "DROP TEMPORARY TABLE `__matched_ids` | [] | true | []\n"},
      {"mysql", "findOneAndUpdate", R"({"filter": {"$or": []}, "update": {"$set": {"age": 3}}})", "$or 需要非空数组"},
      // The projection the planner writes for a context: only those columns come back.
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"projection": {"email": 0, "meta": false, "nosuch": 0}}})",
       R"(UPDATE "accounts" AS t SET "age" = ?, "__present" = REPLACE(COALESCE("__present", ','), ',age,', ',') || 'age,' WHERE t."_id" = ? RETURNING "_id", "a,b", "active", "age", "it's", "name", "score", "tags", "__present" | [3,"a"] | true | ["_id","a,b","active","age","it's","name","score","tags","__present"])"
       "\n"},

      {"pg", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"upsert": true, "projection": {"name": 1, "_id": 0}}})",
       R"(INSERT INTO "accounts" AS t ("_id", "age", "__present") VALUES ($1, $2, $3) ON CONFLICT ("_id") DO UPDATE SET "age" = $4, "__present" = REPLACE(COALESCE(t."__present", ','), ',age,', ',') || 'age,' RETURNING "name", "__present" | ["a",3,",_id,age,",3] | true | ["name","__present"])"
       "\n"},
      {"pg", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"projection": {"meta.k": 0}}})",
       "findOneAndUpdate 的 projection 不支持点号路径 \"meta.k\"：返回的行只能整列取回，拒绝多返回"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"upsert": true, "projection": {"name": 1, "age": 0}}})",
       "findOneAndUpdate 的 projection 不能同时包含与排除字段（_id 除外）：{\"age\":0,\"name\":1}"},
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"projection": {"name": "yes"}}})",
       "findOneAndUpdate 的 projection 需为对象，各值为 1/true（包含）或 0/false（排除），收到 {\"name\":\"yes\"}"},
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"projection": ["name"]}})",
       "findOneAndUpdate 的 projection 需为对象，各值为 1/true（包含）或 0/false（排除），收到 [\"name\"]"},
  });
}

// The table that keeps the matched ids hides a table of its name for as long as it exists: a collection
// of that name keeps its ids under another.
TEST(Write, MatchedIdsNeverHideTheUpdatedTable) {
  const Registry reg = registry_of({R"({"name": "Matched", "collection": "__matched_ids", "timestamps": false,
                                         "fields": {"n": "int"}})"_json});
  // A model whose collection takes the temporary table's own name: the id table becomes
  // __matched_ids_, so the UPDATE and the SELECT still reach the real table.
  auto out = translate(Backend::MySql,
                       R"({"kind": "findOneAndUpdate", "collection": "__matched_ids", "filter": {"n": 1},
                           "update": {"$set": {"n": 2}}})"_json,
                       reg);
  ASSERT_TRUE(out) << out.error();
  std::string texts;
  for (const auto& stmt : out->at("stmts")) texts += stmt.at("text").get<std::string>() + "\n";
  // The first statement drops with IF EXISTS, so a table of that name still open on the connection
  // does not stop the CREATE; the last drops it plainly, after the read-back.
  EXPECT_EQ(texts,
            "DROP TEMPORARY TABLE IF EXISTS `__matched_ids_`\n"
            "CREATE TEMPORARY TABLE `__matched_ids_` (PRIMARY KEY (`_id`)) AS SELECT t.`_id` FROM `__matched_ids` t WHERE t.`n` = ?\n"
            "UPDATE `__matched_ids` AS t SET `n` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',n,', ','), 'n,') "
            "WHERE (t.`n` = ?) AND t.`_id` IN (SELECT `_id` FROM `__matched_ids_`)\n"
            "SELECT t.`_id`, t.`n`, t.`__present` FROM `__matched_ids` t WHERE t.`_id` IN (SELECT `_id` FROM `__matched_ids_`)\n"
            "DROP TEMPORARY TABLE `__matched_ids_`\n");
}

// The documents as they were: a read ahead of the write, on every backend; an upsert reads the row
// its update would change.
TEST(Write, ReturnDocumentBeforeReadsAheadOfTheWrite) {
  // With returnDocument "before", the read comes first (isWrite false), and the write then returns
  // nothing; the projection {"_id": 1} narrows that read to _id and __present. The SQLite upsert
  // reads the keyed row where the condition also holds. Then comes the guarded insert, which
  // copies a row only when the keyed row exists and the condition is not true, so the unique key
  // stops the statement. Last is the conditional ON CONFLICT update. MySQL reads, updates by key,
  // then inserts the row only if its key is missing.
  check({
      {"pg", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"returnDocument": "before", "projection": {"_id": 1}}})",
       R"(SELECT t."_id", t."__present" FROM "accounts" t WHERE t."_id" = $1 | ["a"] | false | [])"
       "\n"
       R"(UPDATE "accounts" AS t SET "age" = $1, "__present" = REPLACE(COALESCE("__present", ','), ',age,', ',') || 'age,' WHERE t."_id" = $2 | [3,"a"] | true | [])"
       "\n"},
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"_id": "a", "name": "x"}, "update": {"$set": {"age": 3}}, "options": {"returnDocument": "before", "upsert": true, "projection": {"name": 1}}})",
       R"(SELECT t."_id", t."name", t."__present" FROM "accounts" t WHERE (t."_id" = ? AND (t."_id" = ? AND t."name" = ?)) | ["a","a","x"] | false | [])"
       "\n"
       R"(INSERT INTO "accounts" ("_id", "name", "age", "__present") SELECT ?, ?, ?, ? FROM "accounts" AS t WHERE t."_id" = ? AND ((t."_id" = ? AND t."name" = ?)) IS NOT TRUE | ["a","x",3,",_id,age,name,","a","a","x"] | true | [])"
       "\n"
       R"(INSERT INTO "accounts" AS t ("_id", "name", "age", "__present") VALUES (?, ?, ?, ?) ON CONFLICT ("_id") DO UPDATE SET "age" = ?, "__present" = REPLACE(COALESCE(t."__present", ','), ',age,', ',') || 'age,' WHERE (t."_id" = ? AND t."name" = ?) | ["a","x",3,",_id,age,name,",3,"a","x"] | true | [])"
       "\n"},
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"returnDocument": "before", "upsert": true, "projection": {"_id": 1}}})",
       "SELECT t.`_id`, t.`__present` FROM `accounts` t WHERE t.`_id` = ? | [\"a\"] | false | []\n"
       "UPDATE `accounts` AS t SET `age` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',age,', ','), "
       "'age,') WHERE t.`_id` = ? | [3,\"a\"] | true | []\n"
       "INSERT INTO `accounts` (`_id`, `age`, `__present`) SELECT v.* FROM (SELECT CONCAT(?) AS `_id`, ? AS `age`, "
       "CONCAT(?) AS `__present`) AS v LEFT JOIN `accounts` AS e ON e.`_id` = v.`_id` WHERE e.`_id` IS NULL | "
       "[\"a\",3,\",_id,age,\"] | true | []\n"},
  });
}

TEST(Write, ReturnedRowShape) {
  // Only the first statement is needed: on PostgreSQL it is the UPDATE with RETURNING, and its
  // rowShape names __present as the present-list column.
  auto out = translate(Backend::Postgres,
                       R"({"kind": "findOneAndUpdate", "collection": "accounts", "filter": {}, "update": {"$set": {"age": 1}}})"_json,
                       registry());
  ASSERT_TRUE(out) << out.error();
  const Json& shape = out->at("stmts").at(0).at("rowShape");
  EXPECT_EQ(shape.at("present"), "__present");
  std::string flags;
  // Each column as its alias plus the flags the shape sets: active is flagged bool, meta and tags
  // are flagged json, and the rest carry neither.
  for (const auto& col : shape.at("columns")) {
    flags += col.at("alias").get<std::string>() + (col.at("json") == true ? ":json" : "") +
             (col.at("bool") == true ? ":bool" : "") + " ";
  }
  EXPECT_EQ(flags, "_id a,b active:bool age email it's meta:json name score tags:json ");
}

// Refused: a new row without an _id (kNoId) and a null key. So is a $set or $setOnInsert moving
// the unique key to another value, and a condition with no unique-key equality ($in on _id is not
// one). Also refused: a non-object filter, an update with nothing for the conflict, $inc, dotted
// paths and undeclared fields. MySQL refuses any $set that changes the key, since it reads the row
// back by key; setting it to the same value ("email": "e") passes and runs update,
// insert-if-missing, then read-back.
TEST(Write, Upsert) {
  // The new row is the condition's equalities, then $setOnInsert, then $set over them. {"email":
  // "e", "name": "x"} with $set age 2 and name "y", plus $setOnInsert _id "n1" and active true,
  // binds "e", "y", "n1", true, 2 and keys ON CONFLICT on email. by_id takes _id "u1" from its
  // "$or" as the key and writes no email.
  const char* by_id = R"({"filter": {"$or": [{"_id": "u1"}, {"email": "e1"}]},
      "update": {"$set": {"name": "Ann"}, "$setOnInsert": {"age": 5}}, "options": {"upsert": true}})";
  // The owner-narrowed condition of a creator-only writer names its row through "$and".
  const char* owned = R"({"filter": {"$and": [{"_id": "n1"}, {"name": "me"}]},
      "update": {"$set": {"age": 2}}, "options": {"upsert": true}})";
  // When the condition is exactly its key, PostgreSQL and SQLite use one INSERT ... ON CONFLICT
  // ("_id") DO UPDATE with no condition. With a condition beyond the key, a first INSERT ...
  // SELECT copies the new row from the keyed row where the condition IS NOT TRUE for it, NULL
  // included; the unique key then raises the duplicate-key error and nothing is written. The
  // second statement's conflict update carries WHERE condition. So {"_id": "u1", "name": "x"}
  // against a row u1 named "y" fails at the first statement.
  check({
      // The keyed row always meets a condition that is its key: one statement, no condition on the update.
      {"pg", "findOneAndUpdate", by_id,
       R"(INSERT INTO "accounts" AS t ("_id", "age", "name", "__present") VALUES ($1, $2, $3, $4) ON CONFLICT ("_id") DO UPDATE SET "name" = $5, "__present" = REPLACE(COALESCE(t."__present", ','), ',name,', ',') || 'name,' RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | ["u1",5,"Ann",",_id,age,name,","Ann"] | true | )" +
           kReturned + "\n"},
      {"sqlite", "findOneAndUpdate", by_id,
       R"(INSERT INTO "accounts" AS t ("_id", "age", "name", "__present") VALUES (?, ?, ?, ?) ON CONFLICT ("_id") DO UPDATE SET "name" = ?, "__present" = REPLACE(COALESCE(t."__present", ','), ',name,', ',') || 'name,' RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | ["u1",5,"Ann",",_id,age,name,","Ann"] | true | )" +
           kReturned + "\n"},
      // The read-back finds the keyed row alone, not every row of the "$or".
      {"mysql", "findOneAndUpdate", by_id,
       "UPDATE `accounts` AS t SET `name` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',name,', ','), "
       "'name,') WHERE t.`_id` = ? | [\"Ann\",\"u1\"] | true | []\n"
       "INSERT INTO `accounts` (`_id`, `age`, `name`, `__present`) SELECT v.* FROM (SELECT CONCAT(?) AS `_id`, ? AS `age`, "
       "CONCAT(?) AS `name`, CONCAT(?) AS `__present`) AS v LEFT JOIN `accounts` AS e ON e.`_id` = v.`_id` WHERE e.`_id` IS NULL | "
       "[\"u1\",5,\"Ann\",\",_id,age,name,\"] | true | []\n"
       "SELECT t.`_id`, t.`a,b`, t.`active`, t.`age`, t.`email`, t.`it's`, t.`meta`, t.`name`, t.`score`, t.`tags`, "
       "t.`__present` FROM `accounts` t WHERE t.`_id` = ? | [\"u1\"] | false | []\n"},
      // A condition beyond the key: the row is inserted again exactly when the keyed row is there and
      // the condition does not hold for it (the database's duplicate-key error), and the conflict
      // update applies only where the condition holds.
      {"pg", "findOneAndUpdate",
       R"({"filter": {"_id": "u1", "name": "x"}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       R"(INSERT INTO "accounts" ("_id", "name", "age", "__present") SELECT $1, $2, $3, $4 FROM "accounts" AS t WHERE t."_id" = $5 AND ((t."_id" = $6 AND t."name" = $7)) IS NOT TRUE | ["u1","x",1,",_id,age,name,","u1","u1","x"] | true | [])"
       "\n"
       R"(INSERT INTO "accounts" AS t ("_id", "name", "age", "__present") VALUES ($1, $2, $3, $4) ON CONFLICT ("_id") DO UPDATE SET "age" = $5, "__present" = REPLACE(COALESCE(t."__present", ','), ',age,', ',') || 'age,' WHERE (t."_id" = $6 AND t."name" = $7) RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | ["u1","x",1,",_id,age,name,",1,"u1","x"] | true | )" +
           kReturned + "\n"},
      // The inserted row is the condition's equalities with "$setOnInsert", then "$set", over them.
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"email": "e", "name": "x"}, "update": {"$set": {"age": 2, "name": "y"}, "$setOnInsert": {"active": true, "_id": "n1"}}, "options": {"upsert": true}})",
       R"(INSERT INTO "accounts" ("email", "name", "_id", "active", "age", "__present") SELECT ?, ?, ?, ?, ?, ? FROM "accounts" AS t WHERE t."email" = ? AND ((t."email" = ? AND t."name" = ?)) IS NOT TRUE | ["e","y","n1",true,2,",_id,active,age,email,name,","e","e","x"] | true | [])"
       "\n"
       R"(INSERT INTO "accounts" AS t ("email", "name", "_id", "active", "age", "__present") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT ("email") DO UPDATE SET "age" = ?, "name" = ?, "__present" = REPLACE(REPLACE(COALESCE(t."__present", ','), ',age,', ',') || 'age,', ',name,', ',') || 'name,' WHERE (t."email" = ? AND t."name" = ?) RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | ["e","y","n1",true,2,",_id,active,age,email,name,",2,"y","e","x"] | true | )" +
           kReturned + "\n"},
      // A field both operators name has no one value for a new row; the store refuses it too.
      {"pg", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"name": "y"}, "$setOnInsert": {"name": "z"}}, "options": {"upsert": true}})",
       "字段 \"name\" 同时出现在更新操作符 $setOnInsert 与 $set 中（各后端对同一列的多次赋值处理不一），拒绝翻译"},
      // One statement keyed on the condition's key value cannot write another one.
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"email": "e"}, "update": {"$set": {"email": "f"}, "$setOnInsert": {"_id": "n1"}}, "options": {"upsert": true}})",
       "upsert 的 $set 把唯一键列 email 改为条件之外的另一个值：按条件的唯一键定位的语句无法既查找原值又写入新值，拒绝翻译"},
      {"pg", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 1}, "$setOnInsert": {"_id": "b"}}, "options": {"upsert": true}})",
       "upsert 的 $setOnInsert 把唯一键列 _id 改为条件之外的另一个值：按条件的唯一键定位的语句无法既查找原值又写入新值，拒绝翻译"},
      {"mysql", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"_id": null, "age": 1}}, "options": {"upsert": true}})",
       "upsert 的 $set 把唯一键列 _id 改为另一个值：MySQL/MariaDB 按唯一键回读写入的行，改写后无法找回，拒绝翻译"},
      {"mysql", "findOneAndUpdate", owned,
       "INSERT INTO `accounts` (`_id`, `name`, `age`, `__present`) SELECT ?, ?, ?, ? FROM `accounts` AS t WHERE t.`_id` = ? "
       "AND ((t.`_id` = ? AND t.`name` = ?)) IS NOT TRUE | [\"n1\",\"me\",2,\",_id,age,name,\",\"n1\",\"n1\",\"me\"] | true | []\n"
       "UPDATE `accounts` AS t SET `age` = ?, `__present` = CONCAT(REPLACE(COALESCE(`__present`, ','), ',age,', ','), "
       "'age,') WHERE (t.`_id` = ? AND (t.`_id` = ? AND t.`name` = ?)) | [2,\"n1\",\"n1\",\"me\"] | true | []\n"
       "INSERT INTO `accounts` (`_id`, `name`, `age`, `__present`) SELECT v.* FROM (SELECT CONCAT(?) AS `_id`, CONCAT(?) AS `name`, "
       "? AS `age`, CONCAT(?) AS `__present`) AS v LEFT JOIN `accounts` AS e ON e.`_id` = v.`_id` WHERE e.`_id` IS NULL | "
       "[\"n1\",\"me\",2,\",_id,age,name,\"] | true | []\n"
       "SELECT t.`_id`, t.`a,b`, t.`active`, t.`age`, t.`email`, t.`it's`, t.`meta`, t.`name`, t.`score`, t.`tags`, "
       "t.`__present` FROM `accounts` t WHERE t.`_id` = ? | [\"n1\"] | false | []\n"},
      // No statement could write the row: a new row needs an "_id" from the host, a null key finds no
      // row, and without RETURNING a key changed by "$set" could not be read back.
      {"pg", "findOneAndUpdate", R"({"filter": {"email": "e"}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       std::string(kNoId)},
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"email": "e"}, "update": {"$set": {"age": 1}, "$setOnInsert": {"_id": null}}, "options": {"upsert": true}})",
       std::string(kNoId)},
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": null}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 唯一键条件 _id 为 null：SQL 的唯一索引不把 null 视为重复，无法据此定位一行，拒绝翻译"},
      {"mysql", "findOneAndUpdate",
       R"({"filter": {"email": "e"}, "update": {"$set": {"email": "f"}, "$setOnInsert": {"_id": "n1"}}, "options": {"upsert": true}})",
       "upsert 的 $set 把唯一键列 email 改为另一个值：MySQL/MariaDB 按唯一键回读写入的行，改写后无法找回，拒绝翻译"},
      {"mysql", "findOneAndUpdate",
       R"({"filter": {"email": "e"}, "update": {"$set": {"email": "e", "age": 1}, "$setOnInsert": {"_id": "n1"}}, "options": {"upsert": true}})",
       "UPDATE `accounts` AS t SET `age` = ?, `email` = ?, `__present` = CONCAT(REPLACE(CONCAT(REPLACE(COALESCE(`__present`, "
       "','), ',age,', ','), 'age,'), ',email,', ','), 'email,') WHERE t.`email` = ? | [1,\"e\",\"e\"] | true | []\n"
       "INSERT INTO `accounts` (`email`, `_id`, `age`, `__present`) SELECT v.* FROM (SELECT CONCAT(?) AS `email`, CONCAT(?) AS `_id`, "
       "? AS `age`, CONCAT(?) AS `__present`) AS v LEFT JOIN `accounts` AS e ON e.`email` = v.`email` WHERE e.`email` IS NULL | "
       "[\"e\",\"n1\",1,\",_id,age,email,\"] | true | []\n"
       "SELECT t.`_id`, t.`a,b`, t.`active`, t.`age`, t.`email`, t.`it's`, t.`meta`, t.`name`, t.`score`, t.`tags`, "
       "t.`__present` FROM `accounts` t WHERE t.`email` = ? | [\"e\"] | false | []\n"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"name": "x"}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要唯一键条件（_id 或 unique 索引字段）"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"meta.k": 1}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要唯一键条件（_id 或 unique 索引字段）"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要唯一键条件（_id 或 unique 索引字段）"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"$or": []}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要唯一键条件（_id 或 unique 索引字段）"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"$or": [5]}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要唯一键条件（_id 或 unique 索引字段）"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": {"$in": ["a"]}}, "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 条件 _id 需为等值（唯一键）条件"},
      {"sqlite", "findOneAndUpdate", R"({"filter": [], "update": {"$set": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 需要条件对象"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$setOnInsert": {"age": 1}}, "options": {"upsert": true}})",
       "upsert 无冲突更新字段"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": null}}, "options": {"upsert": true}})",
       R"(INSERT INTO "accounts" AS t ("_id", "age", "__present") VALUES (?, ?, ?) ON CONFLICT ("_id") DO UPDATE SET "age" = ?, "__present" = REPLACE(COALESCE(t."__present", ','), ',age,', ',') || 'age,' RETURNING "_id", "a,b", "active", "age", "email", "it's", "meta", "name", "score", "tags", "__present" | ["a",null,",_id,age,",null] | true | )" +
           kReturned + "\n"},
      // What the upsert cannot apply is refused, never dropped.
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 2}, "$inc": {"score": 1}}, "options": {"upsert": true}})",
       "upsert 不支持更新操作符 $inc（仅 $set/$setOnInsert），拒绝静默丢弃"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"meta.x": 2}}, "options": {"upsert": true}})",
       "SQL 后端不支持更新点号路径 \"meta.x\"（JSON 列内的局部更新无法翻译），拒绝静默丢弃"},
      {"sqlite", "findOneAndUpdate", R"({"filter": {"_id": "a", "extra": 1}, "update": {"$set": {"age": 2}}, "options": {"upsert": true}})",
       "字段 \"extra\" 在表 accounts 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃"},
  });
}

TEST(Write, BinderAndBoundValues) {
  // PostgreSQL placeholders count up within one binder, so the third bind gives "$3"; MySQL's are
  // all "?".
  Binder pg{Backend::Postgres, {}};
  pg.bind(1);
  pg.bind("x");
  EXPECT_EQ(pg.bind(true), "$3");
  Binder my{Backend::MySql, {}};
  EXPECT_EQ(my.bind(1), "?");
  const Schema& account = schema("Account");
  // bind_value turns a value for a JSON column into JSON text, and a string into a quoted JSON
  // string; null stays null, and a non-JSON column such as name keeps the value as given.
  EXPECT_EQ(dump(bind_value(account, "tags", R"([1, 2])"_json)), R"("[1,2]")");
  // {"b": 1, "a": 2} comes out as {"a":2,"b":1}, the same text the PostgreSQL insert case binds
  // for meta.
  EXPECT_EQ(dump(bind_value(account, "meta", R"({"b": 1, "a": 2})"_json)), R"("{\"a\":2,\"b\":1}")");
  EXPECT_EQ(dump(bind_value(account, "tags", "abc")), R"("\"abc\"")");
  EXPECT_EQ(dump(bind_value(account, "tags", nullptr)), "null");
  EXPECT_EQ(dump(bind_value(account, "name", R"([1])"_json)), "[1]");
  // Person's columns follow the same rule as kReturned: _id, then the declared fields in order,
  // then __present.
  EXPECT_EQ(returning_cols(schema("Person")), (std::vector<std::string>{"_id", "active", "name", "__present"}));
}

// A value its column cannot hold is refused before any statement, by every write that would store it;
// the servers would convert it, round it or fail half-way.
TEST(Write, ValuesTheColumnCannotHoldAreRefused) {
  // Values are checked against the declared type before any statement: on inserts, on upserts by
  // id, in $set, and in an upsert condition's equalities. Integer columns take only whole numbers
  // within the signed 64-bit range, so 30.5 and 9223372036854775808 (2^63, one past the largest)
  // are refused while 2.0 passes. $inc needs a numeric column and a numeric step, a whole step for
  // an integer column. A double column takes any number, and null goes anywhere except as an $inc
  // step.
  const std::string age_text = "字段 \"age\" 声明为 int，写入的值 \"30\"（string）不是该类型，列无法如实存放，拒绝写入";
  // The last case shows an $inc of 2.0 on the int column age and of 0.5 on the double score, each
  // added to COALESCE(col, 0), with false and null set alongside.
  check({
      {"sqlite", "insertOne", R"({"doc": {"_id": "a", "age": "30"}})", age_text},
      {"mysql", "insertMany", R"({"docs": [{"_id": "a"}, {"_id": "b", "active": "true"}]})",
       "字段 \"active\" 声明为 boolean，写入的值 \"true\"（string）不是该类型，列无法如实存放，拒绝写入"},
      {"pg", "insertMany", R"({"docs": [{"_id": "a", "name": 5}], "upsertById": true})",
       "字段 \"name\" 声明为 string，写入的值 5（number）不是该类型，列无法如实存放，拒绝写入"},
      {"pg", "insertOne", R"({"doc": {"_id": 7}})", "字段 \"_id\" 声明为 string，写入的值 7（number）不是该类型，列无法如实存放，拒绝写入"},
      {"sqlite", "insertOne", R"({"doc": {"score": true}})",
       "字段 \"score\" 声明为 double，写入的值 true（bool）不是该类型，列无法如实存放，拒绝写入"},
      {"sqlite", "insertOne", R"({"doc": {"age": 30.5}})",
       "字段 \"age\" 声明为 int（整数列），写入的值 30.5 不是 64 位范围内的整数，列无法如实存放，拒绝写入"},
      {"sqlite", "insertOne", R"({"doc": {"age": 9223372036854775808}})",
       "字段 \"age\" 声明为 int（整数列），写入的值 9223372036854775808 不是 64 位范围内的整数，列无法如实存放，拒绝写入"},
      {"mysql", "updateMany", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": "30"}}})", age_text},
      {"pg", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"age": "30"}}, "options": {"upsert": true}})", age_text},
      {"pg", "findOneAndUpdate", R"({"filter": {"_id": "a", "age": "30"}, "update": {"$set": {"name": "n"}}, "options": {"upsert": true}})",
       age_text},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$inc": {"name": 1}}})",
       "$inc 只能用于数值字段：字段 \"name\" 声明为 string，拒绝写入"},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$inc": {"_id": 1}}})", "$inc 只能用于数值字段：字段 \"_id\" 声明为 string，拒绝写入"},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$inc": {"active": 1}}})",
       "$inc 只能用于数值字段：字段 \"active\" 声明为 boolean，拒绝写入"},
      {"pg", "updateMany", R"({"filter": {}, "update": {"$inc": {"age": "1"}}})", "$inc 的增量须为数字：字段 \"age\" 收到 \"1\"，拒绝写入"},
      {"pg", "updateMany", R"({"filter": {}, "update": {"$inc": {"age": null}}})", "$inc 的增量须为数字：字段 \"age\" 收到 null，拒绝写入"},
      {"mysql", "updateMany", R"({"filter": {}, "update": {"$inc": {"age": 0.5}}})",
       "$inc 对整数字段 \"age\"（声明为 int）的增量须为整数，收到 0.5：列无法存放小数结果，拒绝写入"},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$inc": {"tags": 1}}})",
       "SQL 后端不支持对 object/array 字段 \"tags\" 执行 $inc（JSON 列无法数值自增）"},
      // What each column holds still goes through: whole doubles into integer columns, any number into a
      // double column, nulls anywhere.
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$inc": {"age": 2.0, "score": 0.5}, "$set": {"name": null, "active": false}}})",
       R"(UPDATE "accounts" AS t SET "age" = COALESCE("age", 0) + ?, "score" = COALESCE("score", 0) + ?, "active" = ?, "name" = ?, "__present" = REPLACE(REPLACE(REPLACE(REPLACE(COALESCE("__present", ','), ',age,', ',') || 'age,', ',score,', ',') || 'score,', ',active,', ',') || 'active,', ',name,', ',') || 'name,' | [2.0,0.5,false,null] | true | [])"
       "\n"},
  });
}

// A JSON column holds what its field declares: an array for "array", an object for "object", or null.
// Anything else is refused before any statement, by every write that would store it.
TEST(Write, JsonColumnsHoldTheirDeclaredType) {
  // A JSON column accepts only its declared kind or null: tags takes arrays and meta takes
  // objects. So a string, a number, or an object with array-like keys ({"0": "red"}) is refused on
  // every write path, $setOnInsert included. Accepted values bind as JSON text, cast with ::jsonb
  // on PostgreSQL; null binds NULL while tags stays in __present.
  const std::string tags_text = "字段 \"tags\" 声明为 array，写入的值 \"red\"（string）不是该类型，列无法如实存放，拒绝写入";
  check({
      {"pg", "updateMany", R"({"filter": {}, "update": {"$set": {"tags": "red"}}})", tags_text},
      {"mysql", "findOneAndUpdate", R"({"filter": {"_id": "a"}, "update": {"$set": {"tags": "red"}}})", tags_text},
      {"sqlite", "findOneAndUpdate",
       R"({"filter": {"_id": "a"}, "update": {"$set": {"age": 1}, "$setOnInsert": {"tags": "red"}}, "options": {"upsert": true}})",
       tags_text},
      {"sqlite", "insertOne", R"({"doc": {"_id": "a", "tags": "red"}})", tags_text},
      {"mysql", "insertMany", R"({"docs": [{"_id": "a", "tags": []}, {"_id": "b", "tags": "red"}], "upsertById": true})",
       tags_text},
      {"pg", "insertMany", R"({"docs": [{"_id": "a", "meta": [1]}]})",
       "字段 \"meta\" 声明为 object，写入的值 [1]（array）不是该类型，列无法如实存放，拒绝写入"},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$set": {"meta": 5}}})",
       "字段 \"meta\" 声明为 object，写入的值 5（number）不是该类型，列无法如实存放，拒绝写入"},
      {"pg", "updateMany", R"({"filter": {}, "update": {"$set": {"tags": {"0": "red"}}}})",
       "字段 \"tags\" 声明为 array，写入的值 {\"0\":\"red\"}（object）不是该类型，列无法如实存放，拒绝写入"},
      // Arrays, objects and null go through as JSON text or NULL.
      {"pg", "updateMany", R"({"filter": {}, "update": {"$set": {"tags": ["red"], "meta": {}}}})",
       R"(UPDATE "accounts" AS t SET "meta" = $1::jsonb, "tags" = $2::jsonb, "__present" = REPLACE(REPLACE(COALESCE("__present", ','), ',meta,', ',') || 'meta,', ',tags,', ',') || 'tags,' | ["{}","[\"red\"]"] | true | [])"
       "\n"},
      {"sqlite", "updateMany", R"({"filter": {}, "update": {"$set": {"tags": null}}})",
       R"(UPDATE "accounts" AS t SET "tags" = ?, "__present" = REPLACE(COALESCE("__present", ','), ',tags,', ',') || 'tags,' | [null] | true | [])"
       "\n"},
  });
}

}  // namespace
}  // namespace quarnel::sql
