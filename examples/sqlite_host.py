"""A small host that drives quarnel_py on an embedded SQLite database.

The core plans and the host runs: every request below is planned by the module, translated into SQL
with bound parameters by `dialect_translate`, run here with Python's sqlite3, and (for reads) handed
back to the module to rebuild documents and finish them. The core never sees the database, a clock
or a random source; the host supplies the time (`now`) and fresh ids.

Run it with `bash scripts/demo`. Every step checks its result, so a wrong answer exits non-zero.
"""

import collections
import contextlib
import itertools
import json
import os
import re
import sqlite3
import sys
import tempfile

import quarnel_py

# --- The models --------------------------------------------------------------------------------
# Three related models. Post is the busy one: only its creator may change it ("write": ["creator"]),
# "headline" is a synchronous computed field (the core calls our function while finishing a query),
# and "readingTime" an asynchronous one (the core fetches what it depends on and tells us to compute
# it). register() also derives an archive model for each, e.g. PostDeleted on the table
# Post_deleted, which receives removed posts.

AUTHOR = {
    "name": "Author",
    "idPrefix": "author",
    "fields": {"name": "string", "email": "string"},
}
POST = {
    "name": "Post",
    "idPrefix": "post",
    "write": ["creator"],
    "fields": {
        "title": "string",
        "body": "string",
        "authorId": "string",
        "views": "int",
        "tags": "array",
        "published": "boolean",
        "createdBy": "string",  # the core fills it from the request context on insert
    },
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "foreignField": "postId"},
    },
    "computes": {
        "headline": {"type": "string", "fn": True, "depends": ["title", "views"]},
        "readingTime": {"type": "int", "asyncFn": True, "depends": ["body"]},
    },
}
COMMENT = {
    "name": "Comment",
    "idPrefix": "comment",
    "fields": {"postId": "string", "text": "string", "stars": "int"},
}
MODELS = (AUTHOR, POST, COMMENT)

# Two signed-in users; a request context is what the host knows about the caller.
ALICE = {"userId": "u-alice", "roles": ["member"]}
BOB = {"userId": "u-bob", "roles": ["member"]}

# Column types of the SQL table layout on SQLite (arrays and objects are stored as JSON text).
SQLITE_TYPES = {"string": "TEXT", "int": "INTEGER", "long": "INTEGER", "number": "REAL", "float": "REAL",
                "double": "REAL", "boolean": "INTEGER", "array": "TEXT", "object": "TEXT"}


# --- Host services: clock, ids, and running SQL ------------------------------------------------

_clock = itertools.count(1_765_500_000_000, 1_000)
_serials = collections.defaultdict(lambda: itertools.count(1))


def now():
    """The host's clock (milliseconds); fixed here so that every run prints the same."""
    return next(_clock)


def new_ids(prefix, n):
    """Fresh document ids; a real host would use a uuid or its database's generator."""
    return ["%s-%d" % (prefix, next(_serials[prefix])) for _ in range(n)]


def regexp(pattern, value):
    """SQLite has no REGEXP of its own; the translated SQL calls this one for "$regex"."""
    if pattern is None or value is None:
        return None
    return re.search(pattern, str(value)) is not None


def bind(value):
    """One parameter as SQLite takes it: arrays and objects as compact JSON text, the rest as is
    (sqlite3 already binds True/False as 1/0, ints as 64-bit integers, floats as REAL)."""
    if isinstance(value, (dict, list)):
        return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return value


class Host:
    """The host's two halves: the planner (one quarnel_py.Registry) and the database it runs on."""

    def __init__(self, path):
        self.reg = quarnel_py.Registry()
        self.conn = sqlite3.connect(path, isolation_level=None)  # each statement commits by itself
        self.conn.create_function("REGEXP", 2, regexp, deterministic=True)

    @contextlib.contextmanager
    def transaction(self):
        """Several planned commands that must succeed or fail together."""
        self.conn.execute("BEGIN")
        try:
            yield
        except BaseException:
            self.conn.execute("ROLLBACK")
            raise
        self.conn.execute("COMMIT")

    def execute(self, cmd):
        """Translate one command document and run its statements in order. Returns the documents
        rebuilt from the last statement that has a row shape, and the number of rows written."""
        translated = self.reg.dialect_translate("sqlite", cmd)
        for warning in translated["warnings"]:
            print("   warning:", warning)
        docs, written = [], 0
        for stmt in translated["stmts"]:
            cursor = self.conn.execute(stmt["text"], [bind(p) for p in stmt["params"]])
            if stmt["rowShape"] is not None:
                names = [d[0] for d in cursor.description]
                rows = [dict(zip(names, row)) for row in cursor.fetchall()]
                docs = self.reg.restore_rows(stmt["rowShape"], rows)
            if stmt["isWrite"]:
                written += cursor.rowcount
        return docs, written, translated["stmts"]

    def count(self, cmd):
        """A countDocuments statement gives one row with one cell: the count."""
        (stmt,) = self.reg.dialect_translate("sqlite", cmd)["stmts"]
        return self.conn.execute(stmt["text"], stmt["params"]).fetchone()[0]

    def look(self, sql, *params):
        """A plain query of our own, to check what the plans did to the tables."""
        return self.conn.execute(sql, params).fetchall()


def step(title):
    print("\n== " + title)


def show(label, value):
    print("   %s %s" % (label, json.dumps(value, ensure_ascii=False, sort_keys=True)))


def expect(actual, wanted, what):
    """Every step checks its answer; a wrong one ends the demo with a non-zero exit."""
    if actual != wanted:
        print("\nFAILED: %s\n  wanted: %r\n  got:    %r" % (what, wanted, actual), file=sys.stderr)
        sys.exit(1)


def sql_head(stmts):
    """The first statement, shortened to one line for the log."""
    text = stmts[0]["text"]
    return text if len(text) <= 110 else text[:107] + "..."


# --- The road ----------------------------------------------------------------------------------

def register(host):
    step("register the models and the host functions")
    for defn in MODELS:
        host.reg.register(defn)
    # The synchronous computed field runs inside the core's post-processing, on this thread.
    host.reg.set_fn("headline", lambda post: "%s (%d views)" % (post.get("title"), post.get("views", 0)))
    names = host.reg.list()
    expect(names, ["Author", "AuthorDeleted", "Post", "PostDeleted", "Comment", "CommentDeleted"],
           "registered models")
    print("   models:", ", ".join(names))


def table_fields(defn):
    """The declared fields of a definition as register() completes them: timestamps are on by
    default and add createdAt and updatedAt."""
    fields = {name: field_def if isinstance(field_def, str) else field_def["type"] for name, field_def in defn["fields"].items()}
    if defn.get("timestamps", True):
        fields.setdefault("createdAt", "number")
        fields.setdefault("updatedAt", "number")
    return fields


def create_tables(host):
    step("create the tables in the SQL table layout")
    # One table per collection: "_id", one column per declared field named like the field, and
    # "__present", the list of keys each document really has (",title,views,"), which tells an
    # absent key from a null one.
    for defn in MODELS:
        fields = table_fields(defn)
        archive = dict(fields, deletedAt="number")  # the derived archive adds deletedAt
        for table, columns in ((defn["name"], fields), (defn["name"] + "_deleted", archive)):
            cols = "".join(', "%s" %s' % (name, SQLITE_TYPES[kind]) for name, kind in sorted(columns.items()))
            host.conn.execute('CREATE TABLE "%s" ("_id" TEXT PRIMARY KEY%s, __present TEXT)' % (table, cols))
            print("   %-15s _id%s, __present" % (table, "".join(", " + name for name in sorted(columns))))


def insert_many(host, model, docs, ctx):
    """Plan a bulk insert, run it, and return the documents as a reader sees them."""
    plan = host.reg.plan_insert_many(model, docs, now(), new_ids(model.lower(), len(docs)), ctx)
    _, written, stmts = host.execute(plan["command"])
    expect(written, len(docs), "rows inserted into " + model)
    who = ctx["userId"] if ctx else "(system)"
    print("   %-7s %d rows by %-8s %s" % (model, written, who, sql_head(stmts)))
    # "returns" holds the documents completed with field defaults and synchronous computed fields.
    return plan["returns"]


def insert(host):
    step("insert through plan_insert_many and dialect_translate")
    alice, bob = insert_many(host, "Author", [{"name": "Alice", "email": "alice@example.org"},
                                               {"name": "Bob", "email": "bob@example.org"}], None)
    # The core stamps createdBy from the request context: Alice creates her posts, Bob his.
    posts = insert_many(host, "Post", [
        {"title": "SQL without tears", "authorId": alice["_id"], "views": 120, "tags": ["sql", "howto"],
         "published": True, "body": "word " * 600},
        {"title": "Indexes, briefly", "authorId": alice["_id"], "views": 45, "tags": ["sql"],
         "published": True, "body": "word " * 300},
        {"title": "Draft: joins", "authorId": alice["_id"], "views": 0, "tags": ["sql"], "published": False},
    ], ALICE)
    posts += insert_many(host, "Post", [
        {"title": "Gardening with SQLite", "authorId": bob["_id"], "views": 300, "tags": ["sqlite", "garden"],
         "published": True},
        {"title": "quiet Sundays", "authorId": bob["_id"], "views": 8, "tags": [], "published": True},
    ], BOB)
    insert_many(host, "Comment", [
        {"postId": "post-1", "text": "Clear!", "stars": 5}, {"postId": "post-1", "text": "Long", "stars": 3},
        {"postId": "post-4", "text": "Lovely", "stars": 4}, {"postId": "post-2", "text": "Ok", "stars": 2},
    ], BOB)
    draft = posts[2]
    show("returned:", {k: draft[k] for k in ("_id", "body", "createdBy", "headline")})
    expect((draft["_id"], draft["body"], draft["headline"]), ("post-3", "", "Draft: joins (0 views)"),
           "a new post with its default and headline")
    # In the table: the creator, the array as JSON text, and the keys the document has (no body).
    keys = ",_id,authorId,createdAt,createdBy,published,tags,title,updatedAt,views,"
    written = host.look('SELECT "_id", "createdBy", "tags", "__present" FROM "Post" WHERE "_id" IN (?, ?) '
                        'ORDER BY "_id"', "post-3", "post-4")
    expect(written,
           [("post-3", "u-alice", '["sql"]', keys), ("post-4", "u-bob", '["sqlite","garden"]', keys)],
           "rows as written")


def reading_time(post):
    """The asynchronous computed field, run by the host: minutes at 200 words a minute."""
    return -(-len(post.get("body", "").split()) // 200)


ASYNC_FNS = {"readingTime": reading_time}


def finish(host, plan, items, ctx):
    """The finishing steps of every query: defaults and synchronous fields (prepare_query), the
    asynchronous fields the core names in "fnRefs" (ours to run, here in line; a real host may
    await them), then the strip of whatever planning fetched only for them (strip_query)."""
    prepared = host.reg.prepare_query(plan["postprocess"], items, ctx)
    for ref in prepared["fnRefs"]:
        for item in prepared["items"]:
            item[ref] = ASYNC_FNS[ref](item)
    return host.reg.strip_query(plan["postprocess"], prepared["items"])["items"]


def query_with_filter(host):
    step("query: a filter, a synchronous and an asynchronous computed field")
    condition = {"published": True, "tags": "sql", "title": {"$regex": "^[A-Z]"}}
    plan = host.reg.plan_query("Post(condition: @c) { title headline readingTime }", {"c": condition}, ALICE)
    expect(plan["mode"], "find", "plan mode of a plain filter")
    # readingTime needs the body, which the query did not select: planning added it and says so.
    show("injected:", plan["postprocess"]["inject"])
    items, _, stmts = host.execute(plan["commands"][0])
    print("   " + sql_head(stmts))
    final = finish(host, plan, sorted(items, key=lambda d: d["_id"]), ALICE)  # a find keeps no order
    for item in final:
        show("-", item)
    expect(final, [
        {"_id": "post-1", "headline": "SQL without tears (120 views)", "readingTime": 3,
         "title": "SQL without tears"},
        {"_id": "post-2", "headline": "Indexes, briefly (45 views)", "readingTime": 2,
         "title": "Indexes, briefly"},
    ], "filtered posts, finished (body fetched for readingTime and stripped again)")


def run_query_plan(host, plan):
    """Run a planned query. In mode "two_phase" the first command finds the ids of one page, the
    second fetches those documents with their relations; the host puts the ids in place of
    "{{phase1.ids}}" and restores the page order afterwards."""
    items, _, stmts = host.execute(plan["commands"][0])
    if plan["mode"] == "two_phase":
        ids = [doc["_id"] for doc in items]
        items, _, _ = host.execute(fill_ids(plan["commands"][1], ids))
        items = host.reg.restore_sort_order(items, ids, plan["sort"])["items"]
    return items, stmts


def fill_ids(value, ids):
    """The command with the placeholder "{{phase1.ids}}" replaced by the list of ids."""
    if value == "{{phase1.ids}}":
        return ids
    if isinstance(value, dict):
        return {k: fill_ids(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill_ids(v, ids) for v in value]
    return value


def query_pages(host):
    step("query: sorted and paged, with relations, through plan_query_with_count")
    gql = "Post(condition: @c, sort: @s) { title views readingTime author { name } comments { stars } }"
    seen = []
    for page in itertools.count():
        params = {"c": {"published": True}, "s": {"views": -1}, "page": page, "pageSize": 2}
        plan = host.reg.plan_query_with_count(gql, params, BOB)
        # The count runs as its own command; its answer goes back to the planner for "hasMore".
        total = host.count(plan["countCommand"])
        plan = host.reg.plan_query_with_count(gql, params, BOB, total)
        items, stmts = run_query_plan(host, plan)
        items = finish(host, plan, items, BOB)
        print("   page %d of %d posts (mode %s, hasMore %s)" % (page, total, plan["mode"], plan["hasMore"]))
        print("     " + stmts[0]["text"])
        for item in items:
            show("  -", item)
        seen += [(item["_id"], item["views"], item["readingTime"], item["author"]["name"],
                  [c["stars"] for c in item["comments"]]) for item in items]
        if not plan["hasMore"]:
            break
    expect(seen, [("post-4", 300, 0, "Bob", [4]), ("post-1", 120, 3, "Alice", [5, 3]),
                  ("post-2", 45, 2, "Alice", [2]), ("post-5", 8, 0, "Bob", [])],
           "published posts by views, page after page")


def with_probe(host, plan):
    """Single-document writes on a model that only the creator may change: the core cannot know
    who created the document, so the first call may answer {"needsProbe": findOne}; we run it
    and call again with what it found."""
    first = plan()
    if "needsProbe" not in first:
        return first
    found, _, _ = host.execute(first["needsProbe"])
    show("probe found", found[0] if found else None)
    return plan(probe_found=bool(found), probe_doc=found[0] if found else None)


def update(host):
    step("update through the creator probe")
    change = {"views": 121, "tags": ["sql", "howto", "classic"]}

    def plan_update(ctx):
        return lambda **probe: host.reg.plan_update("Post", {"_id": "post-1"}, change, None, now(), ctx,
                                                    **probe)

    try:
        with_probe(host, plan_update(BOB))
        expect("planned", "refused", "Bob's update of Alice's post")
    except RuntimeError as refused:
        print("   u-bob refused:", refused)
        expect(str(refused), "ERR_PERMISSION:无写入权限", "Bob's update of Alice's post")

    plan = with_probe(host, plan_update(ALICE))
    returned, written, stmts = host.execute(plan["command"])
    print("   " + sql_head(stmts))
    expect(written, 1, "rows updated")
    # A findOneAndUpdate hands back the row as written; apply_write_defaults completes it as the
    # writer reads it (defaults, synchronous computed fields; under its context only what it may read).
    updated = host.reg.apply_write_defaults("Post", returned[0], ALICE)
    show("updated:", {k: updated[k] for k in ("_id", "headline", "tags", "views")})
    expect((updated["views"], updated["tags"], updated["headline"]),
           (121, ["sql", "howto", "classic"], "SQL without tears (121 views)"), "the updated post")
    # The row's list of present keys names each key once, however often it is set.
    ((present,),) = host.look('SELECT "__present" FROM "Post" WHERE "_id" = ?', "post-1")
    expect(sorted(present.strip(",").split(",")), ["_id", "authorId", "body", "createdAt", "createdBy",
                                                   "published", "tags", "title", "updatedAt", "views"],
           "present keys after the update")


def remove(host):
    step("remove with archiving")
    plan = with_probe(host, lambda **probe: host.reg.plan_remove("Post", {"_id": "post-3"}, ALICE, **probe))
    expect(plan["archiveCollection"], "Post_deleted", "archive table")
    # With an archive model the removal is: find the documents, archive them (an insert with upsert
    # by id, stamped with deletedAt), then delete them; one transaction holds all three.
    deleted_at = now()
    with host.transaction():
        doomed, _, _ = host.execute(plan["findCommand"])
        archive = host.reg.plan_archive_docs("Post", doomed, deleted_at)
        _, archived, _ = host.execute(archive["command"])
        _, deleted, stmts = host.execute(plan["deleteCommand"])
    print("   archived %d into %s, deleted %d" % (archived, plan["archiveCollection"], deleted))
    print("   " + sql_head(stmts))
    expect((archived, deleted), (1, 1), "rows archived and deleted")
    expect(host.look('SELECT "_id", "title", "createdBy", "deletedAt" FROM "Post_deleted"'),
           [("post-3", "Draft: joins", "u-alice", deleted_at)], "the post kept in Post_deleted")
    remaining = host.count(host.reg.plan_count("Post", {}))
    print("   posts left:", remaining)
    expect(remaining, 4, "posts left")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "blog.db")
        print("quarnel_py demo host on SQLite %s, database %s" % (sqlite3.sqlite_version, path))
        host = Host(path)
        register(host)
        create_tables(host)
        insert(host)
        query_with_filter(host)
        query_pages(host)
        update(host)
        remove(host)
        host.conn.close()
    print("\nall steps gave what they should")


if __name__ == "__main__":
    main()
