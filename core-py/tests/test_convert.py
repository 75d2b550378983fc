"""Host values to JSON and back, through a method that hands its document back unchanged."""

import decimal
import enum
import json
import math
import random
import shutil
import unittest

import sqlite3

from fixtures import CTX_USER, USER, mingo_aggregate, registry, run_on_sqlite

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
INT_RANGE = "整数超出 serde_json 可表示范围"
TOO_DEEP = "值嵌套超过 256 层，无法转换"
SELF_CONTAINING = "值包含自身（循环引用），无法转换"


def strict(value):
    """JSON text that tells 5 from 5.0 and True from 1."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


class Level(enum.IntEnum):
    HIGH = 7


class Ratio(float):
    pass


class Label(str):
    def __str__(self):
        return "overridden"


class Reversed(list):
    def __iter__(self):
        return iter(reversed(list.copy(self)))


class Shadowed(dict):
    def items(self):
        return [("fake", 1)]

    def __getitem__(self, key):
        return "fake"

    def keys(self):
        return ["fake"]


def nested(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


class HostToJson(unittest.TestCase):
    def setUp(self):
        self.reg = registry(USER)

    def roundtrip(self, value):
        # Without a context the data comes back as it went in.
        return self.reg.filter_writable_data("User", None, value)

    def test_values(self):
        shared = [1]
        cases = [
            ("none", None, None),
            ("true", True, True),
            ("false", False, False),
            ("zero", 0, 0),
            ("minus one", -1, -1),
            ("i64 max", 2**63 - 1, 2**63 - 1),
            ("i64 max + 1", 2**63, 2**63),
            ("u64 max", 2**64 - 1, 2**64 - 1),
            ("u64 max + 1", 2**64, 1.8446744073709552e19),
            ("i64 min", -(2**63), -(2**63)),
            ("i64 min - 1", -(2**63) - 1, -9.223372036854776e18),
            ("large within double", 10**300, 1e300),
            ("int enum", Level.HIGH, 7),
            ("float", 2.0, 2.0),
            ("negative zero", -0.0, -0.0),
            ("nan", math.nan, math.nan),
            ("inf", math.inf, math.inf),
            ("minus inf", -math.inf, -math.inf),
            ("nested non-finite", [math.nan, {"a": -math.inf}], [math.nan, {"a": -math.inf}]),
            ("float subclass", Ratio(0.5), 0.5),
            ("str subclass keeps its text", Label("raw"), "raw"),
            ("empty str", "", ""),
            ("nul inside str", "a\x00b", "a\x00b"),
            ("non-ascii", "中文 é 😀", "中文 é 😀"),
            ("tuple", (1, "a", None), [1, "a", None]),
            ("empty list", [], []),
            ("empty dict", {}, {}),
            ("list subclass iterates its own way", Reversed([1, 2, 3]), [3, 2, 1]),
            ("dict subclass read from storage", Shadowed(real=1), {"real": 1}),
            ("int and str key, str later", {1: "int", "1": "str"}, {"1": "str"}),
            ("int and str key, int later", {"1": "str", 1: "int"}, {"1": "int"}),
            ("keys through str()", {None: 1, True: 2, (1, 2): 3, 1.5: 4}, {"None": 1, "True": 2, "(1, 2)": 3, "1.5": 4}),
            ("str subclass key keeps its text", {Label("k"): 1}, {"k": 1}),
            ("shared element is not a cycle", [shared, shared, {"a": shared}], [[1], [1], {"a": [1]}]),
            ("256 levels", nested(256), nested(256)),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                got = self.roundtrip(given)
                self.assertEqual(strict(got), strict(expected))
                self.assertIs(type(got), type(expected))

    def test_ints_on_both_sides_of_the_single_digit(self):
        # Ints of one internal digit (under 2**30 in size) are read in place, larger ones by the general
        # conversion: both must give the same number.
        for n in (2**30 - 1, 2**30, -(2**30 - 1), -(2**30), -(2**30) - 1, 1, -2**31, 2**32 + 5):
            with self.subTest(n=n):
                got = self.roundtrip({"n": n, "in a list": [n, Level(7)]})
                self.assertEqual(strict(got), strict({"n": n, "in a list": [n, 7]}))

    def test_bools_stay_bools(self):
        got = self.roundtrip([True, 1, False, 0])
        self.assertEqual([type(v) for v in got], [bool, int, bool, int])

    def test_refusals(self):
        deep_dict = {}
        inner = deep_dict
        for _ in range(256):
            inner["a"] = {}
            inner = inner["a"]
        cycle_list = []
        cycle_list.append(cycle_list)
        cycle_dict = {}
        cycle_dict["self"] = cycle_dict
        cycle_through_tuple = ([],)
        cycle_through_tuple[0].append(cycle_through_tuple)
        cases = [
            ("set", {1}, TypeError, UNSUPPORTED),
            ("frozenset", frozenset(), TypeError, UNSUPPORTED),
            ("bytes", b"x", TypeError, UNSUPPORTED),
            ("decimal", decimal.Decimal("1.5"), TypeError, UNSUPPORTED),
            ("object", object(), TypeError, UNSUPPORTED),
            ("nested set", {"a": [1, {2}]}, TypeError, UNSUPPORTED),
            ("int too large", 10**400, TypeError, INT_RANGE),
            ("int too small", -(10**400), TypeError, INT_RANGE),
            ("257 levels of lists", nested(257), TypeError, TOO_DEEP),
            ("257 levels of dicts", deep_dict, TypeError, TOO_DEEP),
            ("100000 levels", nested(100000), TypeError, TOO_DEEP),
            ("list containing itself", cycle_list, TypeError, SELF_CONTAINING),
            ("dict containing itself", cycle_dict, TypeError, SELF_CONTAINING),
            ("cycle through a tuple", cycle_through_tuple, TypeError, SELF_CONTAINING),
        ]
        for name, given, error, text in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    self.roundtrip(given)
                self.assertIs(type(caught.exception), error)
                self.assertEqual(str(caught.exception), text)

    def test_exceptions_of_the_value_pass_through(self):
        class Tagged(Exception):
            pass

        class BadKey:
            def __str__(self):
                raise Tagged("key")

        class BadIter(list):
            def __iter__(self):
                raise Tagged("iter")

        cases = [
            ("lone surrogate", "\ud800", UnicodeEncodeError),
            ("lone surrogate key", {"\udc00": 1}, UnicodeEncodeError),
            ("key str() raises", {BadKey(): 1}, Tagged),
            ("list subclass iter raises", BadIter([1]), Tagged),
            ("nested iter raises", {"a": [BadIter()]}, Tagged),
        ]
        for name, given, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    self.roundtrip(given)

    def test_large_dicts_out_of_key_order_come_back_whole(self):
        # A dict of many members given out of key order is placed by key once read: every member comes
        # back, a key given twice keeps its later value, and of two values the conversion refuses the
        # first given is reported.
        class SameText:
            def __str__(self):
                return "k05"

        shuffled = [f"k{i:02d}" for i in range(40)]
        random.Random(3).shuffle(shuffled)
        twice = {f"k{i:02d}": i for i in range(39, -1, -1)}
        twice[SameText()] = "later"
        cases = [
            ("reversed", {f"k{i:02d}": i for i in range(39, -1, -1)}, None),
            ("the least key last", {**{f"k{i:02d}": i for i in range(1, 40)}, "k00": 0}, None),
            ("shuffled, nested", {key: {"v": [key], "w": {"b": 1, "a": 2}} for key in shuffled}, None),
            ("shuffled among keys in order", {**{f"a{i:02d}": i for i in range(20)},
                                              **{key: 1 for key in shuffled}, "z": 0}, None),
            ("a key given twice", twice, {**{f"k{i:02d}": i for i in range(40)}, "k05": "later"}),
        ]
        for name, given, want in cases:
            with self.subTest(name):
                got = self.roundtrip(given)
                self.assertEqual(got, want or given)
                self.assertEqual(list(got), sorted(got))
        refused = {**{f"k{i:02d}": i for i in range(39, 20, -1)}, "k10": nested(300), "k00": object()}
        with self.assertRaises(TypeError) as caught:
            self.roundtrip(refused)
        self.assertIn("256", str(caught.exception))

    def test_dict_changed_while_read(self):
        def grow(target, key):
            target["added"] = 1

        def swap(target, key):
            # Same size, but one more entry to read than the dict had.
            del target[key]
            target["c"] = 3

        cases = [
            ("grows", grow, "dictionary changed size during iteration"),
            ("swaps a key", swap, "dictionary keys changed during iteration"),
        ]
        for name, mutate, text in cases:
            with self.subTest(name):
                target = {}

                class Mutates:
                    def __str__(self):
                        mutate(target, self)
                        return "k"

                target[Mutates()] = 0
                target["b"] = 1
                with self.assertRaises(RuntimeError) as caught:
                    self.roundtrip(target)
                self.assertEqual(str(caught.exception), text)

    def test_dict_changed_by_a_nested_member(self):
        # The host code runs inside the last member's own conversion, after the dict's size is read:
        # the dict is asked again, and an entry it gained shows as in the interpreter's own iteration.
        cases = [
            ("swaps in a key", lambda target: (target.pop("a"), target.update(c=3)),
             "dictionary keys changed during iteration"),
            ("grows", lambda target: target.update(c=3), "dictionary changed size during iteration"),
        ]
        for name, mutate, text in cases:
            with self.subTest(name):
                target = {}

                class Mutates:
                    def __str__(self):
                        mutate(target)
                        return "k"

                target["a"] = 1
                target["b"] = {Mutates(): 2}
                with self.assertRaises(RuntimeError) as caught:
                    self.roundtrip(target)
                self.assertEqual(str(caught.exception), text)

    def test_list_changed_while_read(self):
        # Elements appended during conversion are read, as the list's own iterator would.
        target = []

        class Appends:
            def __str__(self):
                target.append("late")
                return "k"

        target.extend([{Appends(): 1}, 2])
        self.assertEqual(self.roundtrip(target), [{"k": 1}, 2, "late"])

    def test_element_dropped_by_its_own_conversion_stays_alive(self):
        target = []

        class Clears:
            def __str__(self):
                target.clear()
                return "k"

        target.append({Clears(): [1, 2, 3]})
        self.assertEqual(self.roundtrip(target), [{"k": [1, 2, 3]}])

    def test_value_is_copied(self):
        given = {"a": [1]}
        got = self.roundtrip(given)
        got["a"].append(2)
        self.assertEqual(given, {"a": [1]})


PRODUCT = {"name": "Product", "timestamps": False, "fields": {"name": "string", "price": "double"}}

# Prices of every kind a condition with an infinity tells apart: both infinities, the largest double,
# negative, zero, null and none at all.
PRODUCTS = [
    {"_id": "p1", "name": "top", "price": math.inf},
    {"_id": "p2", "name": "bottom", "price": -math.inf},
    {"_id": "p3", "name": "huge", "price": 1.7976931348623157e308},
    {"_id": "p4", "name": "cheap", "price": -2.5},
    {"_id": "p5", "name": "free", "price": 0.0},
    {"_id": "p6", "name": "unpriced", "price": None},
    {"_id": "p7", "name": "unlisted"},
]

INF_CONDITIONS = [
    {"price": {"$lt": math.inf}},
    {"price": {"$gt": -math.inf}},
    {"price": {"$lte": math.inf}},
    {"price": {"$gte": -math.inf}},
    {"price": {"$ne": math.inf}},
    {"price": math.inf},
    {"price": {"$in": [-math.inf, 0.0]}},
    {"price": {"$nin": [math.inf]}},
    {"$or": [{"price": {"$gte": math.inf}}, {"price": {"$lte": -math.inf}}]},
]

NAN_REFUSED = "字段 price 的条件值是 NaN：SQL 后端把 NaN 排在所有数值之上，文档库排在所有数值之下，比较结果不同，拒绝翻译"


def ids(docs):
    return sorted(doc["_id"] for doc in docs)


def find(condition):
    return {"kind": "find", "collection": "Product", "source": "default", "namespace": None, "filter": condition,
            "projection": None}


class NonFiniteNumbers(unittest.TestCase):
    """A float NaN or infinity the host hands in reaches the plan as that number: a condition answers as
    the document store does or is refused, written data is stored or refused; neither becomes null."""

    def setUp(self):
        self.reg = registry(PRODUCT)

    def test_conditions_carry_them_to_the_document_store(self):
        if shutil.which("node") is None:
            self.skipTest("Node.js is not installed: the document store's evaluator cannot run")
        for condition in INF_CONDITIONS + [{"price": math.nan}, {"price": {"$ne": math.nan}}]:
            with self.subTest(condition=condition):
                planned = self.reg.plan_count("Product", condition)["filter"]
                self.assertEqual(json.dumps(planned), json.dumps(condition))
                found = mingo_aggregate({"Product": PRODUCTS}, "Product", [{"$match": planned}])
                self.assertEqual(ids(found), ids(mingo_aggregate({"Product": PRODUCTS}, "Product",
                                                                 [{"$match": condition}])))
        # Every number is below +infinity but +infinity itself; NaN matches no null row.
        lt_inf = mingo_aggregate({"Product": PRODUCTS}, "Product",
                                 [{"$match": self.reg.plan_count("Product", {"price": {"$lt": math.inf}})["filter"]}])
        self.assertEqual(ids(lt_inf), ["p2", "p3", "p4", "p5"])
        nan = mingo_aggregate({"Product": PRODUCTS}, "Product",
                              [{"$match": self.reg.plan_count("Product", {"price": math.nan})["filter"]}])
        self.assertEqual(ids(nan), [])

    def test_skip_and_limit_that_are_no_number_are_refused_by_name(self):
        # The document store refuses such a stage when it runs; planned, it reached the host as a plan
        # that fails there (and before these numbers reached the plan, as no limit at all).
        self.reg.register({"name": "Shop", "fields": {"name": "string"},
                           "relations": {"items": {"model": "Product", "type": "many", "foreignField": "name"}}})
        cases = [
            ("Product(limit: @n) { name }", {"n": math.inf}, "$limit", "Infinity"),
            ("Product(skip: @n) { name }", {"n": math.nan}, "$skip", "NaN"),
            ("Product(limit: @n) { name }", {"n": -math.inf, "page": 0, "pageSize": 2}, "$limit", "-Infinity"),
            ("Shop { name items(limit: @n) { name } }", {"n": math.inf}, "$limit", "Infinity"),
            ("Product(pipeline: @n) { name }", {"n": [{"$facet": {"a": [{"$skip": math.nan}]}}]}, "$skip", "NaN"),
        ]
        for gql, params, stage, shown in cases:
            with self.subTest(gql=gql, params=params):
                with self.assertRaises(RuntimeError) as refused:
                    self.reg.plan_query(gql, params, None)
                self.assertEqual(str(refused.exception),
                                 "聚合阶段 %s 的值是 %s，不是有限的数：文档存储拒绝执行这样的阶段，拒绝规划（不当作未给出）"
                                 % (stage, shown))
        planned = self.reg.plan_query("Product(limit: @n) { name }", {"n": 2.0}, None)["commands"][0]
        self.assertIn({"$limit": 2.0}, planned["pipeline"])

    def test_written_data_keeps_them(self):
        for price in (math.inf, -math.inf, math.nan):
            with self.subTest(price=price):
                doc = self.reg.plan_insert("Product", {"_id": "w", "price": price, "tags": [price]})["command"]["doc"]
                self.assertEqual(json.dumps(doc, sort_keys=True),
                                 json.dumps({"_id": "w", "price": price, "tags": [price]}, sort_keys=True))
                self.assertIs(type(doc["price"]), float)

    def test_sqlite_answers_as_the_document_store_or_refuses(self):
        if shutil.which("node") is None:
            self.skipTest("Node.js is not installed: the document store's evaluator cannot run")
        conn = sqlite3.connect(":memory:")
        conn.execute('CREATE TABLE "Product" ("_id" TEXT PRIMARY KEY, "name" TEXT, "price" REAL, __present TEXT)')
        for doc in PRODUCTS:
            run_on_sqlite(self.reg, conn, self.reg.plan_insert("Product", doc)["command"])
        _, stored = run_on_sqlite(self.reg, conn, find({}))
        self.assertEqual(json.dumps(sorted(stored, key=lambda d: d["_id"])), json.dumps(PRODUCTS))
        for condition in INF_CONDITIONS:
            with self.subTest(condition=condition):
                _, docs = run_on_sqlite(self.reg, conn, find(condition))
                want = mingo_aggregate({"Product": PRODUCTS}, "Product", [{"$match": condition}])
                self.assertEqual(ids(docs), ids(want))
        refusals = [
            ("sqlite", find({"price": math.nan}), NAN_REFUSED),
            ("postgres", find({"price": {"$gt": math.nan}}), NAN_REFUSED),
            ("mysql", find({"price": {"$lt": math.inf}}),
             "第 1 个绑定参数是 Infinity：mysql 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）"),
            ("sqlite", self.reg.plan_insert("Product", {"_id": "n", "price": math.nan})["command"],
             "第 2 个绑定参数是 NaN：sqlite 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）"),
        ]
        for backend, command, message in refusals:
            with self.subTest(backend=backend, command=command):
                with self.assertRaises(RuntimeError) as caught:
                    self.reg.dialect_translate(backend, command)
                self.assertEqual(str(caught.exception), message)
        stored_nan = self.reg.dialect_translate("postgres", self.reg.plan_insert("Product", {"_id": "n", "price": math.nan})["command"])
        self.assertTrue(any(isinstance(p, float) and math.isnan(p) for p in stored_nan["stmts"][0]["params"]))


class JsonToHost(unittest.TestCase):
    def setUp(self):
        self.reg = registry(USER)

    def test_dict_keys_come_back_sorted_by_bytes(self):
        given = {"é": 1, "b": 2, "_": 3, "Z": 4, "a": 5, "B": 6, "😀": 7, "ü": 8}
        got = self.reg.filter_writable_data("User", None, given)
        self.assertEqual(list(got), sorted(given))
        self.assertEqual(list(got), ["B", "Z", "_", "a", "b", "é", "ü", "😀"])

    def test_documents_sharing_some_keys_keep_their_own(self):
        # Key objects are reused from document to document, each key guessed from the one that
        # followed the previous key last time; a wrong guess must never show.
        many = {f"k{i}": i for i in range(100)}  # more keys than the memo holds
        given = [
            {"a": 1, "b": 2, "c": 3},
            {"a": 1, "b": 2, "c": 3},
            {"a": 1, "c": 3},
            {"a": 1, "ab": 2, "b": 3, "bc": 4},
            {"b": {"a": 1, "c": 2}, "c": 3},
            many,
            {"a": 1, "b": 2, "c": 3},
            {"c": 1},
            {"k99": 1, "k0": 2},
            many,
        ]
        got = self.reg.filter_writable_data("User", None, {"docs": given})["docs"]
        self.assertEqual(got, given)
        self.assertEqual([list(doc) for doc in got], [sorted(doc) for doc in given])

    def test_keys_alike_at_both_ends_keep_their_own(self):
        # Keys of one length that agree in their first and last eight bytes land on one memo slot and
        # take turns there; each must still come back as its own text, ASCII or not.
        alike = [f"{head}{middle}{tail}" for head, tail in (("abcdefgh", "stuvwxyz"), ("éééé", "üüüü"))
                 for middle in ("1", "2", "é", "ü")]
        given = [{key: index} for index, key in enumerate(alike)]
        given += [{key: index for index, key in enumerate(alike)}, {alike[1]: 1, alike[0]: 0}]
        got = self.reg.filter_writable_data("User", None, {"docs": given})["docs"]
        self.assertEqual(got, given)
        self.assertEqual([list(doc) for doc in got], [sorted(doc) for doc in given])

    def test_large_objects_keep_their_own_keys_as_the_memo_grows(self):
        # Keys of objects larger than the memo's slots are looked up beside those of the large object
        # before; overlapping, nested and non-ASCII key sets must each come back exactly as given.
        ranges = ((0, 70), (50, 300), (0, 2000), (1990, 20), (3000, 5000))
        given = [{f"k{i}": i for i in range(start, start + size)} for start, size in ranges]
        given.append({f"é{i}": {f"k{i}": i} for i in range(80)})
        given.append({f"k{i}": str(i) for i in range(4999, -1, -7)})
        got = self.reg.filter_writable_data("User", None, {"docs": given})["docs"]
        self.assertEqual(got, given)
        self.assertEqual([list(doc) for doc in got], [sorted(doc) for doc in given])

    def test_large_objects_in_and_out_of_key_order(self):
        # An object larger than the memo's slots takes its keys from beside those of the large object
        # before it; a sort in the caller's order, a large object inside another, non-ASCII keys and
        # an empty key must each come back exactly as given.
        inner = {f"k{i}": i for i in range(0, 300, 3)}
        outer = {**{f"k{i}": i for i in range(200)}, "k150": inner, "": 0}
        wide = {**{f"ü{i}": i for i in range(100)}, "k5": 1, "é": 2}
        wider = {f"ü{i}": i for i in range(50, 150)}
        order = {f"k{i}": (-1) ** i for i in range(199, -1, -2)}  # in no key order
        stages = [{"$addFields": outer}, {"$sort": order}, {"$project": wide}, {"$addFields": wider},
                  {"$addFields": outer}]
        got = self.reg.plan_query("User(pipeline: @p) { name }", {"p": stages})["commands"][0]["pipeline"]
        self.assertEqual(got[:5], stages)
        self.assertEqual(list(got[1]["$sort"]), list(order))
        for stage in (0, 2, 3, 4):
            (key, given), = stages[stage].items()
            self.assertEqual(list(got[stage][key]), sorted(given))
        self.assertEqual(list(got[4]["$addFields"]["k150"]), sorted(inner))

    def test_result_is_a_fresh_plain_object(self):
        given = Shadowed(real=Reversed([1, 2]))
        got = self.reg.filter_writable_data("User", None, given)
        self.assertIs(type(got), dict)
        self.assertIs(type(got["real"]), list)
        self.assertEqual(got, {"real": [2, 1]})

    def test_sorted_lists_are_new_lists(self):
        first = self.reg.readable_fields("User", CTX_USER)
        first.append("x")
        self.assertEqual(self.reg.readable_fields("User", CTX_USER), ["createdAt", "email", "name", "updatedAt"])


if __name__ == "__main__":
    unittest.main()
