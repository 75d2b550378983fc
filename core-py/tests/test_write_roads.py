"""The write roads as a host walks them: plan, run the commands on a small in-memory store, feed the
answers back (probe, archived documents, step ids), and complete returned documents."""

import copy
import json
import re
import unittest

import quarnel_py

ORDER = {
    "name": "Order",
    "idPrefix": "ord",
    "fields": {"total": "int", "status": {"type": "string", "default": "new"}, "note": "string"},
    "computes": {"label": {"type": "string", "fn": True, "depends": ["total"]}},
}
# Only creators write; editors read everything.
NOTE = {
    "name": "Note",
    "timestamps": False,
    "read": ["creator", "editor"],
    "write": ["creator"],
    "fields": {"title": "string", "body": {"type": "string", "default": ""}},
}
# An archive definition itself: it has no archive of its own.
TRASH = {"name": "Trash", "_isArchive": True, "timestamps": False, "fields": {"title": "string"}}
POST = {
    "name": "Post",
    "idPrefix": "p",
    "timestamps": False,
    "fields": {"title": "string"},
    "relations": {
        "comments": {"model": "Comment", "type": "many", "foreignField": "postId"},
        "audit": {"model": "Comment", "type": "many", "foreignField": "postId", "read": ["admin"]},
    },
}
COMMENT = {
    "name": "Comment",
    "idPrefix": "c",
    "timestamps": False,
    "fields": {"body": "string", "postId": "string", "parentId": "string"},
    "relations": {"replies": {"model": "Comment", "type": "many", "foreignField": "parentId"}},
}

MEMBER = {"userId": "u1", "roles": ["member"]}
OTHER = {"userId": "u2", "roles": ["member"]}
EDITOR = {"userId": "e1", "roles": ["editor"]}
NO_WRITE = "ERR_PERMISSION:无写入权限"
NO_DELETE = "ERR_PERMISSION:无删除权限"
NO_BULK = "ERR_PERMISSION:无批量写入权限"
STEP = re.compile(r"^\{\{step\.(\d+)\._id\}\}$")


def strict(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


def matches(doc, condition):
    """Equality filters with $and / $or, all these plans need."""
    for key, want in condition.items():
        if key == "$and":
            if not all(matches(doc, c) for c in want):
                return False
        elif key == "$or":
            if not any(matches(doc, c) for c in want):
                return False
        elif doc.get(key) != want:
            return False
    return True


def equality_seed(condition):
    """What an upsert's new document takes from its filter: the equality fields, through $and."""
    seed = {}
    for key, want in condition.items():
        if key == "$and":
            for c in want:
                seed.update(equality_seed(c))
        elif not key.startswith("$"):
            seed[key] = want
    return seed


class Store:
    """A host's database: collections of documents, and the command kinds the write plans use."""

    def __init__(self):
        self.collections = {}

    def docs(self, collection):
        return self.collections.setdefault(collection, [])

    def run(self, cmd):
        docs = self.docs(cmd["collection"])
        kind = cmd["kind"]
        if kind == "insertOne":
            docs.append(copy.deepcopy(cmd["doc"]))
            return cmd["doc"]
        if kind == "insertMany":
            for doc in cmd["docs"]:
                if cmd.get("upsertById"):
                    docs[:] = [d for d in docs if d["_id"] != doc["_id"]]
                docs.append(copy.deepcopy(doc))
            return len(cmd["docs"])
        if kind in ("find", "findOne"):
            found = [copy.deepcopy(d) for d in docs if matches(d, cmd["filter"])]
            if cmd["projection"]:
                found = [{k: v for k, v in d.items() if k in cmd["projection"]} for d in found]
            return found if kind == "find" else (found[0] if found else None)
        if kind == "deleteMany":
            kept = [d for d in docs if not matches(d, cmd["filter"])]
            removed = len(docs) - len(kept)
            docs[:] = kept
            return removed
        if kind in ("updateMany", "findOneAndUpdate"):
            return self.update(docs, cmd)
        raise AssertionError(kind)

    def update(self, docs, cmd):
        update, options = cmd["update"], cmd.get("options", {})
        targets = [d for d in docs if matches(d, cmd["filter"])]
        single = cmd["kind"] == "findOneAndUpdate"
        if single:
            targets = targets[:1]
        inserted = not targets and options.get("upsert")
        if inserted:
            doc = equality_seed(cmd["filter"])
            doc.update(update.get("$setOnInsert", {}))
            docs.append(doc)
            targets = [doc]
        before = copy.deepcopy(targets[0]) if targets else None
        for doc in targets:
            doc.update(update.get("$set", {}))
            for key, step in update.get("$inc", {}).items():
                doc[key] = doc.get(key, 0) + step
        if not single:
            return len(targets)
        if options.get("returnDocument") == "before" and not inserted:
            return before
        return copy.deepcopy(targets[0]) if targets else None


def fill_steps(value, ids):
    """The host's substitution of "{{step.<N>._id}}" by the id written in step N."""
    if isinstance(value, dict):
        return {k: fill_steps(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill_steps(v, ids) for v in value]
    if isinstance(value, str) and (m := STEP.match(value)):
        return ids[int(m.group(1))]
    return value


def make_registry():
    reg = quarnel_py.Registry()
    for defn in (ORDER, NOTE, TRASH, POST, COMMENT):
        reg.register(defn)
    reg.set_fn("label", lambda doc: "#%s:%s" % (doc.get("_id"), doc.get("total")))
    return reg


# Texts that repeat across the documents of one insert, beside texts that differ from each other only
# inside (same length, same ends), long and non-ASCII ones, and more of them than a call keeps apart.
SHARED_TEXTS = (["", "a", "m1", "Café Überall", "夜の図書館", "翻訳", "x" * 40]
                + ["same-start-%03d-same-end" % i for i in range(60)]
                + ["夜%d図書館" % i for i in range(30)] + ["t%d" % i for i in range(60)])
SHARED_NUMBERS = [1765500000000, 1765500000001, -1765500000000, 0, 7, 256, 257, -6, 2 ** 62, -(2 ** 63)]
SHELF = {
    "name": "Shelf",
    "idPrefix": "s",
    "fields": {"title": "string", "note": "string", "count": "long", "tags": "array",
               "kind": {"type": "string", "default": "book"}},
    "computes": {"label": {"type": "string", "fn": True, "depends": ["title", "count"]}},
}


def shelf_label(doc):
    """A text of the document's own, or a new one; the argument's list is changed, which must not
    reach what the plan hands back."""
    doc["tags"].append("changed by the callable")
    return doc["title"] if doc["count"] % 2 == 0 else "%s#%s" % (doc["note"], doc["count"])


class InsertRoad(unittest.TestCase):
    def test_command_holds_the_written_document_and_returns_the_completed_one(self):
        reg, store = make_registry(), Store()
        plan = reg.plan_insert("Order", {"total": 5, "extra": None}, 100, "ord_1", EDITOR, {"source": "s"})
        self.assertEqual(strict(plan["command"]), strict({
            "collection": "Order", "kind": "insertOne", "namespace": None, "source": "s",
            "doc": {"_id": "ord_1", "createdAt": 100, "total": 5, "updatedAt": 100}}))
        self.assertEqual(strict(plan["returns"]), strict({
            "_id": "ord_1", "createdAt": 100, "label": "#ord_1:5", "note": "", "status": "new",
            "total": 5, "updatedAt": 100}))
        store.run(plan["command"])
        self.assertEqual(store.docs("Order")[0]["_id"], "ord_1")

    def test_scalar_arguments(self):
        reg = make_registry()
        self.assertEqual(reg.plan_insert("Order", {}, True, "x")["command"]["doc"]["createdAt"], 1)
        self.assertEqual(reg.plan_insert("Order", {}, new_id="x")["command"]["doc"]["createdAt"], 0)
        for kwargs, name in (({"now": None}, "now"), ({"now": 1.5}, "now"), ({"new_id": None}, "new_id")):
            with self.assertRaises(TypeError) as caught:
                reg.plan_insert("Order", {}, **kwargs)
            self.assertIn("'%s'" % name, str(caught.exception))

    def test_documents_of_the_wrong_kind_are_refused_not_read_as_empty(self):
        # A single document where a list belongs, or a JSON string where an object belongs, would
        # otherwise plan nothing (or drop the caller's filter) and report success.
        reg = make_registry()
        cases = (
            ("docs as one document", lambda: reg.plan_insert_many("Order", {"total": 1}), "docs"),
            ("docs as a string", lambda: reg.plan_insert_many("Order", "[]"), "docs"),
            ("params as JSON text", lambda: reg.plan_query("Order { total }", '{"a": 1}'), "params"),
        )
        for name, call, parameter in cases:
            with self.subTest(name):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn(parameter, str(caught.exception))
        self.assertIsNone(reg.plan_insert_many("Order", None)["command"])
        # `data` may be any value by its shape, so the planner itself refuses what is not a document.
        for data, shown in (([{"total": 1}], '[{"total":1}]'), ("abc", '"abc"'), (5, "5")):
            with self.subTest(data=data):
                with self.assertRaises(RuntimeError) as caught:
                    reg.plan_insert("Order", data, new_id="x")
                self.assertEqual(str(caught.exception), "插入的数据必须是对象（null 视为空对象），实际 " + shown)
        with self.assertRaises(RuntimeError):
            reg.plan_insert_many("Order", [{"total": 1}, 7], new_ids=["a", "b"])
        self.assertEqual(reg.plan_insert("Order", None, new_id="x")["command"]["doc"]["_id"], "x")

    def test_missing_host_id_and_host_function_failures(self):
        reg = make_registry()
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_insert("Order", {"total": 1})
        self.assertEqual(str(caught.exception),
                         'schema "Order" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串')
        reg.set_fn("label", lambda doc: 1 / 0)
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_insert("Order", {"total": 1}, 0, "ord_2")
        self.assertEqual(str(caught.exception), "ZeroDivisionError: division by zero")

    def test_bulk_insert_consumes_only_the_string_ids(self):
        reg = make_registry()
        plan = reg.plan_insert_many("Order", [{"total": 1}, {"_id": "own"}, {}], 7, [1, "a", None, "b"])
        self.assertEqual([d["_id"] for d in plan["command"]["docs"]], ["a", "own", "b"])
        self.assertEqual([d["label"] for d in plan["returns"]], ["#a:1", "#own:0", "#b:0"])
        self.assertEqual(strict(reg.plan_insert_many("Nowhere", None)), strict({"command": None, "returns": []}))
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_insert_many("Order", [{}, {}], 7, {"a": 1})
        self.assertEqual(str(caught.exception), "Host 供给的 newId 数量不足")

    def test_documents_sharing_values_come_back_each_as_written(self):
        reg = quarnel_py.Registry()
        reg.register(SHELF)
        reg.set_fn("label", shelf_label)
        n = len(SHARED_TEXTS)
        docs = [{"title": SHARED_TEXTS[i * 7 % n], "note": SHARED_TEXTS[i * 13 % n],
                 "count": SHARED_NUMBERS[i % len(SHARED_NUMBERS)],
                 "tags": [SHARED_TEXTS[i * 3 % n], SHARED_TEXTS[i * 5 % n]]} for i in range(300)]
        ids = ["s%d" % i for i in range(len(docs))]
        given = copy.deepcopy(docs)
        plan = reg.plan_insert_many("Shelf", docs, 1765500000000, ids)
        written = [dict(doc, _id=_id, createdAt=1765500000000, updatedAt=1765500000000)
                   for doc, _id in zip(given, ids)]
        completed = [dict(doc, kind="book", label=shelf_label(copy.deepcopy(doc))) for doc in written]
        self.assertEqual(strict(plan["command"]["docs"]), strict(written))
        self.assertEqual(strict(plan["returns"]), strict(completed))
        self.assertEqual(docs, given)
        for command_doc, returned in zip(plan["command"]["docs"], plan["returns"]):
            self.assertIsNot(command_doc["tags"], returned["tags"])

    def test_calls_made_by_a_callable_amid_an_insert_keep_to_their_own_results(self):
        # The insert holds the memos its result is made through while its callables run; what a
        # callable plans meanwhile (a write, a query) is made apart and leaves the insert's intact.
        reg = quarnel_py.Registry()
        reg.register(SHELF)
        reg.register({"name": "Log", "idPrefix": "l", "timestamps": False, "fields": {"text": "string"}})
        made = []

        def label(doc):
            made.append(reg.plan_insert_many("Log", [{"text": doc["title"] + "!"}], 5, ["l1"])["returns"])
            made.append(reg.plan_query("Log { text }", {}, None)["commands"][0]["collection"])
            return doc["title"] + "?"
        reg.set_fn("label", label)
        docs = [{"title": SHARED_TEXTS[i % 5], "note": "n", "count": 1, "tags": []} for i in range(6)]
        plan = reg.plan_insert_many("Shelf", docs, 7, ["s%d" % i for i in range(6)])
        self.assertEqual(strict(plan["returns"]), strict([
            dict(doc, _id="s%d" % i, createdAt=7, updatedAt=7, kind="book", label=doc["title"] + "?")
            for i, doc in enumerate(docs)]))
        self.assertEqual(made, [item for doc in docs
                                for item in ([{"_id": "l1", "text": doc["title"] + "!"}], "Log")])


class UpdateRoad(unittest.TestCase):
    def setUp(self):
        self.reg, self.store = make_registry(), Store()
        self.store.docs("Note").extend([
            {"_id": "n1", "title": "t", "createdBy": "u1"},
            {"_id": "n2", "title": "t", "createdBy": "u2"},
        ])

    def probe_then_update(self, ctx, condition, data):
        first = self.reg.plan_update("Note", condition, data, None, 50, ctx)
        self.assertEqual(list(first), ["needsProbe"])
        self.assertEqual(strict(first["needsProbe"]["projection"]), strict({"_id": 1, "createdBy": 1}))
        found = self.store.run(first["needsProbe"])
        return self.reg.plan_update("Note", condition, data, None, 50, ctx, found is not None, found)

    def test_creator_probe_then_a_write_narrowed_to_the_creator(self):
        second = self.probe_then_update(MEMBER, {"title": "t"}, {"title": "mine"})
        self.assertEqual(strict(second["command"]["filter"]), strict({"$and": [{"title": "t"}, {"createdBy": "u1"}]}))
        returned = self.store.run(second["command"])
        self.assertEqual(strict(self.store.docs("Note")), strict([
            {"_id": "n1", "createdBy": "u1", "title": "mine"},
            {"_id": "n2", "createdBy": "u2", "title": "t"},
        ]))
        completed = self.reg.apply_write_defaults("Note", returned)
        self.assertEqual(strict(completed), strict({"_id": "n1", "body": "", "createdBy": "u1", "title": "mine"}))

    def test_probe_of_another_users_document_is_refused(self):
        with self.assertRaises(RuntimeError) as caught:
            self.probe_then_update(OTHER, {"_id": "n1"}, {"title": "x"})
        self.assertEqual(str(caught.exception), NO_WRITE)
        with self.assertRaises(RuntimeError) as caught:
            self.probe_then_update(MEMBER, {"_id": "missing"}, {"title": "x"})
        self.assertEqual(str(caught.exception), NO_WRITE)

    def test_probe_argument_table(self):
        doc = {"_id": "n1", "createdBy": "u1"}
        cases = [
            ("no report, no document", {}, "needsProbe"),
            ("a document without a report", {"probe_doc": doc}, "needsProbe"),
            ("found without its document", {"probe_found": True}, NO_WRITE),
            ("not found", {"probe_found": False, "probe_doc": doc}, NO_WRITE),
            ("found with the document", {"probe_found": True, "probe_doc": doc}, "command"),
        ]
        for name, kwargs, want in cases:
            with self.subTest(name):
                try:
                    got = list(self.reg.plan_update("Note", {"_id": "n1"}, {"title": "x"}, ctx=MEMBER, **kwargs))[0]
                except RuntimeError as error:
                    got = str(error)
                self.assertEqual(got, want)
        with self.assertRaises(TypeError) as caught:
            self.reg.plan_update("Note", {"_id": "n1"}, {"title": "x"}, ctx=MEMBER, probe_found=1)
        self.assertIn("'probe_found'", str(caught.exception))

    def test_probe_arguments_change_nothing_where_the_rule_does_not_decide(self):
        plain = self.reg.plan_update("Note", {"_id": "n1"}, {"title": "x"}, None, 5)
        again = self.reg.plan_update("Note", {"_id": "n1"}, {"title": "x"}, None, 5, None, False, {"createdBy": "z"})
        self.assertEqual(strict(plain), strict(again))
        self.assertEqual(strict(plain["command"]["filter"]), strict({"_id": "n1"}))

    def test_upsert_then_apply_write_defaults(self):
        plan = self.reg.plan_upsert("Order", {"note": "k"}, {"total": 3, "note": "k"}, None, 9, "ord_9", EDITOR)
        returned = self.store.run(plan["command"])
        self.assertEqual(strict(returned), strict({
            "_id": "ord_9", "createdAt": 9, "note": "k", "total": 3, "updatedAt": 9}))
        self.assertEqual(strict(self.reg.apply_write_defaults("Order", returned)), strict({
            "_id": "ord_9", "createdAt": 9, "label": "#ord_9:3", "note": "k", "status": "new", "total": 3,
            "updatedAt": 9}))
        self.assertEqual(self.reg.apply_write_defaults("Order", 5), 5)
        with self.assertRaises(RuntimeError) as caught:
            self.reg.apply_write_defaults("Nowhere", {1, 2})
        self.assertEqual(str(caught.exception), "Schema 未注册: Nowhere")

    def test_bulk_update_by_a_creator_touches_only_its_documents(self):
        plan = self.reg.plan_update_many("Note", {"title": "t"}, {"title": "bulk"}, 1, MEMBER)
        self.assertEqual(self.store.run(plan["command"]), 1)
        self.assertEqual([d["title"] for d in self.store.docs("Note")], ["bulk", "t"])
        for condition in (None, {}, {"$and": [{}]}):
            with self.assertRaises(RuntimeError) as caught:
                self.reg.plan_update_many("Note", condition, {"title": "x"})
            self.assertEqual(str(caught.exception), NO_BULK)

    def test_route_override_under_text2query(self):
        self.reg.set_profile("text2query")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.plan_update_many("Note", {"_id": "n1"}, {"title": "x"}, 1, MEMBER, {})
        self.assertEqual(str(caught.exception), "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）")
        self.assertIn("command", self.reg.plan_update_many("Note", {"_id": "n1"}, {"title": "x"}, 1, MEMBER, None))


class RemoveRoad(unittest.TestCase):
    def setUp(self):
        self.reg, self.store = make_registry(), Store()
        self.store.docs("Note").extend([
            {"_id": "n1", "title": "t", "createdBy": "u1", "deletedAt": 1},
            {"_id": "n2", "title": "t", "createdBy": "u2"},
        ])
        self.store.docs("Note_deleted").append({"_id": "n1", "title": "old copy", "deletedAt": 1})

    def test_archive_then_delete(self):
        first = self.reg.plan_remove("Note", {"title": "t"}, MEMBER)
        found = self.store.run(first["needsProbe"])
        plan = self.reg.plan_remove("Note", {"title": "t"}, MEMBER, True, found, {"source": "s"})
        self.assertEqual(plan["archiveCollection"], "Note_deleted")
        self.assertEqual([plan["findCommand"]["source"], plan["deleteCommand"]["source"]], ["s", "s"])
        for cmd in (plan["findCommand"], plan["deleteCommand"]):
            cmd["source"] = "default"
        removed = self.store.run(plan["findCommand"])
        archive = self.reg.plan_archive_docs("Note", removed, 77)
        self.assertTrue(archive["command"]["upsertById"])
        self.store.run(archive["command"])
        self.assertEqual(self.store.run(plan["deleteCommand"]), 1)
        self.assertEqual(strict(self.store.docs("Note")), strict([{"_id": "n2", "createdBy": "u2", "title": "t"}]))
        self.assertEqual(strict(self.store.docs("Note_deleted")), strict([
            {"_id": "n1", "createdBy": "u1", "deletedAt": 77, "title": "t"}]))

    def test_without_an_archive_model_only_the_delete_runs(self):
        self.store.docs("Trash").append({"_id": "t1", "title": "x"})
        plan = self.reg.plan_remove("Trash", {"_id": "t1"})
        self.assertEqual(strict([plan["archiveCollection"], plan["findCommand"]]), strict([None, None]))
        self.assertEqual(self.store.run(plan["deleteCommand"]), 1)
        with self.assertRaises(RuntimeError) as caught:
            self.reg.plan_archive_docs("Trash", [{"_id": "t1"}])
        self.assertEqual(str(caught.exception), "Schema 未注册: TrashDeleted")

    def test_refusals_and_empty_archive(self):
        cases = [
            ("no condition", ("Note",), {}, NO_BULK),
            ("constrains nothing", ("Note", {"$or": [{"title": "t"}, {}]}), {}, NO_BULK),
            ("probe found nothing", ("Note", {"_id": "zz"}, MEMBER, False), {}, NO_DELETE),
            ("guest", ("Note", {"_id": "n1"}, {"role": "guest"}), {}, NO_DELETE),
        ]
        for name, args, kwargs, want in cases:
            with self.subTest(name), self.assertRaises(RuntimeError) as caught:
                self.reg.plan_remove(*args, **kwargs)
            self.assertEqual(str(caught.exception), want)
        self.reg.set_require_context(True)
        self.assertEqual(strict(self.reg.plan_archive_docs("Note", [])), strict({"command": None}))
        with self.assertRaises(TypeError):
            self.reg.plan_archive_docs("Note", "not a list")


class MutationRoad(unittest.TestCase):
    def run_steps(self, store, plan):
        ids = []
        for step in plan["steps"]:
            written = store.run(fill_steps(step["command"], ids))
            ids.append(written["_id"])
        return ids

    def test_steps_name_their_parents_and_the_host_fills_them_in(self):
        reg, store = make_registry(), Store()
        data = {"title": "hello", "comments": [{"body": "first", "replies": [{"body": "re"}]}, {"body": "second"}]}
        plan = reg.plan_mutation("Post", data, 3, ["p1", "c1", "c2", "c3"])
        self.assertEqual([s["model"] for s in plan["steps"]], ["Post", "Comment", "Comment", "Comment"])
        self.assertEqual(
            [s["command"]["doc"].get("postId", s["command"]["doc"].get("parentId")) for s in plan["steps"][1:]],
            ["{{step.0._id}}", "{{step.1._id}}", "{{step.0._id}}"])
        self.assertEqual(self.run_steps(store, plan), ["p1", "c1", "c2", "c3"])
        self.assertEqual(strict(store.docs("Comment")), strict([
            {"_id": "c1", "body": "first", "postId": "p1"},
            {"_id": "c2", "body": "re", "parentId": "c1"},
            {"_id": "c3", "body": "second", "postId": "p1"},
        ]))

    def test_upserts_degraded_entries_and_route_override(self):
        reg, store = make_registry(), Store()
        store.docs("Post").append({"_id": "p7", "title": "old"})
        plan = reg.plan_mutation("Post", {"_id": "p7", "title": "new", "audit": [],
                                          "comments": {"body": "only"}},
                                 0, ["c1"], EDITOR, {"source": "s"})
        self.assertEqual(strict(plan["degraded"]), strict([{
            "code": "relationSkipped", "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限",
            "layer": "mutation", "message": '模型 Post 的关系 "audit" 不可读（read 权限不通过），其写入数据已跳过'}]))
        self.assertEqual([s["command"]["source"] for s in plan["steps"]], ["s", "s"])
        for step in plan["steps"]:
            step["command"]["source"] = "default"
        self.assertEqual(self.run_steps(store, plan), ["p7", "c1"])
        self.assertEqual(strict(store.docs("Post")), strict([{"_id": "p7", "title": "new"}]))
        self.assertEqual(strict(store.docs("Comment")), strict([{"_id": "c1", "body": "only", "postId": "p7"}]))


if __name__ == "__main__":
    unittest.main()
