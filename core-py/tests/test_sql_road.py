"""The SQL road from the host's side: plan a query, translate its command with dialect_translate, run
the statements on an SQLite database with the documented parameter binding, rebuild the documents
with restore_rows and finish them with prepare_query."""

import json
import re
import sqlite3
import sys
import unittest

import quarnel_py
from fixtures import mingo_aggregate, run_on_sqlite

BOOK = {
    "name": "Book",
    "timestamps": False,
    "fields": {"title": "string", "price": "int", "rating": "double", "published": "boolean",
               "tags": "array", "meta": "object"},
}

ROWS = [
    # _id, title, price, rating, published, tags, meta, __present
    ("b1", "Alpha", 10, 4.5, 1, '["sql", "x"]', '{"pages": 120, "lang": "en"}',
     ",_id,meta,price,published,rating,tags,title,"),
    ("b2", "alpha", 30, None, 0, "[]", None, ",_id,price,published,rating,tags,title,"),
    ("b3", None, 20, 3.0, None, None, '{"pages": null}', ",_id,meta,price,rating,title,"),
]


def database():
    conn = sqlite3.connect(":memory:")
    conn.create_function("REGEXP", 2, lambda p, v: None if p is None or v is None else re.search(p, str(v)) is not None,
                         deterministic=True)
    conn.execute('CREATE TABLE "Book" ("_id" TEXT PRIMARY KEY, "title" TEXT, "price" INTEGER, "rating" REAL, '
                 '"published" INTEGER, "tags" TEXT, "meta" TEXT, __present TEXT)')
    conn.executemany('INSERT INTO "Book" VALUES (?, ?, ?, ?, ?, ?, ?, ?)', ROWS)
    return conn


def run(reg, conn, cmd):
    """What a host does with one command, the documents sorted by id (a find has no order)."""
    translated, docs = run_on_sqlite(reg, conn, cmd)
    return translated, sorted(docs, key=lambda d: d.get("_id", ""))


class SqlRoad(unittest.TestCase):
    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register(BOOK)
        self.conn = database()

    def test_query_plan_runs_on_sqlite_and_rebuilds_documents(self):
        cases = [
            ({"price": {"$gte": 20}}, [{"_id": "b2", "tags": [], "title": "alpha"},
                                       {"_id": "b3", "meta": {"pages": None}, "title": None}]),
            ({"title": {"$regex": "^a"}}, [{"_id": "b2", "tags": [], "title": "alpha"}]),
            ({"meta.pages": {"$gt": 100}}, [{"_id": "b1", "meta": {"lang": "en", "pages": 120}, "tags": ["sql", "x"],
                                             "title": "Alpha"}]),
            ({"tags": "sql", "published": True}, [{"_id": "b1", "meta": {"lang": "en", "pages": 120},
                                                   "tags": ["sql", "x"], "title": "Alpha"}]),
            ({"published": {"$ne": True}}, [{"_id": "b2", "tags": [], "title": "alpha"},
                                            {"_id": "b3", "meta": {"pages": None}, "title": None}]),
        ]
        for condition, expected in cases:
            with self.subTest(condition=condition):
                plan = self.reg.plan_query("Book(condition: @c) { title tags meta }", {"c": condition})
                self.assertEqual(plan["mode"], "find")
                translated, docs = run(self.reg, self.conn, plan["commands"][0])
                self.assertEqual(translated["backend"], "sqlite")
                self.assertEqual(translated["warnings"], [])
                done = self.reg.prepare_query(plan["postprocess"], docs)
                self.assertEqual(done["items"], expected)

    def test_whole_documents_keep_their_types(self):
        cmd = {"kind": "find", "collection": "Book", "source": "default", "namespace": None, "filter": {},
               "projection": None}
        _, docs = run(self.reg, self.conn, cmd)
        self.assertEqual(docs, [
            {"_id": "b1", "meta": {"lang": "en", "pages": 120}, "price": 10, "published": True, "rating": 4.5,
             "tags": ["sql", "x"], "title": "Alpha"},
            {"_id": "b2", "price": 30, "published": False, "rating": None, "tags": [], "title": "alpha"},
            {"_id": "b3", "meta": {"pages": None}, "price": 20, "rating": 3.0, "title": None},
        ])
        self.assertIs(docs[0]["published"], True)
        self.assertIsInstance(docs[2]["price"], int)

    def test_a_find_orders_and_pages_as_the_document_store(self):
        # A host's dict lists the sort keys in the order they apply; the sorted order would differ.
        self.conn.execute('INSERT INTO "Book" VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
                          ("b4", "Beta", 20, 3.0, 1, None, None, ",_id,price,published,rating,title,"))
        whole = {"kind": "find", "collection": "Book", "source": "default", "namespace": None, "filter": {},
                 "projection": None}
        _, stored = run(self.reg, self.conn, whole)
        for members in [
            {"sort": {"rating": 1, "price": -1, "_id": -1}},
            {"sort": {"title": -1}, "skip": 1, "limit": 2},
            {"limit": 3, "sort": {"published": -1, "_id": 1}, "skip": 1, "projection": {"title": 1}},
            # A path cut out of a JSON column travels in the row shape the host restores by.
            {"sort": {"_id": 1}, "projection": {"meta.pages": 0, "title": 0}},
        ]:
            with self.subTest(members=members):
                stages = [{"$match": {}}] + [{"$" + name: members[name]} for name in ("sort", "skip", "limit")
                                             if name in members]
                if "projection" in members:
                    stages.append({"$project": members["projection"]})
                want = mingo_aggregate({"Book": stored}, "Book", stages)
                _, docs = run_on_sqlite(self.reg, self.conn, {**whole, **members})
                self.assertEqual(docs, want)

    def test_count_reads_the_single_cell(self):
        cmd = {"kind": "countDocuments", "collection": "Book", "source": "default", "namespace": None,
               "filter": {"rating": None}}
        translated = self.reg.dialect_translate("sqlite", cmd)
        stmt = translated["stmts"][0]
        self.assertEqual(stmt["rowShape"], {"columns": [], "present": ""})
        self.assertEqual(self.conn.execute(stmt["text"], stmt["params"]).fetchall(), [(1,)])

    def test_refusals(self):
        with self.assertRaises(RuntimeError) as caught:
            self.reg.dialect_translate("mongo", object())
        self.assertEqual(str(caught.exception), "不支持的后端: mongo")
        with self.assertRaises(TypeError):
            self.reg.dialect_translate("pg", object())
        for cmd, message in [
            (None, "translate: 未支持的命令 kind = "),
            ({"kind": "count", "collection": "Book"}, "translate: 未支持的命令 kind = count"),
            ({"kind": "find", "collection": "Nope"}, "Schema 未定位（source = default, namespace = None, collection = Nope）"),
            ({"kind": "find", "collection": "Book", "filter": {"$or": []}}, "$or 需要非空数组"),
        ]:
            with self.subTest(cmd=cmd):
                with self.assertRaises(RuntimeError) as caught:
                    self.reg.dialect_translate("PostgreSQL", cmd)
                self.assertEqual(str(caught.exception), message)
        with self.assertRaises(RuntimeError) as caught:
            self.reg.restore_rows(None, [])
        self.assertEqual(str(caught.exception), "rowShape 缺少 columns")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.restore_rows({"columns": [{"path": ["a"]}]}, [])
        self.assertEqual(str(caught.exception), "列缺 alias")
        self.assertEqual(self.reg.restore_rows({"columns": []}, None), [])
        self.assertEqual(self.reg.restore_rows({"columns": []}, [{"a": 1}, {"b": 2}]), [{}, {}])


def column(alias, path, **members):
    """A row-shape column as dialect_translate gives it: every flag false unless `members` sets it."""
    return {"alias": alias, "always": False, "bool": False, "isArray": False, "json": False, "one": False,
            "ones": [], "path": path, "subShape": None, **members}


class TranslationForm(unittest.TestCase):
    """The translation reaches the host as its JSON form: every member, and every dict's keys in sorted
    order (the order json.dumps writes them in)."""

    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register({"name": "Author", "collection": "authors", "timestamps": False,
                           "fields": {"name": "string", "meta": "object"}})
        self.reg.register({"name": "Post", "collection": "posts", "timestamps": False,
                           "fields": {"title": "string", "authorId": "string", "score": "double"},
                           "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId",
                                                    "foreignField": "_id"}}})

    def test_members_and_their_order(self):
        def at(collection, **members):
            return {"kind": "aggregate", "collection": collection, "source": "default", "namespace": None, **members}
        unmapped = "author.meta"
        joined = at("posts", pipeline=[{"$match": {"score": {"$gt": 2.5}}}, {"$lookup": {"as": "author"}},
                                       {"$sort": {unmapped: 1}}])
        author = {"isArray": True, "one": True, "ones": [True]}
        grouped = at("posts", pipeline=[{"$group": {"_id": {"t": "$title"}, "n": {"$sum": 1}}}])
        written = {"kind": "insertOne", "collection": "authors", "source": "default", "namespace": None,
                   "doc": {"_id": "a1", "meta": {"b": None}}}
        cases = [
            (joined, [2.5], [column("_id", ["_id"]), column("authorId", ["authorId"]), column("score", ["score"]),
                             column("title", ["title"]), column("author_0__id", ["author", "_id"], **author),
                             column("author_0__present", ["author", "__present"], presentList=True, **author),
                             column("author_0_meta", ["author", "meta"], json=True, **author),
                             column("author_0_name", ["author", "name"], **author)], "__present",
             [{"code": "sortField", "field": unmapped, "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}],
             [f"$sort 字段 {unmapped} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"]),
            (grouped, [], [column("b0", ["_id", "t"], always=True, presentBy="pb0"),
                           column("a0", ["n"], always=True)], "", [], []),
            (written, ["a1", '{"b":null}', ",_id,meta,"], None, None, [], []),
        ]
        for cmd, params, columns, present, unsupported, warnings in cases:
            with self.subTest(cmd=cmd):
                translated = self.reg.dialect_translate("sqlite", cmd)
                self.assertEqual(json.dumps(translated), json.dumps(translated, sort_keys=True))
                stmt = translated["stmts"][0]
                self.assertEqual(stmt["params"], params)
                self.assertEqual(stmt["isWrite"], columns is None)
                self.assertEqual(stmt["returning"], [])
                shape = None if columns is None else {"columns": columns, "present": present}
                self.assertEqual(stmt["rowShape"], shape)
                self.assertEqual([translated["backend"], len(translated["stmts"]), translated["unsupported"],
                                  translated["warnings"]], ["sqlite", 1, unsupported, warnings])


    def test_each_list_and_dict_is_the_translations_own(self):
        # The objects of a list start as copies of one another: a host that changes every list and dict
        # of one translation changes nothing in another translation, nor in another part of its own.
        joined = {"kind": "aggregate", "collection": "posts", "source": "default", "namespace": None,
                  "pipeline": [{"$match": {"score": {"$gt": 2.5}}}, {"$lookup": {"as": "author"}},
                               {"$project": {"title": 1, "author": 1, "score": 1}}]}
        found = {"kind": "find", "collection": "authors", "source": "default", "namespace": None,
                 "projection": {"meta.a": 1, "name": 1}}

        def containers(value):
            if isinstance(value, dict):
                return [value, *(c for member in value.values() for c in containers(member))]
            if isinstance(value, list):
                return [value, *(c for element in value for c in containers(element))]
            return []

        for cmd in (joined, found):
            with self.subTest(cmd=cmd):
                first = self.reg.dialect_translate("sqlite", cmd)
                expected = json.dumps(first)
                held = containers(first)
                self.assertEqual(len({id(c) for c in held}), len(held))
                for container in held:
                    if isinstance(container, dict):
                        container["changed"] = True
                    else:
                        container.append("changed")
                self.assertEqual(json.dumps(self.reg.dialect_translate("sqlite", cmd)), expected)


class ListedAgain(list):
    """A list the conversion reaches through its own iteration: a command holding its groups in these is
    converted whole before it is translated."""


class Key(str):
    """A str key of a subclass, whose text is read as any str's."""


class TwinKey(str):
    """A str key a dict holds beside another of the same text: it hashes and compares by identity."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def elements(n, extra=None):
    """`n` elements alternating an int and a str field, with `extra` ({position: element}) in between."""
    out = []
    for i in range(n):
        if extra and i in extra:
            out.append(extra[i])
        out.append({"price": i} if i % 2 == 0 else {"title": f"Book {i}"})
    return out


class LongGroups(unittest.TestCase):
    """A long $or or $nor of a find's filter translates the same whether its list is read element by
    element or the command is converted whole first (its groups in ListedAgain): statements, values,
    warnings, and each error with its kind and text, whichever comes first."""

    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register(BOOK)

    def outcome(self, backend, cmd):
        try:
            return self.reg.dialect_translate(backend, cmd)
        except Exception as error:  # the kind and text of any error are what is compared
            return type(error).__name__, str(error)

    def test_read_element_by_element_as_converted_whole(self):
        def find(group, kind="find", collection="Book", **members):
            return {"kind": kind, "collection": collection, "filter": group, **members}

        def self_containing(listed):
            group = listed(elements(30))
            group.append({"tags": [group]})
            return find({"$or": group})

        def twice(listed):
            group = listed(elements(30))
            return find({"$or": group, "$nor": group})

        bad = float("nan")
        cases = {
            "ints and strs": lambda listed: find({"$or": listed(elements(100))}),
            "nor": lambda listed: find({"$nor": listed(elements(40))}),
            "findOne, with fields and a short or": lambda listed: find(
                {"$or": listed(elements(3)), "$nor": listed(elements(20)), "published": True}, kind="findOne"),
            "every kind of element": lambda listed: find({"$or": listed(elements(60, {
                3: {"price": 1, "title": "x"}, 5: {"price": {"$gt": 2}}, 7: {"title": None}, 9: {"rating": 2.5},
                11: {"rating": bad}, 13: {"meta.pages": 3}, 15: {"tags": "sql"}, 17: {"title": "名字"},
                19: {"price": 2 ** 70}, 21: {"$or": [{"title": "y"}, {"price": 4}]}, 23: {"published": False},
                25: {Key("title"): "k"}, 27: {"title": Key("v")}, 29: {"rating": 10 ** 400},
                31: {"tags": ["a", "b"]}, 33: {"meta": {"lang": "en"}}, 35: {"名": 1}, 37: {"title": {"$options": "i"}}}))}),
            "strs on every kind of field": lambda listed: find({"$nor": listed(elements(40, {
                3: {"meta.lang": "en"}, 5: {"tags": "sql"}, 7: {"nosuch": "x"}, 9: {"price": "30"},
                11: {"_id": "b1"}, 13: {"price": {"$in": ["Book 1", 2]}}, 15: {"title": ""}, 17: {"title": "y" * 40},
                19: {"meta.lang": Key("en")}, 21: {"title": "a\x00b"}}))}),
            "an element that constrains nothing": lambda listed: find({"$or": listed(elements(30, {20: {}}))}),
            "an element that constrains nothing, then texts of the filter": lambda listed: find(
                {"$or": listed(elements(30, {20: {}})), "title": {"$in": ["Book 1", "Book 3"]}, "meta.lang": "en"}),
            "an element of one operator and a plain value": lambda listed: find(
                {"$or": listed(elements(30, {20: {"$comment": "x"}}))}),
            "an element of a group operator and a plain value": lambda listed: find(
                {"$nor": listed(elements(30, {20: {"$and": 5}}))}),
            "a translation error": lambda listed: find({"$or": listed(elements(40, {7: {"meta": 5}}))}),
            "a translation error in an element of operators": lambda listed: find(
                {"$nor": listed(elements(40, {7: {"price": {"$bad": 1}}, 30: ListedAgain()}))}),
            "a translation error, then an element that does not convert": lambda listed: find(
                {"$or": listed(elements(40, {7: {"meta": 5}, 30: {"price": object()}}))}),
            "a translation error, then an element that is no object": lambda listed: find(
                {"$or": listed(elements(40, {7: {"meta": 5}, 30: 5}))}),
            "an element that is no object": lambda listed: find({"$or": listed(elements(40, {30: None}))}),
            "an element whose key runs host code": lambda listed: find({"$or": listed(elements(40, {30: {1: 2}}))}),
            "an element that holds a list of its own kind": lambda listed: find(
                {"$or": listed(elements(40, {30: {"tags": ListedAgain(["a"])}}))}),
            "an element that holds its group": self_containing,
            "one list for both groups": twice,
            "an unknown collection, then an element that does not convert": lambda listed: find(
                {"$or": listed(elements(40, {30: {"price": object()}}))}, collection="Nope"),
            "an unknown collection": lambda listed: find({"$or": listed(elements(40))}, collection="Nope"),
            "a command that does not convert after its filter": lambda listed: find(
                {"$or": listed(elements(40))}, projection={"title": object()}),
            "a projection refused after the group": lambda listed: find(
                {"$or": listed(elements(40))}, projection={"title": {"$slice": 1}}),
            "a count": lambda listed: find({"$or": listed(elements(40))}, kind="countDocuments"),
            "a filter key given twice": lambda listed: find({"$or": listed(elements(40)), TwinKey("$or"): [{"price": 1}]}),
            "a command key given twice": lambda listed: {"kind": "find", "collection": "Book",
                                                         "filter": {"$or": listed(elements(40))},
                                                         TwinKey("filter"): {"price": 1}},
        }
        for name, make in cases.items():
            for backend in ("sqlite", "pg", "mysql"):
                with self.subTest(name, backend=backend):
                    self.assertEqual(self.outcome(backend, make(list)), self.outcome(backend, make(ListedAgain)))

    def test_errors_of_the_elements_themselves(self):
        group = elements(40, {7: {"meta": 5}, 30: {"price": object()}})
        with self.assertRaises(TypeError):
            self.reg.dialect_translate("sqlite", {"kind": "find", "collection": "Book", "filter": {"$or": group}})
        with self.assertRaises(RuntimeError) as caught:
            self.reg.dialect_translate("sqlite", {"kind": "find", "collection": "Book",
                                                  "filter": {"$or": elements(40, {7: {"meta": 5}, 30: 5})}})
        self.assertIn("$or", str(caught.exception))


class Text(str):
    """A str of a subclass: its text is bound as any str's, and comes back as a plain str."""


def typed(value):
    """The value with the exact type of every str, list and dict spelled out."""
    if isinstance(value, dict):
        return ("dict", type(value) is dict, [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", type(value) is list, [typed(v) for v in value])
    return (type(value).__name__, repr(value))


def first_difference(a, b, at="result"):
    """Where two typed values first differ (a short text), or None."""
    if a == b:
        return None
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)) and len(a) == len(b):
        return next(d for i, (x, y) in enumerate(zip(a, b)) if (d := first_difference(x, y, f"{at}[{i}]")))
    return f"{at}: {str(a)[:200]} != {str(b)[:200]}"


TEXTS = ["", "Alpha", "a\x00b", "ü名", "😀", "it's \"quoted\" `here`", "x" * 70, "y" * 100_000, "\u00ff" * 3]


class BoundTexts(unittest.TestCase):
    """The texts a find compares with come back in its bound values as the very texts given, each an
    exact str, in every place a filter may hold them, whether given as exact strs or as strs of a
    subclass; a text no str holds is refused as before; nothing the host handed in is kept."""

    def setUp(self):
        self.reg = quarnel_py.Registry()
        self.reg.register(BOOK)

    def outcome(self, backend, cmd):
        try:
            return typed(self.reg.dialect_translate(backend, cmd))
        except Exception as error:  # the kind and text of any error are what is compared
            return type(error).__name__, str(error)

    def test_each_place_binds_the_texts_given(self):
        def filters(texts, other):
            many = [{"title": t} for t in texts * 4]
            return {
                "equality": {"title": texts[0]},
                "fields of one filter": {"title": texts[0], "tags": texts[-1], "meta.lang": texts[1 % len(texts)]},
                "in": {"title": {"$in": texts}},
                "in and nin on one field": {"title": {"$in": texts, "$nin": texts[::-1], "$ne": texts[0]}},
                "in beside other values": {"title": {"$in": [None, 1, *texts, 2.5, True]}},
                "not in": {"title": {"$not": {"$in": texts}}},
                "in on a JSON path": {"meta.lang": {"$in": [*texts, 3, None]}},
                "in on a field with no column": {"nosuch": {"$in": texts}},
                "short or": {"$or": many[:3]},
                "long or": {"$or": many},
                "long nor of several fields": {"$nor": [{"title": t, "tags": t} for t in texts * 4]},
                "long or of ins": {"$or": [{"title": {"$in": [t, other]}} for t in texts * 4]},
                "regex": {"title": {"$regex": texts[0]}},
                "and": {"$and": [{"title": {"$in": texts}}, {"title": texts[0]}]},
            }

        cases = {"tricky texts": TEXTS, "one text": ["Alpha"], "many texts": [f"value-{i:05d}" for i in range(3000)]}
        for name, texts in cases.items():
            for place in filters(texts, "z"):
                for backend in ("sqlite", "pg", "mysql"):
                    with self.subTest(name, place=place, backend=backend):
                        given = filters(texts, "z")[place]
                        of_subclass = filters([Text(t) for t in texts], Text("z"))[place]
                        exact = self.outcome(backend, {"kind": "find", "collection": "Book", "filter": given})
                        plain = self.outcome(backend, {"kind": "find", "collection": "Book", "filter": of_subclass})
                        self.assertIsNone(first_difference(exact, plain))

    def test_a_text_no_str_holds_is_refused(self):
        for flt in ({"title": "\ud800"}, {"title": {"$in": ["a", "\udc00"]}},
                    {"$or": [{"title": "\ud800" if i == 20 else "a"} for i in range(30)]}):
            with self.subTest(flt=flt), self.assertRaises(UnicodeEncodeError):
                self.reg.dialect_translate("sqlite", {"kind": "find", "collection": "Book", "filter": flt})

    def test_texts_after_longer_and_shorter_ones_are_bound_as_given(self):
        def texts(lengths, mark):
            return [f"{mark}{i:04d}".ljust(n, mark) for i, n in enumerate(lengths)]

        rounds = [texts([16, 17, 40, 300, 16] * 20, "a"), texts([300, 200] * 20, "b"), texts([17] * 100, "c"),
                  texts([16, 90, 33, 32, 31, 64, 65] * 30, "d"), texts([250] * 10 + [16] * 50, "é")]
        for backend in ("sqlite", "pg", "mysql"):
            for given in rounds:
                for flt, bound in (({"title": {"$in": given}}, given),
                                   ({"$or": [{"title": t} for t in given[:5]]}, given[:5]),
                                   ({"title": {"$nin": given}, "meta.lang": given[-1]}, [given[-1], *given])):
                    with self.subTest(backend=backend, flt=str(flt)[:60]):
                        translated = self.reg.dialect_translate(backend, {"kind": "find", "collection": "Book",
                                                                          "filter": flt})
                        self.assertEqual(translated["stmts"][0]["params"], bound)

    def test_long_lists_one_after_another_bind_their_own_texts(self):
        # Long lists take the buffers an earlier translation left (its text, its values, its texts'
        # storage): each must still bind its own texts, every one in its place, and mark each once.
        def texts(n, mark):
            return [f"{mark} title {i:05d}" + mark * (i % 7) for i in range(n)]

        rounds = [texts(9000, "a"), texts(5000, "é"), texts(12000, "c"), texts(20, "d"), texts(9000, "名")]
        for backend in ("sqlite", "pg", "mysql"):
            for given in rounds:
                for flt in ({"title": {"$in": given}}, {"title": {"$nin": given}}):
                    with self.subTest(backend=backend, size=len(given), op=next(iter(flt["title"]))):
                        stmt = self.reg.dialect_translate(backend, {"kind": "find", "collection": "Book",
                                                                    "filter": flt})["stmts"][0]
                        self.assertEqual(stmt["params"], given)
                        marks = stmt["text"].count("?") if backend != "pg" else stmt["text"].count("$")
                        self.assertEqual(marks, len(given))

    def test_the_texts_given_are_not_kept(self):
        texts = [f"kept-{i}" for i in range(40)]
        cmd = {"kind": "find", "collection": "Book",
               "filter": {"title": {"$in": texts}, "$or": [{"title": t} for t in texts]}}
        refs = [sys.getrefcount(t) for t in texts]
        for backend in ("sqlite", "pg", "mysql"):
            translated = self.reg.dialect_translate(backend, cmd)
            self.assertEqual(translated["stmts"][0]["params"], texts * 2)
            del translated
        self.assertEqual([sys.getrefcount(t) for t in texts], refs)


if __name__ == "__main__":
    unittest.main()
