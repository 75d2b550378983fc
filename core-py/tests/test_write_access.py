"""Access rules on the write roads a host walks: archive models, owners of documents, creator-only
fields, upsert conditions and numbers that are not numbers. Each case is tried as a hostile member,
as an admin and with no context."""

import json
import unittest

import quarnel_py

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

    def test_elsewhere_they_still_become_null(self):
        reg = registry(self.OPEN)
        self.assertEqual(reg.plan_count("Open", {"n": float("inf")})["filter"], {"n": None})
        self.assertEqual(reg.plan_insert("Open", {"_id": "o1", "n": float("nan")})["command"]["doc"],
                         {"_id": "o1", "n": None})


if __name__ == "__main__":
    unittest.main()
