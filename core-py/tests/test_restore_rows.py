"""restore_rows reads the host's rows alike whatever holds them: an exact list or tuple of dicts is
read where it lies, any other sequence (a list subclass) is converted whole first. Both must give the
same documents, in the same key order, and fail with the same error on the same rows."""

import copy
import gc
import itertools
import json
import math
import random
import sys
import unittest

import quarnel_py

SHAPE = {
    "present": "__present",
    "columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "t", "path": ["title"]},
        {"alias": "m", "path": ["meta"], "json": True},
        {"alias": "f", "path": ["flag"], "bool": True},
        {"alias": "c_id", "path": ["comments", "_id"], "isArray": True},
        {"alias": "c_body", "path": ["comments", "body"], "isArray": True},
    ],
}


BEYOND_DOUBLE = "JSON 列 m 的单元格含有超出双精度范围的数值（如 1e400），无法原样还原，拒绝还原（不静默改成 null 或整段文本）"

# Every column places a member of the document itself: documents are made straight from their first row.
FLAT_SHAPE = {
    "present": "__present",
    "columns": [column for column in SHAPE["columns"] if not column.get("isArray")] + [
        {"alias": "n", "path": ["note"], "always": True},
        {"alias": "v", "path": ["valid"], "presentBy": "hv"},
    ],
}


class Rows(list):
    """A list subclass: always converted whole, the reference road."""


class Cells(list):
    """A list subclass inside a cell: converting it runs its own iteration."""


class Key:
    """A key that is no str: converting it runs its str()."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class TextKey(str):
    """A str key equal only to itself: a row holds it beside the str of the same text."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def row(id_, title="T", meta='{"b": 1, "a": [1, 2]}', flag=1, c_id=None, c_body=None, **more):
    out = {"_id": id_, "t": title, "m": meta, "f": flag, "c_id": c_id, "c_body": c_body,
           "__present": ",_id,title,meta,flag,"}
    out.update(more)
    return out


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def dumped(docs):
    return json.dumps(docs, ensure_ascii=False)  # keeps key order, tells 1 from 1.0 and True


class RestoreRowsReadsEveryRowSequenceAlike(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()

    def both(self, rows, shape=SHAPE):
        """The documents of the rows read in place (list and tuple) and converted whole."""
        reference = self.reg.restore_rows(shape, Rows(rows))
        for sequence in (list(rows), tuple(rows)):
            self.assertEqual(dumped(self.reg.restore_rows(shape, sequence)), dumped(reference))
        return reference

    def same_errors(self, rows, shape=SHAPE):
        """The rows fail alike read in place (list and tuple) and converted whole."""
        errors = []
        for sequence in (Rows(rows), list(rows), tuple(rows)):
            with self.assertRaises(Exception) as caught:
                self.reg.restore_rows(shape, sequence)
            errors.append((type(caught.exception), str(caught.exception)))
        self.assertEqual(errors[1], errors[0])
        self.assertEqual(errors[2], errors[0])

    def test_documents_match_the_whole_conversion(self):
        cases = {
            "rows of one document apart, children grouped by id": [
                row("a", c_id="c1", c_body="x"), row("b", c_id=None), row("a", c_id="c2", c_body="y"),
                row("a", c_id="c1", c_body="again")],
            "ids of every kind stay apart": [
                row(1), row(1.0), row("1"), row(True), row(None), row(None), row(2**64 - 1), row(-5),
                row(float("nan")), row([1, 2]), row({"k": 1}), row((1, 2))],
            "rows without an id, or no dict": [{"t": "no id"}, {"t": "no id"}, [1, 2], 7, None, "text"],
            "cells that convert": [
                row("a", title=float("inf"), meta={"z": 1, "a": (1, 2.5)}, flag="1", extra=10**30),
                row("b", title=2**70, meta="not json", flag=0.0), row("c", meta="[" * 300 + "]" * 300)],
            "dict subclass rows and str subclass keys": [
                type("Row", (dict,), {})(row("a")), {**row("b"), type("K", (str,), {})("t"): "sub"}],
            "rows that need host code go the whole way": [row("a", tags=Cells([1, 2])), row("b")],
            "nesting up to the bound, the row sequence counted": [row("a", extra=nested(254))],
            "a key that is no str": [row("a"), {**row("b"), Key("t"): "by str()"}],
            "a later key of the same text wins": [{**row("a"), Key("_id"): "b"}, row("b")],
            "a later key of the same text over a converted cell": [
                {**row("a", title=[1, 2]), TextKey("t"): "later"}, {**row("b", flag="x"), TextKey("f"): 1},
                {**row("c", meta={"k": 1}), TextKey("m"): '{"j": 2}'}, {**row("d", title="T"), TextKey("t"): (3,)}],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.both(rows)

    def test_random_rows_restore_alike(self):
        """Rows drawn at random, for the tree shape and the flat one: ids that repeat, cells of every kind
        the conversion meets (JSON text among them), missing cells and keys beyond the shape, now and then
        a value that sends the call down the whole conversion."""
        rng = random.Random(7)
        ids = ["a", "b", "c", 1, 1.0, True, None, 2 ** 64 - 1, float("nan"), (1, 2)]
        cells = [0, -3, 2 ** 63, 2 ** 70, 2.5, -0.0, float("inf"), "", "T", "名", False, None, [1, "x"],
                 {"k": [1, None]}, '{"b": 1, "a": [1, 2]}', "[1, 2.5e308]", "not json", '"text"', "1e400"]
        unusual = [Cells([1]), type("Str", (str,), {})("t"), 10 ** 400, "\ud800", {1, 2}]
        aliases = ["_id", "t", "m", "f", "c_id", "c_body", "n", "v", "hv", "__present", "extra"]

        def cell():
            return rng.choice(unusual) if rng.random() < 0.01 else rng.choice(cells)

        def random_row():
            out = {"_id": rng.choice(ids)} if rng.random() < 0.9 else {}
            for alias in rng.sample(aliases, rng.randrange(len(aliases))):
                out[alias] = rng.choice(ids) if alias == "c_id" else cell()
            return out

        for case in range(300):
            rows = [random_row() for _ in range(rng.randrange(6))]
            for shape_name, shape in (("tree", SHAPE), ("flat", FLAT_SHAPE)):
                with self.subTest(case=case, shape=shape_name, rows=repr(rows)):
                    outcomes = []
                    for sequence in (Rows(rows), list(rows), tuple(rows)):
                        try:
                            outcomes.append(dumped(self.reg.restore_rows(shape, sequence)))
                        except Exception as error:  # the failure itself is compared
                            outcomes.append((type(error), str(error)))
                    self.assertEqual(outcomes[1], outcomes[0])
                    self.assertEqual(outcomes[2], outcomes[0])

    def test_flat_documents_match_the_whole_conversion(self):
        Str = type("Str", (str,), {})
        Int = type("Int", (int,), {})
        Float = type("Float", (float,), {})
        Row = type("Row", (dict,), {})
        two_keys = {"present": "", "columns": [{"alias": "a", "path": ["k"]}, {"alias": "b", "path": ["k"]}]}
        cases = {
            "cells of every kind": [
                row("a", title=None), row("b", title=True), row("c", title=2**64 - 1), row("d", title=-5),
                row("e", title=1.5), row("f", title=float("nan")), row("g", title="é 非 \U0001F600"),
                row("h", title=[1, (2, {"z": 1, "a": None})]), row("i", title=2**70), row("j", title=-(2**63))],
            "JSON cells": [
                row("a", meta="null"), row("b", meta="not json"), row("c", meta={"z": [1], "a": "x"}),
                row("d", meta=None), row("e", meta=5), row("f", meta='{"b": 1, "b": 2, "a": -0}'),
                row("g", meta="[" * 300 + "]" * 300), row("h", meta='"\\ud800"')],
            "JSON texts of every kind": [row(str(i), meta=text) for i, text in enumerate([
                '{"b": {"y": 1, "x": [true, {"k": null, "k": "again"}]}, "a": []}', '{"é": 1, "e": 2, "f": 3}',
                "18446744073709551615", "18446744073709551616", "-9223372036854775808", "1e308", "-0", "0", "-1.5e-3",
                '"\\u00e9\\ud83d\\ude00"', '"é"', "  [1, 2.5, -3]  ", "[1] 2", "true", "{}", "[]", '""', "nul",
                '"' + "x" * 100 + '"', json.dumps({f"k{i}": i for i in range(70)}), "[" * 256 + "]" * 256,
                json.dumps(list(range(1000)))])],
            "flags": [row("a", flag=f) for f in (0, 1, 1.0, "1", "+1", "0.0", "1x", 2, True, False, None, "", [1])],
            "nulls the present list names or not": [
                row("a", title=None, meta=None, flag=None, n=None, **{"__present": ",_id,meta,"}),
                row("b", title=None, **{"__present": None}), row("c", title=None, **{"__present": [",title,"]}),
                {"_id": "d", "t": None}],
            "a flag saying a null is there": [
                row("a", v=None, hv=1), row("b", v=None, hv="1"), row("c", v=None, hv=0), row("d", v=None),
                row("e", v=4, hv=0), row("f", v=None, hv=True)],
            "a document's first row decides, every row converts": [
                row("a", title="first"), row("b"), row("a", title="second", flag=0, extra=[1, {"k": 2}])],
            "keys in other orders and other sets, row to row": [
                row("a"), dict(reversed(list(row("b").items()))), {"t": "only", "_id": "c"},
                {**row("d"), "new": 1}, row("e")],
            "rows and cells of subclasses": [
                Row(row("a")), row("b", title=Str("s"), flag=Int(1)), row("c", title=Float(2.5), meta=Str("[1]")),
                {**row("d"), Str("t"): "by a subclass key"}],
            "rows without an id, or no dict": [{"t": "no id"}, {"t": "no id"}, [1, 2], None, "text"],
            "two keys of one text, the later wins": [
                {**row("a"), TextKey("t"): Str("later")}, {**row("b", title=Str("s")), TextKey("t"): "later"},
                {**row("c"), TextKey("t"): None}, {**row("d", title=None), TextKey("t"): 7}],
            "two keys of one text, the later over a converted cell": [
                {**row("a", flag=[1]), TextKey("f"): "1"}, {**row("b", flag="x"), TextKey("f"): 0},
                {**row("c", title=[1]), TextKey("t"): 2**40}, {**row("d", meta={"k": 1}), TextKey("m"): "[2]"},
                {**row("e"), TextKey("__present"): ",_id,"}],
            "ints at the edges of a digit and of 64 bits": [
                row(str(i), title=n) for i, n in enumerate(
                    [2**30 - 1, 2**30, -(2**30), 2**40, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, -(2**64)])],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.both(rows, FLAT_SHAPE)
        with self.subTest("two columns of one key"):
            self.both([{"a": 1, "b": None}, {"a": None, "b": 2}, {"b": 3}], two_keys)
        with self.subTest("cells that are columns and also a flag or the present list"):
            read_twice = {"present": "p", "columns": [
                {"alias": "f", "path": ["f"]}, {"alias": "n", "path": ["n"], "presentBy": "f"},
                {"alias": "p", "path": ["p"]}, {"alias": "q", "path": ["q"]}]}
            self.both([{"f": "1", "n": None, "p": ",q,", "q": None}, {"f": 1, "n": None, "p": ",x,", "q": None},
                       {"f": True, "n": None}, {"f": "0", "n": None, "p": 5}], read_twice)

    def test_related_documents_match_the_whole_conversion(self):
        """Documents made level by level hold the rows' own cells where converting gives them back
        equal; a cell that is read (a child id that groups, a present list, a flag, JSON text) decides
        as converting it whole does."""
        related = {"present": "__present", "columns": [
            {"alias": "_id", "path": ["_id"]},
            {"alias": "a_id", "path": ["author", "_id"], "isArray": True, "one": True},
            {"alias": "a_p", "path": ["author", "__present"], "isArray": True, "one": True, "presentList": True},
            {"alias": "a_name", "path": ["author", "name"], "isArray": True, "one": True},
            {"alias": "r_id", "path": ["reviews", "_id"], "isArray": True},
            {"alias": "r_p", "path": ["reviews", "__present"], "isArray": True, "presentList": True},
            {"alias": "r_note", "path": ["reviews", "note"], "isArray": True, "json": True},
            {"alias": "r_ok", "path": ["reviews", "ok"], "isArray": True, "bool": True},
            {"alias": "r_by", "path": ["reviews", "by"], "isArray": True, "presentBy": "r_has"},
        ]}

        def joined(id_, **cells):
            return {"_id": id_, "__present": ",_id,", **cells}

        cases = {
            "a present list names a null member, or does not": [
                joined("a", a_id="p1", a_p=",_id,name,", a_name=None),
                joined("b", a_id="p1", a_p=",_id,", a_name=None), joined("c", a_id="p1", a_p=None, a_name=None)],
            "child ids that group rows, of every kind": [
                joined("a", r_id="x", r_note="[1]"), joined("a", r_id="x", r_note="[2]"), joined("a", r_id=1),
                joined("a", r_id=1.0), joined("a", r_id="1"), joined("a", r_id=None, r_ok=1),
                joined("b", r_id=2**64 - 1, r_ok="0"), joined("b", r_id=True, r_note='{"b": 1, "a": 2}')],
            "cells placed as they are, or converted": [
                joined("a", a_id="p", a_name="é 非", r_id="x", r_note="not json", r_by=2**70, r_has=1),
                joined("b", a_id=2**63, a_name=1.5, r_id="y", r_note="null", r_by=None, r_has=1),
                joined("c", a_id=None, a_name=[1, {"k": None}], r_id="z", r_note={"k": 1}, r_by=None, r_has=0),
                joined("d", a_name=float("nan"), r_note="1e308", r_ok=True, r_by=False)],
            "a row that matches nothing of a relation": [joined("a"), joined("b", r_p=None), joined("c", a_p="")],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.both(rows, related)

    def test_flat_errors_match_the_whole_conversion(self):
        cases = {
            "an unsupported cell no column reads": [row("a"), row("b", extra={1, 2})],
            "an unsupported cell in a document's later row": [row("a"), row("a", title={1, 2})],
            "an integer out of range": [row("a", title=10**400)],
            "a str that is no UTF-8": [row("a", title="\ud800")],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.same_errors(rows, FLAT_SHAPE)

    def test_documents_as_written(self):
        docs = self.both([row("a", c_id="c1", c_body="x"), row("b"), row("a", c_id="c2", c_body="y")])
        self.assertEqual(dumped(docs), dumped([
            {"_id": "a", "comments": [{"_id": "c1", "body": "x"}, {"_id": "c2", "body": "y"}], "flag": True,
             "meta": {"a": [1, 2], "b": 1}, "title": "T"},
            {"_id": "b", "comments": [], "flag": True, "meta": {"a": [1, 2], "b": 1}, "title": "T"}]))
        self.assertEqual(self.reg.restore_rows(SHAPE, []), [])
        self.assertEqual(self.reg.restore_rows(SHAPE, ()), [])

    def test_errors_match_the_whole_conversion(self):
        deep = nested(255)  # with the row and the row sequence, one level past the bound
        looped = row("c")
        looped["self"] = looped
        cases = {
            "an unsupported cell": [row("a"), row("b", extra={1, 2})],
            "the first failing row wins, not the first failing id": [row("a", extra=deep), row({1, 2})],
            "too deep counts the row sequence": [row("a", extra=deep)],
            "a row containing itself": [looped],
            "an integer out of range": [row(2**70), row("b", extra=10**400)],
            "a key whose str() fails": [{Key(None): 1}],
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.same_errors(rows)

    def test_numbers_no_double_holds_are_refused_in_either_form(self):
        """A JSON column's number beyond a double, handed as JSON text or parsed (json.loads makes an
        infinity of 1e400; PostgreSQL's jsonb hands it as 401 digits, an int), is refused alike by
        every road: it came back as the whole text from one form and as None from the other."""
        digits = "1" + "0" * 400
        texts = ['{"size": 1e400}', '{"size": [-1e400]}', '{"size": %s}' % digits, "1e400",
                 '{"a": [{"b": [1, 2e308]}], "c": "1e400"}']
        cells = {}
        for text in texts:
            cells[text] = text
            cells[f"{text} parsed"] = json.loads(text)
        cells["an int of 401 digits"] = {"size": 10**400}
        cells["a negative one in a tuple"] = {"size": (1, -(10**400))}
        cells["an infinity in a list subclass"] = {"size": Cells([math.inf])}
        for shape_name, shape in (("tree", SHAPE), ("flat", FLAT_SHAPE)):
            for name, cell in cells.items():
                with self.subTest(shape=shape_name, cell=name):
                    rows = [row("a"), row("b", meta=cell)]
                    for sequence in (Rows(rows), list(rows), tuple(rows)):
                        with self.assertRaises(RuntimeError) as caught:
                            self.reg.restore_rows(shape, sequence)
                        self.assertEqual(str(caught.exception), BEYOND_DOUBLE)
        with self.subTest("an error converting a later row is raised first, as converting whole raises it"):
            self.same_errors([row("a", meta="1e400"), row("b", extra={1, 2})], FLAT_SHAPE)
            self.same_errors([row("a", meta=math.inf), row("b", title=10**400)], SHAPE)

    def test_numbers_a_double_holds_restore_alike_in_either_form(self):
        texts = ['{"size": 1e308}', "[1.7976931348623157e308, -1e-400]", '{"n": 18446744073709551616}',
                 '["1e400", {"1e400": 1}]', "1e400 pages"]
        for shape_name, shape in (("tree", SHAPE), ("flat", FLAT_SHAPE)):
            for text in texts:
                with self.subTest(shape=shape_name, text=text):
                    try:
                        parsed = json.loads(text)
                    except ValueError:
                        parsed = text
                    from_text = self.both([row("a", meta=text)], shape)
                    self.assertEqual(dumped(self.both([row("a", meta=parsed)], shape)), dumped(from_text))
        with self.subTest("outside JSON columns an infinity converts as every host value does"):
            self.both([row("a", title=math.inf), row("b", title=-math.inf, extra=math.inf)], FLAT_SHAPE)

    def test_a_row_containing_the_rows_is_refused(self):
        rows = [row("a")]
        rows[0]["all"] = rows
        with self.assertRaises(TypeError) as caught:
            self.reg.restore_rows(SHAPE, rows)
        self.assertEqual(str(caught.exception), "值包含自身（循环引用），无法转换")

    def test_the_collector_state_is_left_as_it_was(self):
        rows = [row("a"), row("b")]
        self.assertTrue(gc.isenabled())
        self.reg.restore_rows(SHAPE, rows)
        self.assertTrue(gc.isenabled())
        gc.disable()
        try:
            self.reg.restore_rows(SHAPE, rows)
            self.assertFalse(gc.isenabled())
        finally:
            gc.enable()



class Shape(dict):
    """A dict subclass as the row shape: always converted first, the reference road."""


class RestoreRowsReadsEveryShapeAlike(unittest.TestCase):
    """A row shape of plain dicts, lists, strs, bools and None is read where it lies; any other is
    converted first. Both must give the same documents and the same errors, in the same order, and
    so must rows read in place (documents with relations built as dicts level by level) and rows
    converted whole (restored as a tree)."""

    def setUp(self):
        self.reg = quarnel_py.Registry()

    def outcome(self, shape, rows):
        try:
            return dumped(self.reg.restore_rows(shape, rows))
        except Exception as error:  # the failure itself is compared
            return (type(error), str(error))

    def assert_alike(self, shape, rows):
        """The shape as given, and converted first; the rows read in place, and converted whole."""
        outcome = self.outcome(shape, rows)
        self.assertEqual(outcome, self.outcome(Shape(shape), rows))
        self.assertEqual(outcome, self.outcome(shape, Rows(rows)))

    def test_shapes_as_written(self):
        column = {"alias": "t", "path": ["title"]}
        cases = {
            "the module's own shape": SHAPE,
            "a flat shape": FLAT_SHAPE,
            "no columns": {"present": "__present"},
            "columns no list": {"columns": {"alias": "t"}},
            "a column without alias": {"columns": [column, {"path": ["x"]}]},
            "an alias no str": {"columns": [{"alias": 3, "path": ["x"]}]},
            "a column no dict": {"columns": ["t"]},
            "a cut no list of paths": {"columns": [{**column, "json": True, "cut": [["a"], []]}]},
            "a cut of texts": {"columns": [{**column, "json": True, "cut": [["a", "b"], ["c"]]}], "present": ""},
            "a nested shape that does not read": {"columns": [{**column, "subShape": {"columns": None}}]},
            "a nested shape": {"columns": [{**column, "subShape": {"columns": [column], "present": "p"}}]},
            "flags of other kinds": {"columns": [{**column, "json": 1, "bool": "yes", "always": None, "one": True,
                                                  "isArray": 1.0, "ones": [1, True, None]}]},
            "values that need converting": {"columns": [{**column, "extra": (1, 2)}], "more": 1.5},
            "a value that does not convert": {"columns": [{**column, "extra": object()}]},
            "a value that does not convert beside a bad column": {"columns": [{"path": ["x"]}, {"x": object()}]},
            "a str without UTF-8": {"columns": [{**column, "path": ["\ud800"]}]},
            "a key no str": {"columns": [{**column, Key("json"): True}]},
            "a str subclass key": {"columns": [{**column, type("K", (str,), {})("json"): True}]},
            "nested past the bound": {"columns": [{**column, "extra": nested(300)}]},
            "nested shapes deeply": {"columns": [{"alias": "t", "subShape": {"columns": [
                {"alias": "t", "subShape": {"columns": [{"alias": "t", "subShape": {"columns": []}}]}}]}}]},
        }
        rows_cases = [[row("a", meta='{"a": 1, "b": {"c": 2}}')], [row("a", tags=Cells([1]))], [row("a", extra=object())]]
        for name, shape in cases.items():
            for rows in rows_cases:
                with self.subTest(name, rows=repr(rows)):
                    self.assert_alike(shape, rows)

    def test_random_shapes_restore_alike(self):
        """Shapes drawn at random: columns along paths into relations and nested objects, flags of
        every kind, cut and kept paths, and now and then a member that is malformed or must be
        converted; rows with the cells the shape names."""
        rng = random.Random(29)
        names = ["_id", "a", "b", "c", "__present"]
        flag_values = [True, True, False, None, 1, "yes"]
        odd = [1.5, (1,), object(), 10 ** 30, type("S", (str,), {})("a"), {"k": (1,)}]
        cells = [None, 0, 1, "1", "x", True, 2.5, '{"a": 1, "b": [1, {"c": 2}]}', "[1, 2]", "null", "1e400",
                 ",_id,a,", ",a,b,c,", "u1", "u2", {"k": 1}]

        def column(i):
            out = {"alias": rng.choice([f"c{i}", f"c{rng.randrange(i + 1)}", "_id"]),
                   "path": [rng.choice(names) for _ in range(rng.choice([1, 1, 2, 2, 3]))]}
            for flag in ("isArray", "one", "always", "bool", "json", "presentList"):
                if rng.random() < 0.3:
                    out[flag] = rng.choice(flag_values)
            if rng.random() < 0.3:
                out["ones"] = [rng.choice([True, False]) for _ in range(rng.randrange(4))]
            if rng.random() < 0.1:
                out["presentBy"] = rng.choice(["pb", f"c{i}"])
            if rng.random() < 0.1:
                out["keep"] = rng.choice([["a"], ["a", "b"]])
            if rng.random() < 0.1:
                out["cut"] = rng.choice([[["a"]], [["a", "b"], ["c"]], [[]], "a", None])
            if rng.random() < 0.05:
                out["subShape"] = rng.choice([None, {"columns": []}, {"columns": [{"alias": "s"}]}, {"x": 1}])
            if rng.random() < 0.03:
                out[rng.choice(["extra", "path", "alias"])] = rng.choice(odd)
            if rng.random() < 0.02:
                return rng.choice([{"path": ["a"]}, "column", None])
            return out

        def shape():
            out = {"columns": [column(i) for i in range(rng.randrange(8))]}
            if rng.random() < 0.6:
                out["present"] = rng.choice(["__present", "__present", "", None, "pb"])
            if rng.random() < 0.02:
                out = rng.choice([{}, {"columns": None}, {"columns": [], "extra": object()}])
            return out

        for case in range(400):
            drawn = shape()
            aliases = [c["alias"] for c in drawn.get("columns") or [] if isinstance(c, dict)
                       and isinstance(c.get("alias"), str)] + ["__present", "pb"]
            rows = [{alias: rng.choice(cells) for alias in aliases if rng.random() < 0.85}
                    for _ in range(rng.randrange(6))]
            with self.subTest(case=case, shape=repr(drawn), rows=repr(rows)):
                self.assert_alike(drawn, rows)


def kept_shape():
    """A shape of every kind of member: flags, paths into a relation, a cut, a nested shape, a member of
    its own, made anew for each case."""
    return {
        "present": "__present",
        "columns": [
            {"alias": "_id", "path": ["_id"], "always": False, "bool": False, "isArray": False, "json": False,
             "one": False, "ones": [], "subShape": None},
            {"alias": "t", "path": ["title"], "extra": [["a", None], {"k": True}]},
            {"alias": "m", "path": ["meta"], "json": True, "cut": [["a", "x"], ["b"]]},
            {"alias": "f", "path": ["flag"], "bool": True},
            {"alias": "c_id", "path": ["comments", "_id"], "isArray": True, "ones": [False]},
            {"alias": "c_body", "path": ["comments", "body"], "isArray": True, "ones": [False],
             "subShape": {"columns": [{"alias": "s", "path": ["s"]}], "present": ""}},
        ],
    }


def same_text(text):
    """An exact str of `text` that is another object than the literal."""
    return "".join(list(text))


class RestoreRowsKeepsNoShapeThatChanged(unittest.TestCase):
    """A shape handed again and again is read once and kept: whatever the host changes in it between
    calls (a member of any dict, an item of any list, at any depth, a key swapped for an equal str, a
    value the reading cannot take in place), the next call answers as a fresh copy of the shape does."""

    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.rows = [row("a", meta='{"a": {"x": 1, "y": 2}, "b": 3, "c": 4}', c_id="c1", c_body="x"),
                     row("a", c_id="c2", c_body="y"), row("b", title="U", flag=0)]

    def outcome(self, shape, rows):
        try:
            return dumped(self.reg.restore_rows(shape, rows))
        except Exception as error:  # the failure itself is compared
            return (type(error), str(error))

    def assert_answers_afresh(self, shape):
        """The shape, handed as it is now (kept or read), answers as a copy never handed before and as
        the converting road, with rows and without."""
        for rows in (self.rows, []):
            fresh = self.outcome(copy.deepcopy(shape), rows)
            self.assertEqual(self.outcome(shape, rows), fresh)
            self.assertEqual(self.outcome(Shape(shape), Rows(rows)), fresh)

    def test_changes_between_calls(self):
        def swap_key(column, key):
            column[same_text(key)] = column.pop(key)

        def deepen(column):
            column["extra"][0].append([object()])

        changes = {
            "a flag set": lambda s: s["columns"][3].update(bool=False),
            "a flag of a column read as a flag now": lambda s: s["columns"][1].update(json=True),
            "an alias changed": lambda s: s["columns"][1].update(alias="m"),
            "an alias no str": lambda s: s["columns"][1].update(alias=3),
            "a path item replaced": lambda s: s["columns"][0]["path"].__setitem__(0, "other"),
            "a path grown": lambda s: s["columns"][1]["path"].append("deeper"),
            "a path item replaced by an equal str": lambda s: s["columns"][1]["path"].__setitem__(0, same_text("title")),
            "a relation made one": lambda s: s["columns"][4]["ones"].__setitem__(0, True),
            "a cut path changed": lambda s: s["columns"][2]["cut"][0].__setitem__(1, "y"),
            "a cut path emptied": lambda s: s["columns"][2]["cut"][1].clear(),
            "a cut made unreadable": lambda s: s["columns"][2]["cut"].append("a"),
            "a column dropped": lambda s: s["columns"].pop(3),
            "a column added": lambda s: s["columns"].append({"alias": "n", "path": ["note"], "always": True}),
            "a column replaced by an equal copy": lambda s: s["columns"].__setitem__(2, copy.deepcopy(s["columns"][2])),
            "a column no dict": lambda s: s["columns"].__setitem__(2, "m"),
            "columns no list": lambda s: s.update(columns=tuple(s["columns"])),
            "columns removed": lambda s: s.pop("columns"),
            "the present list renamed": lambda s: s.update(present="c_body"),
            "the present list removed and put back, last": lambda s: s.update(present=s.pop("present")),
            "a key swapped for an equal str": lambda s: swap_key(s["columns"][3], "bool"),
            "a nested shape broken": lambda s: s["columns"][5]["subShape"].update(columns=None),
            "a nested column changed": lambda s: s["columns"][5]["subShape"]["columns"][0].update(alias=5),
            "a value that needs converting, deep down": lambda s: s["columns"][1]["extra"][1].update(k=1.5),
            "a value that does not convert, deep down": lambda s: deepen(s["columns"][1]),
            "a key no str": lambda s: s["columns"][0].update({Key("json"): True}),
            "a dict member that is a dict subclass": lambda s: s["columns"].__setitem__(0, Shape(s["columns"][0])),
        }
        for name, change in changes.items():
            with self.subTest(name):
                shape = kept_shape()
                for _ in range(3):  # kept from the second call
                    self.assert_answers_afresh(shape)
                change(shape)
                self.assert_answers_afresh(shape)
                self.assert_answers_afresh(shape)  # and kept anew as it is now, where it reads

    def test_many_shapes_taking_turns(self):
        """More shapes than are kept, each handed in turn and changed now and then: none answers with
        another's reading."""
        rng = random.Random(5)
        shapes = [kept_shape() for _ in range(12)]
        for i, shape in enumerate(shapes):
            shape["columns"][1]["path"][0] = f"title{i}"
        for _ in range(300):
            shape = rng.choice(shapes)
            if rng.random() < 0.2:
                column = rng.choice(shape["columns"])
                rng.choice([
                    lambda: column.update(json=rng.choice([True, False])),
                    lambda: column["path"].__setitem__(0, rng.choice(["title", "x", "meta"])),
                    lambda: column.update(alias=rng.choice(["t", "m", "f", "_id"])),
                ])()
            rows = rng.choice([self.rows, [], self.rows[:1]])
            self.assertEqual(self.outcome(shape, rows), self.outcome(copy.deepcopy(shape), rows))

    def test_a_shape_handed_once_is_not_held(self):
        """Only a shape handed again is held: one the host lets go of after a call is freed with it."""
        shape = kept_shape()
        held = sys.getrefcount(shape)
        self.reg.restore_rows(shape, self.rows)
        self.assertEqual(sys.getrefcount(shape), held)

    def test_shapes_sharing_members(self):
        """Shapes kept side by side that share a column dict or a path list: one of them let go (it no
        longer reads, or others take its place) leaves the other answering as a fresh copy does when
        the shared member changes."""
        let_go = {
            "no longer reads": lambda first: first.update(columns=None),
            "others take its place": lambda first: [self.outcome(other, self.rows)
                                                     for other in [kept_shape() for _ in range(3)] for _ in range(2)],
        }
        changes = {
            "the shared column": lambda column: column.update(bool=False),
            "the shared path": lambda column: column["path"].append("deeper"),
        }
        for (how, drop), (what, change) in itertools.product(let_go.items(), changes.items()):
            with self.subTest(how=how, what=what):
                first, second = kept_shape(), kept_shape()
                first["columns"][3] = second["columns"][3]
                for _ in range(3):
                    for shape in (first, second):
                        self.outcome(shape, self.rows)
                drop(first)
                self.outcome(first, self.rows)
                change(second["columns"][3])
                self.assert_answers_afresh(second)

    def test_host_code_amid_a_call_changes_other_shapes(self):
        """Rows whose keys run host code are converted amid the call; that code restores rows by many
        other shapes and changes the call's own shape. The call restores by the shape as it read it."""
        reg = self.reg
        others = [kept_shape() for _ in range(10)]

        class Busy:
            def __init__(self, shape):
                self.shape = shape

            def __str__(self):
                for other in others:
                    for _ in range(2):
                        reg.restore_rows(other, [row("z")])
                self.shape["columns"][1]["path"][0] = "renamed"
                return "t"

        def outcome(shape):
            return self.outcome(shape, [{**row("a"), Busy(shape): "by host code"}])

        reference = outcome(kept_shape())
        shape = kept_shape()
        for _ in range(3):
            self.outcome(shape, self.rows)
        self.assertEqual(outcome(shape), reference)
        self.assertIn("by host code", reference)


if __name__ == "__main__":
    unittest.main()
