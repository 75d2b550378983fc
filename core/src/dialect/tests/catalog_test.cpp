/*
 * Tests the derivation of model definitions from database catalog rows (tables, columns, foreign
 * keys, indexes). Column names and type words map to field types, the notnull and pk flags map to
 * "required" and to an "_id" entry, and each foreign key becomes a "one" relation on its table
 * plus a "many" relation back on the referenced table. Malformed rows are expected to be skipped
 * rather than rejected. Most cases compare dumped JSON text, so the expected strings spell their
 * keys in byte order. The last case registers the derived definitions in a Registry and reads the
 * models back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "dialect/catalog.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// Every case below uses the SQLite backend; the first test shows that MySQL, Postgres and SQLite
// produce the same output for the same rows.
Json derive(const Json& rows) { return schema_def_from_rows(rows, Backend::Sqlite); }

// A definition as derivation writes it, with only the parts a case cares about spelled out.
std::string definition(const std::string& name, const std::string& fields, const std::string& relations,
                       const std::string& ns = "") {
  // The namespace key is written only for a non-empty ns, between "name" and "relations", which
  // keeps the keys in byte order. For example, definition("t", "{}", "{}") gives
  // {"collection":"t","fields":{},"idPrefix":"","name":"t","relations":{},"timestamps":false}.
  return R"({"collection":")" + name + R"(","fields":)" + fields + R"(,"idPrefix":"","name":")" + name + "\"" +
         (ns.empty() ? "" : R"(,"namespace":")" + ns + "\"") + R"(,"relations":)" + relations +
         R"(,"timestamps":false})";
}

// The field entry a primary-key column becomes: it is always named _id and is a required string,
// whatever the column's own name or type.
const char* const kId = R"("_id":{"required":true,"type":"string"})";

// The integer key "id" of each table becomes kId, and the not-null varchar becomes a required
// string. The foreign key gives posts a "one" relation and users a "many" relation back, each
// named after the other table. Posts comes first because definitions are sorted by name.
TEST(Introspection, UsersAndPostsBecomeTwoRelatedModelsOnEveryBackend) {
  const Json rows = R"j({
    "tables": [{"name": "users"}, {"name": "posts"}],
    "columns": [
      {"table": "users", "name": "id", "type": "integer", "pk": 1},
      {"table": "users", "name": "email", "type": "varchar(255)", "notnull": 1},
      {"table": "posts", "name": "id", "type": "integer", "pk": 1},
      {"table": "posts", "name": "author_id", "type": "int"},
      {"table": "posts", "name": "body", "type": "text"}],
    "fks": [{"table": "posts", "column": "author_id", "refTable": "users", "refColumn": "id"}]})j"_json;
  // The relation on posts keeps the referenced column "id" as its foreignField, even though that
  // column itself was turned into _id.
  const std::string expected =
      "[" +
      definition("posts",
                 std::string("{") + kId +
                     R"(,"author_id":{"required":false,"type":"number"},"body":{"required":false,"type":"string"}})",
                 R"({"users":{"foreignField":"id","localField":"author_id","model":"users","type":"one"}})") +
      "," +
      definition("users", std::string("{") + kId + R"(,"email":{"required":true,"type":"string"}})",
                 R"({"posts":{"foreignField":"author_id","localField":"id","model":"posts","type":"many"}})") +
      "]";
  Json with_indexes = rows;
  // Includes a non-object element (5) and a unique index; both must leave the output
  // byte-identical, so indexes have no effect on the definitions.
  with_indexes["indexes"] = R"([{"table": "users", "name": "by_email", "columns": ["email"], "unique": true}, 5])"_json;
  // Each backend is checked twice, with and without index rows, against the same expected text.
  for (const char* name : {"mysql", "postgres", "sqlite"}) {
    EXPECT_EQ(dump(introspect_to_schema_json(rows, backend(name))), expected) << name;
    EXPECT_EQ(dump(introspect_to_schema_json(with_indexes, backend(name))), expected) << name << " with indexes";
  }
}

// The expectations fix a precedence. An "_object" name suffix wins over any type word. A JSON or
// OBJECT type word wins over a "_list" suffix, which wins over numeric words. Type words are
// matched as substrings of the upper-cased type, so "point" and "interval" contain INT, and
// "tinyint(1)" is a number rather than a boolean.
TEST(Introspection, ColumnTypesFollowNameSuffixesThenTypeWords) {
  struct Case {
    const char* name;
    const char* type;
    const char* field_type;
  };
  // The last three cases rely on full Unicode upper-casing: "ınteger" becomes INTEGER and "ﬂoat"
  // becomes FLOAT, while "é" does not become a plain E.
  for (const auto& c : std::vector<Case>{
           {"a", "jsonb", "object"},
           {"a", "JSON", "object"},
           {"a", "OBJECT", "object"},
           {"meta_object", "text", "object"},
           {"meta_object", "integer", "object"},  // the name decides before the type
           {"tags_list", "json", "object"},       // JSON is tested before the "_list" suffix
           {"tags_list", "text", "array"},
           {"tags_list", "int", "array"},
           {"a", "ARRAY", "array"},
           {"a", "integer[] array", "array"},
           {"a", "int", "number"},
           {"a", "bigint unsigned", "number"},
           {"a", "numeric(10,2)", "number"},
           {"a", "decimal", "number"},
           {"a", "real", "number"},
           {"a", "float", "number"},
           {"a", "double precision", "number"},
           {"a", "tinyint(1)", "number"},  // INT before BOOL
           {"a", "point", "number"},       // a plain substring test
           {"a", "interval", "number"},
           {"a", "boolean", "boolean"},
           {"a", "Bool", "boolean"},
           {"a", "date", "date"},
           {"a", "datetime", "date"},
           {"a", "timestamp with time zone", "date"},
           {"a", "time", "date"},
           {"a", "varchar(255)", "string"},
           {"a", "text", "string"},
           {"a", "blob", "string"},
           {"a", "uuid", "string"},
           {"a", "", "string"},
           {"Meta_Object", "text", "string"},  // suffixes are case-sensitive
           {"tags_LIST", "text", "string"},
           {"object", "text", "string"},       // a suffix, not a name
           {"a", "\u0131nteger", "number"},    // dotless i upper-cases to I
           {"a", "\uFB02oat", "number"},       // the ligature fl upper-cases to FL
           {"a", "\u00E9nt", "string"},        // an accented letter stays itself
       }) {
    // Each mapping is checked twice: once through the column classifier directly, and once through
    // a whole derived definition.
    EXPECT_EQ(column_field_type(c.name, c.type), c.field_type) << c.name << " " << c.type;
    // The same mapping reaches the definition, with "required" from "notnull".
    Json rows{{"tables", {{{"name", "t"}}}},
              {"columns", {{{"table", "t"}, {"name", c.name}, {"type", c.type}, {"notnull", 1}}}}};
    // The expected value is built as Json and dumped rather than written as text, because c.name
    // is a variable key.
    Json expected{{c.name, {{"required", true}, {"type", c.field_type}}}};
    EXPECT_EQ(dump(derive(rows)[0]["fields"]), dump(expected)) << c.name << " " << c.type;
  }
}

// A flag counts as set only when it is a non-zero integer that fits in a signed 64-bit value.
// Booleans, floats, strings, null and unsigned values above that range are all treated as unset.
TEST(Introspection, OnlyNonZeroSignedIntegersSetNotNullAndPrimaryKey) {
  struct Case {
    const char* name;
    Json flag;
    bool set;
  };
  // kMax + 1, held as an unsigned value, is the smallest integer that falls outside the signed
  // range, so it checks the upper edge.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const auto& c : std::vector<Case>{
           {"one", Json(1), true},
           {"negative", Json(-1), true},
           {"largest signed", Json(kMax), true},
           {"unsigned in range", Json(std::uint64_t{7}), true},
           {"beyond signed", Json(static_cast<std::uint64_t>(kMax) + 1), false},
           {"zero", Json(0), false},
           {"true", Json(true), false},
           {"float one", Json(1.0), false},
           {"text one", Json("1"), false},
           {"null", Json(), false},
       }) {
    // The same flag value drives notnull on the text column n and pk on the integer column k, so
    // one case checks both.
    Json rows{{"tables", {{{"name", "t"}}}},
              {"columns",
               {{{"table", "t"}, {"name", "n"}, {"type", "text"}, {"notnull", c.flag}},
                {{"table", "t"}, {"name", "k"}, {"type", "integer"}, {"pk", c.flag}}}}};
    // When the flag is set, k turns into the kId entry named _id, which sorts before n. When it is
    // unset, k stays an optional number under its own name.
    std::string key = c.set ? std::string(kId) + "," : std::string(R"("k":{"required":false,"type":"number"},)");
    EXPECT_EQ(dump(derive(rows)[0]["fields"]),
              "{" + key + R"("n":{"required":)" + (c.set ? "true" : "false") + R"(,"type":"string"}})")
        << c.name;
  }
}

// Lenient reading means that bad input yields fewer or emptier definitions, never an error.
// Duplicate names are resolved by the later row: for columns, a key column and a non-key _id
// column replace each other in order.
TEST(Introspection, TablesAndColumnsAreReadLeniently) {
  struct Case {
    const char* name;
    Json rows;
    std::string expected;
  };
  // The definition of table t with no fields and no relations, which several cases expect.
  const std::string empty = definition("t", "{}", "{}");
  // The byte-order case puts "B" before "_x" before "a", and the two-byte "é" last. A repeated
  // table name keeps the later element's namespace, and the columns naming it are gathered under
  // it.
  for (const auto& c : std::vector<Case>{
           {"null rows", Json(), "[]"},
           {"rows not an object", R"([{"name": "t"}])"_json, "[]"},
           {"no tables", R"({"columns": [{"table": "t", "name": "a", "type": "text"}]})"_json, "[]"},
           {"tables not an array", R"({"tables": {"name": "t"}})"_json, "[]"},
           {"table names missing, not text or empty",
            R"({"tables": [{}, {"name": 5}, {"name": ""}, "t", null],
                "columns": [{"table": "", "name": "a"}, {"table": "5", "name": "a"}]})"_json,
            "[]"},
           {"no column rows", R"({"tables": [{"name": "t"}], "columns": 5, "fks": {}})"_json, "[" + empty + "]"},
           {"rows of unlisted tables and rows without a table are ignored",
            R"({"tables": [{"name": "t"}],
                "columns": [{"table": "u", "name": "a"}, {"name": "a"}, {"table": 1, "name": "a"}, 7],
                "fks": [{"table": "u", "column": "a", "refTable": "t"}]})"_json,
            "[" + empty + "]"},
           {"table names compare byte for byte",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "T", "name": "a"}, {"table": "t ", "name": "a"}]})"_json,
            "[" + empty + "]"},
           {"no key column, no _id",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "a", "type": "text", "notnull": 0}]})"_json,
            "[" + definition("t", R"({"a":{"required":false,"type":"string"}})", "{}") + "]"},
           {"a key column is only _id, whatever its name and type",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "id", "type": "integer", "pk": 1},
                                                        {"table": "t", "name": "code", "type": "json", "pk": 2}]})"_json,
            "[" + definition("t", std::string("{") + kId + "}", "{}") + "]"},
           {"a later non-key _id column replaces the key entry",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "id", "pk": 1},
                                                        {"table": "t", "name": "_id", "type": "int"}]})"_json,
            "[" + definition("t", R"({"_id":{"required":false,"type":"number"}})", "{}") + "]"},
           {"a later key column replaces a non-key _id column",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "_id", "type": "int"},
                                                        {"table": "t", "name": "id", "pk": 1}]})"_json,
            "[" + definition("t", std::string("{") + kId + "}", "{}") + "]"},
           {"a later column of the same name replaces the earlier",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "a", "type": "int", "notnull": 1},
                                                        {"table": "t", "name": "a", "type": "text"}]})"_json,
            "[" + definition("t", R"({"a":{"required":false,"type":"string"}})", "{}") + "]"},
           {"a column without a name or type",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "type": 5}]})"_json,
            "[" + definition("t", R"({"":{"required":false,"type":"string"}})", "{}") + "]"},
           {"the SQL table layout's own columns are columns like any other",
            R"({"tables": [{"name": "t"}], "columns": [{"table": "t", "name": "_id", "type": "TEXT", "notnull": 1},
                                                        {"table": "t", "name": "__present", "type": "TEXT"}]})"_json,
            "[" +
                definition("t",
                           R"({"__present":{"required":false,"type":"string"},"_id":{"required":true,"type":"string"}})",
                           "{}") +
                "]"},
           {"a namespace is written only when it is non-empty text",
            R"({"tables": [{"name": "a", "namespace": "crm"}, {"name": "b", "namespace": ""},
                           {"name": "c", "namespace": 5}, {"name": "d", "namespace": null}]})"_json,
            "[" + definition("a", "{}", "{}", "crm") + "," + definition("b", "{}", "{}") + "," +
                definition("c", "{}", "{}") + "," + definition("d", "{}", "{}") + "]"},
           {"sorted by name in byte order",
            R"({"tables": [{"name": "b"}, {"name": "\u00e9"}, {"name": "a"}, {"name": "B"}, {"name": "_x"}]})"_json,
            "[" + definition("B", "{}", "{}") + "," + definition("_x", "{}", "{}") + "," + definition("a", "{}", "{}") +
                "," + definition("b", "{}", "{}") + "," + definition("\u00e9", "{}", "{}") + "]"},
           {"one definition per name, the later element's, with the columns of the name",
            R"({"tables": [{"name": "t", "namespace": "one"}, {"name": "t", "namespace": "two"}],
                "columns": [{"table": "t", "name": "a", "type": "int"}]})"_json,
            "[" + definition("t", R"({"a":{"required":false,"type":"number"}})", "{}", "two") + "]"},
       }) {
    // The whole derived array is compared as text, so both order and exact key spelling matter.
    EXPECT_EQ(dump(derive(c.rows)), c.expected) << c.name;
  }
}

// Relations only: the tables of a case have no columns.
TEST(Introspection, ForeignKeysMakeOneRelationForwardAndManyBack) {
  // Relations are named after the other table. Any two relations between the same pair of tables
  // therefore collide, and the later write wins.
  struct Case {
    const char* name;
    Json tables;
    Json fks;
    Json relations;  // table name to its relations
  };
  // The keys are listed in byte order so the dump matches the derived text.
  const auto one = [](const char* model, const char* local, const char* foreign) {
    return Json{{"foreignField", foreign}, {"localField", local}, {"model", model}, {"type", "one"}};
  };
  const auto many = [](const char* model, const char* local, const char* foreign) {
    return Json{{"foreignField", foreign}, {"localField", local}, {"model", model}, {"type", "many"}};
  };
  // A missing or non-text refColumn reads as _id, while an empty one stays empty. When tables
  // reference each other, or a table references itself, the "many" relation written back replaces
  // the "one" relation of the same name. That is why both directions end up "many".
  for (const auto& c : std::vector<Case>{
           {"refColumn missing reads _id",
            R"(["a", "b"])"_json, R"([{"table": "a", "column": "b_id", "refTable": "b"}])"_json,
            {{"a", {{"b", one("b", "b_id", "_id")}}}, {"b", {{"a", many("a", "_id", "b_id")}}}}},
           {"refColumn not text reads _id",
            R"(["a", "b"])"_json, R"([{"table": "a", "column": "b_id", "refTable": "b", "refColumn": null}])"_json,
            {{"a", {{"b", one("b", "b_id", "_id")}}}, {"b", {{"a", many("a", "_id", "b_id")}}}}},
           {"an empty refColumn stays empty",
            R"(["a", "b"])"_json, R"([{"table": "a", "column": "b_id", "refTable": "b", "refColumn": ""}])"_json,
            {{"a", {{"b", one("b", "b_id", "")}}}, {"b", {{"a", many("a", "", "b_id")}}}}},
           {"no column or referenced table, no relation",
            R"(["a", "b"])"_json,
            R"([{"table": "a", "refTable": "b"}, {"table": "a", "column": "", "refTable": "b"},
                {"table": "a", "column": "x"}, {"table": "a", "column": "x", "refTable": ""},
                {"table": "a", "column": 1, "refTable": "b"}])"_json,
            {{"a", Json::object()}, {"b", Json::object()}}},
           {"a referenced table that is not listed gets nothing back",
            R"(["a"])"_json, R"([{"table": "a", "column": "z_id", "refTable": "z", "refColumn": "id"}])"_json,
            {{"a", {{"z", one("z", "z_id", "id")}}}}},
           {"two keys to one table: the later wins both ways",
            R"(["post", "user"])"_json,
            R"([{"table": "post", "column": "author", "refTable": "user", "refColumn": "id"},
                {"table": "post", "column": "editor", "refTable": "user", "refColumn": "id"}])"_json,
            {{"post", {{"user", one("user", "editor", "id")}}}, {"user", {{"post", many("post", "id", "editor")}}}}},
           {"tables referencing each other end with the relations back",
            R"(["a", "b"])"_json,
            R"([{"table": "a", "column": "b_id", "refTable": "b", "refColumn": "id"},
                {"table": "b", "column": "a_id", "refTable": "a", "refColumn": "id"}])"_json,
            {{"a", {{"b", many("b", "id", "a_id")}}}, {"b", {{"a", many("a", "id", "b_id")}}}}},
           {"a table referencing itself ends with one many relation",
            R"(["node"])"_json, R"([{"table": "node", "column": "parent", "refTable": "node", "refColumn": "id"}])"_json,
            {{"node", {{"node", many("node", "id", "parent")}}}}},
           {"two elements of one name both send their relations back",
            R"(["a", "a", "b"])"_json, R"([{"table": "a", "column": "b_id", "refTable": "b", "refColumn": "id"}])"_json,
            {{"a", {{"b", one("b", "b_id", "id")}}}, {"b", {{"a", many("a", "id", "b_id")}}}}},
           // A table whose name looks like bookkeeping is a table like any other: the relation to it
           // stays where it was made, and only that table receives the relation back.
           {"a referenced table named __rev_users",
            R"(["__rev_users", "posts", "users"])"_json,
            R"([{"table": "posts", "column": "r", "refTable": "__rev_users", "refColumn": "id"}])"_json,
            {{"__rev_users", {{"posts", many("posts", "id", "r")}}},
             {"posts", {{"__rev_users", one("__rev_users", "r", "id")}}},
             {"users", Json::object()}}},
       }) {
    // Each case lists bare table names; they are wrapped into {"name": ...} rows with no columns.
    Json rows{{"tables", Json::array()}, {"fks", c.fks}};
    for (const Json& name : c.tables) rows["tables"].push_back({{"name", name}});
    Json relations = Json::object();
    // Definitions are collected by name, so duplicate table names collapse into one entry here, as
    // the case with "a" listed twice expects.
    for (const Json& definition : derive(rows)) relations[definition["name"].get<std::string>()] = definition["relations"];
    EXPECT_EQ(dump(relations), dump(c.relations)) << c.name;
  }
}

// The derived JSON must be accepted by the Registry unchanged, and the registered schema must keep
// the field types, namespace and relations.
TEST(Introspection, DerivedDefinitionsRegisterAsTheyAre) {
  const Json rows = R"({
    "tables": [{"name": "users"}, {"name": "posts", "namespace": "blog"}],
    "columns": [
      {"table": "users", "name": "_id", "type": "TEXT", "pk": 1},
      {"table": "users", "name": "born", "type": "date"},
      {"table": "users", "name": "tags_list", "type": "text"},
      {"table": "posts", "name": "_id", "type": "TEXT", "pk": 1},
      {"table": "posts", "name": "author_id", "type": "TEXT", "notnull": 1}],
    "fks": [{"table": "posts", "column": "author_id", "refTable": "users", "refColumn": "_id"}]})"_json;
  Registry registry;
  for (const Json& definition : derive(rows)) {
    // ASSERT stops the test at the first definition the registry rejects and prints its error.
    auto done = registry.register_(definition);
    ASSERT_TRUE(done) << done.error();
  }
  // Models are looked up by the table name, which derivation writes both as name and as
  // collection.
  const Schema& users = **registry.get("users");
  std::vector<std::string> fields;
  // Collecting "name:type" pairs shows the date type mapped to date, and the "_list" suffix
  // turning a text column into an array.
  for (const auto& [name, field] : users.fields) fields.push_back(name + ":" + field.type);
  // "timestamps": false keeps the automatic createdAt and updatedAt away.
  EXPECT_EQ(fields, (std::vector<std::string>{"_id:string", "born:date", "tags_list:array"}));
  EXPECT_EQ(users.collection, "users");
  const Schema& posts = **registry.get("posts");
  // Only posts was given a namespace row, so this reads "blog" and users would read empty.
  EXPECT_EQ(posts.namespace_.value_or(""), "blog");
  // The forward relation is named after the referenced table and uses the foreign key's column as
  // localField and refColumn as foreignField.
  const RelationDef& author = posts.relations.find("users")->second;
  EXPECT_EQ(author.model + " " + author.type + " " + author.localField + " " + author.foreignField,
            "users one author_id _id");
  // The back relation on users is named after posts and swaps the two fields, matching _id to
  // author_id.
  const RelationDef& back = users.relations.find("posts")->second;
  EXPECT_EQ(back.model + " " + back.type + " " + back.localField + " " + back.foreignField, "posts many _id author_id");
}

}  // namespace
}  // namespace quarnel::sql
