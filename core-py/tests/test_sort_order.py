"""A sort keeps the caller's key order on the host's road: the planned dicts list the keys as the
caller gave them (root, relation, grouped, pass-through, two-phase and federated sorts, and a command
dict the host hands to dialect_translate), the SQL orders by them in that order, and SQLite returns
the rows the document store's evaluator (mingo) returns for the same command."""

import shutil
import sqlite3
import unittest

import quarnel_py
from fixtures import mingo_aggregate, run_on_sqlite

PLAYER = {"name": "Player", "timestamps": False, "fields": {"name": "string", "rank": "int"},
          "relations": {"notes": {"model": "Note", "type": "many", "foreignField": "playerId"}}}
NOTE = {"name": "Note", "timestamps": False, "fields": {"playerId": "string", "title": "string", "score": "int"}}

# Names repeat and ranks repeat, so every two-key order differs from the alphabetical one.
PLAYERS = [
    {"_id": "p1", "name": "Ann", "rank": 1},
    {"_id": "p2", "name": "Bob", "rank": 3},
    {"_id": "p3", "name": "Ann", "rank": 3},
    {"_id": "p4", "name": "Cat", "rank": 2},
    {"_id": "p5", "name": "Bob", "rank": 1},
]
NOTES = [
    {"_id": "n1", "playerId": "p1", "title": "b", "score": 1},
    {"_id": "n2", "playerId": "p1", "title": "a", "score": 1},
    {"_id": "n3", "playerId": "p1", "title": "c", "score": 5},
]

MEMBER = {"userId": "u1", "roles": ["member"]}


def registry():
    reg = quarnel_py.Registry()
    reg.register(PLAYER)
    reg.register(NOTE)
    return reg


def database():
    conn = sqlite3.connect(":memory:")
    conn.execute('CREATE TABLE "Player" ("_id" TEXT PRIMARY KEY, "name" TEXT, "rank" INTEGER, __present TEXT)')
    conn.execute('CREATE TABLE "Note" ("_id" TEXT PRIMARY KEY, "playerId" TEXT, "title" TEXT, "score" INTEGER, '
                 '__present TEXT)')
    conn.executemany('INSERT INTO "Player" VALUES (?, ?, ?, ?)',
                     [(p["_id"], p["name"], p["rank"], ",name,rank,") for p in PLAYERS])
    conn.executemany('INSERT INTO "Note" VALUES (?, ?, ?, ?, ?)',
                     [(n["_id"], n["playerId"], n["title"], n["score"], ",playerId,score,title,") for n in NOTES])
    return conn


def sort_keys(pipeline):
    """The key lists of the $sort stages of a pipeline, relation lookups included, in stage order."""
    found = []
    for stage in pipeline:
        if "$sort" in stage:
            found.append(list(stage["$sort"]))
        if "$lookup" in stage:
            found.extend(sort_keys(stage["$lookup"].get("pipeline", [])))
    return found


@unittest.skipUnless(shutil.which("node"), "Node.js runs the document store's evaluator")
class CallerSortOrder(unittest.TestCase):
    def setUp(self):
        self.reg = registry()
        self.conn = database()

    def check_on_sqlite(self, name, command, order_by, view=lambda docs: docs):
        """The command's ORDER BY and its rows on SQLite, against the evaluator's documents (both seen
        through `view`)."""
        translated, docs = run_on_sqlite(self.reg, self.conn, command)
        text = translated["stmts"][-1]["text"]
        self.assertIn(order_by, text, name)
        want = mingo_aggregate({"Player": PLAYERS, "Note": NOTES}, command["collection"], command["pipeline"])
        self.assertEqual(view(docs), view(want), name)
        return docs

    def test_planned_sorts_keep_the_callers_order_to_the_rows(self):
        # name, gql, params, $sort key lists of the command, ORDER BY text, ids of the rows in order
        cases = [
            ("root, two keys", "Player(sort: @s) { name rank }", {"s": {"rank": -1, "name": 1}},
             [["rank", "name"]], 'ORDER BY t."rank" DESC, t."name" ASC', ["p3", "p2", "p4", "p1", "p5"]),
            ("root, name then _id descending", "Player(sort: @s) { name }", {"s": {"name": 1, "_id": -1}},
             [["name", "_id"]], 'ORDER BY t."name" ASC, t."_id" DESC', ["p3", "p1", "p5", "p2", "p4"]),
            ("root, one key", "Player(sort: @s) { name }", {"s": {"_id": -1}},
             [["_id"]], 'ORDER BY t."_id" DESC', ["p5", "p4", "p3", "p2", "p1"]),
            ("root, keys already alphabetical", "Player(sort: @s) { name rank }", {"s": {"name": -1, "rank": 1}},
             [["name", "rank"]], 'ORDER BY t."name" DESC, t."rank" ASC', ["p4", "p5", "p2", "p1", "p3"]),
            ("a member asks the same", "Player(sort: @s) { name rank }", {"s": {"rank": 1, "name": -1}},
             [["rank", "name"]], 'ORDER BY t."rank" ASC, t."name" DESC', ["p5", "p1", "p4", "p2", "p3"]),
            ("pass-through", "Player(pipeline: @p) { name rank }",
             {"p": [{"$sort": {"rank": -1, "name": 1}}, {"$limit": 4}]},
             [["rank", "name"]], 'ORDER BY t."rank" DESC, t."name" ASC', ["p3", "p2", "p4", "p1"]),
            ("pass-through, sort replaced by the caller's argument", "Player(pipeline: @p, sort: @s) { name rank }",
             {"p": [{"$sort": {"name": 1}}], "s": {"rank": -1, "_id": 1}},
             [["rank", "_id"]], 'ORDER BY t."rank" DESC, t."_id" ASC', ["p2", "p3", "p4", "p1", "p5"]),
        ]
        for name, gql, params, keys, order_by, ids in cases:
            with self.subTest(name):
                ctx = MEMBER if name.startswith("a member") else None
                plan = self.reg.plan_query(gql, params, ctx)
                command = plan["commands"][0]
                self.assertEqual(sort_keys(command["pipeline"]), keys)
                docs = self.check_on_sqlite(name, command, order_by)
                self.assertEqual([d["_id"] for d in docs], ids)

    def test_relation_and_grouped_sorts(self):
        plan = self.reg.plan_query("Player(condition: @c) { name notes(sort: @ns) { title score } }",
                                   {"c": {"_id": "p1"}, "ns": {"score": -1, "title": 1}})
        command = plan["commands"][0]
        self.assertEqual(sort_keys(command["pipeline"]), [["score", "title"]])
        # The SQL road fetches every column of a related row (post-processing trims them): the order is
        # what is compared.
        note_ids = lambda docs: [[n["_id"] for n in d["notes"]] for d in docs]  # noqa: E731
        docs = self.check_on_sqlite("relation", command, '"score" DESC', note_ids)
        self.assertEqual(note_ids(docs), [["n3", "n2", "n1"]])

        plan = self.reg.plan_query("Player(group: @g, sort: @s) { name best }",
                                   {"g": {"by": ["name"], "agg": {"best": {"$max": "rank"}}},
                                    "s": {"best": -1, "name": -1}})
        command = plan["commands"][0]
        self.assertEqual(sort_keys(command["pipeline"]), [["best", "_id"]])
        docs = self.check_on_sqlite("grouped", command, "ORDER BY")
        self.assertEqual([d["name"] for d in docs], ["Bob", "Ann", "Cat"])

    def test_two_phase_and_federated_plans_show_the_callers_order(self):
        plan = self.reg.plan_query("Player(sort: @s, limit: @l) { name notes { title } }",
                                   {"s": {"rank": -1, "name": 1}, "l": 3})
        self.assertEqual(plan["mode"], "two_phase")
        self.assertEqual(list(plan["sort"]["$sort"]), ["rank", "name"])
        docs = self.check_on_sqlite("phase one", plan["commands"][0], 'ORDER BY t."rank" DESC, t."name" ASC')
        self.assertEqual([d["_id"] for d in docs], ["p3", "p2", "p4"])

        fed_reg = quarnel_py.Registry()
        fed_reg.register(PLAYER)
        fed_reg.register(dict(NOTE, datasource="notes"))
        fed = fed_reg.plan_federated("Player(sort: @s) { name rank notes(sort: @ns) { title score } }",
                                     {"s": {"rank": -1, "name": 1}, "ns": {"score": -1, "title": 1}}, None,
                                     {"sources": {"default": "SQLite", "notes": "mongo"}})
        units = {unit["model"]: unit["commands"][0] for unit in fed["sources"]}
        self.assertEqual(sort_keys(units["Player"]["pipeline"]), [["rank", "name"]])
        self.assertEqual(sort_keys(units["Note"]["pipeline"]), [["score", "title"]])
        docs = self.check_on_sqlite("federated unit", units["Player"], 'ORDER BY t."rank" DESC, t."name" ASC')
        self.assertEqual([d["_id"] for d in docs], ["p3", "p2", "p4", "p1", "p5"])

    def test_a_command_the_host_writes_keeps_its_order(self):
        # Hand-written commands: the order is the dict's, whatever the translation reads it from.
        cases = [
            ("aggregate", [{"$sort": {"rank": -1, "name": 1}}], 'ORDER BY t."rank" DESC, t."name" ASC'),
            ("a later sort leads", [{"$sort": {"_id": 1}}, {"$sort": {"name": 1, "_id": -1}}],
             'ORDER BY t."name" ASC, t."_id" DESC, t."_id" ASC'),
        ]
        for name, pipeline, order_by in cases:
            with self.subTest(name):
                command = {"kind": "aggregate", "collection": "Player", "source": "default", "namespace": None,
                           "pipeline": pipeline}
                self.check_on_sqlite(name, command, order_by)
        for backend, text in (("postgres", '"rank" DESC NULLS LAST, t."name" ASC NULLS FIRST'),
                              ("mysql", "`rank` DESC, t.`name` ASC")):
            translated = self.reg.dialect_translate(backend, {"kind": "aggregate", "collection": "Player",
                                                              "pipeline": [{"$sort": {"rank": -1, "name": 1}}]})
            self.assertIn(text, translated["stmts"][0]["text"], backend)

    def test_sorts_inside_the_callers_stages_keep_their_order(self):
        # A sort at any depth of the caller's own stages reaches the host as the caller wrote it, by
        # each road that hands the stages back; the SQL backends refuse these stages whole.
        lookup = {"$lookup": {"from": "Note", "localField": "_id", "foreignField": "playerId", "as": "notes",
                              "pipeline": [{"$sort": {"title": 1, "score": -1}}]}}
        cases = [
            ("a $lookup's pipeline", lookup, lambda stage: stage["$lookup"]["pipeline"][0]["$sort"]),
            ("a $facet's pipeline", {"$facet": {"top": [{"$sort": {"rank": -1, "name": 1}}, {"$limit": 2}]}},
             lambda stage: stage["$facet"]["top"][0]["$sort"]),
            ("a window's sortBy",
             {"$setWindowFields": {"sortBy": {"rank": -1, "name": 1}, "output": {"n": {"$documentNumber": {}}}}},
             lambda stage: stage["$setWindowFields"]["sortBy"]),
            ("an accumulator's sortBy",
             {"$group": {"_id": "$name", "best": {"$top": {"sortBy": {"rank": -1, "_id": 1}, "output": "$_id"}}}},
             lambda stage: stage["$group"]["best"]["$top"]["sortBy"]),
        ]
        for name, stage, sort_of in cases:
            with self.subTest(name):
                given = list(sort_of(stage))
                self.assertNotEqual(given, sorted(given))
                plan = self.reg.plan_query("Player(pipeline: @p) { name rank }", {"p": [stage]})
                self.assertEqual(list(sort_of(plan["commands"][0]["pipeline"][0])), given)
                built = self.reg.build_pipeline("Player(pipeline: @p) { name rank }", {"p": [stage]})
                self.assertEqual(list(sort_of(built["pipeline"][0])), given)

        # The lookup's order in the SQL of each backend, and in the rows SQLite returns.
        command = {"kind": "aggregate", "collection": "Player", "source": "default", "namespace": None,
                   "pipeline": [{"$match": {"_id": "p1"}}, lookup]}
        note_ids = lambda docs: [[n["_id"] for n in d["notes"]] for d in docs]  # noqa: E731
        docs = self.check_on_sqlite("lookup", command, 'ORDER BY r0."title" ASC, r0."score" DESC', note_ids)
        self.assertEqual(note_ids(docs), [["n2", "n1", "n3"]])
        for backend, text in (("postgres", 'ORDER BY r0."title" ASC NULLS FIRST, r0."score" DESC NULLS LAST'),
                              ("mysql", "ORDER BY r0.`title` ASC, r0.`score` DESC")):
            self.assertIn(text, self.reg.dialect_translate(backend, command)["stmts"][-1]["text"], backend)

    def test_a_dict_that_is_no_sort_keeps_its_sorted_keys(self):
        # Dicts shaped like sorts but at no sort position, or a member named like one inside a
        # condition, reach the host sorted as before; only the real sorts keep the caller's order.
        plan = self.reg.plan_query("Player(condition: @c, sort: @s) { name }",
                                   {"c": {"rank": {"$gte": 1}, "name": {"$ne": "Zed"}, "sort": {"rank": 1, "name": 1}},
                                    "s": {"rank": -1, "name": 1}, "unused": {"rank": 1, "name": 1}})
        pipeline = plan["commands"][0]["pipeline"]
        match = next(stage["$match"] for stage in pipeline if "$match" in stage)
        self.assertEqual(list(match), ["name", "rank", "sort"])
        self.assertEqual(list(match["sort"]), ["name", "rank"])
        self.assertEqual(sort_keys(pipeline), [["rank", "name"]])

    def test_a_key_given_twice_keeps_its_first_place_and_its_last_value(self):
        # Two keys with one text (a str and a key whose str() is the same) arrive out of sorted order:
        # the later value wins, in the place of the first.
        class NameKey:
            def __str__(self):
                return "name"

        cases = [
            ("in sorted order", {"name": 1, "rank": -1, NameKey(): -1}, "ORDER BY t.`name` DESC, t.`rank` DESC"),
            ("out of sorted order", {"rank": -1, "name": 1, NameKey(): -1}, "ORDER BY t.`rank` DESC, t.`name` DESC"),
        ]
        for name, sort, text in cases:
            with self.subTest(name):
                translated = self.reg.dialect_translate("mysql", {"kind": "aggregate", "collection": "Player",
                                                                  "pipeline": [{"$sort": sort}]})
                self.assertIn(text, translated["stmts"][0]["text"])

    def test_other_dicts_keep_their_sorted_keys(self):
        plan = self.reg.plan_query("Player(sort: @s) { rank name }", {"s": {"rank": -1, "name": 1}})
        self.assertEqual(list(plan), sorted(plan))
        project = plan["commands"][0]["pipeline"][-1]["$project"]
        self.assertEqual(list(project), ["_id", "name", "rank"])


if __name__ == "__main__":
    unittest.main()
