"""The query road from the host's side: planning, the host running the commands (rows written by
hand stand in for the database), two-phase reordering, post-processing with host functions, the
asynchronous computed fields the host runs itself, and the strip of what planning injected."""

import json
import sys
import math
import unittest

import quarnel_py

AUTHOR = {"name": "Author", "timestamps": False, "fields": {"name": "string"}}
REVIEW = {"name": "Review", "timestamps": False, "read": ["guest", "member", "writer"],
          "fields": {"stars": "int", "bookId": "string"}}
BOOK = {
    "name": "Book",
    "timestamps": False,
    "read": ["guest", "member", "creator"],
    "fields": {
        "title": "string",
        "price": "int",
        "stock": {"type": "int", "default": 0},
        "royalty": {"type": "int", "read": ["admin"]},
        "draft": {"type": "string", "read": ["creator"]},
        "authorId": "string",
        "createdBy": "string",
    },
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "reviews": {"model": "Review", "foreignField": "bookId"},
    },
    "computes": {
        "label": {"type": "string", "fn": True, "depends": ["title", "price"]},
        "score": {"type": "number", "asyncFn": True, "depends": ["reviews { stars }", "price"]},
    },
}

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
GUEST = {"roles": ["guest"]}
WRITER = {"userId": "w1", "roles": ["writer"]}  # reads books only as their creator

# The "database": whole stored documents, looked up by the host as it runs each command.
BOOKS = {
    "b1": {"_id": "b1", "title": "Alpha", "price": 10, "royalty": 3, "draft": "a-draft", "authorId": "x1",
           "createdBy": "w1"},
    "b2": {"_id": "b2", "title": "Beta", "price": 30, "royalty": 5, "draft": "b-draft", "authorId": "x2",
           "createdBy": "w2"},
    "b3": {"_id": "b3", "title": "Gamma", "price": 20, "stock": 7, "authorId": "x1", "createdBy": "w1"},
}
AUTHORS = {"x1": {"_id": "x1", "name": "Ann"}, "x2": {"_id": "x2", "name": "Bo"}}
REVIEWS = [{"_id": "r1", "bookId": "b1", "stars": 4}, {"_id": "r2", "bookId": "b1", "stars": 2},
           {"_id": "r3", "bookId": "b2", "stars": 5}]


def registry():
    reg = quarnel_py.Registry()
    for defn in (AUTHOR, REVIEW, BOOK):
        reg.register(defn)
    reg.set_fn("label", lambda doc: f"{doc.get('title')} ({doc.get('price')})")
    return reg


def project(doc, projection):
    if projection is None:
        return dict(doc)
    return {k: v for k, v in doc.items() if k in projection}



def joined(book, projection):
    """What phase two (or a single aggregate) returns for one book: its projected fields with the
    related documents nested as the lookups put them."""
    out = project(book, projection)
    projection = projection or {}
    if "author" in projection:
        author = AUTHORS.get(book.get("authorId"))
        out["author"] = dict(author) if author else None
    if "reviews" in projection:
        out["reviews"] = [dict(r) for r in REVIEWS if r["bookId"] == book["_id"]]
    return out


def fetch(command):
    """The host running one find or one aggregate against the hand-written rows."""
    if command["kind"] == "find":
        condition, projection = command["filter"], command["projection"]
    else:
        stages = command["pipeline"]
        condition = next((s["$match"] for s in stages if "$match" in s), {})
        projection = next((s["$project"] for s in reversed(stages) if "$project" in s), None)
    rows = [b for b in BOOKS.values() if matches(b, condition)]
    return [joined(b, projection) for b in rows]


def matches(book, condition):
    if "$and" in condition:
        return all(matches(book, part) for part in condition["$and"])
    return all(book.get(k) == v for k, v in condition.items())


def run_async_score(items):
    """The host's asynchronous computed field: the mean of the review stars, weighed by price."""
    for item in items:
        stars = [r["stars"] for r in item.get("reviews", [])]
        item["score"] = (sum(stars) / len(stars) if stars else 0) + item.get("price", 0) / 100


class QueryRoad(unittest.TestCase):
    def test_two_phase_road_end_to_end(self):
        reg = registry()
        plan = reg.plan_query("Book(sort: @s, limit: @n) { title, label, score, author { name } }",
                              {"s": {"price": -1}, "n": 2}, MEMBER)
        self.assertEqual(plan["mode"], "two_phase")
        self.assertEqual(plan["sort"], {"$sort": {"price": -1}})
        phase_one, phase_two = plan["commands"]
        self.assertEqual(phase_one["pipeline"], [{"$sort": {"price": -1}}, {"$limit": 2}, {"$project": {"_id": 1}}])
        self.assertEqual(phase_two["pipeline"][0], {"$match": {"_id": {"$in": "{{phase1.ids}}"}}})
        projection = phase_two["pipeline"][-1]["$project"]
        # The asynchronous field's dependencies are fetched although the query did not select them.
        self.assertEqual(sorted(projection), ["_id", "author", "price", "reviews", "title"])
        self.assertEqual(plan["postprocess"]["inject"],
                         {"inject": {"fields": ["price"], "relations": {"reviews": "__all__"}}})

        # The host runs phase one, then phase two with the ids in place; the store answers phase two
        # in its own order.
        ids = [b["_id"] for b in sorted(BOOKS.values(), key=lambda b: -b["price"])][:2]
        self.assertEqual(ids, ["b2", "b3"])
        items = [joined(BOOKS[i], projection) for i in ("b3", "b2")]
        items = reg.restore_sort_order(items, ids, plan["sort"])["items"]
        self.assertEqual([i["_id"] for i in items], ["b2", "b3"])

        prepared = reg.prepare_query(plan["postprocess"], items, MEMBER)
        self.assertEqual(prepared["fnRefs"], ["score"])
        items = prepared["items"]
        run_async_score(items)
        final = reg.strip_query(plan["postprocess"], items)["items"]
        self.assertEqual(final, [
            {"_id": "b2", "author": {"name": "Bo"}, "label": "Beta (30)", "score": 5.3, "title": "Beta"},
            {"_id": "b3", "author": {"name": "Ann"}, "label": "Gamma (20)", "score": 0.2, "title": "Gamma"},
        ])

    def test_bare_relation_dependency_hands_whole_documents_to_the_host(self):
        reg = registry()
        reg.register({"name": "Shelf", "timestamps": False, "fields": {"name": "string"},
                      "relations": {"books": {"model": "Book", "localField": "_id", "foreignField": "shelfId"}},
                      "computes": {"worth": {"type": "number", "asyncFn": True, "depends": ["books"]}}})
        plan = reg.plan_query("Shelf { name }", {}, MEMBER)
        lookup = plan["commands"][0]["pipeline"][0]["$lookup"]
        self.assertEqual(lookup["as"], "books")
        self.assertFalse(any("$project" in stage for stage in lookup["pipeline"]))
        self.assertEqual(plan["postprocess"]["inject"], {"inject": {"relations": {"books": "__all__"}}})
        items = [{"_id": "s1", "name": "Top", "books": [dict(BOOKS["b1"]), dict(BOOKS["b3"])]}]
        prepared = reg.prepare_query(plan["postprocess"], items, MEMBER)
        self.assertEqual(prepared["fnRefs"], ["worth"])
        books = prepared["items"][0]["books"]
        # Whole documents, as the member may read them: no admin-only royalty, no one else's draft.
        self.assertEqual(books, [
            {"_id": "b1", "authorId": "x1", "createdBy": "w1", "label": "Alpha (10)", "price": 10, "stock": 0,
             "title": "Alpha"},
            {"_id": "b3", "authorId": "x1", "createdBy": "w1", "label": "Gamma (20)", "price": 20, "stock": 7,
             "title": "Gamma"},
        ])
        for item in prepared["items"]:
            item["worth"] = sum(b["price"] for b in item["books"])
        self.assertEqual(reg.strip_query(plan["postprocess"], prepared["items"])["items"],
                         [{"_id": "s1", "name": "Top", "worth": 30}])

    def test_empty_selection_keeps_only_id_and_relations_yet_feeds_the_async_field(self):
        reg = registry()
        plan = reg.plan_query("Book(condition: @c) { author { name } }", {"c": {"authorId": "x1"}}, MEMBER)
        # The dependencies are fetched even though the caller selected no field of its own.
        self.assertEqual(plan["postprocess"]["inject"],
                         {"inject": {"fields": ["price"], "relations": {"reviews": "__all__"}}})
        items = fetch(plan["commands"][0])
        out = reg.prepare_query(plan["postprocess"], items, MEMBER)
        self.assertEqual(out["fnRefs"], ["score"])
        run_async_score(out["items"])
        final = reg.strip_query(plan["postprocess"], out["items"])["items"]
        self.assertEqual(final, [{"_id": "b1", "author": {"name": "Ann"}, "score": 3.1},
                                 {"_id": "b3", "author": {"name": "Ann"}, "score": 0.2}])

    def test_read_trimming_per_context(self):
        reg = registry()
        gql = "Book(condition: @c) { title, royalty, draft, stock }"
        params = {"c": {"authorId": "x1"}}
        cases = [
            ("member: no admin field, no one else's draft", MEMBER,
             [{"_id": "b1", "stock": 0, "title": "Alpha"}, {"_id": "b3", "stock": 7, "title": "Gamma"}]),
            ("admin reads everything", ADMIN,
             [{"_id": "b1", "draft": "a-draft", "royalty": 3, "stock": 0, "title": "Alpha"},
              {"_id": "b3", "stock": 7, "title": "Gamma"}]),
            ("guest", GUEST,
             [{"_id": "b1", "stock": 0, "title": "Alpha"}, {"_id": "b3", "stock": 7, "title": "Gamma"}]),
            ("creator: narrowed to its own books, reads their drafts", WRITER,
             [{"_id": "b1", "draft": "a-draft", "stock": 0, "title": "Alpha"},
              {"_id": "b3", "stock": 7, "title": "Gamma"}]),
            ("no context", None,
             [{"_id": "b1", "draft": "a-draft", "royalty": 3, "stock": 0, "title": "Alpha"},
              {"_id": "b3", "stock": 7, "title": "Gamma"}]),
        ]
        for name, ctx, want in cases:
            with self.subTest(name):
                plan = reg.plan_query(gql, params, ctx)
                self.assertEqual(plan["mode"], "aggregate")
                items = fetch(plan["commands"][0])
                out = reg.prepare_query(plan["postprocess"], items, ctx)
                self.assertEqual(out["fnRefs"], ["score"])
                run_async_score(out["items"])
                stripped = reg.strip_query(plan["postprocess"], out["items"])["items"]
                self.assertEqual([{k: v for k, v in i.items() if k != "score"} for i in stripped], want)

    def test_creator_only_reader_gets_owner_condition_and_created_by(self):
        reg = registry()
        plan = reg.plan_query("Book { draft }", {}, WRITER)
        stages = plan["commands"][0]["pipeline"]
        self.assertEqual(stages[0], {"$match": {"createdBy": "w1"}})
        # The per-document check needs "createdBy"; post-processing removes it again.
        self.assertEqual(stages[-1], {"$project": {"_id": 1, "createdBy": 1, "draft": 1, "price": 1, "reviews": 1, "title": 1}})
        items = fetch(plan["commands"][0])
        out = reg.prepare_query(plan["postprocess"], items, WRITER)["items"]
        out = reg.strip_query(plan["postprocess"], out)["items"]
        self.assertEqual(out, [{"_id": "b1", "draft": "a-draft"}, {"_id": "b3"}])

    def test_paging_with_has_more(self):
        reg = registry()
        cases = [
            ({"page": 0, "pageSize": 2}, 3, True, 0, 2),
            ({"page": 0, "pageSize": 2}, 2, False, 0, 2),
            ({"page": 1, "pageSize": 2}, 5, True, 2, 2),
            ({"page": 1, "pageSize": 2}, 4, False, 2, 2),
            ({"page": 0, "pageSize": 50}, True, False, 0, 50),
        ]
        for params, total, more, skip, limit in cases:
            with self.subTest(params=params, total=total):
                plan = reg.plan_query_with_count("Book(sort: @s) { title }", dict(params, s={"price": 1}), MEMBER,
                                                 total=total)
                self.assertIs(plan["hasMore"], more)
                self.assertEqual(list(plan), ["collection", "commands", "countCommand", "hasMore", "mode", "page",
                                              "pageSize", "postprocess", "sort"])
                stages = plan["commands"][0]["pipeline"]
                self.assertIn({"$skip": skip}, stages)
                self.assertIn({"$limit": limit}, stages)
                self.assertEqual(plan["countCommand"]["kind"], "countDocuments")

        # A page size below 1 or a negative page is refused: no store runs it.
        for params, shown in [({"page": 0, "pageSize": 0}, "每页条数必须不小于 1（pageSize，或 limit），收到 0"),
                              ({"page": 2, "pageSize": -5}, "每页条数必须不小于 1（pageSize，或 limit），收到 -5"),
                              ({"k": -10, "n": 5}, "页码不能为负（page，或 skip ÷ limit），收到 -2")]:
            with self.subTest(params=params), self.assertRaises(RuntimeError) as caught:
                reg.plan_query_with_count("Book(skip: @k, limit: @n) { title }", params, MEMBER, total=9)
            self.assertEqual(str(caught.exception), "query_with_count 的" + shown)

        # Paging through every page ends, and the pages together hold every book once.
        seen, page = [], 0
        ordered = sorted(BOOKS.values(), key=lambda b: b["price"])
        while True:
            plan = reg.plan_query_with_count("Book(sort: @s) { title }", {"page": page, "pageSize": 2,
                                                                          "s": {"price": 1}}, MEMBER,
                                             total=len(BOOKS))
            stages = plan["commands"][0]["pipeline"]
            skip = next(s["$skip"] for s in stages if "$skip" in s)
            limit = next(s["$limit"] for s in stages if "$limit" in s)
            seen += [b["_id"] for b in ordered[skip:skip + limit]]
            if not plan["hasMore"]:
                break
            page += 1
        self.assertEqual(seen, ["b1", "b3", "b2"])

    def test_route_override_after_planning(self):
        reg = registry()
        plan = reg.plan_query("Book { title }", {}, None, {"source": "s2", "namespace": None})
        self.assertEqual((plan["commands"][0]["source"], plan["commands"][0]["namespace"]), ("s2", None))
        counted = reg.plan_query_with_count("Book { title }", {}, None, 0, {"source": "s2"})
        self.assertEqual(counted["countCommand"]["source"], "s2")
        self.assertEqual(reg.plan_query("Book { title }", {}, None, {"source": 7})["commands"][0]["source"], "default")
        reg.set_profile("text2query")
        refusal = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"
        for override in ({"source": "s"}, {}, "s"):
            with self.subTest(override=override), self.assertRaises(RuntimeError) as caught:
                reg.plan_query_one("Book { title }", {}, MEMBER, override)
            self.assertEqual(str(caught.exception), refusal)
        self.assertEqual(reg.plan_query("Book { title }", {}, MEMBER, math.nan)["mode"], "two_phase")
        # A planning error is reported before the override is looked at.
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_query("Nope { a }", {}, MEMBER, {"source": "s"})
        self.assertEqual(str(caught.exception), "Schema 未注册: Nope")

    def test_gate_and_text2query_paging(self):
        reg = registry()
        reg.set_require_context(True)
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_query("Book { title }")
        self.assertTrue(str(caught.exception).startswith("ERR_NO_CONTEXT:require_context"))
        reg.set_require_context(False)
        reg.set_profile("text2query")
        self.assertEqual(reg.resolve_page("Book { title }", {"pageSize": 4000}), {"page": 0, "pageSize": 1000})
        plan = reg.plan_query_with_count("Book { title }", {"page": 1, "pageSize": 4000}, MEMBER, total=1500)
        self.assertEqual((plan["page"], plan["pageSize"], plan["hasMore"]), (1, 1000, False))
        self.assertIn({"$skip": 1000}, plan["commands"][0]["pipeline"])


class PlanForm(unittest.TestCase):
    """A plan reaches the host as its JSON form: without a route override it is built straight from
    the plan, with one (here one that changes nothing) from the plan's Json form; both give the same
    members, values and key order."""

    def test_both_roads_give_one_form(self):
        reg = registry()
        reg.register({"name": "Shelf", "timestamps": False, "fields": {"label": "string"},
                      "relations": {"books": {"model": "Book", "foreignField": "shelfId"},
                                    "author": {"model": "Author", "type": "one", "localField": "authorId",
                                               "foreignField": "_id"}}})
        cases = [
            ("find", "Book(condition: @c) { title, price }", {"c": {"price": {"$gte": 1}}}, MEMBER),
            ("two phases, sort keys in the caller's order", "Book(sort: @s, limit: @n) { title, author { name } }",
             {"s": {"title": 1, "price": -1}, "n": 5}, MEMBER),
            ("relations out of name order and repeated, nested arguments",
             "Shelf { label, books(limit: @n) { title, reviews(sort: @s) { stars } }, author { name }, books(limit: @n) { price } }",
             {"n": 3, "s": {"stars": -1}}, None),
            ("injected dependencies", "Book { title, score }", {}, None),
            ("relation predicate", "Book(condition: @c) { title }",
             {"c": {"reviews": {"$count": {"$gte": 2}}}}, GUEST),
            ("grouped", "Book(group: @g) { authorId, n }", {"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}},
             None),
            ("pass-through", "Book(pipeline: @p) { title }", {"p": [{"$sort": {"title": 1, "price": 1}}]}, None),
            ("creator-only reader", "Book { title, draft }", {}, WRITER),
        ]
        for name, gql, params, ctx in cases:
            with self.subTest(name):
                direct = reg.plan_query(gql, params, ctx)
                through_json = reg.plan_query(gql, params, ctx, {})
                self.assertEqual(json.dumps(direct), json.dumps(through_json))
                self.assertEqual(direct, through_json)

    def test_grouped_queries_give_one_form(self):
        # Many keys (more than a small object's), listed out of key order; names that sort before "_id".
        keys = [f"k{i}" for i in (reversed(range(70)))]
        fields = {**{key: "int" for key in keys}, "_id": "string", "Zone": "string", "meta": "object",
                  "amount": "int"}
        reg = registry()
        reg.register({"name": "Ledger", "timestamps": False, "fields": fields,
                      "relations": {"book": {"model": "Book", "type": "one", "localField": "k1",
                                             "foreignField": "_id"}}})
        sums = {"total": {"$sum": "amount"}, "Most": {"$max": "amount"}, "n": {"$count": "*"},
                "seen": {"$count": "amount"}}
        many = ", ".join(keys)
        cases = [
            ("many keys, every one selected", f"Ledger(group: @g) {{ {many} }}", {"g": {"by": keys}}, None),
            ("many keys, some selected, twice, with aliases around _id",
             "Ledger(group: @g) { k9, Most, k61, k9, total, n }", {"g": {"by": keys, "agg": sums}}, None),
            ("one key", "Ledger(group: @g) { Zone, n }", {"g": {"by": ["Zone"], "agg": sums}}, None),
            ("one key that is _id", "Ledger(group: @g) { _id, seen }", {"g": {"by": ["_id"], "agg": sums}}, None),
            ("_id among several keys", "Ledger(group: @g) { k3, _id, Zone }", {"g": {"by": ["k3", "_id", "Zone"]}},
             None),
            ("no keys: the empty-table row", "Ledger(group: @g) { total, Most }", {"g": {"agg": sums}}, None),
            ("keys with dots", "Ledger(group: @g) { meta.b, k2, meta.a_c, Most }",
             {"g": {"by": ["meta.b", "k2", "meta.a_c"], "agg": sums}}, None),
            ("condition, having, sort, skip and limit",
             "Ledger(group: @g, condition: @c, having: @h, sort: @s, skip: @k, limit: @l) { Zone, k5, total }",
             {"g": {"by": ["Zone", "k5"], "agg": sums}, "c": {"amount": {"$gt": 0}},
              "h": {"$or": [{"total": {"$gt": 5}}, {"Zone": "eu"}]}, "s": {"total": -1, "Zone": 1}, "k": 2, "l": 3},
             None),
            ("under a context", "Book(group: @g) { authorId, n }", {"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}},
             MEMBER),
            ("a key holding a $", "Ledger(group: @g) { k1 }", {"g": {"by": ["k1", "meta.a$b"]}}, None),
            ("a key given twice", "Ledger(group: @g) { k1 }", {"g": {"by": ["k1", "k2", "k1"]}}, None),
            ("a relation selected", "Ledger(group: @g) { k1, book { title } }", {"g": {"by": ["k1"]}}, None),
            ("an unknown name selected", "Ledger(group: @g) { k1, k2 }", {"g": {"by": ["k1"]}}, None),
            ("a sort on no key or alias", "Ledger(group: @g, sort: @s) { k1 }", {"g": {"by": ["k1"]}, "s": {"k2": 1}},
             None),
        ]
        for name, gql, params, ctx in cases:
            with self.subTest(name):
                try:
                    direct = reg.plan_query(gql, params, ctx)
                except RuntimeError as refused:
                    with self.assertRaises(RuntimeError) as caught:
                        reg.plan_query(gql, params, ctx, {})
                    self.assertEqual(str(caught.exception), str(refused))
                    continue
                through_json = reg.plan_query(gql, params, ctx, {})
                self.assertEqual(json.dumps(direct), json.dumps(through_json))
                self.assertEqual(direct, through_json)
                one = reg.plan_query_one(gql, params, ctx)
                self.assertEqual(json.dumps(one), json.dumps(reg.plan_query_one(gql, params, ctx, {})))

    def test_a_grouped_projection_holds_room_for_its_members_only(self):
        # The host keeps a plan as long as it likes: a $project selecting two of thousands of keys and
        # aliases must not hold a table sized for all of them.
        keys = [f"k{i}" for i in range(3000)]
        reg = registry()
        reg.register({"name": "Wide", "timestamps": False, "fields": {key: "int" for key in keys}})
        sums = {f"a{i}": {"$sum": "k0"} for i in range(2000)}
        plan = reg.plan_query("Wide(group: @g) { k1, a7 }", {"g": {"by": keys, "agg": sums}}, None)
        project = plan["commands"][0]["pipeline"][-1]["$project"]
        self.assertEqual(list(project), ["_id", "a7", "k1"])
        self.assertLessEqual(sys.getsizeof(project), 2 * sys.getsizeof(dict(project)))


class QueryMethods(unittest.TestCase):
    def test_small_methods(self):
        reg = registry()
        self.assertEqual(reg.restore_sort_order(None, None), {"items": []})
        self.assertEqual(reg.restore_sort_order([{"_id": "a"}, {"_id": "b"}], ["b", "a"]),
                         {"items": [{"_id": "a"}, {"_id": "b"}]})
        self.assertEqual(reg.restore_sort_order([{"_id": "a"}, {"_id": "b"}], ["b", "a"], {"$sort": {"a": 1}}),
                         {"items": [{"_id": "b"}, {"_id": "a"}]})
        self.assertFalse(reg.sorts_by_relation())
        self.assertFalse(reg.sorts_by_relation(None))
        self.assertTrue(reg.sorts_by_relation({"$sort": {"author.name": 1}}))
        self.assertFalse(reg.sorts_by_relation({"author.name": 1}))
        self.assertEqual(reg.resolve_page("Unknown(skip: @k, limit: @n)", {"k": 25, "n": 10}),
                         {"page": 2, "pageSize": 10})
        with self.assertRaises(RuntimeError) as caught:
            reg.resolve_page("", {"x": {1}})
        self.assertEqual(str(caught.exception), "期望 id(undefined) 但已到达末尾")
        with self.assertRaises(RuntimeError) as caught:
            reg.build_pipeline("Nope { a }")
        self.assertEqual(str(caught.exception), "Schema 未注册: Nope")
        built = reg.build_pipeline("Book(limit: @n) { title }", {"n": 3})
        self.assertEqual(list(built), ["ast", "pipeline", "projection", "tokens"])
        self.assertEqual(built["pipeline"], [{"$limit": 3}])
        self.assertEqual(built["projection"], {"_id": 1, "price": 1, "reviews": 1, "title": 1})
        self.assertEqual(built["tokens"][:2], [{"t": "id", "v": "Book"}, {"t": "p", "v": "("}])
        with self.assertRaises(TypeError):
            reg.plan_query_with_count("Book { title }", total="10")

    def test_count_and_exists(self):
        reg = registry()
        reg.set_require_context(True)
        # Counts have no context gate; the owner condition is their only restriction.
        count = reg.plan_count("Book", {"price": 10}, WRITER, {"source": "s2"})
        self.assertEqual(count["filter"], {"$and": [{"price": 10}, {"createdBy": "w1"}]})
        self.assertEqual((count["kind"], count["source"]), ("countDocuments", "s2"))
        self.assertEqual(reg.plan_count("Book")["filter"], {})
        exists = reg.plan_exists("Book")
        self.assertEqual((exists["kind"], exists["filter"], exists["projection"]), ("findOne", {}, {"_id": 1}))
        self.assertEqual(reg.plan_exists("Book", [])["filter"], [])
        reg.set_profile("text2query")
        with self.assertRaises(RuntimeError) as caught:
            reg.plan_exists("Book", None, {})
        self.assertTrue(str(caught.exception).startswith("ERR_TEXT2QUERY:text2query 档禁用 route_override"))


class PostProcessingMethods(unittest.TestCase):
    def test_finalize_edges(self):
        reg = registry()
        self.assertEqual(reg.strip_query(None, None), {"items": []})
        self.assertEqual(reg.strip_query(None, [{"a": 1}]), {"items": [{"a": 1}]})
        self.assertEqual(reg.prepare_query(None, [{"a": 1}]), {"fnRefs": [], "items": [{"a": 1}]})
        with self.assertRaises(RuntimeError) as caught:
            reg.prepare_query({"inject": None}, [])
        self.assertEqual(str(caught.exception), "postprocess 缺少 ast")
        self.assertEqual(reg.process_node("Book { title }", None), {"doc": None})
        with self.assertRaises(RuntimeError) as caught:
            reg.process_node("Nope { a }", {1})
        self.assertEqual(str(caught.exception), "Schema 未注册: Nope")
        with self.assertRaises(TypeError):
            reg.prepare_query({1}, [], {2})

    def test_async_and_injection_methods(self):
        reg = registry()
        reg.register({"name": "Tw", "computes": {"a": {"asyncFn": True, "fnRef": "shared"},
                                                  "b": {"asyncFn": True, "read": ["admin"]}}})
        self.assertEqual(reg.async_fn_refs("Tw"), ["shared", "b"])
        self.assertEqual(reg.async_fn_refs("Tw", MEMBER), ["shared"])
        injected = reg.inject_depends("Book { title }")
        self.assertEqual(list(injected), ["ast", "injectInfo", "relDeps"])
        self.assertEqual(injected["relDeps"], [{"fields": ["stars"], "name": "reviews"}])
        self.assertEqual(injected["injectInfo"], {"inject": {"relations": {"reviews": "__all__"}}})
        self.assertEqual(injected["ast"]["fields"], ["title"])
        self.assertEqual(reg.strip_dep_injected({"relations": {"reviews": "__all__"}}, [{"_id": 1, "reviews": []}]),
                         {"items": [{"_id": 1}]})
        self.assertEqual(reg.strip_dep_injected(5, [{"_id": 1, "reviews": []}]),
                         {"items": [{"_id": 1, "reviews": []}]})


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class HostFunctions(unittest.TestCase):
    """Synchronous computed fields calling host callables through the bridge."""

    MODEL = {"name": "Calc", "timestamps": False, "fields": {"n": "int"},
             "computes": {"c": {"type": "any", "fn": True, "fnRef": "calc"}}}

    def run_with(self, callback):
        reg = quarnel_py.Registry()
        reg.register(self.MODEL)
        if callback is not None:
            reg.set_fn("calc", callback)
        return reg.process_node("Calc { n, c }", {"_id": 1, "n": 2})["doc"]

    def failure(self, callback):
        with self.assertRaises(RuntimeError) as caught:
            self.run_with(callback)
        return str(caught.exception)

    def test_results_and_failures(self):
        self.assertEqual(self.run_with(lambda d: d["n"] * 10), {"_id": 1, "c": 20, "n": 2})
        self.assertEqual(self.run_with(lambda d: math.nan), {"_id": 1, "c": None, "n": 2})

        def mutate(doc):
            doc["n"] = 99
            doc["extra"] = 1
            return "ok"
        self.assertEqual(self.run_with(mutate), {"_id": 1, "c": "ok", "n": 2})

        def raise_value(_):
            raise ValueError("bad input")

        def raise_inner(_):
            raise Outer.Inner("deep")

        def raise_bad_str(_):
            raise BadStr()

        cases = [
            (None, "计算列 calc 未注册同步实现"),
            (raise_value, "ValueError: bad input"),
            (raise_inner, "Outer.Inner: deep"),
            (raise_bad_str, "BadStr: <exception str() failed>"),
            (lambda d: {1, 2}, "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        ]
        for callback, want in cases:
            with self.subTest(want=want):
                self.assertEqual(self.failure(callback), want)
        self.assertTrue(self.failure(5).startswith("TypeError: 'int' object is not callable"))

    def test_interrupts_raised_by_a_callable_pass_through_unchanged(self):
        class Stop(BaseException):
            pass

        class InterruptingKey:
            def __str__(self):
                raise KeyboardInterrupt("from a key")

        reg = quarnel_py.Registry()
        reg.register(self.MODEL)
        roads = [  # every method that runs host callables
            ("process_node", lambda: reg.process_node("Calc { n, c }", {"_id": 1, "n": 2})),
            ("prepare_query", lambda: reg.prepare_query(reg.plan_query("Calc { c }")["postprocess"], [{"_id": 1}])),
            ("apply_write_defaults", lambda: reg.apply_write_defaults("Calc", {"_id": 1})),
            ("plan_insert", lambda: reg.plan_insert("Calc", {"_id": 1, "n": 2})),
            ("plan_insert_many", lambda: reg.plan_insert_many("Calc", [{"_id": 1}, {"_id": 2}])),
        ]
        interrupts = [
            KeyboardInterrupt("ctrl-c"), SystemExit(3), GeneratorExit("closing"), Stop("custom"),
        ]
        for road, call in roads:
            for interrupt in interrupts:
                with self.subTest(road=road, interrupt=type(interrupt).__name__):
                    calls = []

                    def callback(doc, interrupt=interrupt):
                        calls.append(doc["_id"])
                        raise interrupt

                    reg.set_fn("calc", callback)
                    with self.assertRaises(BaseException) as caught:
                        call()
                    self.assertIs(caught.exception, interrupt)
                    self.assertEqual(calls, [1])  # nothing ran after the interrupt
            with self.subTest(road=road, interrupt="while converting the result"):
                reg.set_fn("calc", lambda doc: {InterruptingKey(): 1})
                with self.assertRaises(KeyboardInterrupt):
                    call()
            with self.subTest(road=road, interrupt="an Exception keeps its mapping"):
                reg.set_fn("calc", lambda doc: (_ for _ in ()).throw(LookupError("gone")))
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), "LookupError: gone")
        # The claim was released on the way out.
        reg.set_fn("calc", lambda doc: 7)
        self.assertEqual(reg.apply_write_defaults("Calc", {"_id": 1, "n": 2}), {"_id": 1, "c": 7, "n": 2})

    def test_callback_may_read_but_not_change_its_registry(self):
        reg = quarnel_py.Registry()
        reg.register(self.MODEL)
        reg.set_fn("calc", lambda d: reg.has("Calc"))
        self.assertEqual(reg.process_node("Calc { c }", {"_id": 1})["doc"], {"_id": 1, "c": True})
        reg.set_fn("calc", lambda d: reg.clear_fns())
        with self.assertRaises(RuntimeError) as caught:
            reg.process_node("Calc { c }", {"_id": 1})
        self.assertEqual(str(caught.exception), "RuntimeError: Already borrowed")


if __name__ == "__main__":
    unittest.main()
