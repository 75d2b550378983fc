"""prepare_query hands the host's own str, int and float objects back where a document still holds
them (in each callable's argument and in the result), instead of building equal ones. None of that may
show: an exact list of items must give what any other sequence of them gives (a list subclass, whose
items are never read where they lie), callables must still get fresh dicts in sorted key order, and
neither a callable nor the result may reach into the caller's items."""

import copy
import enum
import math
import unittest

import quarnel_py

MODEL = {
    "name": "Shared",
    "timestamps": False,
    "fields": {"title": "string", "price": "int", "rating": "double", "tags": "array", "meta": "object",
               "note": {"type": "string", "default": "none"}, "big": "int"},
    "computes": {"echo": {"type": "any", "fn": True}, "label": {"type": "any", "fn": True}},
}
GQL = "Shared { title, price, rating, tags, meta, note, big, echo, label }"


class Items(list):
    """A list subclass: its items are converted whole, never read where they lie; the reference road."""


class Text(str):
    pass


class Level(enum.IntEnum):
    HIGH = 300


class Row(dict):
    """A dict subclass with its own iteration: never copied, since copying would ask it for its keys."""

    def __iter__(self):
        return reversed(list(super().__iter__()))

    def keys(self):
        return list(self)

    def __getitem__(self, key):
        return "from __getitem__"


class Key:
    """A key that is no str: converting it runs its str()."""

    def __str__(self):
        return "k"


def typed(value):
    """The value with every type spelled out: a shared object of a subclass, or 1 for 1.0, would show."""
    if isinstance(value, dict):
        return ("dict", type(value) is dict, [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", type(value) is list, [typed(v) for v in value])
    if isinstance(value, float):
        return ("float", type(value) is float, repr(value))  # tells -0.0 from 0.0, nan from nan
    return (type(value).__name__, value if isinstance(value, (str, int, type(None))) else str(value))


def items():
    return [
        {"_id": "a", "title": "Plain", "price": 3, "rating": 4.5, "tags": ["x", "y"], "meta": {"n": 1},
         "note": None, "big": 2 ** 40},
        {"_id": "b", "title": Text("subclass"), "price": Level.HIGH, "rating": -0.0, "big": 2 ** 70,
         "tags": [], Key(): "printed key", 7: "int key"},
        {"title": "no id", "rating": math.nan, "price": -12345678901, "note": "kept", "meta": {"deep": [1, {"a": 2}]}},
        {"_id": "d", Text("title"): "under a str subclass key", "price": 0, "rating": 0.0},
        {"_id": "e", "title": "a long title, well beyond sixteen bytes", "label": "source label", "echo": 1.25},
        {"_id": "f", "big": 7, "note": "given", "price": 1, "rating": 2.5, "title": "keys in sorted order"},
    ]


def sorted_items():
    """Documents as restored rows give them: keys in sorted order, mostly needing nothing."""
    return [
        {"_id": "a", "note": "n", "price": 1, "title": "as it is"},
        {"_id": "b", "note": None, "price": 2, "title": "a default to fill"},
        {"_id": "c", "note": "n", "price": 3, "title": "an unselected key", "zzz": 1},
        {"_id": "d", "note": "n", "price": -0.0, "title": "a float in an int field"},
        {"_id": "e", "note": "n", "price": True, "title": Text("a str subclass")},
        {"_id": "f", "note": "n", "price": [1], "title": "a list"},
        {"note": "n", "price": 2 ** 70, "title": "no id, a big int"},
        {"title": "g", "note": "g", "_id": "g"},  # keys not sorted, and a copy's values would all match
        Row({"_id": "h", "note": "n", "price": 5, "title": "a dict subclass"}),
    ]


class SourceSharing(unittest.TestCase):
    def prepare(self, sequence, echo, label, model=MODEL, gql=GQL):
        reg = quarnel_py.Registry()
        reg.register(model)
        reg.set_fn("echo", echo)
        reg.set_fn("label", label)
        return reg.prepare_query(reg.plan_query(gql)["postprocess"], sequence)

    def road(self, sequence_type):
        """The result and what each callable was given, with the callables changing what they get."""
        given = []
        kept_list = []
        source = sequence_type(items())

        def echo(doc):
            given.append(("echo", typed(doc)))
            doc["title"] = "changed by echo"
            for value in doc.values():
                if isinstance(value, list):
                    value.append("appended")
                if isinstance(value, dict):
                    value["added"] = True
            return Text(doc.get("_id", "none"))

        def label(doc):
            given.append(("label", typed(doc)))
            kept_list.append(len(given))  # changed after it was returned, by every later call
            if len(given) == 4:
                source[4]["title"] = "source changed meanwhile"
                source[4]["label"] = "changed too"
            return {2: kept_list, 6: 2 ** 80, 8: -0.0}.get(len(given), doc.get("title"))

        before = [typed(doc) for doc in source]
        out = self.prepare(source, echo, label)
        unchanged = before[:4] + before[5:]
        self.assertEqual([typed(doc) for doc in source][:4] + [typed(doc) for doc in source][5:], unchanged,
                         "a callable reached the caller's items")
        return typed(out), given

    def test_an_exact_list_gives_what_any_other_sequence_gives(self):
        shared, shared_calls = self.road(list)
        converted, converted_calls = self.road(Items)
        self.assertEqual(shared, converted)
        self.assertEqual(shared_calls, converted_calls)

    def test_documents_that_need_nothing_come_back_fresh(self):
        def prepared(sequence):
            plain = {**MODEL, "name": "Plain", "computes": {}}
            return self.prepare(sequence, None, None, plain, "Plain { title, price, note }")["items"]

        source = sorted_items()
        before = [typed(doc) for doc in source]
        out = prepared(source)
        self.assertEqual(typed(out), typed(prepared(Items(sorted_items()))))
        for doc in out:
            self.assertIsNot(doc, source[out.index(doc)])
            doc["note"] = "changed"
        self.assertEqual([typed(doc) for doc in source], before)

    def test_callables_get_fresh_sorted_dicts_and_the_result_is_no_view(self):
        source = items()[:1]
        seen = []

        def echo(doc):
            seen.append(doc)
            return list(doc)

        out = self.prepare(source, echo, lambda doc: doc["title"])["items"][0]
        self.assertEqual(out["echo"], sorted(out["echo"]))
        self.assertIsNot(seen[0], source[0])
        self.assertIsNot(out["tags"], source[0]["tags"])
        out["tags"].append("z")
        out["meta"]["n"] = 2
        self.assertEqual(source[0]["tags"], ["x", "y"])
        self.assertEqual(source[0]["meta"], {"n": 1})
        self.assertEqual(out["label"], "Plain")
        self.assertEqual(out["note"], "none")  # the default fills the source's None

    def test_a_failing_callable_leaves_the_items_alone(self):
        source = items()
        before = copy.deepcopy(source)

        def echo(doc):
            if doc.get("_id") == "b":
                raise ValueError("stop")
            return 1

        with self.assertRaises(RuntimeError):
            self.prepare(source, echo, lambda doc: 2)
        self.assertEqual(typed(source), typed(before))


if __name__ == "__main__":
    unittest.main()
