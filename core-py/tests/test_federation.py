"""The federated road from the host's side: models in two data sources (and a second namespace of
one), plan_federated with the host's data-source configuration, the host running every unit (the SQL
unit on SQLite through dialect_translate and restore_rows, the others from rows written by hand),
merge_federated, then the post-processing road on the merged documents."""

import json
import random
import sqlite3
import unittest

import quarnel_py
from fixtures import command_stages, run_on_sqlite

PERSON = {"name": "Person", "datasource": "people", "timestamps": False,
          "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]}}}
REVIEW = {"name": "Review", "namespace": "ratings", "timestamps": False,
          "fields": {"stars": "int", "bookId": "string"}}
BOOK = {
    "name": "Book",
    "timestamps": False,
    "read": ["member", "creator"],
    # Readers other than admins never see who wrote a book, yet they get its author.
    "fields": {"title": "string", "price": "int", "authorId": {"type": "string", "read": ["admin"]},
               "createdBy": "string"},
    "relations": {
        "author": {"model": "Person", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "reviews": {"model": "Review", "type": "many", "foreignField": "bookId"},
    },
    "computes": {
        "label": {"type": "string", "fn": True, "depends": ["title"]},
        "blurb": {"type": "string", "asyncFn": True, "depends": ["author { name }", "price"]},
    },
}
DS_CONFIG = {"sources": {"default": "mongo", "people": "SQLite"}}

# The SQL unit's own condition (a find; the other test runs it as an aggregate).
KNOWN_PEOPLE = {"_id": {"$in": ["p1", "p2"]}}

WRITER = {"userId": "w1", "roles": ["writer"]}  # reads books only as their creator
MEMBER = {"userId": "m1", "roles": ["member"]}

BOOKS = [
    {"_id": "b1", "title": "Alpha", "price": 10, "authorId": "p1", "createdBy": "w1"},
    {"_id": "b2", "title": "Beta", "price": 30, "authorId": "p2", "createdBy": "w2"},
    {"_id": "b3", "title": "Gamma", "price": 20, "createdBy": "w1"},
]
REVIEWS = [{"_id": "r1", "bookId": "b1", "stars": 4}, {"_id": "r2", "bookId": "b2", "stars": 5},
           {"_id": "r3", "bookId": "b1", "stars": 2}]


def registry():
    reg = quarnel_py.Registry()
    for defn in (PERSON, REVIEW, BOOK):
        reg.register(defn)
    reg.set_fn("label", lambda doc: doc.get("title", "").upper())
    return reg


def people_db():
    conn = sqlite3.connect(":memory:")
    conn.execute('CREATE TABLE "Person" ("_id" TEXT PRIMARY KEY, "name" TEXT, "email" TEXT, __present TEXT)')
    conn.executemany('INSERT INTO "Person" VALUES (?, ?, ?, ?)', [
        ("p1", "Ann", "ann@example.org", ",_id,email,name,"),
        ("p2", "Bo", None, ",_id,email,name,"),
    ])
    return conn


def matches(doc, condition):
    if "$and" in condition:
        return all(matches(doc, part) for part in condition["$and"])
    return all(doc.get(k) == v for k, v in condition.items())


def by_hand(command, rows):
    """A document store answering one find, or one aggregate of $match / $limit / $project stages."""
    out = [dict(r) for r in rows]
    for stage in command_stages(command):
        if "$match" in stage:
            out = [r for r in out if matches(r, stage["$match"])]
        elif "$limit" in stage:
            out = out[:stage["$limit"]]
        elif "$project" in stage:
            out = [{k: v for k, v in r.items() if k in stage["$project"]} for r in out]
        else:
            raise AssertionError(f"unexpected stage {stage}")
    return out


class FederatedRoad(unittest.TestCase):
    def run_units(self, reg, plan):
        """The host runs each unit where it lives and hands the results back in the plan's order."""
        conn = people_db()
        results = []
        for source in plan["sources"]:
            self.assertIn(source["mode"], ("find", "aggregate"))
            (command,) = source["commands"]
            if source["source"] == "people":
                results.append(run_on_sqlite(reg, conn, command)[1])
            else:
                results.append(by_hand(command, BOOKS if source["model"] == "Book" else REVIEWS))
        return results

    def test_plan_run_merge_and_post_process(self):
        reg = registry()
        gql = ("Book(condition: @c) { title, label, blurb, author(condition: @a) { name, email }, "
               "reviews(limit: @n) { stars } }")
        params = {"c": {"price": 10}, "a": KNOWN_PEOPLE, "n": 10}
        plan = reg.plan_federated(gql, params, WRITER, DS_CONFIG)
        self.assertEqual(params, {"c": {"price": 10}, "a": KNOWN_PEOPLE, "n": 10})
        self.assertEqual([(s["key"], s["model"], s["source"], s["namespace"]) for s in plan["sources"]],
                         [("0", "Book", "default", None), ("1", "Person", "people", None),
                          ("2", "Review", "default", "ratings")])
        self.assertEqual(plan["join"], {"type": "hash", "edges": [
            {"cardinality": "one", "foreign": "_id", "key": "1", "local": "authorId", "parent": "Book", "path": [],
             "rel": "author"},
            {"cardinality": "many", "foreign": "bookId", "key": "2", "local": "_id", "parent": "Book", "path": [],
             "rel": "reviews"}]})
        self.assertEqual([d["message"] for d in plan["degraded"]], ["跨源关系 Book.reviews 的 $limit 无法按父下推"])
        root = plan["sources"][0]["commands"][0]
        self.assertEqual(root["filter"], {"$and": [{"price": 10}, {"createdBy": "w1"}]})
        self.assertEqual((plan["kind"], plan["v"], plan["maxRowsPerSource"], plan["root"]),
                         ("federated", 2, 100000, "Book"))

        results = self.run_units(reg, plan)
        self.assertEqual(results[1], [{"_id": "p1", "name": "Ann"}, {"_id": "p2", "name": "Bo"}])
        merged = reg.merge_federated(plan, results)
        self.assertEqual(merged, [{
            "_id": "b1", "author": {"_id": "p1", "name": "Ann"}, "authorId": "p1", "price": 10,
            "reviews": [{"_id": "r1", "bookId": "b1", "stars": 4}, {"_id": "r3", "bookId": "b1", "stars": 2}],
            "title": "Alpha"}])

        prepared = reg.prepare_query(plan["postprocess"], merged, WRITER)
        self.assertEqual(prepared["fnRefs"], ["blurb"])
        items = prepared["items"]
        for item in items:
            item["blurb"] = f"{item['title']} by {item['author']['name']} at {item['price']}"
        final = reg.strip_query(plan["postprocess"], items)["items"]
        # Join keys (authorId, bookId) and the injected price leave with post-processing.
        self.assertEqual(final, [{
            "_id": "b1", "author": {"name": "Ann"}, "blurb": "Alpha by Ann at 10", "label": "ALPHA",
            "reviews": [{"stars": 4}, {"stars": 2}], "title": "Alpha"}])

    def test_books_without_an_author_get_none(self):
        reg = registry()
        plan = reg.plan_federated("Book { title, author { name } }", None, MEMBER, DS_CONFIG)
        self.assertEqual(plan["sources"][1]["mode"], "aggregate")
        merged = reg.merge_federated(plan, self.run_units(reg, plan))
        prepared = reg.prepare_query(plan["postprocess"], merged, MEMBER)["items"]
        final = reg.strip_query(plan["postprocess"], prepared)["items"]
        self.assertEqual([(d["title"], d["author"]) for d in final],
                         [("Alpha", {"name": "Ann"}), ("Beta", {"name": "Bo"}), ("Gamma", None)])

    def test_one_sql_source_keeps_its_namespaces_together(self):
        reg = registry()
        cases = [
            ("default declared as SQL: one unit", {"sources": {"default": "postgres", "people": "sqlite"}}, 2),
            ("default left to mongo: the namespace is a unit", {"sources": {"people": "sqlite"}}, 3),
            ("no configuration at all", None, 3),
        ]
        for name, config, units in cases:
            with self.subTest(name):
                plan = reg.plan_federated("Book { title, author { name }, reviews { stars } }", {}, MEMBER, config)
                self.assertEqual(len(plan["sources"]), units)

    def test_plan_reaches_the_host_in_its_json_form(self):
        """Built straight from the plan: every dict's keys sorted as json.dumps writes them (no sort here
        keeps an order of its own), integers as integers, and the post-processing record the one
        plan_query gives through the plan's Json form (a route override, here one that changes nothing)."""
        reg = registry()
        gql, params = "Book(condition: @c) { title, author { name }, reviews(limit: @n) { stars } }", {"c": {"price": 1}}
        for ctx in (None, MEMBER, WRITER):
            with self.subTest(ctx=ctx):
                plan = reg.plan_federated(gql, dict(params, n=2), ctx, DS_CONFIG)
                self.assertEqual(json.dumps(plan), json.dumps(plan, sort_keys=True))
                self.assertEqual([type(plan[k]) for k in ("maxRowsPerSource", "v")], [int, int])
                self.assertEqual([edge["path"] for edge in plan["join"]["edges"]], [[], []])
                self.assertEqual([source["key"] for source in plan["sources"]], ["0", "1", "2"])
                planned = reg.plan_query(gql, dict(params, n=2), ctx, {})
                self.assertEqual(plan["postprocess"], planned["postprocess"])

    def test_refusals(self):
        reg = registry()
        plan = reg.plan_federated("Book { title, author { name } }", {}, MEMBER, DS_CONFIG)
        runtime_cases = [
            ("rows beyond the cap", lambda: reg.merge_federated(dict(plan, maxRowsPerSource=1), [[{}, {}], []]),
             "第 0 个取数单元返回 2 行，超过联邦内存 join 上限 1（拒绝静默全表拉取）"),
            ("too few results", lambda: reg.merge_federated(plan, [[]]),
             "联邦结果数与取数单元数不一致: results = 1, sources = 2"),
            ("no results at all", lambda: reg.merge_federated(plan, None),
             "联邦结果数与取数单元数不一致: results = 0, sources = 2"),
            ("a plan without sources", lambda: reg.merge_federated(None, []), "联邦计划缺少 sources"),
            ("a bad configuration", lambda: reg.plan_federated("Book { title }", {}, MEMBER, {"sources": {"x": 1}}),
             "数据源 x 的 kind 必须是字符串"),
            ("a context that may not read", lambda: reg.plan_federated("Book { title }", {}, {"roles": ["x"]}),
             "ERR_PERMISSION:无访问权限"),
        ]
        for name, call, message in runtime_cases:
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
        type_cases = [
            ("results as a dict", lambda: reg.merge_federated(plan, {"0": []})),
            ("params as a string", lambda: reg.plan_federated("Book { title }", "{}")),
            ("gql that is no string", lambda: reg.plan_federated(None)),
            ("a context that is no dict", lambda: reg.plan_federated("Book { title }", {}, "ctx")),
            ("a plan that cannot be converted", lambda: reg.merge_federated({"sources": object()}, [])),
        ]
        for name, call in type_cases:
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    call()

    def test_require_context(self):
        reg = registry()
        reg.set_require_context(True)
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_federated("Book { title }")
        self.assertEqual(str(caught.exception),
                         'ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）')
        plan = reg.plan_federated("Book { title }", ctx=quarnel_py.system_context())
        # The asynchronous field's dependency on the author brings the author's unit in.
        self.assertEqual([s["model"] for s in plan["sources"]], ["Book", "Person"])



# Orders (unit "0") with their customer (unit "1", "one") and their lines (unit "2", "many").
ORDERS_PLAN = {"sources": [{"key": "0"}, {"key": "1"}, {"key": "2"}], "join": {"edges": [
    {"rel": "customer", "cardinality": "one", "local": "customerId", "foreign": "_id", "key": "1", "path": []},
    {"rel": "lines", "cardinality": "many", "local": "_id", "foreign": "orderId", "key": "2", "path": []}]}}
# Then each customer's region (unit "3") placed on the placed customers, and each line's product
# (unit "4") on the lines the root rows carry themselves.
NESTED_PLAN = {"sources": [{"key": str(k)} for k in range(5)], "join": {"edges": [
    {"rel": "customer", "cardinality": "one", "local": "customerId", "foreign": "_id", "key": "1", "path": []},
    {"rel": "lines", "cardinality": "many", "local": "_id", "foreign": "orderId", "key": "2", "path": []},
    {"rel": "region", "cardinality": "one", "local": "regionId", "foreign": "_id", "key": "3", "path": ["customer"]},
    {"rel": "product", "cardinality": "one", "local": "sku", "foreign": "code", "key": "4", "path": ["lines"]}]}}


class HostRows(list):
    """A list subclass: its conversion runs host code, so the merge converts every row to JSON first."""


def deep(levels):
    value = "leaf"
    for _ in range(levels):
        value = [value]
    return value


class MergeOverHostRows(unittest.TestCase):
    """The rows a host passes are mostly merged where they lie; whatever the road, the merged documents
    (their types, their key order) and every failure are those of converting the rows to JSON, merging
    and converting back, which rows inside a list subclass still take."""

    def merged_both_ways(self, plan, results):
        """(repr of the outcome as merged where the rows lie, the same by the JSON road)."""
        reg = quarnel_py.Registry()

        def outcome(rows):
            try:
                return repr(reg.merge_federated(plan, rows))
            except Exception as error:  # the failure itself is compared
                return f"{type(error).__name__}: {error}"
        return outcome(results), outcome(HostRows(results))

    def test_same_documents_and_failures_as_the_json_road(self):
        nan, inf = float("nan"), float("inf")
        cyclic = []
        cyclic.append(cyclic)
        cases = [
            ("one and many, matched, unmatched and repeated", ORDERS_PLAN,
             [[{"customerId": "c1", "_id": "o1", "note": {"z": 1, "a": [3, {"y": 2, "b": 1}]}},
               {"_id": "o2", "customerId": "c9"}, {"_id": "o3", "customerId": "c1"}],
              [{"name": "Ann", "_id": "c1"}, {"_id": "c1", "name": "Ann again"}],
              [{"orderId": "o1", "_id": "l2"}, {"_id": "l1", "orderId": "o1"}, {"_id": "l3", "orderId": "o3"}]]),
            ("keys pair by id key text: int and str, $oid, big ints, floats and bools by their JSON", ORDERS_PLAN,
             [[{"_id": 5, "customerId": {"$oid": "c1"}}, {"_id": 5.0, "customerId": 7},
               {"_id": True, "customerId": 2 ** 64 - 1}, {"_id": -2 ** 63, "customerId": [7, "c1", None, 7]},
               {"_id": nan, "customerId": inf}, {"_id": "x", "customerId": (2 ** 40, 1.5)}],
              [{"_id": "c1"}, {"_id": "7"}, {"_id": str(2 ** 64 - 1)}, {"_id": 2 ** 40}, {"_id": "1.5"}, {"_id": None}],
              [{"_id": "l1", "orderId": "5"}, {"_id": "l2", "orderId": 5.0}, {"_id": "l3", "orderId": "true"},
               {"_id": "l4", "orderId": str(-2 ** 63)}, {"_id": "l5", "orderId": nan}, {"_id": "l6", "orderId": None}]]),
            ("values kept as the JSON road gives them back: tuples as lists, NaN and infinity as None", ORDERS_PLAN,
             [[{"_id": "o1", "customerId": "c1", "t": (1, (2.5, -inf)), "b": False, "big": 2 ** 63, "neg": -7}],
              [{"_id": "c1", "n": nan, "nested": ({"k": (None,)},)}], []]),
            ("members already under a relation name are replaced; rows that are no dict pass through", ORDERS_PLAN,
             [[{"_id": "o1", "customerId": "c1", "customer": "stale", "lines": "stale"}, 7, None, ["o1"], ("t",)],
              [{"_id": "c1"}, "junk", (1, 2)], [None, {"_id": "l1", "orderId": "o1"}, 5]]),
            ("keys beyond ASCII sort by their UTF-8 bytes", ORDERS_PLAN,
             [[{"_id": "o1", "customerId": "ç1", "ｚ": 1, "é": 2, "\U0001f600": 3, "Z": 4, "lines0": 5}],
              [{"_id": "ç1", "名": "安"}], [{"orderId": "o1", "ü": "ö"}]]),
            ("placed rows carry the deeper edge's rows; lines the root rows hold themselves", NESTED_PLAN,
             [[{"_id": "o1", "customerId": "c1"}, {"_id": "o2", "customerId": "c1"}, {"_id": "o3", "customerId": "c2"}],
              [{"_id": "c1", "regionId": "r1"}, {"_id": "c2", "regionId": "r9"}],
              [{"_id": "l1", "orderId": "o1", "sku": "p1"}, {"_id": "l2", "orderId": "o1", "sku": "p2"}],
              [{"_id": "r1", "name": "North"}], [{"code": "p1", "title": "Pen"}]]),
            ("a path into the root rows' own members",
             {"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
                 {"rel": "product", "cardinality": "one", "local": "sku", "foreign": "code", "key": "1", "path": ["lines"]}]}},
             [[{"_id": "o1", "lines": [{"sku": "p1"}, {"sku": "p2"}]}, {"_id": "o2", "lines": {"sku": "p1"}}, {"_id": "o3"}],
              [{"code": "p1", "title": "Pen"}]]),
            ("an edge reading the root unit, and a key that is a relation placed before",
             {"sources": [{"key": "0"}], "join": {"edges": [
                 {"rel": "boss", "cardinality": "one", "local": "bossId", "foreign": "_id", "key": "0", "path": []},
                 {"rel": "again", "cardinality": "many", "local": "boss", "foreign": "_id", "key": "0", "path": []},
                 {"rel": "reports", "cardinality": "many", "local": "_id", "foreign": "bossId", "key": "0", "path": []}]}},
             [[{"_id": "a", "bossId": "b"}, {"_id": "b"}]]),
            ("a relation placed twice under one name keeps the later",
             {"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
                 {"rel": "c", "cardinality": "one", "local": "x", "foreign": "_id", "key": "1", "path": []},
                 {"rel": "c", "cardinality": "many", "local": "y", "foreign": "_id", "key": "1", "path": []}]}},
             [[{"x": "k1", "y": "k2"}], [{"_id": "k1"}, {"_id": "k2"}]]),
            ("the plan's own failures", ORDERS_PLAN, [[], []]),
            ("a unit that is no list", ORDERS_PLAN, [[], {"rows": []}, []]),
            ("rows over the cap", dict(ORDERS_PLAN, maxRowsPerSource=1), [[{}, {}], [], []]),
            ("an unknown unit",
             {"sources": [{"key": "0"}], "join": {"edges": [{"rel": "c", "cardinality": "one", "key": "7"}]}}, [[{}]]),
            ("a value no conversion takes, in a row nothing joins", ORDERS_PLAN, [[], [], [{"_id": object()}]]),
            ("and with a failing plan besides", ORDERS_PLAN, [[], [{"_id": {1, 2}}]]),
            ("in a root row", ORDERS_PLAN, [[{"_id": "o1", "x": [1, object()]}], [], []]),
            ("in a row placed on a parent", ORDERS_PLAN, [[{"_id": "o1", "customerId": "c1"}], [{"_id": "c1", "x": {"y": b"z"}}], []]),
            ("in a row placed and then replaced",
             {"sources": [{"key": "0"}, {"key": "1"}], "join": {"edges": [
                 {"rel": "c", "cardinality": "one", "local": "x", "foreign": "_id", "key": "1", "path": []},
                 {"rel": "c", "cardinality": "many", "local": "y", "foreign": "_id", "key": "1", "path": []}]}},
             [[{"x": "k1", "y": "k2"}], [{"_id": "k1", "bad": object()}, {"_id": "k2"}]]),
            ("in a row's own member that a relation replaces", ORDERS_PLAN,
             [[{"_id": "o1", "customerId": "c1", "customer": object()}], [{"_id": "c1"}], []]),
            ("and as text without UTF-8, bytes or a list containing itself", ORDERS_PLAN,
             [[{"_id": "o1", "customerId": "c1", "customer": "\ud800", "lines": b"x"},
               {"_id": "o2", "customer": cyclic}], [{"_id": "c1"}], []]),
            ("in a placed row's own member that a deeper relation replaces", NESTED_PLAN,
             [[{"_id": "o1", "customerId": "c1"}], [{"_id": "c1", "regionId": "r1", "region": {1, 2}}],
              [], [{"_id": "r1"}], []]),
            ("as a parent's key", ORDERS_PLAN, [[{"_id": "o1", "customerId": [("c1",), HostRows(["c1"])]}], [{"_id": "c1"}], []]),
            ("as a row's key", ORDERS_PLAN, [[{"_id": "o1", "customerId": "c1"}], [{"_id": HostRows(["c1"])}], []]),
            ("a key that is no str in a row read for its key", ORDERS_PLAN, [[{"_id": "o1"}], [], [{"orderId": "o1", 2: "two"}]]),
            ("an int beyond 64 bits becomes a float", ORDERS_PLAN, [[{"_id": "o1", "n": 2 ** 70, "m": -2 ** 64}], [], []]),
            ("an int no float holds", ORDERS_PLAN, [[{"_id": 10 ** 400}], [], []]),
            ("text without UTF-8", ORDERS_PLAN, [[], [{"_id": "\ud800"}], []]),
            ("a key that is no str", ORDERS_PLAN, [[{1: "one", "_id": "o1"}], [], []]),
            ("subclasses of str and int become plain", ORDERS_PLAN, [[{"_id": type("S", (str,), {})("o1"),
                                                                   "n": type("I", (int,), {})(4)}], [], []]),
            ("nesting as deep as the conversion allows, and deeper", ORDERS_PLAN,
             [[{"_id": "o1", "d": deep(230)}, {"_id": "o2", "d": deep(250)}, {"_id": "o3", "d": deep(260)}], [], []]),
            ("a value containing itself", ORDERS_PLAN, [[{"_id": "o1", "c": cyclic}], [], []]),
        ]
        for name, plan, results in cases:
            with self.subTest(name):
                here, converted = self.merged_both_ways(plan, results)
                self.assertEqual(here, converted)

    def test_random_rows_merge_alike(self):
        """Rows drawn at random from keys that join, miss and repeat, and from values of every kind the
        conversion meets, now and then one that sends the call down the JSON road: both roads alike."""
        rng = random.Random(5)
        ids = ["o1", "o2", "c1", "c2", "r1", "p1", "ü", 5, 5.0, -0.0, True, None, 2 ** 64 - 1, -2 ** 63,
               ("c1",), ["o1", "o2"], {"$oid": "c1"}]
        leaves = [0, -7, 2 ** 63, 2 ** 70, 1.5, float("nan"), float("-inf"), "", "名", False]
        unusual = [type("S", (str,), {})("o1"), 10 ** 400, "\ud800", HostRows(["c1"]), b"c1"]
        names = ["_id", "customerId", "orderId", "regionId", "sku", "code", "customer", "lines", "region",
                 "name", "é", "Z"]

        def value(depth):
            roll = rng.random()
            if roll < 0.01:
                return rng.choice(unusual)
            if depth < 3 and roll < 0.1:
                return [value(depth + 1) for _ in range(rng.randrange(3))]
            if depth < 3 and roll < 0.15:
                return tuple(value(depth + 1) for _ in range(rng.randrange(3)))
            if depth < 3 and roll < 0.25:
                return {rng.choice(names): value(depth + 1) for _ in range(rng.randrange(3))}
            return rng.choice(ids + leaves)

        def row():
            if rng.random() < 0.03:
                return rng.choice([None, 7, "o1", ["o1"]])
            return {rng.choice(names): rng.choice(ids) if rng.random() < 0.6 else value(0)
                    for _ in range(rng.randrange(6))}

        for case in range(400):
            plan = rng.choice([ORDERS_PLAN, NESTED_PLAN])
            results = [[row() for _ in range(rng.randrange(6))] for _ in plan["sources"]]
            with self.subTest(case=case, results=repr(results)):
                here, converted = self.merged_both_ways(plan, results)
                self.assertEqual(here, converted)

    def test_the_merged_documents_are_the_callers_own(self):
        rows = [[{"_id": "o1", "customerId": "c1", "tags": ["a"], "meta": {"k": 1}}],
                [{"_id": "c1", "address": {"city": "X"}}],
                [{"_id": "l1", "orderId": "o1"}]]
        before = repr(rows)
        merged = quarnel_py.Registry().merge_federated(ORDERS_PLAN, rows)
        self.assertEqual(repr(rows), before)
        merged[0]["tags"].append("b")
        merged[0]["meta"]["k"] = 2
        merged[0]["customer"]["address"]["city"] = "Y"
        merged[0]["lines"][0]["orderId"] = "o9"
        self.assertEqual(repr(rows), before)


if __name__ == "__main__":
    unittest.main()
