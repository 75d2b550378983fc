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


# Items an exact list hands over where they lie, each set beside what makes it odd. Every set is made
# anew for each road, since the callables change what they get and what the caller holds.
IN_PLACE_CASES = {
    "keys given out of order": lambda: [{"title": "t", "_id": "a", "price": 1}, {"price": 2, "title": "u"}],
    "keys given in order": lambda: [{"_id": "a", "price": 1, "title": "t"}, {"note": None, "title": "t"}],
    "one key order shared": lambda: [{"title": f"t{i}", "price": i, "_id": f"i{i}"} for i in range(5)],
    "source members a callable's result replaces": lambda: [{"label": "from the source", "echo": 1.25, "title": "t",
                                                             "price": 5}, {"echo": "t", "label": 5, "title": "t"}],
    "values of subclasses": lambda: [{"title": Text("sub"), "price": Level.HIGH, "_id": Text("id")}],
    "odd floats": lambda: [{"rating": math.nan, "price": math.inf, "title": "f"},
                           {"rating": -0.0, "price": -math.inf, "big": 1e300}],
    "ints of one digit and of two": lambda: [{"price": -3, "big": 2 ** 30, "title": "i", "_id": -(2 ** 30) - 1},
                                             {"price": 0, "big": -(2 ** 30) + 1, "_id": 2 ** 30 - 1}],
    "big ints": lambda: [{"big": 2 ** 63, "price": -2 ** 63, "title": "b"}, {"big": 2 ** 70, "price": 2 ** 64}],
    "an int beyond a double": lambda: [{"title": "x", "big": 2 ** 1100}],
    "a surrogate in a value": lambda: [{"title": "\ud800", "_id": "s"}],
    "a surrogate in a key": lambda: [{"\ud800": 1, "title": "s"}],
    "text beyond ASCII": lambda: [{"title": "ü名😀", "_id": "é", "price": 0}],
    "nested containers": lambda: [{"tags": ("x", ["y", {"z": (1, 2)}]), "meta": {"b": [], "a": {"c": None}}, "title": "n"}],
    "a dict subclass in a value": lambda: [{"meta": Row({"a": 1}), "title": "r"}],
    "a dict subclass as an item": lambda: [{"title": "plain", "_id": "p"}, Row({"_id": "h", "title": "row"})],
    "items that are no dicts": lambda: [None, 3, "text", ["a", {"b": 1}], {"title": "d", "_id": "d"}],
    "an empty dict": lambda: [{}, {"title": "e"}],
    "one dict twice": lambda: [dict.fromkeys(("title", "_id"), "same")] * 2,
    "a key that is a str subclass": lambda: [{Text("title"): "k", "_id": "k"}],
    "a key that is no str": lambda: [{"title": "t", 7: "seven"}],
}


def emptying(doc):
    """A callable that empties what it gets."""
    if isinstance(doc, dict):
        doc.clear()


class InPlace(unittest.TestCase):
    """An exact list of items is read where it lies; a list subclass is converted whole. Each set of
    items gives the same result, and the callables get the same dicts, on both roads, or both raise the
    same error."""

    def road(self, sequence_type, make):
        given = []
        source = sequence_type(make())

        def echo(doc):
            given.append(("echo", typed(doc)))
            doc["title"] = "changed by echo"  # the callable's own dict: nothing else may see it
            if source and isinstance(source[0], dict):
                source[0]["title"] = "the caller's item changed meanwhile"
            return doc.get("title")

        def label(doc):
            given.append(("label", typed(doc)))
            if doc.get("_id") == "a":
                raise ValueError("refused by the host")
            kept_dicts.append(doc)
            return doc.get("price")

        kept_dicts = []
        try:
            out = typed(SourceSharing.prepare(self, source, echo, label))
        except Exception as e:  # noqa: BLE001 - the error itself is what is compared
            out = ("raised", type(e).__name__, str(e))
        return out, given, [typed(doc) for doc in kept_dicts]

    def test_both_roads_give_the_same(self):
        for name, make in IN_PLACE_CASES.items():
            with self.subTest(name):
                self.assertEqual(self.road(list, make), self.road(Items, make))
                self.assertEqual(self.road(tuple, make), self.road(Items, make))

    def test_the_items_stay_as_given(self):
        for name, make in IN_PLACE_CASES.items():
            with self.subTest(name):
                source = make()
                before = [typed(item) for item in source]
                try:
                    SourceSharing.prepare(self, source, emptying, emptying)
                except (RuntimeError, TypeError, UnicodeEncodeError):
                    pass  # refused items: the caller's must still be as given
                self.assertEqual([typed(item) for item in source], before)


if __name__ == "__main__":
    unittest.main()
