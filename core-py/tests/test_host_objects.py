"""The host objects the module builds straight from the core's values rather than by converting their
JSON form: translations, query and federated plans, and prepared documents that share the caller's own
str, int and float objects. Called many times over, no road keeps a reference or memory; a failed
allocation anywhere on a road gives MemoryError, with nothing kept; and tricky values come out as the
JSON form gives them."""

import gc
import math
import os
import random
import sys
import unittest
from functools import partial

import quarnel_py

try:
    from _testcapi import remove_mem_hooks, set_nomemory
except ImportError:  # an interpreter built without its test module
    set_nomemory = None

TITLE = "a title longer than sixteen bytes, ü"
BIG = 2 ** 70
SMALL = 12345
REAL = 2.5


class Kept(list):
    """A list subclass: prepare_query converts it whole and never reads its items where they lie."""


def echo(doc):
    return doc.get("title")  # the source's own str, kept to stand in for the "echo" member


def refuse(doc):
    raise ValueError("refused by the host")


def registry():
    reg = quarnel_py.Registry()
    reg.register({"name": "Author", "collection": "authors", "timestamps": False,
                  "fields": {"name": "string", "meta": "object"}})
    reg.register({"name": "Post", "collection": "posts", "timestamps": False,
                  "fields": {"title": "string", "authorId": "string", "score": "double", "n": "int", "tags": "array"},
                  "computes": {"echo": {"type": "any", "fn": True}},
                  "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                                           "foreignField": "_id"},
                                "Zed": {"model": "Author", "type": "many", "localField": "authorId",
                                      "foreignField": "_id"}}})
    reg.set_fn("echo", echo)
    return reg


REG = registry()
FIND = {"kind": "aggregate", "collection": "posts", "source": "default", "namespace": None,
        "pipeline": [{"$match": {"title": TITLE, "score": {"$gt": REAL}}}, {"$lookup": {"as": "author"}},
                     {"$sort": {"title": 1, "score": -1}}]}
WRITE = {"kind": "insertOne", "collection": "authors", "source": "default", "namespace": None,
         "doc": {"_id": "a1", "name": TITLE, "meta": {"big": BIG, "n": SMALL, "x": REAL}}}
GQL = "Post(condition: @c, sort: @s, limit: @n) { title, score, n, tags, echo, author { name }, Zed(limit: @n) { meta } }"
PARAMS = {"c": {"title": TITLE, "n": {"$lt": BIG}}, "s": {"title": -1, "score": 1}, "n": SMALL}
CONFIG = {"sources": {"default": "mongodb"}}
POSTPROCESS = REG.plan_query(GQL, PARAMS)["postprocess"]
ITEMS = [{"_id": f"p{i}", "title": TITLE, "score": REAL, "n": SMALL, "tags": [TITLE], "authorId": "a1",
          "author": {"_id": "a1", "name": TITLE}, 7: "a key that is no str"} for i in range(4)]
# Read where they lie: every key a str, given out of key order.
HELD_ITEMS = [{key: value for key, value in item.items() if key != 7} for item in ITEMS]
WATCHED = [TITLE, BIG, SMALL, REAL, echo, refuse, FIND, WRITE, PARAMS, POSTPROCESS, ITEMS, *ITEMS, ITEMS[0]["tags"],
           HELD_ITEMS, *HELD_ITEMS]


REFUSING = registry()
REFUSING.set_fn("echo", refuse)

# Each road is one call of a method on arguments made beforehand: while allocations fail, no code of
# this file runs (the interpreter's own bytecode does not always report a failed allocation).
ROADS = {
    "dialect_translate, a read": partial(REG.dialect_translate, "sqlite", FIND),
    "dialect_translate, a write": partial(REG.dialect_translate, "postgresql", WRITE),
    "dialect_translate, refused": partial(REG.dialect_translate, "sqlite", {"kind": "drop"}),
    "plan_query": partial(REG.plan_query, GQL, PARAMS),
    "plan_federated": partial(REG.plan_federated, GQL, PARAMS, None, CONFIG),
    "prepare_query, sharing the items' objects": partial(REG.prepare_query, POSTPROCESS, ITEMS),
    "prepare_query, a tuple of items": partial(REG.prepare_query, POSTPROCESS, tuple(ITEMS)),
    "prepare_query, a callable that raises": partial(REFUSING.prepare_query, POSTPROCESS, ITEMS),
    "prepare_query, items read where they lie": partial(REG.prepare_query, POSTPROCESS, HELD_ITEMS),
    "prepare_query, items read where they lie, a callable that raises": partial(REFUSING.prepare_query, POSTPROCESS,
                                                                              HELD_ITEMS),
}


def call(road):
    """What the road gave: "ok", or the kind of error it raised."""
    try:
        road()
        return "ok"
    except MemoryError:
        return "MemoryError"
    except (RuntimeError, ValueError) as e:
        return "MemoryError" if "MemoryError" in str(e) else "refused"


def failing(nth, road):
    """The road with its nth allocation failing."""
    set_nomemory(nth, nth + 1)
    try:
        road()
    finally:
        remove_mem_hooks()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class RepeatedCalls(unittest.TestCase):
    def test_no_road_keeps_references_or_memory(self):
        calls = 20000
        for name, road in ROADS.items():
            with self.subTest(name):
                for _ in range(500):
                    call(road)
                gc.collect()
                refs, blocks, rss = [sys.getrefcount(o) for o in WATCHED], sys.getallocatedblocks(), resident_bytes()
                for _ in range(calls):
                    call(road)
                gc.collect()
                self.assertEqual([sys.getrefcount(o) for o in WATCHED], refs)
                # A leak of even one small object or one value per call would be tens of thousands.
                self.assertLess(sys.getallocatedblocks() - blocks, calls // 10)
                self.assertLess(resident_bytes() - rss, 8 << 20)


@unittest.skipIf(set_nomemory is None, "the interpreter has no test module to fail allocations")
class FailedAllocations(unittest.TestCase):
    def test_each_failed_allocation_gives_memory_error_and_keeps_nothing(self):
        """Each of the first allocations of every road fails in turn, alone."""
        for name, road in ROADS.items():
            with self.subTest(name):
                gc.collect()
                refs = [sys.getrefcount(o) for o in WATCHED]
                expected = call(road)
                outcomes = set()
                for nth in range(1, 1500):
                    outcomes.add(call(partial(failing, nth, road)))
                gc.collect()
                self.assertEqual(outcomes, {expected, "MemoryError"})
                self.assertEqual([sys.getrefcount(o) for o in WATCHED], refs)


def typed(value):
    """The value with every type and every dict's key order spelled out."""
    if isinstance(value, dict):
        return ("dict", type(value) is dict, [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, float):
        return ("float", repr(value))
    return (type(value).__name__, repr(value))


TRICKY = [0, -1, 2 ** 30 - 1, 2 ** 30, -2 ** 30, -2 ** 30 - 1, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, -2 ** 63, 0.0,
          -0.0, 3.0, 1e300, 5e-324, math.nan, math.inf, True, False, None, "", "a\x00b", "ü名", "😀", "x" * 70]


class TrickyValues(unittest.TestCase):
    def test_a_plan_built_straight_is_its_json_form(self):
        """Without a route override the plan is built straight from the core's plan; with one that changes
        nothing, from its Json form."""
        for value in TRICKY:
            params = {"c": {"n": value, "title": {"$in": [value, "t"]}}, "s": {"title": -1, "score": 1}, "n": 2}
            for gql in (GQL, "Post(condition: @c) { title, Zed(sort: @s) { name }, author { name }, Zed(limit: @n) { meta } }",
                        "Post(condition: @c) { title, n }", "Author(condition: @c) { name }"):
                with self.subTest(value=value, gql=gql):
                    direct = call_typed(lambda: REG.plan_query(gql, params))
                    self.assertEqual(direct, call_typed(lambda: REG.plan_query(gql, params, None, {})))

    def test_prepared_documents_share_only_what_the_json_form_gives(self):
        """An exact list of items shares their objects; a list subclass is converted whole. Both give the
        same types and key order, also where a callable changes the items meanwhile to equal values of
        other types."""
        def prepared(sequence, value):
            items = sequence([{"_id": "1", "title": value, "n": value, "score": value, "tags": [value]},
                              {"_id": "2", "title": "t", "n": 3, "1": value, 1: "a key that is no str"}])

            def retype(doc):
                for item in items:
                    for key, member in item.items():
                        if type(member) is int and abs(member) < 2 ** 53:
                            item[key] = float(member)
                        elif type(member) is str:
                            item[key] = Text(member)
                return doc.get("n")

            reg = registry()
            reg.set_fn("echo", retype)
            return call_typed(lambda: reg.prepare_query(POSTPROCESS, items))

        for value in TRICKY:
            with self.subTest(value=value):
                self.assertEqual(prepared(list, value), prepared(Kept, value))


class SharedNames(unittest.TestCase):
    """The names a result holds (fields, keys, a collection, argument references) are made once and
    shared by the results that hold them. Whichever names came before, each result holds its own names
    as given: many names taking turns in the shared places, names alike but for their length or their
    last character, long ones and others than ASCII; and a result the host changes leaves the next one
    as it would have been."""

    NAMES = [f"f{i}" for i in range(600)] + ["ab", "ba", "abc", "g" * 64, "g" * 65, "g" * 200, "g" * 63 + "h"]
    OTHER = ["naïve", "名前", "ü" * 40]  # conditions only: GQL names are ASCII

    def registry(self):
        reg = quarnel_py.Registry()
        reg.register({"name": "Wide", "collection": "wides", "timestamps": False,
                      "fields": {name: "string" for name in self.NAMES + self.OTHER}})
        return reg

    def test_each_result_holds_its_own_names_whichever_came_before(self):
        reg = self.registry()
        rng = random.Random(7)
        for turn in range(60):
            chosen = rng.sample(self.NAMES, 12)
            condition = {name: f"v{turn}" for name in [*rng.sample(self.NAMES, 3), rng.choice(self.OTHER)]}
            order = {chosen[0]: -1, chosen[1]: 1}
            gql = f"Wide(condition: @c{turn}, sort: @s) {{ {', '.join(chosen)} }}"
            with self.subTest(turn=turn):
                plan = reg.plan_query(gql, {f"c{turn}": condition, "s": order})
                (command,) = plan["commands"]
                self.assertEqual(plan["collection"], "wides")
                self.assertEqual(plan["postprocess"]["ast"], {"fields": chosen, "model": "Wide",
                                                              "params": {"condition": f"@c{turn}", "sort": "@s"},
                                                              "relations": {}})
                match, sort, project = command["pipeline"]
                self.assertEqual(match, {"$match": condition})
                self.assertEqual(list(sort["$sort"].items()), list(order.items()))
                self.assertEqual(sorted(project["$project"]), sorted(["_id", *chosen]))
                shape = reg.dialect_translate("sqlite", command)["stmts"][0]["rowShape"]
                self.assertEqual(sorted(".".join(column["path"]) for column in shape["columns"]),
                                 sorted(["_id", *chosen]))

    def test_a_plan_holds_the_keys_of_its_json_form_whichever_plans_came_before(self):
        """Plans keep their key strs from one to the next: plans naming different keys in turn (more than
        a memo holds, some alike but for their length, a grouping of a hundred keys between them, one
        refused midway) each hold the keys of their JSON form, which is converted afresh."""
        reg = self.registry()
        rng = random.Random(11)
        for turn in range(80):
            chosen = rng.sample(self.NAMES, 10)
            condition = {name: turn for name in [*rng.sample(self.NAMES, 4), rng.choice(self.OTHER)]}
            params = {"c": condition, "s": {chosen[0]: -1, chosen[1]: 1}, "n": turn + 1,
                      "g": {"by": rng.sample(self.NAMES, 100), "agg": {"count": {"$count": "*"}}}}
            kind = turn % 4
            gql = (f"Wide(group: @g, condition: @c) {{ count }}" if kind == 3 else
                   f"Wide(condition: @c, sort: @s, limit: @n) {{ {', '.join(chosen)} }}")
            if kind == 2:
                params["c"] = {"$or": []}  # refused
            with self.subTest(turn=turn, gql=gql):
                direct = call_typed(lambda: reg.plan_query(gql, params))
                self.assertEqual(direct, call_typed(lambda: reg.plan_query(gql, params, None, {})))
                self.assertEqual(direct[0], "raised" if kind == 2 else "dict")

    def test_a_result_changed_by_its_host_leaves_the_next_as_it_was(self):
        expected = typed(REG.plan_query(GQL, PARAMS))
        for change in (lambda plan: plan["postprocess"]["ast"]["fields"].append("title"),
                       lambda plan: plan["postprocess"]["ast"]["params"].clear(),
                       lambda plan: plan["commands"][0]["pipeline"][0]["$match"].update(title="other"),
                       lambda plan: plan.update(collection="other")):
            change(REG.plan_query(GQL, PARAMS))
            self.assertEqual(typed(REG.plan_query(GQL, PARAMS)), expected)


class ListsOfObjects(unittest.TestCase):
    """The objects of one list (a row shape's columns) share their keys, but each holds its own members
    and values: a column comes out the same whether it is the first of its list or follows columns with
    other members, and no list or dict is shared, within a result or between two."""

    @staticmethod
    def columns(*names):
        find = {"kind": "find", "collection": "posts", "source": "default", "namespace": None,
                "filter": {}, "projection": {"_id": 0, **{name: 1 for name in names}}}
        return REG.dialect_translate("sqlite", find)["stmts"][0]["rowShape"]["columns"]

    def test_a_column_is_the_same_first_or_after_others(self):
        # Paths below a JSON field ("keep") between whole fields, and the reverse; a boolean beside others.
        for names in (["meta.lang", "n", "score", "tags.x", "title"], ["meta", "n", "tags", "title"],
                      ["authorId", "meta.lang", "tags.x"], ["n", "tags.x", "title", "score"]):
            with self.subTest(names=names):
                alone = {column["alias"]: typed(column) for name in names for column in self.columns(name)}
                together = {column["alias"]: typed(column) for column in self.columns(*names)}
                self.assertEqual(together, alone)

    def test_no_list_or_dict_is_shared(self):
        relations = {"kind": "aggregate", "collection": "posts", "source": "default", "namespace": None,
                     "pipeline": [{"$lookup": {"from": "authors", "localField": "authorId", "foreignField": "_id",
                                               "as": "author"}},
                                  {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": True}},
                                  {"$lookup": {"from": "authors", "localField": "authorId", "foreignField": "_id",
                                               "as": "Zed"}}]}
        for command in (relations, FIND):
            with self.subTest(command=command):
                first, second = (REG.dialect_translate("postgres", command) for _ in range(2))
                containers = [id(c) for result in (first, second) for c in containers_in(result)]
                self.assertEqual(len(containers), len(set(containers)))
                self.assertEqual(first, second)


def containers_in(value):
    if isinstance(value, (dict, list)):
        yield value
        for member in value.values() if isinstance(value, dict) else value:
            yield from containers_in(member)


class Text(str):
    pass


def call_typed(road):
    try:
        return typed(road())
    except Exception as e:
        return ("raised", type(e).__name__, str(e))


if __name__ == "__main__":
    unittest.main()
