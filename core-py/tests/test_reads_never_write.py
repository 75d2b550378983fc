"""A read never writes: a caller's stages that would write ($merge, $out) are refused wherever they
stand (at the top, in a $facet branch, in a $lookup or $unionWith sub-pipeline, nested deeper, under a
"$literal"), for every caller, with a context or without, by every call that plans a caller's
pipeline. Each placement is first run as written on the document store's evaluator (mingo), to show
it really writes there; then each planning call either refuses it, or whatever it planned is run on
the evaluator and must leave every collection as it was."""

import copy
import shutil
import unittest

import quarnel_py
from fixtures import MINGO_RUN, mingo_aggregate

USER = {"name": "User", "collection": "users", "timestamps": False,
        "fields": {"name": "string", "password": {"type": "string", "read": ["admin"], "write": ["admin"]}},
        "relations": {"vault": {"model": "Vault", "type": "one", "localField": "vaultId", "foreignField": "_id"}}}
STAFF = {"name": "Staff", "collection": "staff", "timestamps": False,
         "fields": {"name": "string", "salary": {"type": "number", "read": ["hr"]}}}
VAULT = {"name": "Vault", "collection": "vaults", "timestamps": False, "read": ["admin"], "write": ["admin"],
         "fields": {"secret": "string"}}
MODELS = [USER, STAFF, VAULT]

DOCS = {
    "users": [{"_id": "u1", "name": "Ann", "password": "s3cret"}, {"_id": "u2", "name": "Bob", "password": "abc"}],
    "staff": [{"_id": "s1", "name": "Cy", "salary": 900}],
    "vaults": [{"_id": "v1", "secret": "TOP-1"}],
}

U1 = {"userId": "u1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
CONTEXTS = [("member", U1), ("admin", ADMIN), ("no context", None)]


def refusal(stage):
    return f"聚合阶段 {stage}（写副作用）被拒绝：不允许在查询/聚合中写落盘"


# Overwrites the admin-only vaults/v1 with a document the caller made.
OVERWRITE = [{"$set": {"_id": "v1", "secret": "x"}}, {"$limit": 1},
             {"$merge": {"into": "vaults", "whenMatched": "replace"}}]
OUT = [{"$set": {"_id": "v1", "secret": "y"}}, {"$limit": 1}, {"$out": "vaults"}]

# name, the caller's stages, the stage refused; each writes on the document store.
WRITING = [
    ("at the top", OVERWRITE, "$merge"),
    ("in a $facet branch", [{"$facet": {"w": OVERWRITE}}], "$merge"),
    ("in a $lookup sub-pipeline", [{"$lookup": {"from": "users", "as": "z", "pipeline": OVERWRITE}}], "$merge"),
    ("in a $unionWith sub-pipeline", [{"$unionWith": {"coll": "users", "pipeline": OVERWRITE}}], "$merge"),
    ("in a nested $facet", [{"$facet": {"a": [{"$facet": {"w": OVERWRITE}}]}}], "$merge"),
    ("in a $facet branch named $literal", [{"$facet": {"$literal": OVERWRITE}}], "$merge"),
    ("in a $facet in a $lookup", [{"$lookup": {"from": "users", "as": "z", "pipeline": [{"$facet": {"w": OVERWRITE}}]}}],
     "$merge"),
    ("an $out in a $facet branch", [{"$match": {}}, {"$facet": {"o": OUT}}], "$out"),
]

# A writing stage's name as data or in an expression: the store would not write, the check does
# not tell a stage from data, and the key is refused all the same.
NOT_RUN = [
    ("under $literal in an expression", [{"$set": {"note": {"$literal": {"$merge": "vaults"}}}}], "$merge"),
    ("as an expression operator", [{"$project": {"name": 1, "w": {"$out": "vaults"}}}], "$out"),
]


def aggregates_in(value):
    """Every aggregate command a planning call handed out, at any depth of its result."""
    if isinstance(value, dict):
        if value.get("kind") == "aggregate" and isinstance(value.get("pipeline"), list):
            yield value
        for member in value.values():
            yield from aggregates_in(member)
    elif isinstance(value, list):
        for element in value:
            yield from aggregates_in(element)


def planning_calls(reg, ctx):
    """name -> a call that plans User(pipeline: @p) for the caller's stages, as a host would make it."""
    gql = "User(pipeline: @p) { name }"
    return {
        "plan_query": lambda p: reg.plan_query(gql, {"p": p}, ctx),
        "plan_query_one": lambda p: reg.plan_query_one(gql, {"p": p}, ctx),
        "plan_query_with_count": lambda p: reg.plan_query_with_count(gql, {"p": p}, ctx, 2),
        "plan_federated": lambda p: reg.plan_federated(gql, {"p": p}, ctx, {"sources": {"default": "mongo"}}),
        # Hands out the stages themselves: the host runs them on the root collection.
        "build_pipeline": lambda p: {"kind": "aggregate", "collection": "users",
                                     "pipeline": reg.build_pipeline(gql, {"p": p}, ctx)["pipeline"]},
    }


def registry():
    reg = quarnel_py.Registry()
    for defn in MODELS:
        reg.register(defn)
    return reg


class ReadsNeverWrite(unittest.TestCase):
    def setUp(self):
        if shutil.which("node") is None or not (MINGO_RUN.parent / "node_modules" / "mingo").is_dir():
            self.skipTest("the document evaluator (node + mingo) is not installed")
        self.reg = registry()

    def run_on_store(self, command):
        """The collections after the host ran `command` on the evaluator, or its error text."""
        after = mingo_aggregate(copy.deepcopy(DOCS), command["collection"], command["pipeline"], collections_after=True)
        return after.get("error") or after["collections"]

    def assert_nothing_written(self, planned, where):
        for command in aggregates_in(planned):
            after = self.run_on_store(command)
            if isinstance(after, str):
                continue  # the store refused the command itself (an unknown operator): it ran nothing
            self.assertEqual(after, DOCS, f"{where}: the planned read wrote")

    def test_each_placement_writes_on_the_document_store(self):
        for name, stages, _ in WRITING:
            with self.subTest(name):
                collections = self.run_on_store({"collection": "users", "pipeline": stages})
                self.assertIsInstance(collections, dict, collections)
                self.assertNotEqual(collections["vaults"], DOCS["vaults"])

    def test_every_planning_call_refuses_a_writing_stage_for_every_caller(self):
        for who, ctx in CONTEXTS:
            for call_name, call in planning_calls(self.reg, ctx).items():
                for name, stages, stage in WRITING + NOT_RUN:
                    where = f"{call_name}, {who}, {name}"
                    with self.subTest(where):
                        try:
                            planned = call(copy.deepcopy(stages))
                        except RuntimeError as refused:
                            self.assertEqual(str(refused), refusal(stage))
                            continue
                        self.assert_nothing_written(planned, where)
                        self.fail(f"{where}: planned instead of refused")

    def test_names_that_only_resemble_a_writing_stage_still_read(self):
        stages = [{"$set": {"both": {"$mergeObjects": [{"merge": 1}, {"out": "$name"}]}}},
                  {"$facet": {"merge": [{"$project": {"out": "$name"}}]}}]
        for who, ctx in CONTEXTS:
            for call_name, call in planning_calls(self.reg, ctx).items():
                with self.subTest(f"{call_name}, {who}"):
                    planned = call(copy.deepcopy(stages))
                    self.assertEqual(len(list(aggregates_in(planned))), 1)
                    self.assert_nothing_written(planned, call_name)

    def test_order_and_paging_values_are_checked_in_every_plan_shape(self):
        values = [({"s": {"name": 1}, "k": {"$out": "vaults"}, "n": 1}, refusal("$out")),
                  ({"s": {"name": {"$merge": "vaults"}}, "k": 0, "n": 1}, refusal("$merge"))]
        # With a relation the plan runs in two phases, the page cut in the first; without, in one.
        for gql in ("User(sort: @s, skip: @k, limit: @n) { name, vault { secret } }",
                    "User(sort: @s, skip: @k, limit: @n) { name }"):
            for params, message in values:
                with self.subTest(f"{gql}: {params}"):
                    with self.assertRaises(RuntimeError) as caught:
                        self.reg.plan_query(gql, params, ADMIN)
                    self.assertEqual(str(caught.exception), message)

    def test_the_read_a_member_may_make_still_runs(self):
        plan = self.reg.plan_query("User(pipeline: @p) { name }", {"p": [{"$match": {"name": "Bob"}}]}, U1)
        (command,) = plan["commands"]
        docs = mingo_aggregate(copy.deepcopy(DOCS), "users", command["pipeline"])
        self.assertEqual(docs, [{"_id": "u2", "name": "Bob"}])


class SqlTranslationRefusesWritingCommands(unittest.TestCase):
    """A host's aggregate command is translated whole or refused: a writing stage is never dropped from
    the statement the host would run in its place, on any backend."""

    def test_refused_whole(self):
        reg = registry()
        commands = [
            ("a writing stage at the top", [{"$match": {"name": "Ann"}}, {"$out": "vaults"}], "$out"),
            ("beside the $match of one stage", [{"$match": {"name": "Ann"}, "$merge": {"into": "vaults"}}], "$merge"),
            ("in the sub-pipeline of a $lookup no relation joins",
             [{"$match": {}}, {"$lookup": {"from": "vaults", "as": "z", "pipeline": OVERWRITE}}], "$merge"),
            ("beside the $match of a stage in a relation's $lookup",
             [{"$lookup": {"from": "vaults", "as": "vault", "pipeline": [{"$match": {}, "$out": "vaults"}]}}], "$out"),
        ]
        for backend in ("sqlite", "postgres", "mysql"):
            for name, stages, stage in commands:
                with self.subTest(f"{backend}: {name}"):
                    command = {"kind": "aggregate", "collection": "users", "pipeline": stages}
                    with self.assertRaises(RuntimeError) as caught:
                        reg.dialect_translate(backend, command)
                    self.assertEqual(str(caught.exception), refusal(stage))

    def test_a_read_still_translates(self):
        reg = registry()
        command = {"kind": "aggregate", "collection": "users",
                   "pipeline": [{"$match": {"name": "Ann"}}, {"$project": {"_id": 1, "name": 1}}]}
        for backend in ("sqlite", "postgres", "mysql"):
            with self.subTest(backend):
                self.assertEqual(len(reg.dialect_translate(backend, command)["stmts"]), 1)


if __name__ == "__main__":
    unittest.main()
