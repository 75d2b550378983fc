"""Adopting an existing SQL database: the host reads its catalogue, derives schema definitions with
schema_from_rows, lays its own additions over them with merge_schema, registers the result and runs
queries against the tables it already had."""

import json
import sqlite3
import unittest

import quarnel_py

# Tables in the layout the SQL translation reads: "_id" as the primary key, one column per field,
# "__present" listing each row's keys.
TABLES = [
    'CREATE TABLE users ("_id" TEXT PRIMARY KEY, email TEXT NOT NULL, age INTEGER, tags_list TEXT, '
    'meta JSON, active BOOLEAN, joined DATETIME, __present TEXT)',
    'CREATE TABLE posts ("_id" TEXT PRIMARY KEY, author_id TEXT REFERENCES users("_id"), body TEXT, '
    '__present TEXT)',
    "CREATE INDEX posts_by_author ON posts(author_id)",
]
USERS = [
    ("u1", "ann@x", 31, '["a", "b"]', '{"level": 2}', 1, "2024-01-01", ",_id,active,age,email,meta,tags_list,"),
    ("u2", "bob@x", 25, "[]", None, 0, None, ",_id,age,email,tags_list,"),
    ("u3", "cy@x", 40, None, '{"level": null}', None, None, ",_id,age,email,meta,"),
]

# The catalogue queries a host runs on SQLite.
CATALOGUE = {
    "tables": "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
    "columns": 'SELECT m.name AS "table", p.name AS name, p.type AS type, p."notnull" AS "notnull", p.pk AS pk '
               "FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid",
    "fks": 'SELECT m.name AS "table", f."from" AS "column", f."table" AS "refTable", f."to" AS "refColumn" '
           "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table'",
    "indexes": "SELECT name, tbl_name AS \"table\" FROM sqlite_master WHERE type = 'index'",
}


def strict(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def database():
    conn = sqlite3.connect(":memory:")
    for sql in TABLES:
        conn.execute(sql)
    conn.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?, ?)", USERS)
    return conn


def catalogue(conn):
    rows = {}
    for key, sql in CATALOGUE.items():
        cursor = conn.execute(sql)
        names = [d[0] for d in cursor.description]
        rows[key] = [dict(zip(names, row)) for row in cursor.fetchall()]
    return rows


def field(type_, required=False):
    return {"required": required, "type": type_}


def definition(name, fields, relations):
    return {"collection": name, "fields": fields, "idPrefix": "", "name": name, "relations": relations,
            "timestamps": False}


DERIVED = [
    definition("posts", {"_id": field("string", True), "__present": field("string"), "author_id": field("string"),
                         "body": field("string")},
               {"users": {"foreignField": "_id", "localField": "author_id", "model": "users", "type": "one"}}),
    definition("users", {"_id": field("string", True), "__present": field("string"), "active": field("boolean"),
                         "age": field("number"), "email": field("string", True), "joined": field("date"),
                         "meta": field("object"), "tags_list": field("array")},
               {"posts": {"foreignField": "author_id", "localField": "_id", "model": "posts", "type": "many"}}),
]


class SchemaFromDatabase(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.conn = database()

    def test_catalogue_rows_become_definitions_on_every_backend_name(self):
        rows = catalogue(self.conn)
        for backend in ["sqlite", "SQLite", "PG", "postgresql", "MySQL"]:
            with self.subTest(backend=backend):
                self.assertEqual(strict(self.reg.schema_from_rows(rows, backend)), strict(DERIVED))
        self.assertEqual(strict(self.reg.schema_from_rows(backend="sqlite", rows=rows)), strict(DERIVED))
        self.assertEqual(self.reg.list(), [])

    def test_overlaid_definitions_register_and_drive_queries(self):
        base = self.reg.schema_from_rows(catalogue(self.conn), "sqlite")
        overlay = [{"name": "users", "idPrefix": "u", "read": ["member"],
                    "fields": {"age": {"type": "int"}}}]
        merged = self.reg.merge_schema(base, overlay)
        self.assertEqual(merged[1]["fields"]["age"], {"type": "int"})
        self.assertEqual(merged[1]["read"], ["member"])
        self.assertEqual(merged[0], DERIVED[0])
        for defn in merged:
            self.reg.register(defn)
        self.assertEqual(self.reg.list(), ["posts", "postsDeleted", "users", "usersDeleted"])

        plan = self.reg.plan_query("users(condition: @c) { email age tags_list meta }",
                                   {"c": {"age": {"$gte": 30}}}, {"userId": "m", "roles": ["member"]})
        translated = self.reg.dialect_translate("sqlite", plan["commands"][0])
        docs = []
        for stmt in translated["stmts"]:
            cursor = self.conn.execute(stmt["text"], stmt["params"])
            names = [d[0] for d in cursor.description]
            docs = self.reg.restore_rows(stmt["rowShape"], [dict(zip(names, row)) for row in cursor.fetchall()])
        docs.sort(key=lambda d: d["_id"])
        done = self.reg.prepare_query(plan["postprocess"], docs, {"userId": "m", "roles": ["member"]})
        self.assertEqual(strict(done["items"]), strict([
            {"_id": "u1", "age": 31, "email": "ann@x", "meta": {"level": 2}, "tags_list": ["a", "b"]},
            {"_id": "u3", "age": 40, "email": "cy@x", "meta": {"level": None}},
        ]))

    def test_schema_from_rows_arguments(self):
        # The backend is read first: an unknown one is reported whatever the rows hold.
        with self.assertRaises(RuntimeError) as caught:
            self.reg.schema_from_rows(object(), "mongo")
        self.assertEqual(str(caught.exception), "不支持的后端: mongo")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.schema_from_rows(None, " sqlite")
        self.assertEqual(str(caught.exception), "不支持的后端:  sqlite")
        with self.assertRaises(TypeError) as caught:
            self.reg.schema_from_rows(object(), 5)
        self.assertIn("'backend'", str(caught.exception))
        with self.assertRaises(TypeError):
            self.reg.schema_from_rows({"tables": [{"name": {1, 2}}]}, "sqlite")
        for rows in [None, [], {}, "tables", {"tables": None}]:
            with self.subTest(rows=rows):
                self.assertEqual(self.reg.schema_from_rows(rows, "pg"), [])
        with self.assertRaises(TypeError):
            self.reg.schema_from_rows({"tables": []})

    def test_merge_schema_arguments(self):
        self.assertEqual(self.reg.merge_schema(None, None), [])
        one = {"name": "a", "fields": {"x": "int"}}
        # Anything but a list counts as no definitions.
        self.assertEqual(self.reg.merge_schema(one, [one]), [one])
        self.assertEqual(self.reg.merge_schema([one], one), [one])
        self.assertEqual(self.reg.merge_schema((one,), None), [one])
        with self.assertRaises(TypeError):
            self.reg.merge_schema([{"name": object()}], None)
        with self.assertRaises(TypeError):
            self.reg.merge_schema(None, [{"name": b"a"}])
        base = [one]
        overlay = [{"name": "a", "fields": {"y": "string"}}]
        self.assertEqual(self.reg.merge_schema(base, overlay), [{"name": "a", "fields": {"x": "int", "y": "string"}}])
        self.assertEqual(base, [{"name": "a", "fields": {"x": "int"}}])
        self.assertEqual(self.reg.list(), [])


if __name__ == "__main__":
    unittest.main()
