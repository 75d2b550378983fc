"""Access rules on the write roads a host walks: archive models, owners of documents, creator-only
fields, upsert conditions, numbers that are not numbers, and the options and data forms a write
takes. Each case is tried as a hostile member, as an admin and with no context."""

import json
import math
import subprocess
import tempfile
import unittest

import quarnel_py
from fixtures import MINGO_RUN, run_on_sqlite
from test_sql_writes import database
from test_write_roads import Store

NO_READ = "ERR_PERMISSION:无访问权限"
NO_WRITE = "ERR_PERMISSION:无写入权限"

U1 = {"userId": "u1", "roles": ["member"]}
ED = {"userId": "e1", "roles": ["editor"]}
HR = {"userId": "h1", "roles": ["hr"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
ALICE = {"userId": "u-alice", "roles": ["member"]}

SALARY = {"name": "Salary", "timestamps": False, "read": ["hr"], "write": ["hr"], "fields": {"amount": "number"}}
NOTE = {"name": "Note", "timestamps": False, "read": ["creator", "editor"], "write": ["creator"],
        "fields": {"title": "string", "salary": {"type": "number", "read": ["hr"], "write": ["hr"]}}}


FOREIGN = "ERR_PERMISSION:createdBy 只能是当前用户的 userId，不能代他人写入或改变文档的创建者"
POST = {"name": "Post", "idPrefix": "p", "timestamps": False, "read": ["editor", "creator"],
        "write": ["editor", "creator"],
        "fields": {"title": "string", "secret": {"type": "string", "write": ["creator"]}, "createdBy": "string"},
        "relations": {"cover": {"model": "Cover", "type": "one", "foreignField": "postId"}}}
COVER = {"name": "Cover", "idPrefix": "cv", "timestamps": False, "read": ["creator"], "write": ["editor", "creator"],
         "fields": {"url": "string", "postId": "string"}}
USER = {"name": "User", "timestamps": False,
        "fields": {"name": "string", "salary": {"type": "number", "read": ["admin"], "write": ["admin"]}}}


def strict(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def registry(*defns):
    reg = quarnel_py.Registry()
    for defn in defns:
        reg.register(defn)
    return reg


def outcome(call):
    try:
        return call()
    except RuntimeError as error:
        return str(error)


class ArchiveModels(unittest.TestCase):
    def test_archive_model_keeps_the_rules_of_its_model(self):
        reg = registry(SALARY, NOTE)
        rows = [  # (label, gql, ctx, the find's filter or the refusal)
            ("member on a guarded archive", "SalaryDeleted { amount }", U1, NO_READ),
            ("hr on a guarded archive", "SalaryDeleted { amount }", HR, {}),
            ("creator-only reader", "NoteDeleted { title }", U1, {"createdBy": "u1"}),
            ("editor", "NoteDeleted { title }", ED, {}),
            ("admin", "SalaryDeleted { amount }", ADMIN, {}),
            ("no context", "NoteDeleted { title }", None, {}),
        ]
        for label, gql, ctx, want in rows:
            with self.subTest(label):
                got = outcome(lambda: reg.plan_query(gql, None, ctx))
                self.assertEqual(strict(got if isinstance(got, str) else got["commands"][0].get("filter", {})), strict(want))
        # The salary field's own rule travels with the copied fields.
        self.assertEqual(reg.readable_fields("NoteDeleted", U1), ["createdAt", "deletedAt", "title", "updatedAt"])
        self.assertEqual(outcome(lambda: reg.plan_remove("SalaryDeleted", {"_id": "s1"}, U1)), "ERR_PERMISSION:无删除权限")
        self.assertIs(reg.can_write("SalaryDeleted", U1), False)
        self.assertEqual(reg.writable_fields("SalaryDeleted", U1), [])

    def test_a_refused_archive_leaves_nothing_registered(self):
        reg = registry({"name": "X", "collection": "Task_deleted"})
        with self.assertRaises(RuntimeError) as caught:
            reg.register({"name": "Task"})
        self.assertIn("Task_deleted", str(caught.exception))
        self.assertEqual(reg.list(), ["X", "XDeleted"])
        self.assertEqual(outcome(lambda: reg.plan_remove("Task", {"_id": "t1"})), "Schema 未注册: Task")

    def test_the_hosts_own_model_is_never_displaced_by_an_archive(self):
        mine = {"name": "OrderDeleted", "collection": "order_bin", "fields": {"why": "string"}}
        reg = registry(mine)
        with self.assertRaises(RuntimeError) as caught:
            reg.register({"name": "Order", "fields": {"total": "number"}})
        self.assertEqual(str(caught.exception), "schema `OrderDeleted` 由宿主注册，不能被 `Order` 的归档 schema 替换")
        self.assertEqual(reg.list(), ["OrderDeleted"])
        self.assertEqual(reg.plan_count("OrderDeleted")["collection"], "order_bin")

    def test_re_registering_replaces_model_and_archive(self):
        reg = registry({"name": "Order", "read": ["x"]})
        reg.register({"name": "Order", "read": ["y"], "collection": "orders"})
        plan = reg.plan_remove("Order", {"_id": "o1"}, {"userId": "y1", "roles": ["y"]})
        self.assertEqual(plan["archiveCollection"], "orders_deleted")
        self.assertEqual(outcome(lambda: reg.plan_query("OrderDeleted { _id }", None, {"roles": ["x"]})), NO_READ)



class NonFiniteConditions(unittest.TestCase):
    OPEN = {"name": "Open", "timestamps": False, "fields": {"ownerId": "string", "n": "number"}}

    def test_write_conditions_refuse_numbers_that_are_not_numbers(self):
        reg = registry(self.OPEN)
        writes = {
            "plan_remove": lambda cond, ctx: reg.plan_remove("Open", cond, ctx),
            "plan_update": lambda cond, ctx: reg.plan_update("Open", cond, {"n": 1}, None, 0, ctx),
            "plan_update_many": lambda cond, ctx: reg.plan_update_many("Open", cond, {"n": 1}, 0, ctx),
            "plan_upsert": lambda cond, ctx: reg.plan_upsert("Open", cond, {"n": 1}, None, 0, "o1", ctx),
        }
        conditions = [
            ({"ownerId": float("inf")}, "ownerId"),
            ({"n": {"$ne": float("-inf")}}, "n.$ne"),
            ({"$and": [{"n": 1}, {"n": {"$in": [2, float("nan")]}}]}, "$and.1.n.$in.1"),
        ]
        for method, write in writes.items():
            for condition, path in conditions:
                for who, ctx in (("member", U1), ("admin", ADMIN), ("no context", None)):
                    with self.subTest(method=method, path=path, ctx=who):
                        with self.assertRaises(RuntimeError) as caught:
                            write(condition, ctx)
                        self.assertEqual(str(caught.exception), "写操作条件 %s 处的数值为 NaN 或 ±Infinity，不能作为条件" % path)
            with self.subTest(method=method, condition="finite"):
                self.assertIn("ownerId", strict(write({"ownerId": "u1", "n": 1e308}, U1)))

    def test_elsewhere_they_are_kept(self):
        reg = registry(self.OPEN)
        self.assertEqual(reg.plan_count("Open", {"n": float("inf")})["filter"], {"n": float("inf")})
        doc = reg.plan_insert("Open", {"_id": "o1", "n": float("nan")})["command"]["doc"]
        self.assertEqual(sorted(doc), ["_id", "n"])
        self.assertTrue(math.isnan(doc["n"]))



class Owners(unittest.TestCase):
    """What lands in the store when a hostile caller writes: never on another's document, never as
    someone else."""

    def setUp(self):
        self.reg, self.store = registry(POST, COVER, USER), Store()
        self.store.docs("Post").extend([
            {"_id": "p_of_u9", "title": "theirs", "createdBy": "u9"},
            {"_id": "p_of_e1", "title": "mine", "createdBy": "e1"},
        ])

    def update(self, ctx, condition, data):
        """The host's two-call road: probe when asked, then run the command."""
        plan = self.reg.plan_update("Post", condition, data, None, 0, ctx)
        if "needsProbe" in plan:
            found = self.store.run(plan["needsProbe"])
            plan = self.reg.plan_update("Post", condition, data, None, 0, ctx, found is not None, found)
        return self.store.run(plan["command"])

    def test_a_creator_only_field_is_written_only_on_the_writers_documents(self):
        rows = [  # (who, ctx, target, whose secret changes or the refusal)
            ("editor on another's", ED, "p_of_u9", NO_WRITE),
            ("editor on its own", ED, "p_of_e1", ["p_of_e1"]),
            ("admin", ADMIN, "p_of_u9", ["p_of_u9"]),
            ("no context", None, "p_of_u9", ["p_of_u9"]),
        ]
        for who, ctx, target, want in rows:
            with self.subTest(who):
                self.setUp()
                got = outcome(lambda: self.update(ctx, {"_id": target}, {"secret": "x"}))
                changed = [d["_id"] for d in self.store.docs("Post") if d.get("secret") == "x"]
                self.assertEqual(got if isinstance(got, str) else changed, want)
        # Fields the editor may write anywhere still need no probe and reach every document.
        plan = self.reg.plan_update("Post", {"_id": "p_of_u9"}, {"title": "t"}, None, 0, ED)
        self.assertEqual(plan["command"]["filter"], {"_id": "p_of_u9"})

    def test_a_bulk_update_of_a_creator_only_field_is_narrowed(self):
        for who, ctx, want in (("editor", ED, ["p_of_e1"]), ("admin", ADMIN, ["p_of_u9", "p_of_e1"])):
            with self.subTest(who):
                self.setUp()
                plan = self.reg.plan_update_many("Post", {"title": "theirs"}, {"$set": {"secret": "x"}}, 0, ctx)
                plan_mine = self.reg.plan_update_many("Post", {"title": "mine"}, {"$set": {"secret": "x"}}, 0, ctx)
                self.store.run(plan["command"])
                self.store.run(plan_mine["command"])
                self.assertEqual([d["_id"] for d in self.store.docs("Post") if d.get("secret") == "x"], want)

    def test_no_document_is_written_as_someone_else(self):
        rows = [
            ("insert", lambda ctx: self.reg.plan_insert("Post", {"title": "x", "createdBy": "u-bob"}, 5, "p9", ctx)),
            ("update", lambda ctx: self.reg.plan_update("Post", {"_id": "p_of_e1"}, {"createdBy": "u-bob"}, None, 0,
                                                        ctx)),
            ("update_many", lambda ctx: self.reg.plan_update_many("Post", {"title": "mine"},
                                                                  {"$unset": {"createdBy": ""}}, 0, ctx)),
            ("upsert", lambda ctx: self.reg.plan_upsert("Post", {"title": "x"}, {"createdBy": "u-bob"}, None, 0,
                                                        "p9", ctx)),
            ("mutation child", lambda ctx: self.reg.plan_mutation(
                "Post", {"title": "t", "cover": {"url": "u", "createdBy": "u-bob"}}, 0, ["p1", "cv1"], ctx)),
        ]
        for name, plan in rows:
            for who, ctx in (("member", ALICE), ("editor", ED), ("admin", ADMIN)):
                with self.subTest(name, ctx=who):
                    self.assertEqual(outcome(lambda: plan(ctx)), FOREIGN)
            with self.subTest(name, ctx="internal"):
                self.assertNotIsInstance(outcome(lambda: plan({"internal": True})), str)
            with self.subTest(name, ctx="none"):
                self.assertNotIsInstance(outcome(lambda: plan(None)), str)
        inserted = self.reg.plan_insert("Post", {"title": "x"}, 5, "post-9", ALICE)["command"]
        self.assertEqual(self.store.run(inserted)["createdBy"], "u-alice")

    def test_a_nested_one_child_belongs_to_its_writer(self):
        plan = self.reg.plan_mutation("Post", {"title": "t", "cover": {"url": "u"}}, 0, ["p1", "cv1"], ALICE)
        ids = []
        for step in plan["steps"]:
            command = json.loads(json.dumps(step["command"]).replace("{{step.0._id}}", ids[0] if ids else ""))
            ids.append(self.store.run(command)["_id"])
        self.assertEqual(self.store.docs("Cover"), [{"_id": "cv1", "createdBy": "u-alice", "postId": "p1", "url": "u"}])
        # The creator-only reader finds it again.
        read = self.reg.plan_query("Cover { url }", None, ALICE)["commands"][0]
        self.assertEqual(self.store.run({**read, "kind": "find", "projection": None}), self.store.docs("Cover"))

    def test_an_upsert_condition_writes_only_what_the_context_may_write(self):
        # salary is not readable by a member either, so the condition's read check refuses it first;
        # a readable field the member may not write gets the upsert's own refusal.
        rows = [
            ("member", U1, "ERR_PERMISSION:无访问权限"),
            ("admin", ADMIN, {"name": "Zed", "salary": 7777}),
            ("no context", None, {"name": "Zed", "salary": 7777}),
        ]
        for who, ctx, want in rows:
            with self.subTest(who):
                store = Store()
                got = outcome(lambda: self.reg.plan_upsert("User", {"name": "Zed", "salary": 7777}, {"name": "Zed"},
                                                           None, 0, "u9", ctx))
                self.assertEqual(got if isinstance(got, str) else store.run(got["command"]), want)
        self.assertEqual(outcome(lambda: self.reg.plan_upsert("User", {"nick": "z"}, {"name": "Zed"}, None, 0, "u9", U1)),
                         "ERR_PERMISSION:upsert 条件字段 nick 不可写（新文档会写入条件中的字段）")


# Anyone may write an account; only its creator or support reads it, only admins set its role.
ACCOUNT = {"name": "Account", "collection": "Account", "timestamps": False, "read": ["creator", "support"],
           "fields": {"name": "string", "role": {"type": "string", "write": ["admin"]}, "createdBy": "string"}}
NEVER_UPSERTS = ("plan_update 不做 upsert（options.upsert 只能是 false，实际 true）：找不到时要插入请改用 plan_upsert，"
                 "新文档须通过它的全部检查")


def document_store_write(docs, command):
    """The collection after the document store runs an update command (the mingo evaluator's write
    mode); its refusal is raised as the host would see it."""
    write = {"filter": command["filter"], "update": command["update"], "multi": command["kind"] == "updateMany",
             "upsert": command.get("options", {}).get("upsert") is True}
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump({"collections": {"c": docs}, "root": "c", "write": write}, f)
        f.flush()
        out = json.loads(subprocess.run(["node", str(MINGO_RUN), f.name], capture_output=True, text=True).stdout)
    if isinstance(out, dict):
        raise RuntimeError("document store: " + out["error"])
    return out


class WriteOptionsAndData(unittest.TestCase):
    """A write's options and the form of its data are caller input: what a planner does not take is
    refused at planning, so the host has nothing to run, instead of reaching the database."""

    def setUp(self):
        self.reg, self.store, self.conn = registry(ACCOUNT), Store(), database(ACCOUNT)

    def host_runs(self, plan):
        """A host's road: the plan's command on the document store and on SQLite, side by side."""
        command = plan()["command"]
        docs = self.store.docs("Account")
        if command["kind"] == "insertOne":
            docs.append(command["doc"])
        else:
            docs[:] = document_store_write(docs, command)
        run_on_sqlite(self.reg, self.conn, command)
        return "planned"

    def written(self):
        rows = self.conn.execute('SELECT "_id", "createdBy", "role", "name" FROM "Account"').fetchall()
        return {"store": self.store.docs("Account"), "sqlite": rows}

    def test_an_update_never_upserts_past_the_checks_of_an_upsert(self):
        condition = {"_id": "x9", "createdBy": "u2", "role": "admin"}
        for who, ctx in (("member", U1), ("admin", ADMIN), ("no context", None)):
            with self.subTest(who):
                self.setUp()
                got = outcome(lambda: self.host_runs(
                    lambda: self.reg.plan_update("Account", condition, {"name": "Eve"}, {"upsert": True}, 0, ctx)))
                self.assertEqual((got, self.written()), (NEVER_UPSERTS, {"store": [], "sqlite": []}))
        # The upsert road refuses the member outright: the document would be another user's.
        self.assertEqual(outcome(lambda: self.reg.plan_upsert("Account", condition, {"name": "Eve"}, None, 0, "", U1)),
                         FOREIGN)

    def test_options_a_planner_does_not_take_are_refused_by_name(self):
        self.store.docs("Account").append({"_id": "a1", "name": "Ann", "createdBy": "u1"})
        update = lambda options, ctx: self.reg.plan_update("Account", {"_id": "a1"}, {"name": "Bo"}, options, 0, ctx)
        upsert = lambda options, ctx: self.reg.plan_upsert("Account", {"_id": "a1"}, {"name": "Bo"}, options, 0, "", ctx)
        rows = [  # (planner, options, the refusal)
            (update, {"sort": {"role": -1}}, 'plan_update 不接受选项 "sort"（只接受 returnDocument、upsert）'),
            (update, {"projection": {"role": 1}}, 'plan_update 不接受选项 "projection"（只接受 returnDocument、upsert）'),
            (update, {"hint": {"role": 1}}, 'plan_update 不接受选项 "hint"（只接受 returnDocument、upsert）'),
            (update, {"let": {"r": "$role"}}, 'plan_update 不接受选项 "let"（只接受 returnDocument、upsert）'),
            (update, {"returnNew": False}, 'plan_update 不接受选项 "returnNew"（只接受 returnDocument、upsert）'),
            (update, {"returnDocument": "before", "upsert": 1},
             NEVER_UPSERTS.replace("实际 true", "实际 1")),
            (update, [{"upsert": True}], 'plan_update 的 options 必须是对象（null 表示不传），实际 [{"upsert":true}]'),
            (upsert, {"sort": {"role": -1}}, 'plan_upsert 不接受选项 "sort"（只接受 returnNew、upsert）'),
            (upsert, {"arrayFilters": [{"x": 1}]}, 'plan_upsert 不接受选项 "arrayFilters"（只接受 returnNew、upsert）'),
            (upsert, {"returnDocument": "before"}, 'plan_upsert 不接受选项 "returnDocument"（只接受 returnNew、upsert）'),
            (upsert, {"upsert": False}, "plan_upsert 的 options.upsert 只能是 true，实际 false"),
        ]
        for planner, options, want in rows:
            for who, ctx in (("member", U1), ("admin", ADMIN), ("no context", None)):
                with self.subTest(planner=want.split(" ")[0], options=options, ctx=who):
                    self.assertEqual(outcome(lambda: planner(options, ctx)), want)
        self.assertEqual(self.store.docs("Account"), [{"_id": "a1", "name": "Ann", "createdBy": "u1"}])
        # What they do take keeps its meaning.
        taken = [
            (update, {"returnDocument": "before", "upsert": False}, {"returnDocument": "before", "upsert": False}, "Ann"),
            (update, None, {"returnDocument": "after"}, "Bo"),
            (upsert, {"returnNew": False, "upsert": True}, {"returnDocument": "before", "upsert": True}, "Ann"),
        ]
        for planner, options, planned, handed_back in taken:
            with self.subTest(options=options):
                command = planner(options, ADMIN)["command"]
                self.assertEqual(command["options"], planned)
                self.assertEqual(self.store.run(command)["name"], handed_back)
                self.store.docs("Account")[0]["name"] = "Ann"

    def test_write_data_comes_in_the_form_its_planner_takes(self):
        seed = {"_id": "a1", "name": "Ann", "createdBy": "u1"}
        document_operator = ("写入的文档不能含以 $ 开头的键 \"{}\"：插入、upsert 与 mutation 的数据是普通文档（字段 → 值），"
                             "不接受更新操作符")
        rows = [  # (label, the plan, the refusal)
            ("update mixing a field with an operator",
             lambda ctx: self.reg.plan_update("Account", {"_id": "a1"}, {"name": "x", "$set": {"role": "r"}}, None, 0, ctx),
             "更新数据不能混用更新操作符与字段（操作符 \"$set\"，字段 \"name\"）：要么全是操作符（如 $set），要么全是字段"),
            ("bulk update with an operator over no object",
             lambda ctx: self.reg.plan_update_many("Account", {"_id": "a1"}, {"$set": "x"}, 0, ctx),
             "更新操作符 \"$set\" 的值必须是对象（字段 → 值），实际 \"x\""),
            ("upsert in operator form",
             lambda ctx: self.reg.plan_upsert("Account", {"_id": "a1"}, {"$set": {"name": "x"}}, None, 0, "", ctx),
             document_operator.format("$set")),
            ("insert with an operator key",
             lambda ctx: self.reg.plan_insert("Account", {"_id": "a2", "$inc": {"n": 1}}, 0, "", ctx),
             document_operator.format("$inc")),
        ]
        for label, plan, want in rows:
            for who, ctx in (("member", U1), ("admin", ADMIN), ("no context", None)):
                with self.subTest(label, ctx=who):
                    self.setUp()
                    self.store.docs("Account").append(dict(seed))
                    run_on_sqlite(self.reg, self.conn, {"kind": "insertMany", "collection": "Account", "source": "default",
                                                        "namespace": None, "docs": [seed]})
                    got = outcome(lambda: self.host_runs(lambda: plan(ctx)))
                    self.assertEqual((got, self.written()),
                                     (want, {"store": [seed], "sqlite": [("a1", "u1", None, "Ann")]}))


if __name__ == "__main__":
    unittest.main()
