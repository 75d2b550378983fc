#!/usr/bin/env python3
"""The planning road as a host walks it through quarnel_py, timed side by side with a floor.

For every case the module is called with the inputs of bench/road.json (the same ones the C++
benchmarks use), and its result is dumped to JSON text once. The floor is what the host would pay
anyway: json.loads building the very same result objects from that text (receiving the result from
any JSON-speaking service), plus the host's own share of the call where it has one: reading every
input row for restore_rows and merge_federated, the host callable's own calls for prepare_query,
reading the model definitions for register. Module and floor are timed in alternation, many
repetitions each, and the tables show the medians and their ratio (module / floor); the ratio is the
figure to compare between machines, since absolute times vary.

The scaled roads run at two sizes 10x apart and show the cost per element at each: on a linear road
the per-element cost at the larger size stays close to the smaller size's (the growth column). Both
sizes of a road are timed in one alternation, so that a machine slowing down for a while does not
show as growth. The added column is the per-element cost the larger size adds, beside what it adds
to the floor: a result too large for the caches costs every maker of its objects more per object,
the floor too, and that share of the growth is the machine's, not the road's.

The cases of a SQL host read their rows from an in-memory SQLite database of generated books, authors
and reviews (road.json "library"), written and read through the module's own plans and
examples/sqlite_host.py's binding, so the rows are those a SQL host gets. Whole requests (a paged read
with relations on PostgreSQL, an insert and an update through the creator probe on SQLite) are timed
as one call each, their floor being json.loads of every module result of the request plus the host's
own steps and reading every row. The plain find is also translated by bench/plain_find.py, a
plain-Python translator, which is the floor of the module's plan and translation of it.

With --baseline DIR, a second build of the module (DIR holds its quarnel_py*.so, e.g. the build/core-py
of an older tree) is loaded next to the first and every case is timed on both in the same run, so the
before and after columns share the machine's state.

Run from anywhere: bench/host_road.py (or python3 bench/host_road.py). It uses the module in
build/core-py (or $QUARNEL_BUILD/core-py) and, when the running interpreter cannot load it, starts
again under the interpreter the module was built against (named in build/python313).
"""

import argparse
import collections
import copy
import gc
import importlib.util
import itertools
import json
import math
import os
import random
import sqlite3
import statistics
import sys
import time
from pathlib import Path

from plain_find import PlainFind

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("QUARNEL_BUILD", ROOT / "build"))
ROAD = Path(__file__).resolve().parent / "road.json"
REEXEC_MARK = "QUARNEL_HOST_ROAD_REEXEC"


def import_module():
    sys.path.insert(0, str(BUILD / "core-py"))
    try:
        import quarnel_py
        return quarnel_py
    except ImportError as error:
        interpreter = BUILD / "python313"
        if interpreter.exists() and not os.environ.get(REEXEC_MARK):
            python = interpreter.read_text().strip()
            os.environ[REEXEC_MARK] = "1"
            os.execv(python, [python, "-B", *sys.argv])
        sys.exit(f"cannot import quarnel_py from {BUILD / 'core-py'} ({error}); build it with scripts/build")


def load_module_from(directory):
    """A second copy of the module from another build: its own shared object, its own state."""
    found = sorted(Path(directory).glob("quarnel_py*.so"))
    if not found:
        sys.exit(f"no quarnel_py*.so in {directory}")
    spec = importlib.util.spec_from_file_location("quarnel_py", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- The inputs: the same formulas as bench/road.cpp. -------------------------------------------------

def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def book(i):
    return {"_id": f"b{i:04d}", "title": f"Book {i}", "price": i % 97, "rating": (i % 50) / 10,
            "published": i % 3 != 0, "tags": [f"t{i % 7}", "all"], "meta": {"pages": 100 + i, "lang": "en"},
            "authorId": f"a{i % 20}", "createdBy": "m1" if i % 2 else "m2"}


def book_row(i):
    doc = book(i)
    return {"_id": doc["_id"], "title": doc["title"], "price": doc["price"], "rating": doc["rating"],
            "published": 1 if doc["published"] else 0, "tags": compact(doc["tags"]), "meta": compact(doc["meta"]),
            "__present": ",_id,meta,price,published,rating,tags,title,"}


def projected_keys(command):
    """The keys a command's projection keeps: its "projection", or the last stage's "$project"."""
    projection = command.get("projection")
    stages = command.get("pipeline")
    if stages and "$project" in stages[-1]:
        projection = stages[-1]["$project"]
    return [key for key, keep in (projection or {}).items() if keep]


def federated_rows(model, n, one_key):
    """What the host fetched for one federated unit: `n` rows of the model. On one key, every title
    names the same author and every person carries that id."""
    if model == "Title":
        return [{"_id": f"b{i}", "title": f"Book {i}", "price": i % 97,
                 "authorId": "p0" if one_key else f"p{(i * 7) % n}"} for i in range(n)]
    if model == "Person":
        return [{"_id": "p0" if one_key else f"p{i}", "name": f"Person {i}"} for i in range(n)]
    return [{"_id": f"r{i}", "stars": i % 5, "bookId": f"b{i // 2}"} for i in range(n)]


def or_filter(n):
    """`n` branches alternating between two columns, so that no backend can fold them into one IN."""
    return {"$or": [{"price": i} if i % 2 == 0 else {"title": f"Book {i}"} for i in range(n)]}


def in_filter(n):
    return {"price": {"$in": list(range(n))}}


# Values of a string column as a host sends them: titles and names of 10 to 20 characters, some of
# them not ASCII.
STRING_STEMS = ("Night Library", "Café Überall", "夜の図書館", "Sea of Glass")


def string_value(i):
    return f"{STRING_STEMS[i % len(STRING_STEMS)]} {i}"


def integer_value(i):
    return 1000 + 37 * i


def list_in_filter(column, value, n):
    return {column: {"$in": [value(i) for i in range(n)]}}


def list_or_filter(column, value, n):
    """`n` equalities on one column, which a backend may fold into one IN."""
    return {"$or": [{column: value(i)} for i in range(n)]}


# The list roads: (the values' name, the column, the value formula).
LISTS = (("strings", "title", string_value), ("integers", "price", integer_value))


def small_model(i):
    return {"name": f"M{i}", "timestamps": False, "fields": {"name": "string", "rank": "int"}}


def wide_model(n):
    return {"name": "Wide", "timestamps": False, "fields": {f"k{i}": "string" for i in range(n)}}


def related_model(n):
    """A model naming `n` "one" relations, all to the authors."""
    relation = {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"}
    return {"name": "Related", "collection": "related", "timestamps": False,
            "fields": {"title": "string", "authorId": "string"},
            "relations": {f"r{i}": dict(relation) for i in range(n)}}


def related_gql(n):
    return "Related { title, " + ", ".join(f"r{i} {{ name }}" for i in range(n)) + " }"


def related_rows(shape, count):
    """`count` rows as the join of every relation would return them: row k names author a{k} in every
    relation. A column of the model itself has a one-step path, a relation's column two steps."""
    rows = []
    for k in range(count):
        own = {"_id": f"w{k}", "title": f"Related {k}", "__present": ",_id,authorId,title,"}
        related = dict(author(k), __present=",_id,name,")
        row = {column["alias"]: (own if len(column["path"]) == 1 else related)[column["path"][-1]]
               for column in shape["columns"]}
        row[shape["present"]] = own["__present"]
        rows.append(row)
    return rows


def demo_host():
    """examples/sqlite_host.py, whose own host steps (binding a parameter for SQLite, putting phase
    one's ids into the second command) the SQL cases take as they are."""
    sys.path.insert(0, str(ROOT / "examples"))
    import sqlite_host
    return sqlite_host


def gql_fields(gql):
    """The top-level field names of a selection without relations."""
    return [name.strip() for name in gql[gql.index("{") + 1:gql.rindex("}")].split(",")]


# --- The SQL host's tables: generated rows in an in-memory SQLite database. ------------------------------

def author(j):
    return {"_id": f"a{j}", "name": f"Author {j}"}


def reviews_of(i):
    return [{"_id": f"r{i:04d}-{k}", "stars": (i + k) % 5 + 1, "body": f"Review {k} of book {i}",
             "bookId": f"b{i:04d}"} for k in range(i % 5)]


class Library:
    """The books, authors and reviews of road.json's "library" in an in-memory SQLite database, written
    through the module's own insert plans, so that every row read back is one a SQL host would get."""

    def __init__(self, road):
        demo = demo_host()
        self.conn = sqlite3.connect(":memory:")
        self.bind = demo.bind
        self.write_rows = None
        reg = road.reg
        for model in road.doc["models"]:
            fields = demo.table_fields(model)
            columns = "".join(f', "{name}" {demo.SQLITE_TYPES[kind]}' for name, kind in sorted(fields.items()))
            table = model.get("collection", model["name"])
            self.conn.execute(f'CREATE TABLE "{table}" ("_id" TEXT PRIMARY KEY{columns}, __present TEXT)')
        sizes = road.doc["library"]
        books = [book(i) for i in range(sizes["books"])]
        self.write(reg, "Author", [author(j) for j in range(sizes["authors"])])
        self.write(reg, "Book", books)
        self.write(reg, "Review", [review for i in range(sizes["books"]) for review in reviews_of(i)])

    def write(self, reg, model, docs, chunk=500):
        for start in range(0, len(docs), chunk):
            part = docs[start:start + chunk]
            plan = reg.plan_insert_many(model, part, 0, [doc["_id"] for doc in part], None)
            self.run(reg.dialect_translate("sqlite", plan["command"]))

    def written(self, reg, ctx, write):
        """The probe's rows and the returned rows of road.json's "write", run once on the tables."""
        if self.write_rows is None:
            model, ids, change, now = (write[key] for key in ("model", "ids", "change", "now"))
            self.run(reg.dialect_translate("sqlite", reg.plan_insert_many(model, write["docs"], now, ids, ctx)["command"]))
            probe = reg.dialect_translate("sqlite", reg.plan_update(model, {"_id": ids[0]}, change, None, now, ctx)["needsProbe"])
            found_rows = self.run(probe)
            found = reg.restore_rows(row_shape(probe), found_rows)
            planned = reg.plan_update(model, {"_id": ids[0]}, change, None, now, ctx,
                                      probe_found=bool(found), probe_doc=found[0] if found else None)
            returned = self.run(reg.dialect_translate("sqlite", planned["command"]))
            if len(found_rows) != 1 or len(returned) != 1:
                raise SystemExit("the write's probe or update did not give its one row")
            self.write_rows = found_rows, returned
        return self.write_rows

    def run(self, translated):
        """The rows of the last statement with a row shape, as dicts keyed by the cursor's column names."""
        rows = []
        for stmt in translated["stmts"]:
            cursor = self.conn.execute(stmt["text"], [self.bind(p) for p in stmt["params"]])
            if stmt["rowShape"] is not None:
                names = [d[0] for d in cursor.description]
                rows = [dict(zip(names, row)) for row in cursor.fetchall()]
        return rows


def as_postgres(rows, sqlite_shape, postgres_shape):
    """The rows of a SQLite statement as PostgreSQL hands the same plan's rows to its host: booleans as
    bool, jsonb cells parsed (psycopg decodes them). The two statements must name the same columns."""
    aliases = [column["alias"] for column in sqlite_shape["columns"]]
    if aliases != [column["alias"] for column in postgres_shape["columns"]] \
            or sqlite_shape["present"] != postgres_shape["present"]:
        raise SystemExit("the SQLite and PostgreSQL statements name different columns")
    bools = [c["alias"] for c in postgres_shape["columns"] if c["bool"]]
    texts = [c["alias"] for c in postgres_shape["columns"] if c["json"]]
    out = []
    for row in rows:
        row = dict(row)
        for alias in bools:
            row[alias] = None if row[alias] is None else bool(row[alias])
        for alias in texts:
            row[alias] = None if row[alias] is None else json.loads(row[alias])
        out.append(row)
    return out


# --- The cases. ----------------------------------------------------------------------------------------

class Case:
    """One call to time. `floor` is None for the json.loads of the result alone; otherwise it is given
    the result's JSON text and returns the floor's callable. `aim` is the ratio above which the case is
    marked, where it is not --aim: the module's plain find aims at its floor, the plain-Python
    translator (not the module's) at nothing."""

    def __init__(self, call, floor=None, aim=None):
        self.call = call
        self.floor = floor
        self.aim = aim


class Lazy:
    """A case whose inputs are made only when it runs: `setup` returns the Case."""

    def __init__(self, setup):
        self.setup = setup


def made(case):
    return case.setup() if isinstance(case, Lazy) else case


def read_rows(rows):
    """Every cell of every row touched once, at C speed: the least a host-side restoration reads."""
    collections.deque(itertools.chain.from_iterable(map(dict.values, rows)), maxlen=0)


_library = None


def library(road):
    """The SQL host's tables, made once (through the first road's module) for every road."""
    global _library
    if _library is None:
        _library = Library(road)
    return _library


def row_shape(translated):
    """The row shape of the last statement that has one, whose rows the host restores."""
    return [stmt["rowShape"] for stmt in translated["stmts"] if stmt["rowShape"] is not None][-1]


# A few conditions on which the plain-Python translator must find the same rows as the module's SQL.
PLAIN_FIND_CHECKS = (
    {"$or": [{"price": {"$lt": 5}}, {"title": {"$in": ["Book 7", "Book 8", None]}}], "published": {"$ne": False}},
    {"tags": "t3", "rating": {"$gte": 2.5, "$lt": 4}},
    {"price": {"$nin": [1, 2, 3]}, "meta": {"pages": 150, "lang": "en"}},
    {"$and": [{"createdBy": "m1"}, {"price": {"$gt": 90}}], "authorId": {"$in": ["a1", "a3"]}},
    {"tags": ["t2", "all"], "title": {"$ne": "Book 2"}},
)


class Road:
    def __init__(self, quarnel_py):
        self.module = quarnel_py
        self.doc = json.loads(ROAD.read_text(encoding="utf-8"))
        self.reg = quarnel_py.Registry()
        for model in self.doc["models"]:
            self.reg.register(model)
        self.label = lambda doc: f"{doc.get('title')} ({doc.get('price')})"
        self.reg.set_fn("label", self.label)
        self.ctx = self.doc["ctx"]
        self.rows = self.doc["rows"]
        self.federated = self.doc["federated"]
        self.fed_reg = quarnel_py.Registry()
        for model in self.federated["models"]:
            self.fed_reg.register(model)
        self.find = self.plan("plain")["commands"][0]
        self.shape = self.reg.dialect_translate("sqlite", self.find)["stmts"][0]["rowShape"]

    def plan(self, name):
        query = self.doc["queries"][name]
        return self.reg.plan_query(query["gql"], query["params"], self.ctx)

    def plan_federated(self, gql, params=None):
        return self.fed_reg.plan_federated(gql, params or {}, self.ctx, self.federated["dsConfig"])

    def cases(self):
        """(name, Case) for every fixed-size case."""
        reg, ctx = self.reg, self.ctx
        out = [("GQL parse (inject_depends)", Case(lambda: reg.inject_depends(self.doc["parse"])))]
        for name in ("plain", "relations_paging", "relation_predicate", "grouped"):
            query = self.doc["queries"][name]
            out.append((f"plan_query {name}", Case(lambda q=query: reg.plan_query(q["gql"], q["params"], ctx))))
        aggregate = self.plan("grouped")["commands"][0]
        for kind, command in (("find", self.find), ("aggregate", aggregate)):
            for backend in self.doc["backends"]:
                out.append((f"dialect_translate {kind} {backend}",
                            Case(lambda b=backend, c=command: reg.dialect_translate(b, c))))
        out.append((f"restore_rows {self.rows} rows", self.restore_case(self.rows)))
        computed = self.plan("computed")
        keys = projected_keys(computed["commands"][0])
        items = [{k: v for k, v in book(i).items() if k in keys} for i in range(self.rows)]
        postprocess = computed["postprocess"]
        label = self.label

        def prepare_floor(text):
            return lambda: ([label(item) for item in items], json.loads(text))
        out.append((f"prepare_query {self.rows} docs",
                    Case(lambda: reg.prepare_query(postprocess, items, ctx), prepare_floor)))
        scalars = self.plan("scalars")
        shape = reg.dialect_translate("sqlite", scalars["commands"][0])["stmts"][0]["rowShape"]
        restored = reg.restore_rows(shape, [book_row(i) for i in range(self.rows)])
        plain = scalars["postprocess"]
        out.append((f"prepare_query {self.rows} restored docs",
                    Case(lambda: reg.prepare_query(plain, restored, ctx))))
        out.append(("can_read (a request context)", Case(lambda: reg.can_read("Book", ctx))))
        fed = self.federated
        out.append(("plan_federated three units",
                    Case(lambda: self.plan_federated(fed["gql"], fed["params"]))))
        # The SQL host's cases read their rows from the generated tables: made when first run.
        for n in self.doc["restoredRowCounts"]:
            rows = f"{n} row{'' if n == 1 else 's'}"
            out.append((f"restore_rows {rows} of a find", Lazy(lambda n=n: self.sql_restore_case("plain", n))))
            out.append((f"restore_rows {rows} with relations", Lazy(lambda n=n: self.sql_restore_case("joined", n))))
        # A host that translates per request hands every restoration a shape of its own, which the
        # module reads afresh; one that keeps its statements hands the same shape again (above).
        for n in (n for n in self.doc["restoredRowCounts"] if n <= 1):
            rows = f"{n} row{'' if n == 1 else 's'}"
            for query, kind in (("plain", "of a find"), ("joined", "with relations")):
                out.append((f"restore_rows {rows} {kind}, new shape",
                            Lazy(lambda n=n, query=query: self.sql_restore_case(query, n, fresh=True))))
        out.append(("plain find: Python translator", Lazy(lambda: self.plain_find_cases()[0])))
        out.append(("plain find: plan_query + dialect_translate", Lazy(lambda: self.plain_find_cases()[1])))
        out.append(("SQL read request (postgres, 50 documents)", Lazy(self.request_case)))
        out.append(("insert + probed update (sqlite)", Lazy(self.write_case)))
        return out

    # Each scaled road: (name, sizes, the Case at size n).
    def scaled(self):
        sizes = self.doc["scaled"]
        return [
            ("merge_federated rows per side", sizes["mergeRowsPerSide"], self.merge_case),
            ("merge_federated one key, one edge", sizes["mergeOneKey"], self.merge_one_key_case),
            ("dialect_translate $or branches", sizes["orBranches"], lambda n: self.translate_case(or_filter(n))),
            ("dialect_translate $in values", sizes["inValues"], lambda n: self.translate_case(in_filter(n))),
            *((f"dialect_translate {kind} {values} {backend}", sizes["listValues"],
               lambda n, f=make, c=column, v=value, b=backend: self.translate_case(f(c, v, n), b))
              for kind, make in (("$in", list_in_filter), ("$or", list_or_filter))
              for values, column, value in LISTS for backend in self.doc["backends"]),
            ("register models + translate", sizes["registeredModels"], self.register_case),
            ("restore_rows rows", sizes["restoredRows"], self.restore_case),
            ("restore_rows rows with relations", sizes["joinedRows"], lambda n: self.sql_restore_case("joined", n)),
            ("restore_rows 4 rows, relations named", sizes["wideRelations"], self.wide_shape_case),
            ("plan_query group keys", sizes["groupKeys"], self.group_keys_case),
            ("plan_query repeated relation", sizes["repeatedRelations"], self.repeated_relation_case),
        ]

    def merge_case(self, n, gql=None, one_key=False):
        fed = self.federated
        plan = self.plan_federated(gql or fed["gql"], None if gql else fed["params"])
        results = [federated_rows(source["model"], n, one_key) for source in plan["sources"]]
        merge = self.fed_reg.merge_federated

        def floor(text):
            return lambda: ([read_rows(rows) for rows in results], json.loads(text))
        return Case(lambda: merge(plan, results), floor)

    def merge_one_key_case(self, n):
        return self.merge_case(n, self.federated["oneEdgeGql"], one_key=True)

    def translate_case(self, condition, backend="sqlite"):
        command = dict(self.find, filter=condition)
        return Case(lambda: self.reg.dialect_translate(backend, command))

    def register_case(self, n):
        models = [small_model(i) for i in range(n)]
        probe = self.module.Registry()
        probe.register(models[-1])
        last = models[-1]["name"]
        command = probe.plan_query(f"{last}(condition: @c) {{ name, rank }}", {"c": {"rank": {"$gte": 1}}},
                                   None)["commands"][0]
        module = self.module

        def call():
            reg = module.Registry()
            for model in models:
                reg.register(model)
            return reg.dialect_translate("sqlite", command)
        models_text = json.dumps(models)
        return Case(call, lambda text: lambda: (json.loads(models_text), json.loads(text)))

    def restore_case(self, n):
        rows = [book_row(i) for i in range(n)]
        shape, restore = self.shape, self.reg.restore_rows
        return Case(lambda: restore(shape, rows), lambda text: lambda: (read_rows(rows), json.loads(text)))

    def sql_restore_case(self, query, n, fresh=False):
        """The first `n` rows of a query's SQLite statement, run on the generated tables, restored with
        that statement's row shape; `fresh`: with one of 64 copies of it in turn, none handed again
        soon enough to be kept, as a host that translates per request hands them."""
        translated = self.reg.dialect_translate("sqlite", self.plan(query)["commands"][0])
        rows = library(self).run(translated)[:n]
        if len(rows) < n:
            raise SystemExit(f"the tables give {len(rows)} rows of {query}, fewer than {n}")
        shape, restore = row_shape(translated), self.reg.restore_rows

        def floor(text):
            return lambda: (read_rows(rows), json.loads(text))
        if not fresh:
            return Case(lambda: restore(shape, rows), floor)
        shapes = itertools.cycle([copy.deepcopy(shape) for _ in range(64)])
        return Case(lambda: restore(next(shapes), rows), floor)

    def wide_shape_case(self, n):
        """Four rows of a shape naming `n` relations: the rows are made for the shape, since no SQL
        backend joins that many tables in one statement."""
        reg = self.module.Registry()
        for model in self.doc["models"]:
            if model["name"] == "Author":
                reg.register(model)
        reg.register(related_model(n))
        command = reg.plan_query(related_gql(n), {}, None)["commands"][0]
        shape = row_shape(reg.dialect_translate("sqlite", command))
        rows = related_rows(shape, 4)
        return Case(lambda: reg.restore_rows(shape, rows), lambda text: lambda: (read_rows(rows), json.loads(text)))

    def plain_find_cases(self):
        """The plain find by the plain-Python translator of bench/plain_find.py, and by the module; the
        translator is the module's floor."""
        query = self.doc["queries"]["plain_find"]
        gql, params = query["gql"], query["params"]
        fields = gql_fields(gql)
        finder = PlainFind(next(model for model in self.doc["models"] if model["name"] == "Book"))
        self.check_plain_find(finder, fields)
        reg, ctx = self.reg, self.ctx
        condition, sort, limit = params["c"], params["s"], params["n"]

        def python():
            return finder.translate(fields, condition, sort, limit)

        def module():
            return reg.dialect_translate("sqlite", reg.plan_query(gql, params, ctx)["commands"][0])
        return Case(python, aim=math.inf), Case(module, lambda _: python, aim=1.0)

    def check_plain_find(self, finder, fields):
        """The translator finds the very rows the module's SQL finds, and refuses a name the model does
        not declare; otherwise the comparison would be with a stub."""
        query = self.doc["queries"]["plain_find"]
        tables = library(self)
        for condition in (query["params"]["c"], *PLAIN_FIND_CHECKS):
            params = dict(query["params"], c=condition)
            translated = self.reg.dialect_translate("sqlite", self.reg.plan_query(query["gql"], params, self.ctx)["commands"][0])
            wanted = [{name: row[name] for name in ["_id", *fields]} for row in tables.run(translated)]
            mine = finder.translate(fields, condition, params["s"], params["n"])
            got = [dict(zip(mine["columns"], row))
                   for row in tables.conn.execute(mine["text"], mine["params"]).fetchall()]
            if not wanted or got != wanted:
                raise SystemExit(f"bench/plain_find.py finds other rows than the module for {compact(condition)}")
        for hostile in ({"PASSWORD": 1}, {"$or": [{"price": 1}, {"__present": ",x,"}]}, {"price": {"$where": "1"}}):
            try:
                finder.translate(fields, hostile)
            except ValueError:
                continue
            raise SystemExit(f"bench/plain_find.py let {compact(hostile)} through")

    def request_case(self):
        """A page of a two-phase read as the demo host runs it, on PostgreSQL: plan, translate the first
        command, restore its rows, put their ids into the second command, translate it, restore its rows,
        put them in page order, finish them (prepare_query, strip_query). The rows are the SQLite
        statements' rows of the same plan (same column names) as PostgreSQL hands them."""
        query = self.doc["queries"]["request"]
        gql, params = query["gql"], query["params"]
        reg, ctx, tables = self.reg, self.ctx, library(self)
        fill_ids = demo_host().fill_ids
        plan = reg.plan_query(gql, params, ctx)
        if plan["mode"] != "two_phase":
            raise SystemExit(f"the request planned as {plan['mode']}, not as two phases")

        def rows_of(command):
            """The command's rows as PostgreSQL hands them, which restore to the documents SQLite's do."""
            sqlite, postgres = (reg.dialect_translate(backend, command) for backend in ("sqlite", "postgres"))
            rows = tables.run(sqlite)
            converted = as_postgres(rows, row_shape(sqlite), row_shape(postgres))
            if reg.restore_rows(row_shape(postgres), converted) != reg.restore_rows(row_shape(sqlite), rows):
                raise SystemExit("the rows made as PostgreSQL hands them restore to other documents")
            return converted, row_shape(postgres)
        ids_rows, ids_shape = rows_of(plan["commands"][0])
        ids = [doc["_id"] for doc in reg.restore_rows(ids_shape, ids_rows)]
        page_rows, _ = rows_of(fill_ids(plan["commands"][1], ids))
        if len(ids) != params["n"]:
            raise SystemExit(f"the request's page holds {len(ids)} documents")

        def call():
            plan = reg.plan_query(gql, params, ctx)
            first = reg.dialect_translate("postgres", plan["commands"][0])
            found = reg.restore_rows(row_shape(first), ids_rows)
            ids = [doc["_id"] for doc in found]
            second = reg.dialect_translate("postgres", fill_ids(plan["commands"][1], ids))
            docs = reg.restore_rows(row_shape(second), page_rows)
            ordered = reg.restore_sort_order(docs, ids, plan["sort"])
            prepared = reg.prepare_query(plan["postprocess"], ordered["items"], ctx)
            return [plan, first, found, second, docs, ordered, prepared,
                    reg.strip_query(plan["postprocess"], prepared["items"])]
        second_command = plan["commands"][1]

        def floor(text):
            return lambda: (read_rows(ids_rows), read_rows(page_rows), fill_ids(second_command, ids),
                            json.loads(text))
        return Case(call, floor)

    def write_case(self):
        """An insert, then an update by the documents' creator, as the demo host makes them on SQLite:
        plan_insert_many and its translation; plan_update answering needsProbe, the probe translated and
        its row restored; plan_update again with what the probe found, translated, the returned row
        restored and completed by apply_write_defaults. The rows are those the tables gave."""
        write = self.doc["write"]
        model, docs, ids, change, now = (write[key] for key in ("model", "docs", "ids", "change", "now"))
        reg, ctx = self.reg, self.ctx
        target = {"_id": ids[0]}
        probe_rows, returned_rows = library(self).written(reg, ctx, write)

        def call():
            inserted = reg.plan_insert_many(model, docs, now, ids, ctx)
            insert = reg.dialect_translate("sqlite", inserted["command"])
            first = reg.plan_update(model, target, change, None, now, ctx)
            probe = reg.dialect_translate("sqlite", first["needsProbe"])
            found = reg.restore_rows(row_shape(probe), probe_rows)
            planned = reg.plan_update(model, target, change, None, now, ctx,
                                      probe_found=bool(found), probe_doc=found[0] if found else None)
            update = reg.dialect_translate("sqlite", planned["command"])
            returned = reg.restore_rows(row_shape(update), returned_rows)
            return [inserted, insert, first, probe, found, planned, update, returned,
                    reg.apply_write_defaults(model, returned[0], ctx)]
        # The host's own share: the rows read, and its computed field's callable, which the module calls
        # once per inserted document and once for the completed row, as the prepare_query floors count it.
        label, written = self.label, [*docs, returned_rows[0]]

        def floor(text):
            return lambda: (read_rows(probe_rows), read_rows(returned_rows), [label(doc) for doc in written],
                            json.loads(text))
        return Case(call, floor)

    def group_keys_case(self, n):
        reg = self.module.Registry()
        reg.register(wide_model(n))
        keys = [f"k{i}" for i in range(n)]
        gql = f"Wide(group: @g) {{ {', '.join(keys)} }}"
        params = {"g": {"by": keys}}
        return Case(lambda: reg.plan_query(gql, params, None))

    def repeated_relation_case(self, n):
        """One relation selected n times over, which the planner folds into one lookup."""
        gql = "Book { title " + "author { name } " * n + "}"
        reg, ctx = self.reg, self.ctx
        return Case(lambda: reg.plan_query(gql, {}, ctx))


# --- The worst cases: inputs that made a road super-linear, each timed as one call. --------------------

class Worst:
    """Each case is (name, setup): setup builds the inputs, untimed, and returns the call to time."""

    def __init__(self, road):
        self.road = road
        self.module = road.module

    def cases(self):
        return [
            ("register: the 4,000th model", lambda: self.nth_registration(4000)),
            ("dialect_translate find, 4,000 models registered", lambda: self.translate_among(4000)),
            ("register 16,000 models", lambda: self.register_all(16000)),
            ("dialect_translate of an update setting 20,000 fields", lambda: self.update_fields(20000)),
            ("merge_federated 20,000 x 20,000 rows on one key", lambda: self.merge_one_edge(20000, 20000, 1)),
            ("merge_federated 100,000 x 100,000 rows over 10 keys", lambda: self.merge_one_edge(100000, 100000, 10)),
            ("plan_query grouped by 20,000 keys", lambda: self.road.group_keys_case(20000).call),
            ("process_node trims 40,000 keys given sorted", lambda: self.trim_keys(40000, False)),
            ("process_node trims 40,000 keys given unsorted", lambda: self.trim_keys(40000, True)),
        ]

    def filled(self, n):
        reg = self.module.Registry()
        for i in range(n):
            reg.register(small_model(i))
        return reg

    def nth_registration(self, n):
        reg = self.filled(n - 1)
        model = small_model(n - 1)
        return lambda: reg.register(model)

    def translate_among(self, n):
        reg = self.filled(n)
        for model in self.road.doc["models"]:
            reg.register(model)
        find = self.road.find
        return lambda: reg.dialect_translate("sqlite", find)

    def register_all(self, n):
        models = [small_model(i) for i in range(n)]

        def call():
            reg = self.module.Registry()
            for model in models:
                reg.register(model)
        return call

    def update_fields(self, n):
        """An update setting each of n fields, on SQLite."""
        reg = self.module.Registry()
        reg.register(dict(wide_model(n), collection="wide"))
        command = {"kind": "updateMany", "collection": "wide", "namespace": None, "source": "default", "filter": {},
                   "update": {"$set": {f"k{i}": f"v{i}" for i in range(n)}}}
        return lambda: reg.dialect_translate("sqlite", command)

    def trim_keys(self, n, shuffled):
        """One document with n members its selection does not name, all dropped: given in key order,
        or shuffled."""
        gql = self.road.doc["queries"]["plain"]["gql"]
        extra = [f"x{i:06d}" for i in range(n)]
        if shuffled:
            random.Random(7).shuffle(extra)
        doc = dict(book(0))
        doc.update((key, i) for i, key in enumerate(extra))
        if not shuffled:
            doc = dict(sorted(doc.items()))
        reg, ctx = self.road.reg, self.road.ctx
        return lambda: reg.process_node(gql, doc, ctx)

    def merge_one_edge(self, parents, children, keys):
        plan = self.road.plan_federated(self.road.federated["oneEdgeGql"])
        rows = {"Title": [{"_id": f"b{i}", "authorId": f"p{i % keys}"} for i in range(parents)],
                "Person": [{"_id": f"p{i % keys}", "name": f"Person {i}"} for i in range(children)]}
        results = [rows[source["model"]] for source in plan["sources"]]
        return lambda: self.road.fed_reg.merge_federated(plan, results)


# --- Timing. ---------------------------------------------------------------------------------------

def per_call(fn, number, warm=False):
    """Nanoseconds per call, with the collector off as timeit has it: a full collection that happens
    to fall into one repetition measures the heap, not the call. The collection before it walks the
    whole heap and leaves the caches cold, so with `warm` one untimed call comes first: a repetition of
    a call lasting about as long as the repetition would otherwise time the collector's wake."""
    gc.collect()
    gc.disable()
    try:
        if warm:
            fn()
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        return (time.perf_counter_ns() - start) / number
    finally:
        gc.enable()


def calibrate(fn, target_ns):
    """Calls per repetition so that one repetition lasts about `target_ns`."""
    return calibrated(fn, target_ns)[0]


def calibrated(fn, target_ns):
    """`calibrate`'s calls per repetition, and the nanoseconds one repetition is expected to take."""
    number = 1
    while True:
        spent = per_call(fn, number) * number
        if spent >= target_ns / 4 or number >= 1 << 20:
            calls = max(1, int(number * target_ns / max(spent, 1)))
            return calls, spent / number * calls
        number *= 4


def floor_of(case):
    """The floor's callable and the result's size in bytes of JSON text."""
    result = case.call()
    text = json.dumps(result, ensure_ascii=False)
    if json.loads(text) != result:
        raise RuntimeError("the result does not survive a JSON round trip, so it has no floor")
    floor = case.floor(text) if case.floor else (lambda: json.loads(text))
    return floor, len(text)


def measure(cases, repeat, target_ns):
    """Medians per call of each case's module call (one per module) and of the first case's floor,
    timed in alternation; and the size of the result."""
    [(modules, floor, size)], _ = measure_together([cases], repeat, target_ns)
    return modules, floor, size


def alternations(group_sizes, count):
    """The order of the calls in each repetition, as a function of the repetition's number. The calls
    are the groups' calls one group after the other (each group's module first, then its baseline),
    then the floors, `count` in all. Each call takes every place in turn, so that none is always timed
    first; and every other repetition each group's calls trade places, so that the module and its
    baseline are timed after the same calls as often. In one cycle, however rotated, a call is always
    timed right after the same other call, and the call after another of the same case ran up to 10%
    faster: the baseline, always right after the module, came out faster than a copy of the module
    itself."""
    plain, mirrored, at = list(range(count)), [], 0
    for size in group_sizes:
        mirrored += reversed(range(at, at + size))
        at += size
    mirrored += range(at, count)

    def order(round_):
        calls = mirrored if round_ % 2 else plain
        start = (round_ // 2) % count  # not round_ % count: each start with both orders
        return calls[start:] + calls[:start]
    return order


def measure_together(groups, repeat, target_ns, budget_ns=math.inf):
    """`measure` for several groups of cases at once: every call of every group is timed in one
    alternation, so that a machine that slows down for a while slows every group alike. A scaled road
    times its sizes this way, and its growth compares sizes measured under the same conditions.
    Where the repetitions would outlast `budget_ns`, there are fewer of them, down to three (a road
    whose single call takes seconds). Also gives the number of repetitions made."""
    floors = []
    for cases in groups:
        floors.append(floor_of(cases[0]))
        for other in cases[1:]:
            floor_of(other)  # the baseline must give a result too
    calls = [case.call for cases in groups for case in cases] + [floor for floor, _ in floors]
    numbers, spans = zip(*(calibrated(call, target_ns) for call in calls))
    if budget_ns < repeat * sum(spans):
        repeat = max(3, int(budget_ns / sum(spans)))
    samples = [[] for _ in calls]
    orders = alternations([len(cases) for cases in groups], len(calls))
    for round_ in range(repeat):
        for index in orders(round_):
            samples[index].append(per_call(calls[index], numbers[index], warm=True))
    medians = iter([statistics.median(out) for out in samples])
    modules = [[next(medians) for _ in cases] for cases in groups]
    return [(group, next(medians), size) for group, (_, size) in zip(modules, floors)], repeat


def show_time(ns):
    return f"{ns / 1000:10.1f}" if ns < 10_000_000 else f"{ns / 1000:10.0f}"


class Table:
    """Prints the rows of one table. A column named with a leading "~" is a figure of the module:
    with a baseline it gets a before column in front of it."""

    def __init__(self, title, first, columns, baseline, width=40):
        self.width = width
        names = []
        for name, cells in columns:
            if baseline and name.startswith("~"):
                names.append((name[1:] + " before", cells + 7))
            names.append((name.lstrip("~"), cells))
        header = f"{first:{width}}" + "".join(f" {name:>{cells}}" for name, cells in names)
        print()
        print(title)
        print(header)
        print("-" * len(header))

    def row(self, name, cells, mark=""):
        print(f"{name:{self.width}}" + "".join(f" {cell}" for cell in cells) + mark)


def pair(values, baseline, fmt):
    """The before and after cells of one figure (after alone without a baseline)."""
    after = fmt(values[0])
    return [fmt(values[1]).rjust(len(after) + 7), after] if baseline else [after]


def run_fixed(roads, args):
    baseline = len(roads) > 1
    table = Table(f"The road at fixed size: median of {args.repeat} repetitions (floor: json.loads and "
                  f"the host's own share)", "case",
                  [("~module us", 10), ("floor us", 10), ("~ratio", 7), ("result bytes", 12)], baseline, width=44)
    above = 0
    named = [road.cases() for road in roads]
    for index, (name, _) in enumerate(named[0]):
        if args.only and args.only not in name:
            continue
        cases = [made(cases_of[index][1]) for cases_of in named]
        try:
            modules, floor, size = measure(cases, args.repeat, args.target_ms * 1e6)
        except RuntimeError as error:  # the module reports a refusal as RuntimeError
            table.row(name, [f"{'refused':>10}", str(error)[:60]])
            continue
        ratios = [m / floor for m in modules]
        over = ratios[0] > (args.aim if cases[0].aim is None else cases[0].aim)
        mark = "  *" if over else ""
        above += over
        table.row(name, [*pair(modules, baseline, show_time), show_time(floor),
                         *pair(ratios, baseline, lambda r: f"{r:7.2f}"), f"{size:12d}"], mark)
    if above:
        print(f"* above {args.aim:g}x the floor (the plain find: above the Python translator): {above} case(s)")


def measure_sizes(cases_at, sizes, args):
    """(size, what `measure` gives) for each size of a scaled road, all sizes timed in one alternation,
    and the number of repetitions (fewer than asked where they would outlast --budget-s). When the
    module refuses a size (RuntimeError), each size is timed alone instead, up to the one refused,
    which is given with its error."""
    try:
        cases = [cases_at(n) for n in sizes]
        measured, repeat = measure_together(cases, args.scaled_repeat, args.target_ms * 1e6, args.budget_s * 1e9)
        return list(zip(sizes, measured)), repeat
    except RuntimeError:
        pass
    measured = []
    for n in sizes:
        try:
            measured.append((n, measure(cases_at(n), args.scaled_repeat, args.target_ms * 1e6)))
        except RuntimeError as error:
            measured.append((n, error))
            break
    return measured, args.scaled_repeat


def run_scaled(roads, args):
    baseline = len(roads) > 1
    table = Table(f"Scaled roads at two sizes 10x apart: median of {args.scaled_repeat} repetitions; "
                  f"growth = per-element cost at the larger size / at the smaller, added = their difference "
                  f"(the floor's own beside each); the sizes of a road are timed in one alternation",
                  "case (size)",
                  [("~module us", 11), ("floor us", 10), ("~ratio", 7), ("~ns/element", 11), ("~growth", 7),
                   ("floor growth", 12), ("~added ns", 9), ("floor added", 11)],
                  baseline, width=48)
    above = beyond_floor = over_aim = 0
    scaled = [road.scaled() for road in roads]
    for index, (name, sizes, _) in enumerate(scaled[0]):
        if args.only and args.only not in name:
            continue
        per_element, floor_per_element = [], None
        sized, repeat = measure_sizes(lambda n: [of_road[index][2](n) for of_road in scaled], sizes, args)
        for n, measured in sized:
            if isinstance(measured, RuntimeError):
                table.row(f"{name} ({n})", [f"{'refused':>11}", str(measured)[:60]])
                break
            modules, floor, _ = measured
            each = [m / n for m in modules]
            growth = [e / first for e, first in zip(each, per_element)] if per_element else None
            per_element = per_element or each
            floor_growth = floor / n / floor_per_element if floor_per_element else None
            floor_per_element = floor_per_element or floor / n
            added = [e - first for e, first in zip(each, per_element)] if growth else None
            floor_added = floor / n - floor_per_element if growth else None
            grew = growth and growth[0] > args.growth_aim
            above += bool(grew)
            beyond_floor += bool(grew and added[0] > floor_added)
            over_aim += modules[0] / floor > args.aim
            mark = ("  *" if modules[0] / floor > args.aim else "") + ("  !" if grew else "")
            if repeat < args.scaled_repeat:
                mark += f"  ({repeat} repetitions)"
            table.row(f"{name} ({n})", [
                *pair(modules, baseline, lambda ns: f"{ns / 1000:11.1f}"), show_time(floor),
                *pair([m / floor for m in modules], baseline, lambda r: f"{r:7.2f}"),
                *pair(each, baseline, lambda ns: f"{ns:11.1f}"),
                *(pair(growth, baseline, lambda g: f"{g:7.2f}") if growth else pair(each, baseline, lambda _: " " * 7)),
                f"{floor_growth:12.2f}" if floor_growth else " " * 12,
                *(pair(added, baseline, lambda a: f"{a:9.1f}") if added else pair(each, baseline, lambda _: " " * 9)),
                f"{floor_added:11.1f}" if added else " " * 11,
            ], mark)
    if over_aim:
        print(f"* above {args.aim:g}x the floor: {over_aim} size(s)")
    if above:
        print(f"! per-element cost grew more than {args.growth_aim:g}x: {above} road(s), of which {beyond_floor} "
              f"added more per element than the floor did")


def least_time(setup, repeat, target_ns):
    """The least time per call of up to `repeat` repetitions, fewer when they pass five seconds. A
    call that is quick is repeated on the same inputs (every worst case can run again on them) so that
    it is timed warm, as the other tables time; a slow one is timed once per repetition."""
    spent, times = 0.0, []
    while len(times) < repeat and spent < 5e9:
        call = setup()
        once = per_call(call, 1)
        times.append(once if once > 10e6 else per_call(call, calibrate(call, target_ns)))
        spent += once
    return min(times)


def run_worst(roads, args):
    baseline = len(roads) > 1
    table = Table("Worst cases: the least time per call", "case", [("~us", 10)], baseline, width=52)
    worst = [Worst(road) for road in roads]
    for index, (name, _) in enumerate(worst[0].cases()):
        if args.only and args.only not in name:
            continue
        best = [least_time(cases.cases()[index][1], args.worst_repeat, args.target_ms * 1e6) for cases in worst]
        table.row(name, pair(best, baseline, show_time))


def run_calls(road, args):
    """Each selected case's module call, `--calls` times over and untimed, for a profiler: under
    callgrind a run with N calls minus a run with none gives the instructions of N calls, without the
    setup (which makes the same inputs in both)."""
    named = [] if args.no_fixed else list(road.cases())
    if not args.no_scaled:
        named += [(f"{name} ({n})", Lazy(lambda at=case_at, n=n: at(n))) for name, sizes, case_at in road.scaled()
                  for n in sizes]
    for name, case in named:
        if args.only and args.only not in name:
            continue
        call = made(case).call
        for _ in range(args.calls):
            call()
        print(f"{args.calls} calls: {name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=51, help="repetitions per fixed case (default 51)")
    parser.add_argument("--scaled-repeat", type=int, default=11, help="repetitions per scaled size (default 11)")
    parser.add_argument("--budget-s", type=float, default=30.0,
                        help="seconds a scaled road's repetitions may take before they are fewer (default 30)")
    parser.add_argument("--target-ms", type=float, default=2.0, help="length of one repetition (default 2 ms)")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    parser.add_argument("--aim", type=float, default=1.5, help="ratio above which a case is marked (default 1.5)")
    parser.add_argument("--growth-aim", type=float, default=1.3,
                        help="growth of the per-element cost above which a scaled road is marked (default 1.3)")
    parser.add_argument("--baseline", metavar="DIR", help="also time the module built in DIR (before columns)")
    parser.add_argument("--no-scaled", action="store_true", help="skip the scaled roads")
    parser.add_argument("--no-fixed", action="store_true", help="skip the fixed-size road")
    parser.add_argument("--worst", action="store_true", help="also time the worst cases (slow on a super-linear build)")
    parser.add_argument("--worst-repeat", type=int, default=3, help="repetitions per worst case (default 3)")
    parser.add_argument("--calls", type=int, metavar="N",
                        help="only call each selected case's module N times, untimed (for callgrind: N minus 0)")
    args = parser.parse_args()
    modules = [import_module()]
    if args.baseline:
        modules.append(load_module_from(args.baseline))

    roads = [Road(module) for module in modules]
    if args.calls is not None:
        run_calls(roads[0], args)
        return
    print(f"quarnel_py road vs its floor, Python {sys.version.split()[0]}"
          + (f"; before = {args.baseline}" if args.baseline else ""))
    if not args.no_fixed:
        run_fixed(roads, args)
    if not args.no_scaled:
        run_scaled(roads, args)
    if args.worst:
        run_worst(roads, args)


if __name__ == "__main__":
    main()
