"""The SQL road from the host's side: plan a query, translate its command with dialect_translate, run
the statements on an SQLite database with the documented parameter binding, rebuild the documents
with restore_rows and finish them with prepare_query."""

import re
import sqlite3
import unittest

import quarnel_py
from fixtures import run_on_sqlite

BOOK = {
    "name": "Book",
    "timestamps": False,
    "fields": {"title": "string", "price": "int", "rating": "double", "published": "boolean",
               "tags": "array", "meta": "object"},
}

ROWS = [
    # _id, title, price, rating, published, tags, meta, __present
    ("b1", "Alpha", 10, 4.5, 1, '["sql", "x"]', '{"pages": 120, "lang": "en"}',
     ",_id,meta,price,published,rating,tags,title,"),
    ("b2", "alpha", 30, None, 0, "[]", None, ",_id,price,published,rating,tags,title,"),
    ("b3", None, 20, 3.0, None, None, '{"pages": null}', ",_id,meta,price,rating,title,"),
]


def database():
    conn = sqlite3.connect(":memory:")
    conn.create_function("REGEXP", 2, lambda p, v: None if p is None or v is None else re.search(p, str(v)) is not None,
                         deterministic=True)
    conn.execute('CREATE TABLE "Book" ("_id" TEXT PRIMARY KEY, "title" TEXT, "price" INTEGER, "rating" REAL, '
                 '"published" INTEGER, "tags" TEXT, "meta" TEXT, __present TEXT)')
    conn.executemany('INSERT INTO "Book" VALUES (?, ?, ?, ?, ?, ?, ?, ?)', ROWS)
    return conn


def run(reg, conn, cmd):
    """What a host does with one command, the documents sorted by id (a find has no order)."""
    translated, docs = run_on_sqlite(reg, conn, cmd)
    return translated, sorted(docs, key=lambda d: d.get("_id", ""))


class SqlRoad(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register(BOOK)
        self.conn = database()

    def test_query_plan_runs_on_sqlite_and_rebuilds_documents(self):
        cases = [
            ({"price": {"$gte": 20}}, [{"_id": "b2", "tags": [], "title": "alpha"},
                                       {"_id": "b3", "meta": {"pages": None}, "title": None}]),
            ({"title": {"$regex": "^a"}}, [{"_id": "b2", "tags": [], "title": "alpha"}]),
            ({"meta.pages": {"$gt": 100}}, [{"_id": "b1", "meta": {"lang": "en", "pages": 120}, "tags": ["sql", "x"],
                                             "title": "Alpha"}]),
            ({"tags": "sql", "published": True}, [{"_id": "b1", "meta": {"lang": "en", "pages": 120},
                                                   "tags": ["sql", "x"], "title": "Alpha"}]),
            ({"published": {"$ne": True}}, [{"_id": "b2", "tags": [], "title": "alpha"},
                                            {"_id": "b3", "meta": {"pages": None}, "title": None}]),
        ]
        for condition, expected in cases:
            with self.subTest(condition=condition):
                plan = self.reg.plan_query("Book(condition: @c) { title tags meta }", {"c": condition})
                self.assertEqual(plan["mode"], "find")
                translated, docs = run(self.reg, self.conn, plan["commands"][0])
                self.assertEqual(translated["backend"], "sqlite")
                self.assertEqual(translated["warnings"], [])
                done = self.reg.prepare_query(plan["postprocess"], docs)
                self.assertEqual(done["items"], expected)

    def test_whole_documents_keep_their_types(self):
        cmd = {"kind": "find", "collection": "Book", "source": "default", "namespace": None, "filter": {},
               "projection": None}
        _, docs = run(self.reg, self.conn, cmd)
        self.assertEqual(docs, [
            {"_id": "b1", "meta": {"lang": "en", "pages": 120}, "price": 10, "published": True, "rating": 4.5,
             "tags": ["sql", "x"], "title": "Alpha"},
            {"_id": "b2", "price": 30, "published": False, "rating": None, "tags": [], "title": "alpha"},
            {"_id": "b3", "meta": {"pages": None}, "price": 20, "rating": 3.0, "title": None},
        ])
        self.assertIs(docs[0]["published"], True)
        self.assertIsInstance(docs[2]["price"], int)

    def test_count_reads_the_single_cell(self):
        cmd = {"kind": "countDocuments", "collection": "Book", "source": "default", "namespace": None,
               "filter": {"rating": None}}
        translated = self.reg.dialect_translate("sqlite", cmd)
        stmt = translated["stmts"][0]
        self.assertEqual(stmt["rowShape"], {"columns": [], "present": ""})
        self.assertEqual(self.conn.execute(stmt["text"], stmt["params"]).fetchall(), [(1,)])

    def test_refusals(self):
        with self.assertRaises(RuntimeError) as caught:
            self.reg.dialect_translate("mongo", object())
        self.assertEqual(str(caught.exception), "不支持的后端: mongo")
        with self.assertRaises(TypeError):
            self.reg.dialect_translate("pg", object())
        for cmd, message in [
            (None, "translate: 未支持的命令 kind = "),
            ({"kind": "count", "collection": "Book"}, "translate: 未支持的命令 kind = count"),
            ({"kind": "find", "collection": "Nope"}, "Schema 未定位（source = default, namespace = None, collection = Nope）"),
            ({"kind": "find", "collection": "Book", "filter": {"$or": []}}, "$or 需要非空数组"),
        ]:
            with self.subTest(cmd=cmd):
                with self.assertRaises(RuntimeError) as caught:
                    self.reg.dialect_translate("PostgreSQL", cmd)
                self.assertEqual(str(caught.exception), message)
        with self.assertRaises(RuntimeError) as caught:
            self.reg.restore_rows(None, [])
        self.assertEqual(str(caught.exception), "rowShape 缺少 columns")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.restore_rows({"columns": [{"path": ["a"]}]}, [])
        self.assertEqual(str(caught.exception), "列缺 alias")
        self.assertEqual(self.reg.restore_rows({"columns": []}, None), [])
        self.assertEqual(self.reg.restore_rows({"columns": []}, [{"a": 1}, {"b": 2}]), [{}, {}])


if __name__ == "__main__":
    unittest.main()
