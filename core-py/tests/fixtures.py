"""Small schema definitions and request contexts shared by the host-module tests."""

import math

import quarnel_py

# Readable and writable by anyone who is not a guest: no rules at all.
USER = {"name": "User", "fields": {"name": "string", "email": "string"}}

# Owner-narrowed reads ("creator"), creator-only writes, one field readable by editors only, one
# field writable by editors only, a relation readable by admins only. Field names chosen so that
# byte order differs from case-insensitive order ("Zeta" < "_tag" < "body" < ... < "ärger").
NOTE = {
    "name": "Note",
    "timestamps": False,
    "read": ["creator", "editor"],
    "write": ["creator"],
    "fields": {
        "title": "string",
        "body": {"type": "string", "write": ["editor"]},
        "draft": {"type": "string", "read": ["editor"]},
        "Zeta": "number",
        "_tag": "string",
        "ärger": "string",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "foreignField": "noteId", "read": ["admin"]},
    },
}

# Bound to a named data source that the host's configuration must declare.
LEDGER = {"name": "Ledger", "datasource": "warehouse", "fields": {"amount": "number"}}

CTX_NONE = None
CTX_USER = {"userId": "u1", "roles": ["member"]}
CTX_ADMIN = {"userId": "a1", "roles": ["admin"]}
CTX_GUEST = {"role": "guest"}


def registry(*defns):
    """A new Registry with the given definitions registered (all fixtures when none are given)."""
    reg = quarnel_py.Registry()
    for defn in defns or (USER, NOTE, LEDGER):
        reg.register(defn)
    return reg


def run_on_sqlite(reg, conn, command):
    """One command the way a host runs it on SQLite: translate it, run its statements in order, and
    restore the rows of each statement that has a row shape. Gives the translation and the documents
    in the order of the rows."""
    translated = reg.dialect_translate("sqlite", command)
    docs = []
    for stmt in translated["stmts"]:
        cursor = conn.execute(stmt["text"], stmt["params"])
        names = [d[0] for d in cursor.description or []]  # writes without RETURNING describe no columns
        rows = [dict(zip(names, row)) for row in cursor.fetchall()]
        if stmt["rowShape"] is not None:
            docs = reg.restore_rows(stmt["rowShape"], rows)
    return translated, docs


def command_stages(command):
    """The stages a document store runs for a planned find or aggregate command."""
    if command["kind"] != "find":
        return command["pipeline"]
    stages = [{"$match": command["filter"]}]
    if command["projection"] is not None:
        stages.append({"$project": command["projection"]})
    return stages


MINGO_RUN = __import__("pathlib").Path(__file__).resolve().parents[2] / "core/src/pipeline/tests/mingo/run.js"


def mingo_aggregate(collections, root, pipeline, collections_after=False):
    """The documents the document store's evaluator (mingo, under Node.js) gives for `pipeline` run on
    collections[root], with `collections` (name -> documents) for its lookups. Dicts go over as JSON
    text in their own key order, so a sort applies its keys in the order the command lists them.
    With `collections_after` it gives {"docs": [...], "collections": {...}}: the collections as the run
    left them, which differ from `collections` when a stage wrote."""
    import json
    import subprocess
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        source = {"collections": collections, "root": root, "pipeline": pipeline}
        if collections_after:
            source["collectionsAfter"] = True
        json.dump(_extended(source), f, allow_nan=False)
        f.flush()
        out = subprocess.run(["node", str(MINGO_RUN), f.name], capture_output=True, text=True, check=False)
    return json.loads(out.stdout, object_hook=_revived)


# JSON text has no NaN or infinity: the evaluator reads and writes {"$numberDouble": "Infinity"} (or
# "-Infinity", "NaN") for one, as the document store's extended JSON does.
_NON_FINITE = {"Infinity": math.inf, "-Infinity": -math.inf, "NaN": math.nan}


def _extended(value):
    if isinstance(value, float) and not math.isfinite(value):
        return {"$numberDouble": "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"}
    if isinstance(value, dict):
        return {key: _extended(member) for key, member in value.items()}
    if isinstance(value, (list, tuple)):
        return [_extended(member) for member in value]
    return value


def _revived(obj):
    if len(obj) == 1 and obj.get("$numberDouble") in _NON_FINITE:
        return _NON_FINITE[obj["$numberDouble"]]
    return obj
