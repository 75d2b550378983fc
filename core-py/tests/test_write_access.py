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


if __name__ == "__main__":
    unittest.main()
