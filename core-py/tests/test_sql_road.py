"""The SQL road from the host's side: plan a query, translate its command with dialect_translate, run
the statements on an SQLite database with the documented parameter binding, rebuild the documents
with restore_rows and finish them with prepare_query."""

import json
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


def column(alias, path, **members):
    """A row-shape column as dialect_translate gives it: every flag false unless `members` sets it."""
    return {"alias": alias, "always": False, "bool": False, "isArray": False, "json": False, "one": False,
            "ones": [], "path": path, "subShape": None, **members}


class TranslationForm(unittest.TestCase):
    """The translation reaches the host as its JSON form: every member, and every dict's keys in sorted
    order (the order json.dumps writes them in)."""

    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register({"name": "Author", "collection": "authors", "timestamps": False,
                           "fields": {"name": "string", "meta": "object"}})
        self.reg.register({"name": "Post", "collection": "posts", "timestamps": False,
                           "fields": {"title": "string", "authorId": "string", "score": "double"},
                           "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                                                    "foreignField": "_id"}}})

    def test_members_and_their_order(self):
        def at(collection, **members):
            return {"kind": "aggregate", "collection": collection, "source": "default", "namespace": None, **members}
        unmapped = "author.meta"
        joined = at("posts", pipeline=[{"$match": {"score": {"$gt": 2.5}}}, {"$lookup": {"as": "author"}},
                                       {"$sort": {unmapped: 1}}])
        author = {"isArray": True, "one": True, "ones": [True]}
        grouped = at("posts", pipeline=[{"$group": {"_id": {"t": "$title"}, "n": {"$sum": 1}}}])
        written = {"kind": "insertOne", "collection": "authors", "source": "default", "namespace": None,
                   "doc": {"_id": "a1", "meta": {"b": None}}}
        cases = [
            (joined, [2.5], [column("_id", ["_id"]), column("authorId", ["authorId"]), column("score", ["score"]),
                             column("title", ["title"]), column("author_0__id", ["author", "_id"], **author),
                             column("author_0__present", ["author", "__present"], presentList=True, **author),
                             column("author_0_meta", ["author", "meta"], json=True, **author),
                             column("author_0_name", ["author", "name"], **author)], "__present",
             [{"code": "sortField", "field": unmapped, "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}],
             [f"$sort 字段 {unmapped} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"]),
            (grouped, [], [column("b0", ["_id", "t"], always=True, presentBy="pb0"),
                           column("a0", ["n"], always=True)], "", [], []),
            (written, ["a1", '{"b":null}', ",_id,meta,"], None, None, [], []),
        ]
        for cmd, params, columns, present, unsupported, warnings in cases:
            with self.subTest(cmd=cmd):
                translated = self.reg.dialect_translate("sqlite", cmd)
                self.assertEqual(json.dumps(translated), json.dumps(translated, sort_keys=True))
                stmt = translated["stmts"][0]
                self.assertEqual(stmt["params"], params)
                self.assertEqual(stmt["isWrite"], columns is None)
                self.assertEqual(stmt["returning"], [])
                shape = None if columns is None else {"columns": columns, "present": present}
                self.assertEqual(stmt["rowShape"], shape)
                self.assertEqual([translated["backend"], len(translated["stmts"]), translated["unsupported"],
                                  translated["warnings"]], ["sqlite", 1, unsupported, warnings])


if __name__ == "__main__":
    unittest.main()
