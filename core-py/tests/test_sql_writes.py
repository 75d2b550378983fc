"""Planned writes on the SQL road as a host runs them on SQLite: what a write hands back is what the
context may read (a hostile member, an admin, no context), compared with what the document store
hands back for the same command (the mingo evaluator applies the command's projection), and upserts
by a creator-only writer or keyed by a unique index."""

import json
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

import quarnel_py
from fixtures import run_on_sqlite

USER = {"name": "User", "timestamps": False,
        "fields": {"name": "string", "salary": {"type": "int", "read": ["admin"], "write": ["admin"]}}}
DIARY = {"name": "Diary", "timestamps": False, "read": ["creator"], "write": ["creator"],
         "fields": {"mood": "string", "createdBy": "string"}}
# Staff: "salary" (with a default) only admins read or write, "pin" anyone writes but only admins read;
# "pay" is computed from "salary" for every reader, "audit" only admins read.
STAFF = {"name": "Staff", "idPrefix": "s", "timestamps": False,
         "fields": {"name": "string", "salary": {"type": "int", "read": ["admin"], "write": ["admin"], "default": 100},
                    "pin": {"type": "string", "read": ["admin"]}},
         "computes": {"pay": {"type": "int", "depends": ["salary"], "fn": True},
                      "audit": {"type": "string", "fn": True, "read": ["admin"]}}}
ITEM = {"name": "Item", "timestamps": False, "fields": {"sku": "string", "qty": "int", "status": "string"},
        "indexes": [{"keys": {"sku": 1}, "options": {"unique": True}}]}

MEMBER = {"userId": "u1", "roles": ["member"]}
OTHER = {"userId": "u2", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}

MINGO = pathlib.Path(__file__).resolve().parents[2] / "core" / "src" / "pipeline" / "tests" / "mingo"


def mingo(docs, pipeline):
    """The documents the document store's evaluator gives for `pipeline` over `docs`."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"collections": {"c": docs}, "root": "c", "pipeline": pipeline}, f)
    try:
        out = subprocess.run(["node", str(MINGO / "run.js"), f.name], capture_output=True, text=True, check=False)
    finally:
        pathlib.Path(f.name).unlink()
    return json.loads(out.stdout)


def database(*models):
    conn = sqlite3.connect(":memory:")
    for model in models:
        cols = ", ".join('"%s" %s' % (name, "INTEGER" if kind == "int" or (isinstance(kind, dict) and kind["type"] == "int")
                                      else "TEXT") for name, kind in model["fields"].items())
        conn.execute('CREATE TABLE "%s" ("_id" TEXT PRIMARY KEY, %s, __present TEXT)' % (model["name"], cols))
        for index in model.get("indexes", []):
            keys = ", ".join('"%s"' % k for k in index["keys"])
            conn.execute('CREATE UNIQUE INDEX "%s_u" ON "%s" (%s)' % (model["name"], model["name"], keys))
    return conn


class SqlWrites(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()
        for model in (USER, DIARY, STAFF, ITEM):
            self.reg.register(model)
        self.reg.set_fn("pay", lambda doc: (doc.get("salary") or 0) * 2)
        self.reg.set_fn("audit", lambda doc: "seen")
        self.conn = database(USER, DIARY, STAFF, ITEM)

    def run_command(self, cmd):
        return run_on_sqlite(self.reg, self.conn, cmd)[1]

    def insert(self, model, docs):
        cmd = {"kind": "insertMany", "collection": model, "source": "default", "namespace": None, "docs": docs}
        self.run_command(cmd)

    def test_returned_documents_show_only_what_the_context_may_read(self):
        self.insert("User", [{"_id": "k1", "name": "Ann", "salary": 5000}])
        whole = {"_id": "k1", "name": "Ann2", "salary": 5000}
        for who, ctx, want in [("member", MEMBER, {"_id": "k1", "name": "Ann2"}), ("admin", ADMIN, whole),
                               ("no context", None, whole)]:
            plans = [self.reg.plan_update("User", {"_id": "k1"}, {"name": "Ann2"}, None, 0, ctx),
                     self.reg.plan_upsert("User", {"_id": "k1"}, {"name": "Ann2"}, None, 0, "", ctx)]
            for plan in plans:
                with self.subTest(who=who, upsert=plan["command"]["options"].get("upsert", False)):
                    cmd = plan["command"]
                    translated, docs = run_on_sqlite(self.reg, self.conn, cmd)
                    self.assertEqual(docs, [want])
                    texts = " ".join(stmt["text"] for stmt in translated["stmts"])
                    self.assertEqual('"salary"' in texts.split("RETURNING")[-1], ctx is not MEMBER)
                    projection = cmd["options"].get("projection")
                    if shutil.which("node"):
                        stage = [{"$project": projection}] if projection else []
                        self.assertEqual(mingo([whole], [{"$match": cmd["filter"]}] + stage), docs)

    def read_back(self, ctx, condition):
        """The Staff documents `ctx` reads, as a host finishes a planned query."""
        plan = self.reg.plan_query("Staff(condition: @c) { _id name salary pin pay audit }", {"c": condition}, ctx)
        docs = run_on_sqlite(self.reg, self.conn, plan["commands"][0])[1]
        return self.reg.prepare_query(plan["postprocess"], docs, ctx)["items"]

    def test_inserted_documents_hand_back_what_the_writer_reads_of_them(self):
        data = {"name": "Ann", "salary": 5000, "pin": "1234"}
        cases = [
            ("member", MEMBER, {"_id": "s1", "name": "Ann", "pay": 200}),
            ("admin", ADMIN, {"_id": "s2", "audit": "seen", "name": "Ann", "pay": 10000, "pin": "1234",
                              "salary": 5000}),
            ("no context", None, {"_id": "s3", "audit": "seen", "name": "Ann", "pay": 10000, "pin": "1234",
                                  "salary": 5000}),
        ]
        for who, ctx, want in cases:
            with self.subTest(who):
                plan = self.reg.plan_insert("Staff", data, 0, want["_id"], ctx)
                self.assertEqual(plan["returns"], want)
                ids = [want["_id"] + "a", want["_id"] + "b"]
                many = self.reg.plan_insert_many("Staff", [data, data], 0, ids, ctx)
                self.assertEqual(many["returns"], [dict(want, _id=new_id) for new_id in ids])
                self.run_command(plan["command"])
                # The same document read back by the same context is what the insert handed back.
                self.assertEqual(self.read_back(ctx, {"_id": want["_id"]}), [want])

    def test_completed_write_results_gain_no_field_the_projection_left_out(self):
        self.insert("Staff", [{"_id": "s9", "name": "Bo", "pin": "0000"}])
        cases = [
            ("member", MEMBER, {"_id": "s9", "name": "Bo2", "pay": 200}),
            ("admin", ADMIN, {"_id": "s9", "audit": "seen", "name": "Bo2", "pay": 200, "pin": "0000",
                              "salary": 100}),
            ("no context", None, {"_id": "s9", "audit": "seen", "name": "Bo2", "pay": 200, "pin": "0000",
                                  "salary": 100}),
        ]
        for who, ctx, want in cases:
            plans = [self.reg.plan_update("Staff", {"_id": "s9"}, {"name": "Bo2"}, None, 0, ctx),
                     self.reg.plan_upsert("Staff", {"_id": "s9"}, {"name": "Bo2"}, None, 0, "", ctx)]
            for plan in plans:
                with self.subTest(who=who, upsert=plan["command"]["options"].get("upsert", False)):
                    (returned,) = self.run_command(plan["command"])
                    self.assertEqual(self.reg.apply_write_defaults("Staff", returned, ctx), want)
                    self.assertEqual(self.read_back(ctx, {"_id": "s9"}), [want])
        # A document the host did not cut to the projection is cut here all the same.
        whole = {"_id": "s9", "name": "Bo2", "pin": "0000", "salary": 7}
        self.assertEqual(self.reg.apply_write_defaults("Staff", whole, MEMBER), {"_id": "s9", "name": "Bo2", "pay": 200})
        with self.assertRaises(TypeError) as caught:
            self.reg.apply_write_defaults("Staff", whole, "member")
        self.assertIn("'ctx'", str(caught.exception))

    def test_creator_only_writer_upserts_its_own_row_and_never_another(self):
        plan = self.reg.plan_upsert("Diary", {"_id": "d1"}, {"mood": "ok"}, None, 0, "", MEMBER)
        self.assertEqual(plan["command"]["filter"], {"$and": [{"_id": "d1"}, {"createdBy": "u1"}]})
        self.assertEqual(self.run_command(plan["command"]), [{"_id": "d1", "createdBy": "u1", "mood": "ok"}])
        again = self.reg.plan_upsert("Diary", {"_id": "d1"}, {"mood": "fine"}, None, 0, "", MEMBER)
        self.assertEqual(self.run_command(again["command"]), [{"_id": "d1", "createdBy": "u1", "mood": "fine"}])
        stolen = self.reg.plan_upsert("Diary", {"_id": "d1"}, {"mood": "mine now"}, None, 0, "", OTHER)
        with self.assertRaises(sqlite3.IntegrityError):
            self.run_command(stolen["command"])
        self.assertEqual(self.conn.execute('SELECT "_id", mood, createdBy FROM "Diary"').fetchall(),
                         [("d1", "fine", "u1")])

    def test_keyed_upserts_need_an_id_and_a_matching_row(self):
        plan = self.reg.plan_upsert("Item", {"sku": "A"}, {"qty": 5}, None, 0, "ignored")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.dialect_translate("sqlite", plan["command"])
        self.assertIn("请由 Host 提供 _id", str(caught.exception))
        self.assertEqual(self.conn.execute('SELECT COUNT(*) FROM "Item"').fetchone(), (0,))
        plan = self.reg.plan_upsert("Item", {"sku": "A"}, {"_id": "i1", "qty": 5, "status": "locked"}, None, 0, "")
        self.assertEqual(self.run_command(plan["command"]), [{"_id": "i1", "qty": 5, "sku": "A", "status": "locked"}])
        # The locked row does not meet {"sku": "A", "status": "open"}: the document store would insert
        # and meet the unique sku; so does the SQL road, and the row stays as it was.
        plan = self.reg.plan_upsert("Item", {"sku": "A", "status": "open"}, {"_id": "i2", "qty": 99}, None, 0, "")
        with self.assertRaises(sqlite3.IntegrityError):
            self.run_command(plan["command"])
        self.assertEqual(self.conn.execute('SELECT "_id", sku, qty, status FROM "Item"').fetchall(),
                         [("i1", "A", 5, "locked")])


if __name__ == "__main__":
    unittest.main()
