"""One params key named by several arguments of a query: every argument reads the value the caller
gave. What the planner puts in one argument's place (the reader's owner condition, a page's skip and
limit, the limit of one document) stays with that argument, so a relation that names the same key,
or a key the planner names its own values by, still gets the caller's value. Each plan runs on the
document store's evaluator (mingo), a federated plan unit by unit and then merged."""

import json
import unittest

import quarnel_py
from fixtures import command_stages, mingo_aggregate

# Posts are read by their creators only; comments by anyone.
POST = {"name": "Post", "read": ["creator"], "fields": {"title": "string"},
        "relations": {"comments": {"model": "Comment", "type": "many", "foreignField": "postId"}}}
COMMENT = {"name": "Comment", "fields": {"title": "string", "postId": "string"}}

POSTS = [
    {"_id": "p1", "title": "x", "createdBy": "u1"},
    {"_id": "p2", "title": "x", "createdBy": "u2"},
    {"_id": "p3", "title": "y", "createdBy": "u1"},
    {"_id": "p4", "title": "x", "createdBy": "u1"},
]
# Comments by several writers, none of them the post's: a reader's owner condition on posts says
# nothing about which comments they see.
COMMENTS = [
    {"_id": "c1", "postId": "p1", "title": "x", "createdBy": "u2"},
    {"_id": "c2", "postId": "p1", "title": "x", "createdBy": "u1"},
    {"_id": "c3", "postId": "p1", "title": "y", "createdBy": "u1"},
    {"_id": "c4", "postId": "p3", "title": "x", "createdBy": "u3"},
    {"_id": "c5", "postId": "p3", "title": "x", "createdBy": "u3"},
    {"_id": "c6", "postId": "p3", "title": "y", "createdBy": "u1"},
]
COLLECTIONS = {"Post": POSTS, "Comment": COMMENTS}

READER = {"userId": "u1", "roles": ["member"]}
DS_CONFIG = {"sources": {"default": "mongo"}}


def registry(comment_namespace=None):
    reg = quarnel_py.Registry()
    reg.register(POST)
    reg.register(dict(COMMENT, namespace=comment_namespace) if comment_namespace else COMMENT)
    return reg


def run_command(command):
    return mingo_aggregate(COLLECTIONS, command["collection"], command_stages(command))


def run_plan(reg, plan):
    """The documents of a query plan of any mode."""
    if plan["mode"] == "two_phase":
        phase_one, phase_two = plan["commands"]
        ids = [doc["_id"] for doc in run_command(phase_one)]
        docs = run_command(json.loads(json.dumps(phase_two).replace('"{{phase1.ids}}"', json.dumps(ids))))
        return reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    (command,) = plan["commands"]
    return run_command(command)


def run_federated(reg, plan):
    results = []
    for source in plan["sources"]:
        (command,) = source["commands"]
        results.append(run_command(command))
    return reg.merge_federated(plan, results)


def posts_and_comments(docs):
    return [(doc["_id"], sorted(comment["_id"] for comment in doc.get("comments", []))) for doc in docs]


class SharedReferences(unittest.TestCase):
    def test_each_argument_reads_the_callers_value(self):
        local, federated = registry(), registry("elsewhere")
        ordered = {"o": {"_id": 1}}
        cases = [
            ("a condition shared by the root and a relation; the owner condition is the root's",
             lambda: run_plan(local, local.plan_query(
                 "Post(condition: @c) { title comments(condition: @c) { title } }", {"c": {"title": "x"}}, READER)),
             [("p1", ["c1", "c2"]), ("p4", [])]),
            ("a relation naming the key of the owner condition",
             lambda: run_plan(local, local.plan_query(
                 "Post(sort: @o) { title comments(condition: @__core_owner__) { title } }",
                 {"__core_owner__": {"title": "x"}, **ordered}, READER)),
             [("p1", ["c1", "c2"]), ("p3", ["c4", "c5"]), ("p4", [])]),
            ("a page's skip and limit, and a relation sharing their keys",
             lambda: run_plan(local, local.plan_query_with_count(
                 "Post(skip: @s, limit: @n, sort: @o) { title comments(skip: @s, limit: @n, sort: @o) { title } }",
                 {"page": 1, "pageSize": 2, "s": 1, "n": 1, **ordered})),
             [("p3", ["c5"]), ("p4", [])]),
            ("a relation naming the key of the limit of one document",
             lambda: run_plan(local, local.plan_query_one(
                 "Post(sort: @o) { title comments(limit: @__core_one_limit__, sort: @o) { title } }",
                 {"__core_one_limit__": 2, **ordered})),
             [("p1", ["c1", "c2"])]),
            ("a federated unit sharing the root's condition",
             lambda: run_federated(federated, federated.plan_federated(
                 "Post(condition: @c) { title comments(condition: @c) { title } }", {"c": {"title": "x"}}, READER,
                 DS_CONFIG)),
             [("p1", ["c1", "c2"]), ("p4", [])]),
        ]
        for name, run, want in cases:
            with self.subTest(name):
                self.assertEqual(posts_and_comments(run()), want)


if __name__ == "__main__":
    unittest.main()
