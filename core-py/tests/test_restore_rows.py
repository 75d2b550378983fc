"""restore_rows reads the host's rows alike whatever holds them: an exact list or tuple of dicts is
read where it lies, any other sequence (a list subclass) is converted whole first. Both must give the
same documents, in the same key order, and fail with the same error on the same rows."""

import gc
import json
import math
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

    def both(self, rows):
        """The documents of the rows read in place (list and tuple) and converted whole."""
        reference = self.reg.restore_rows(SHAPE, Rows(rows))
        for sequence in (list(rows), tuple(rows)):
            self.assertEqual(dumped(self.reg.restore_rows(SHAPE, sequence)), dumped(reference))
        return reference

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
        }
        for name, rows in cases.items():
            with self.subTest(name):
                self.both(rows)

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
                errors = []
                for sequence in (Rows(rows), list(rows), tuple(rows)):
                    with self.assertRaises(Exception) as caught:
                        self.reg.restore_rows(SHAPE, sequence)
                    errors.append((type(caught.exception), str(caught.exception)))
                self.assertEqual(errors[1], errors[0])
                self.assertEqual(errors[2], errors[0])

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


if __name__ == "__main__":
    unittest.main()
