// Adopting tables that already exist on real SQLite, PostgreSQL and MariaDB: the catalogue read with
// the queries a host would run becomes schema definitions, which register and then drive a find on
// those very tables.
#include <gtest/gtest.h>

#include <map>

#include "dialect/catalog.hpp"
#include "harness.hpp"

namespace quarnel::sql {
namespace {

using namespace quarnel::literals;

// Holds what one server needs for the test: the statements that create the two tables and, keyed
// "tables", "columns" and "fks", the introspection queries whose result rows become the same-named
// members of the object handed to introspect_to_schema_json.
struct Catalogue {
  // posts refers to users(_id), so users must be created first for the reference to resolve.
  std::vector<std::string> tables;          // DDL, referenced tables first
  std::map<std::string, std::string> rows;  // introspection list to the query that fills it
};

// The returned catalogue is a function-local static, so it is built once and kept for the process.
// All three statics sit before the return, so the first call builds every one of them whatever the
// backend.
const Catalogue& catalogue(Backend backend) {
  static const Catalogue sqlite{
      {R"(CREATE TABLE users (_id TEXT PRIMARY KEY, email VARCHAR(255) NOT NULL, age INTEGER, score REAL,
            active BOOLEAN, born DATE, tags_list TEXT, prefs_object TEXT, meta JSON, __present TEXT))",
       R"(CREATE TABLE posts (_id TEXT PRIMARY KEY, author_id TEXT REFERENCES users(_id), body TEXT,
            __present TEXT))"},
      {{"tables", "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"},
       {"columns", R"(SELECT m.name AS "table", p.name AS name, p.type AS type, p."notnull" AS "notnull", p.pk AS pk
            FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table')"},
       {"fks", R"(SELECT m.name AS "table", f."from" AS "column", f."table" AS "refTable", f."to" AS "refColumn"
            FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table')"}}};
  // information_schema.columns has no primary-key flag, so pk is derived with an EXISTS over the
  // PRIMARY KEY constraints. is_nullable is folded to 1 or 0 to match SQLite's "notnull" rows.
  // current_schema() keeps the lists to the schema the tables were just created in.
  static const Catalogue postgres{
      {R"(CREATE TABLE users (_id text PRIMARY KEY, email varchar(255) NOT NULL, age integer,
            score double precision, active boolean, born date, tags_list text, prefs_object text, meta jsonb,
            __present text))",
       R"(CREATE TABLE posts (_id text PRIMARY KEY, author_id text REFERENCES users(_id), body text,
            __present text))"},
      {{"tables", R"(SELECT table_name AS name FROM information_schema.tables
            WHERE table_schema = current_schema() AND table_type = 'BASE TABLE')"},
       {"columns", R"(SELECT c.table_name AS "table", c.column_name AS name, c.data_type AS type,
            CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS "notnull",
            CASE WHEN EXISTS (SELECT 1 FROM information_schema.table_constraints t
                              JOIN information_schema.key_column_usage k
                                ON k.constraint_name = t.constraint_name AND k.constraint_schema = t.constraint_schema
                              WHERE t.constraint_type = 'PRIMARY KEY' AND t.table_schema = c.table_schema
                                AND t.table_name = c.table_name AND k.column_name = c.column_name)
                 THEN 1 ELSE 0 END AS pk
            FROM information_schema.columns c WHERE c.table_schema = current_schema())"},
       {"fks", R"(SELECT k.table_name AS "table", k.column_name AS "column", u.table_name AS "refTable",
                         u.column_name AS "refColumn"
            FROM information_schema.table_constraints t
            JOIN information_schema.key_column_usage k
              ON k.constraint_name = t.constraint_name AND k.constraint_schema = t.constraint_schema
            JOIN information_schema.constraint_column_usage u
              ON u.constraint_name = t.constraint_name AND u.constraint_schema = t.constraint_schema
            WHERE t.constraint_type = 'FOREIGN KEY' AND t.table_schema = current_schema())"}}};
  // The foreign key is declared as a table constraint, not inline after the column.
  // KEY_COLUMN_USAGE also lists primary-key columns, whose REFERENCED_TABLE_NAME is NULL, which is
  // why the "fks" query filters those out.
  static const Catalogue mariadb{
      {R"(CREATE TABLE users (_id VARCHAR(191) PRIMARY KEY, email VARCHAR(255) NOT NULL, age INT, score DOUBLE,
            active BOOLEAN, born DATE, tags_list TEXT, prefs_object TEXT, meta JSON, __present TEXT))",
       R"(CREATE TABLE posts (_id VARCHAR(191) PRIMARY KEY, author_id VARCHAR(191), body TEXT, __present TEXT,
            FOREIGN KEY (author_id) REFERENCES users(_id)))"},
      {{"tables", R"(SELECT TABLE_NAME AS name FROM information_schema.TABLES
            WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE')"},
       {"columns", R"(SELECT TABLE_NAME AS `table`, COLUMN_NAME AS name, COLUMN_TYPE AS type,
            IF(IS_NULLABLE = 'NO', 1, 0) AS `notnull`, IF(COLUMN_KEY = 'PRI', 1, 0) AS pk
            FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE())"},
       {"fks", R"(SELECT TABLE_NAME AS `table`, COLUMN_NAME AS `column`, REFERENCED_TABLE_NAME AS refTable,
            REFERENCED_COLUMN_NAME AS refColumn
            FROM information_schema.KEY_COLUMN_USAGE
            WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL)"}}};
  // Any kind other than Sqlite or Postgres falls to the MariaDB catalogue.
  return backend.kind == Backend::Sqlite ? sqlite : backend.kind == Backend::Postgres ? postgres : mariadb;
}

// What every server's catalogue gives. MariaDB reports BOOLEAN as tinyint(1) and JSON as longtext, so
// there "active" is a number and "meta" a string: a host keeps JSON there under an "_object" name.
Json expected_definitions(Backend backend) {
  // Columns named "_list" and "_object" are plain text on every server, yet they are expected back
  // as array and object. Only _id and the NOT NULL email are required.
  Json users_fields = R"({"_id": {"required": true, "type": "string"}, "email": {"required": true, "type": "string"},
      "age": {"required": false, "type": "number"}, "score": {"required": false, "type": "number"},
      "active": {"required": false, "type": "boolean"}, "born": {"required": false, "type": "date"},
      "tags_list": {"required": false, "type": "array"}, "prefs_object": {"required": false, "type": "object"},
      "meta": {"required": false, "type": "object"}, "__present": {"required": false, "type": "string"}})"_json;
  // Only the "mysql" parameter, run against MariaDB, takes these overrides.
  if (backend.kind == Backend::MySql) {
    users_fields["active"]["type"] = "number";
    users_fields["meta"]["type"] = "string";
  }
  // posts comes first in the expected array, so the definitions must be emitted in that order for
  // the dumps to match. Its "one" relation follows author_id to users._id, and the users entry
  // carries the inverse "many" relation.
  Json posts = R"({"name": "posts", "collection": "posts", "idPrefix": "", "timestamps": false,
      "fields": {"_id": {"required": true, "type": "string"}, "author_id": {"required": false, "type": "string"},
                 "body": {"required": false, "type": "string"}, "__present": {"required": false, "type": "string"}},
      "relations": {"users": {"model": "users", "type": "one", "localField": "author_id", "foreignField": "_id"}}})"_json;
  Json users = R"({"name": "users", "collection": "users", "idPrefix": "", "timestamps": false,
      "relations": {"posts": {"model": "posts", "type": "many", "localField": "_id", "foreignField": "author_id"}}})"_json;
  // users' fields are attached after parsing because they may have been changed for MariaDB above.
  users["fields"] = std::move(users_fields);
  return Json::array({std::move(posts), std::move(users)});
}

// The fixture keeps no state: the test opens its own connection from the parameter.
class ServerIntrospection : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerIntrospection, CatalogueRowsBecomeDefinitionsThatDriveQueries) {
  Backend backend = *Backend::parse(GetParam());
  auto conn = harness::connect(backend);
  ASSERT_TRUE(conn) << conn.error();
  const Catalogue& cat = catalogue(backend);
  for (const std::string& ddl : cat.tables) ASSERT_TRUE((*conn)->exec(ddl)) << ddl;
  // Each __present value lists, between commas, the fields that row holds. u2 and u3 leave
  // prefs_object NULL, and u3 also leaves tags_list NULL.
  for (const char* insert : {
           R"(INSERT INTO users (_id, email, age, tags_list, prefs_object, __present)
                VALUES ('u1', 'ann@x', 31, '["a", "b"]', '{"level": 2}', ',_id,age,email,prefs_object,tags_list,'))",
           R"(INSERT INTO users (_id, email, age, tags_list, __present)
                VALUES ('u2', 'bob@x', 25, '[]', ',_id,age,email,tags_list,'))",
           R"(INSERT INTO users (_id, email, age, __present) VALUES ('u3', 'cy@x', 40, ',_id,age,email,'))",
       }) {
    ASSERT_TRUE((*conn)->exec(insert)) << insert;
  }

  // cat.rows is a std::map, so the lists are read in key order, and each query's result is stored
  // under its list name.
  Json rows = Json::object();
  for (const auto& [list, query] : cat.rows) {
    auto read = (*conn)->query(query, {});
    ASSERT_TRUE(read) << read.error();
    rows[list] = std::move(*read);
  }
  // The backend is passed along because each server reports its column types in its own words, for
  // example tinyint(1) on MariaDB.
  Json definitions = introspect_to_schema_json(rows, backend);
  EXPECT_EQ(definitions.dump(), expected_definitions(backend).dump());

  // Every definition must register; the posts definition is registered while the users model it
  // points to is not yet registered.
  Registry registry;
  for (const Json& definition : definitions) {
    auto done = registry.register_(definition);
    ASSERT_TRUE(done) << done.error();
  }
  // age >= 30 keeps u1 (31) and u3 (40) and drops u2 (25). _id comes back without being projected.
  // u1's text columns come back parsed as an array and an object. u3 has no tags_list or
  // prefs_object, since they are NULL and missing from its __present.
  auto found = harness::run(**conn, registry, R"({"kind": "find", "collection": "users", "source": "default",
      "namespace": null, "filter": {"age": {"$gte": 30}},
      "projection": {"email": 1, "tags_list": 1, "prefs_object": 1}})"_json);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->docs.dump(),
            R"([{"_id":"u1","email":"ann@x","prefs_object":{"level":2},"tags_list":["a","b"]},{"_id":"u3","email":"cy@x"}])");
}

// Each case opens a connection to a live server, one per listed backend.
INSTANTIATE_TEST_SUITE_P(Backends, ServerIntrospection, ::testing::Values("sqlite", "postgres", "mysql"));

}  // namespace
}  // namespace quarnel::sql
