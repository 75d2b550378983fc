"""What a context can learn through what it names: pass-through pipelines, conditions, sorts, counts
and write conditions, from the host's side. Each plan a context may run is run twice, on an
independent evaluator of the document query language (mingo, under Node.js) and on SQLite with the
documented binding, and both must give the same documents; what a member may not read is refused
before anything is planned, while an admin and a call without a context keep every road."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import unittest

import quarnel_py
from fixtures import run_on_sqlite

NO_ACCESS = "ERR_PERMISSION:无访问权限"

USER = {
    "name": "User", "collection": "users", "timestamps": False,
    "fields": {"name": "string", "password": {"type": "string", "read": ["admin"], "write": ["admin"]},
               "salary": {"type": "number", "read": ["admin"], "write": ["admin"]}},
    "relations": {"notes": {"model": "Note", "type": "many", "foreignField": "ownerId"}},
}
VAULT = {"name": "Vault", "collection": "vaults", "timestamps": False, "read": ["admin"], "write": ["admin"],
         "fields": {"secret": "string"}}
NOTE = {
    "name": "Note", "collection": "notes", "timestamps": False,
    "read": ["creator", "editor"], "write": ["creator"],
    "fields": {"title": "string", "ownerId": "string", "createdBy": "string",
               "salary": {"type": "number", "read": ["hr"], "write": ["hr"]},
               "mood": {"type": "string", "read": ["creator"]}},
    "relations": {"owner": {"model": "User", "type": "one", "localField": "ownerId", "foreignField": "_id"}},
}
MODELS = [USER, VAULT, NOTE]

DOCS = {
    "users": [
        {"_id": "u1", "name": "Ann", "password": "s3cret", "salary": 900},
        {"_id": "u2", "name": "Bob", "password": "abc", "salary": 5000},
        {"_id": "u3", "name": "Cy", "password": "s3same", "salary": 1200},
    ],
    "vaults": [{"_id": "v1", "secret": "TOP-1"}, {"_id": "v2", "secret": "low"}],
    "notes": [
        {"_id": "n1", "title": "a", "ownerId": "u1", "createdBy": "u1", "salary": 10, "mood": "glad"},
        {"_id": "n2", "title": "b", "ownerId": "u2", "createdBy": "u2", "salary": 30, "mood": "sad"},
        {"_id": "n3", "title": "c", "ownerId": "u3", "createdBy": "u1", "salary": 20, "mood": "sad"},
    ],
}

U1 = {"userId": "u1", "roles": ["member"]}
ED = {"userId": "e1", "roles": ["editor"]}
HR = {"userId": "h1", "roles": ["editor", "hr"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
GUEST = {"userId": "g1", "roles": ["guest"]}

MINGO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "src", "pipeline", "tests",
                     "mingo")
SQL_TYPES = {"string": "TEXT", "number": "REAL"}


def registry():
    reg = quarnel_py.Registry()
    for defn in MODELS:
        reg.register(defn)
    return reg


def database():
    conn = sqlite3.connect(":memory:")
    conn.create_function("REGEXP", 2, lambda p, v: None if p is None or v is None else re.search(p, str(v)) is not None,
                         deterministic=True)
    for defn in MODELS:
        fields = list(defn["fields"])
        types = [SQL_TYPES[f if isinstance(f, str) else f["type"]] for f in defn["fields"].values()]
        columns = ", ".join(f'"{name}" {kind}' for name, kind in zip(fields, types))
        conn.execute(f'CREATE TABLE "{defn["collection"]}" ("_id" TEXT PRIMARY KEY, {columns}, __present TEXT)')
        for doc in DOCS[defn["collection"]]:
            present = "," + ",".join(sorted(doc)) + ","
            row = [doc["_id"]] + [doc.get(name) for name in fields] + [present]
            conn.execute(f'INSERT INTO "{defn["collection"]}" VALUES ({", ".join("?" * len(row))})', row)
    return conn


def mingo(collection, pipeline):
    """The documents the document store would give for `pipeline` on `collection`."""
    source = json.dumps({"collections": DOCS, "root": collection, "pipeline": pipeline})
    out = subprocess.run(["node", os.path.join(MINGO, "run.js")], input=source, capture_output=True, text=True)
    result = json.loads(out.stdout)
    if isinstance(result, dict):
        raise AssertionError(result["error"])
    return result


def as_pipeline(cmd):
    if cmd["kind"] == "aggregate":
        return cmd["pipeline"]
    stages = [{"$match": cmd.get("filter") or {}}]
    if cmd["kind"] == "countDocuments":
        return stages + [{"$count": "n"}]
    return stages + ([{"$project": cmd["projection"]}] if cmd.get("projection") else [])


def by_id(docs):
    return sorted(docs, key=lambda d: d.get("_id", ""))


class Roads(unittest.TestCase):
    """Runs a single-command plan on both roads and checks that they agree."""

    def setUp(self):
        self.reg = registry()
        self.conn = database()
        if shutil.which("node") is None or not os.path.isdir(os.path.join(MINGO, "node_modules", "mingo")):
            self.skipTest("the document evaluator (node + mingo) is not installed")

    def finish(self, plan, docs):
        if plan.get("postprocess") is None:
            return docs
        items = self.reg.prepare_query(plan["postprocess"], docs)["items"]
        return self.reg.strip_query(plan["postprocess"], items)["items"]

    def both(self, plan, ordered=False):
        (cmd,) = plan["commands"]
        documents = self.finish(plan, mingo(cmd["collection"], as_pipeline(cmd)))
        rows = self.finish(plan, run_on_sqlite(self.reg, self.conn, cmd)[1])
        if not ordered:
            documents, rows = by_id(documents), by_id(rows)
        self.assertEqual(json.dumps(rows, sort_keys=True), json.dumps(documents, sort_keys=True))
        return rows

    def query(self, gql, params, ctx, ordered=False):
        return self.both(self.reg.plan_query(gql, params, ctx), ordered)

    def refused(self, call, text=NO_ACCESS):
        with self.assertRaises(RuntimeError) as caught:
            call()
        self.assertEqual(str(caught.exception), text)


class PassThrough(Roads):
    def test_member_never_sees_an_admin_only_field(self):
        gql = "User(pipeline: @p) { name password }"
        self.assertEqual(self.query(gql, {"p": []}, U1),
                         [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}, {"_id": "u3", "name": "Cy"}])
        for who, ctx in [("admin", ADMIN), ("no context", None)]:
            with self.subTest(who):
                got = self.query(gql, {"p": []}, ctx)
                self.assertEqual([d["password"] for d in got], ["s3cret", "abc", "s3same"])

    def test_a_selection_of_nothing_declared_still_hides_the_field(self):
        got = self.query("User(pipeline: @p) { nickname }", {"p": []}, U1)
        self.assertEqual([sorted(d) for d in got], [["_id", "name"]] * 3)

    def test_match_sort_skip_limit_project_keep_working(self):
        stages = [{"$match": {"name": {"$ne": "Bob"}}}, {"$sort": {"name": -1}}, {"$skip": 0}, {"$limit": 5},
                  {"$project": {"name": 1}}]
        for who, ctx in [("member", U1), ("admin", ADMIN), ("no context", None)]:
            with self.subTest(who):
                got = self.query("User(pipeline: @p) { name }", {"p": stages}, ctx, ordered=True)
                self.assertEqual(got, [{"_id": "u3", "name": "Cy"}, {"_id": "u1", "name": "Ann"}])

    def test_stages_that_name_unreadable_fields_or_other_collections_are_refused(self):
        other = "ERR_PERMISSION:直通 pipeline 在用户上下文下不可使用读取其他集合的阶段 {}（其读取规则无法在直通中检查）"
        cases = [
            ("computed from an unreadable field", "User", [{"$set": {"name": "$password"}}], NO_ACCESS),
            ("matched on an unreadable field", "User", [{"$match": {"password": {"$regex": "^s3"}}}], NO_ACCESS),
            ("sorted by an unreadable field", "User", [{"$sort": {"salary": -1}}], NO_ACCESS),
            ("another collection", "Note", [{"$unionWith": "notes"}], other.format("$unionWith")),
            ("a lookup", "Note", [{"$lookup": {"from": "users", "localField": "ownerId", "foreignField": "_id",
                                               "as": "o"}}], other.format("$lookup")),
            ("a graph lookup inside a facet", "Note", [{"$facet": {"x": [{"$graphLookup": {"from": "users"}}]}}],
             other.format("$graphLookup")),
        ]
        for name, model, stages, text in cases:
            with self.subTest(name):
                self.refused(lambda: self.reg.plan_query(model + "(pipeline: @p) { title }", {"p": stages}, U1), text)
        # Nothing changes without a context: the caller's union runs, past every owner condition.
        plan = self.reg.plan_query("Note(pipeline: @p) { title }", {"p": [{"$unionWith": "notes"}]}, None)
        self.assertEqual(len(mingo("notes", plan["commands"][0]["pipeline"])), 6)

    def test_owner_condition_still_comes_first(self):
        got = self.query("Note(pipeline: @p) { title salary mood }", {"p": [{"$sort": {"title": 1}}]}, U1, ordered=True)
        self.assertEqual(got, [{"_id": "n1", "mood": "glad", "title": "a"}, {"_id": "n3", "mood": "sad", "title": "c"}])


class ConditionsAndSorts(Roads):
    def test_refused_wherever_a_caller_names_an_unreadable_field(self):
        cases = [
            ("root condition", "User(condition: @c) { name }", {"c": {"password": {"$regex": "^s3"}}}, U1),
            ("root condition inside $or", "User(condition: @c) { name }",
             {"c": {"$or": [{"name": "x"}, {"salary": {"$gt": 1000}}]}}, U1),
            ("root condition through $expr", "User(condition: @c) { name }",
             {"c": {"$expr": {"$gt": ["$salary", 1000]}}}, U1),
            ("sort", "Note(sort: @s) { title }", {"s": {"salary": -1}}, ED),
            ("sort through a relation", "Note(sort: @s) { title owner { name } }", {"s": {"owner.password": 1}}, ED),
            ("relation condition", "Note { title owner(condition: @c) { name } }", {"c": {"password": "abc"}}, ED),
            ("relation sort", "User { name notes(sort: @s) { title } }", {"s": {"salary": 1}}, ED),
            ("relation predicate filter", "User(condition: @c) { name }",
             {"c": {"notes": {"filter": {"salary": {"$gt": 15}}, "agg": {"n": {"$count": "*"}},
                              "having": {"n": {"$gt": 0}}}}}, ED),
            ("grouped filter", "User(group: @g, condition: @c) { n }",
             {"g": {"agg": {"n": {"$count": "*"}}}, "c": {"salary": {"$gt": 1}}}, U1),
            ("creator-only field where other users' documents are read", "Note(condition: @c) { title }",
             {"c": {"mood": "sad"}}, ED),
        ]
        for name, gql, params, ctx in cases:
            with self.subTest(name):
                self.refused(lambda: self.reg.plan_query(gql, params, ctx))
        self.refused(lambda: self.reg.plan_query_with_count("User(condition: @c) { name }",
                                                            {"c": {"password": "abc"}}, U1))

    def test_what_still_works(self):
        by_password = ("User(condition: @c) { name }", {"c": {"password": {"$regex": "^s3"}}})
        for who, ctx in [("admin", ADMIN), ("no context", None), ("system", quarnel_py.system_context())]:
            with self.subTest(who):
                self.assertEqual(self.query(*by_password, ctx), [{"_id": "u1", "name": "Ann"}, {"_id": "u3", "name": "Cy"}])
        # A member's own note may be filtered by a field it reads only as the note's creator.
        self.assertEqual(self.query("Note(condition: @c) { title }", {"c": {"mood": "sad"}}, U1),
                         [{"_id": "n3", "title": "c"}])
        # hr reads salaries: its sort is served, on both roads, in the order asked.
        got = self.query("Note(sort: @s) { title }", {"s": {"salary": -1}}, HR, ordered=True)
        self.assertEqual([d["_id"] for d in got], ["n2", "n3", "n1"])
        got = self.reg.plan_query("Note(sort: @s) { title owner { name } }", {"s": {"owner.password": 1}}, ADMIN)
        self.assertEqual(got["mode"], "aggregate")

    def test_admin_sort_through_a_relation_on_sqlite(self):
        plan = self.reg.plan_query("Note(sort: @s) { title owner { name } }", {"s": {"owner.password": 1}}, ADMIN)
        (cmd,) = plan["commands"]
        docs = self.finish(plan, run_on_sqlite(self.reg, self.conn, cmd)[1])
        self.assertEqual([d["_id"] for d in docs], ["n2", "n1", "n3"])  # abc < s3cret < s3same

    def test_federated_units_name_only_what_the_reader_may_read(self):
        reg = quarnel_py.Registry()
        reg.register(dict(USER, datasource="crm"))
        reg.register(NOTE)
        config = {"sources": {"default": "SQLite", "crm": "SQLite"}}
        gql = "Note { title owner(condition: @c) { name } }"
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_federated(gql, {"c": {"password": "abc"}}, ED, config)
        self.assertEqual(str(caught.exception), NO_ACCESS)
        self.assertEqual(reg.plan_federated(gql, {"c": {"password": "abc"}}, ADMIN, config)["kind"], "federated")


class Counts(Roads):
    def test_a_count_is_no_oracle(self):
        secret = {"secret": {"$regex": "^TOP"}}
        for who, ctx in [("member", U1), ("guest", GUEST)]:
            with self.subTest(who):
                self.refused(lambda: self.reg.plan_count("Vault", secret, ctx))
        self.reg.set_require_context(True)
        self.refused(lambda: self.reg.plan_count("Vault", secret, None))
        self.reg.set_require_context(False)
        self.refused(lambda: self.reg.plan_count("Note", {"mood": "sad"}, ED))

    def counted(self, cmd):
        """The count on both roads, which must agree."""
        stmt, = self.reg.dialect_translate("sqlite", cmd)["stmts"]
        on_sqlite = self.conn.execute(stmt["text"], stmt["params"]).fetchone()[0]
        on_documents = mingo(cmd["collection"], as_pipeline(cmd))
        self.assertEqual(on_documents[0]["n"] if on_documents else 0, on_sqlite)
        return on_sqlite

    def test_what_still_counts(self):
        secret = {"secret": {"$regex": "^TOP"}}
        for who, ctx in [("admin", ADMIN), ("no context", None)]:
            with self.subTest(who):
                self.assertEqual(self.counted(self.reg.plan_count("Vault", secret, ctx)), 1)
        # A model the member may not read is still counted as a whole; naming any of it is refused.
        self.assertEqual(self.counted(self.reg.plan_count("Vault", None, U1)), 2)
        self.refused(lambda: self.reg.plan_count("Vault", {"_id": "v1"}, U1))
        # The owner condition narrows the count, so a creator-only field may be named there.
        cmd = self.reg.plan_count("Note", {"mood": "sad"}, U1)
        self.assertEqual(cmd["filter"], {"$and": [{"mood": "sad"}, {"createdBy": "u1"}]})
        self.assertEqual(self.counted(cmd), 1)
        self.reg.set_require_context(True)
        self.assertEqual(self.counted(self.reg.plan_count("User", {"name": "Ann"}, None)), 1)


class LookAlikeNames(Roads):
    """A name in another letter case, or the present list's column, is a field no document has: the
    access rules let it through as an undeclared name, and SQLite (which matches column names without
    regard to case) must not read the declared column behind it."""

    def test_conditions_and_sorts_find_a_missing_field(self):
        everyone = [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}, {"_id": "u3", "name": "Cy"}]
        cases = [
            ({"PASSWORD": {"$regex": "^s3"}}, []),
            ({"Password": "abc"}, []),
            ({"Salary": {"$gt": 1000}}, []),
            ({"__present": {"$regex": ",password,"}}, []),
            ({"$or": [{"SALARY": {"$lt": 1000}}, {"name": "Cy"}]}, [{"_id": "u3", "name": "Cy"}]),
            ({"PASSWORD": {"$ne": "abc"}}, everyone),
            ({"__present": {"$exists": False}}, everyone),
        ]
        for who, ctx in [("member", U1), ("no context", None)]:
            for condition, expected in cases:
                with self.subTest(who, condition=condition):
                    self.assertEqual(self.query("User(condition: @c) { name }", {"c": condition}, ctx), expected)
            with self.subTest(who, sort="PASSWORD"):
                got = self.query("User(sort: @s) { name }", {"s": {"PASSWORD": 1, "name": -1}}, ctx, ordered=True)
                self.assertEqual([d["_id"] for d in got], ["u3", "u2", "u1"])
        got = self.query("Note { title owner(condition: @c) { name } }", {"c": {"Password": "abc"}}, ED)
        self.assertEqual([d.get("owner") for d in got], [None, None, None])

    def test_a_group_on_a_look_alike_is_refused(self):
        plan = self.reg.plan_query("User(pipeline: @p) { _id p }",
                                   {"p": [{"$group": {"_id": "$name", "p": {"$max": "$PASSWORD"}}}]}, U1)
        with self.assertRaises(RuntimeError) as caught:
            run_on_sqlite(self.reg, self.conn, plan["commands"][0])
        self.assertEqual(str(caught.exception),
                         '字段 "PASSWORD" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃')

    def test_counts_and_write_conditions_find_a_missing_field(self):
        for condition in [{"PASSWORD": {"$regex": "^s3"}}, {"__present": {"$regex": ",salary,"}}, {"Password": {"$ne": 1}}]:
            with self.subTest(condition=condition):
                self.assertEqual(self.counted(self.reg.plan_count("User", condition, U1)),
                                 3 if "$ne" in str(condition) else 0)
        plan = self.reg.plan_update_many("User", {"PASSWORD": "abc"}, {"$set": {"name": "X"}}, 0, U1)
        run_on_sqlite(self.reg, self.conn, plan["command"])
        self.assertEqual([row[0] for row in self.conn.execute('SELECT name FROM users ORDER BY _id')], ["Ann", "Bob", "Cy"])

    counted = Counts.counted


class WriteConditions(unittest.TestCase):
    def setUp(self):
        self.reg = registry()

    def plans(self, ctx, condition):
        return [
            ("update_many", lambda: self.reg.plan_update_many("User", condition, {"$set": {"name": "x"}}, 0, ctx)),
            ("update", lambda: self.reg.plan_update("User", condition, {"name": "x"}, None, 0, ctx)),
            ("remove", lambda: self.reg.plan_remove("User", condition, ctx)),
            ("upsert", lambda: self.reg.plan_upsert("User", condition, {"name": "Zed"}, None, 0, "u9", ctx)),
        ]

    def test_write_conditions_name_only_readable_fields(self):
        for condition in [{"salary": {"$gt": 1000}}, {"$or": [{"name": "Ann"}, {"password": "abc"}]}]:
            for name, call in self.plans(U1, condition):
                with self.subTest(name, condition=condition):
                    with self.assertRaises(RuntimeError) as caught:
                        call()
                    self.assertEqual(str(caught.exception), NO_ACCESS)

    def test_admin_no_context_and_readable_conditions_still_write(self):
        for who, ctx, condition in [("admin", ADMIN, {"salary": {"$gt": 1000}}), ("no context", None, {"salary": 1}),
                                    ("member, readable", U1, {"name": "Ann"})]:
            for name, call in self.plans(ctx, condition):
                with self.subTest(who, method=name):
                    self.assertIsInstance(call(), dict)


if __name__ == "__main__":
    unittest.main()
