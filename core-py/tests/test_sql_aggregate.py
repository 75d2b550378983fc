"""The SQL road of queries that plan as aggregates, from the host's side: sorted, paged, two-phase,
counted, grouped and filtered by related documents, with relations and computed aggregates. Each plan
runs on an SQLite database with the documented parameter binding, rows become documents with
restore_rows, and the documents are finished with prepare_query and strip_query."""

import json
import sqlite3
import unittest

import quarnel_py
from fixtures import run_on_sqlite

AUTHOR = {
    "name": "Author", "collection": "authors", "timestamps": False,
    "fields": {"name": "string", "age": "int", "friendIds": "array"},
    "relations": {
        "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
        "friends": {"model": "Author", "type": "many", "localField": "friendIds", "foreignField": "_id"},
    },
    "computes": {"postCount": {"type": "number", "agg": {"$count": "posts"}}},
}
POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"title": "string", "authorId": "string", "score": "double"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "foreignField": "postId"},
    },
}
COMMENT = {
    "name": "Comment", "collection": "comments", "timestamps": False,
    "fields": {"body": "string", "postId": "string", "rating": "int"},
}

TABLES = {
    "authors": ('"_id" TEXT PRIMARY KEY, "name" TEXT, "age" INTEGER, "friendIds" TEXT, __present TEXT', [
        ("a1", "Ann", 30, '["a2"]', ",_id,age,friendIds,name,"),
        ("a2", "Bob", 25, "[]", ",_id,age,friendIds,name,"),
        ("a3", "Cid", None, '["a1", "a2"]', ",_id,age,friendIds,name,"),
    ]),
    "posts": ('"_id" TEXT PRIMARY KEY, "title" TEXT, "authorId" TEXT, "score" REAL, __present TEXT', [
        ("p1", "One", "a1", 5.0, ",_id,authorId,score,title,"),
        ("p2", "Two", "a1", 7.5, ",_id,authorId,score,title,"),
        ("p3", "Three", "a2", 2.5, ",_id,authorId,score,title,"),
        ("p4", "Four", "a3", None, ",_id,authorId,title,"),
    ]),
    "comments": ('"_id" TEXT PRIMARY KEY, "body" TEXT, "postId" TEXT, "rating" INTEGER, __present TEXT', [
        ("c1", "first", "p1", 3, ",_id,body,postId,rating,"),
        ("c2", "second", "p1", 5, ",_id,body,postId,rating,"),
        ("c3", "third", "p1", 1, ",_id,body,postId,rating,"),
        ("c4", "fourth", "p3", 4, ",_id,body,postId,rating,"),
    ]),
}


def database():
    conn = sqlite3.connect(":memory:")
    for table, (columns, rows) in TABLES.items():
        conn.execute(f'CREATE TABLE "{table}" ({columns})')
        conn.executemany(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(rows[0]))})', rows)
    return conn


def with_ids(cmd, ids):
    """Phase two with the ids of phase one in place of their placeholder."""
    return json.loads(json.dumps(cmd).replace('"{{phase1.ids}}"', json.dumps(ids)))


def run_plan(reg, conn, plan):
    """A query plan of any mode, up to the finished documents."""
    if plan["mode"] == "two_phase":
        phase_one, phase_two = plan["commands"]
        ids = [doc["_id"] for doc in run_on_sqlite(reg, conn, phase_one)[1]]
        docs = run_on_sqlite(reg, conn, with_ids(phase_two, ids))[1]
        docs = reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    else:
        (cmd,) = plan["commands"]
        docs = run_on_sqlite(reg, conn, cmd)[1]
    prepared = reg.prepare_query(plan["postprocess"], docs)
    return reg.strip_query(plan["postprocess"], prepared["items"])["items"]


class SqlAggregateRoad(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()
        for defn in (AUTHOR, POST, COMMENT):
            self.reg.register(defn)
        self.conn = database()

    def query(self, gql, params, mode):
        plan = self.reg.plan_query(gql, params)
        self.assertEqual(plan["mode"], mode)
        return run_plan(self.reg, self.conn, plan)

    def test_two_phase_page_with_relations_and_a_computed_aggregate(self):
        items = self.query("Author(sort: @s, limit: @n) { name postCount posts(sort: @ps) { title } }",
                           {"s": {"age": -1}, "n": 2, "ps": {"title": 1}}, "two_phase")
        self.assertEqual(items, [
            {"_id": "a1", "name": "Ann", "postCount": 2, "posts": [{"title": "One"}, {"title": "Two"}]},
            {"_id": "a2", "name": "Bob", "postCount": 1, "posts": [{"title": "Three"}]},
        ])

    def test_sorted_by_a_relation_pages_documents_in_one_statement(self):
        items = self.query(
            "Post(sort: @s, skip: @k, limit: @n) { title author { name } comments(sort: @cs, limit: @cn) { body } }",
            {"s": {"author.name": 1, "title": -1}, "k": 1, "n": 2, "cs": {"rating": -1}, "cn": 2}, "aggregate")
        self.assertEqual(items, [
            {"_id": "p1", "author": {"name": "Ann"}, "comments": [{"body": "second"}, {"body": "first"}], "title": "One"},
            {"_id": "p3", "author": {"name": "Bob"}, "comments": [{"body": "fourth"}], "title": "Three"},
        ])

    def test_counted_page_and_the_count(self):
        plan = self.reg.plan_query_with_count("Author(condition: @c, sort: @s) { name friends(sort: @fs) { name } }",
                                              {"c": {"name": {"$ne": "Bob"}}, "s": {"name": -1}, "fs": {"name": 1},
                                               "page": 0, "pageSize": 1}, None, 2)
        self.assertEqual(run_plan(self.reg, self.conn, plan),
                         [{"_id": "a3", "friends": [{"name": "Ann"}, {"name": "Bob"}], "name": "Cid"}])
        count = self.reg.dialect_translate("sqlite", plan["countCommand"])["stmts"][0]
        self.assertEqual(self.conn.execute(count["text"], count["params"]).fetchall(), [(2,)])
        self.assertTrue(plan["hasMore"])

    def test_counted_skip_without_a_limit_starts_at_the_skip(self):
        plan = self.reg.plan_query_with_count("Post(skip: @k, sort: @s) { title }", {"k": 2, "s": {"title": 1}},
                                              None, 4)
        self.assertEqual(run_plan(self.reg, self.conn, plan),
                         [{"_id": "p3", "title": "Three"}, {"_id": "p2", "title": "Two"}])
        self.assertEqual((plan["page"], plan["pageSize"], plan["hasMore"]), (0.04, 50, False))

    def test_grouped_query_and_relation_predicate(self):
        items = self.query("Post(group: @g, sort: @s) { authorId n best }",
                           {"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}, "best": {"$max": "score"}}},
                            "s": {"n": -1, "authorId": 1}}, "aggregate")
        self.assertEqual(items, [{"authorId": "a1", "best": 7.5, "n": 2}, {"authorId": "a2", "best": 2.5, "n": 1},
                                 {"authorId": "a3", "best": None, "n": 1}])
        items = self.query("Post(condition: @c, sort: @s) { title }",
                           {"c": {"comments": {"$count": {"$gte": 1}}}, "s": {"title": 1}}, "aggregate")
        self.assertEqual(items, [{"_id": "p1", "title": "One"}, {"_id": "p3", "title": "Three"}])

    def test_an_order_the_statement_cannot_take_is_left_to_the_host(self):
        plan = self.reg.plan_query("Author(sort: @s) { name posts { title } }", {"s": {"posts": 1}})
        translated = self.reg.dialect_translate("sqlite", plan["commands"][0])
        self.assertEqual(translated["unsupported"],
                         [{"code": "sortField", "field": "posts", "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}])
        self.assertEqual(len(translated["warnings"]), 1)

    def test_a_page_of_an_order_left_to_the_host_is_refused(self):
        # Sorted by an array field, the planner pages in one aggregate or in phase one of two; by a
        # relation it does not select, before any join: each page would be cut from unordered rows.
        cases = [
            ("Author(sort: @s, limit: @n) { name }", {"friendIds": 1}, "friendIds"),
            ("Author(sort: @s, limit: @n) { name posts { title } }", {"friendIds": -1}, "friendIds"),
            ("Post(sort: @s, limit: @n) { title }", {"author.name": 1}, "author.name"),
        ]
        for query, sort, key in cases:
            with self.subTest(query=query, sort=sort):
                phase_one = self.reg.plan_query(query, {"s": sort, "n": 2})["commands"][0]
                with self.assertRaises(RuntimeError) as caught:
                    self.reg.dialect_translate("sqlite", phase_one)
                self.assertEqual(str(caught.exception), f"aggregate 命令的 $sort 字段 {key} 无法映射到有效列，"
                                 "而其后又有 $skip 或 $limit：Host 无法在已分页的行上兜底排序，拒绝翻译")


if __name__ == "__main__":
    unittest.main()
