"""The access and data-source methods: what a context may do with a model, and where a model lives."""

import json
import unittest

from fixtures import CTX_ADMIN, CTX_GUEST, CTX_NONE, CTX_USER, LEDGER, NOTE, USER, registry


def strict(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False)


ALL_FIELDS = ["Zeta", "_tag", "body", "draft", "title", "ärger"]
DATA = {"_id": 1, "title": "t", "body": "b", "draft": "d", "Zeta.x": 2, "undeclared": 3}
CONDITION = {"title": "t"}
OWNED = {"createdBy": "u1"}

# model Note, for each method: what no context, a user, an admin and a guest get.
ACCESS = [
    ("can_read", (), [True, True, True, False]),
    ("can_write", (), [True, True, True, False]),
    ("readable_fields", (), [None, ["Zeta", "_tag", "body", "title", "ärger"], ALL_FIELDS,
                             ["Zeta", "_tag", "body", "title", "ärger"]]),
    ("writable_fields", (), [None, ["Zeta", "_tag", "draft", "title", "ärger"], ALL_FIELDS, []]),
    ("readable_relations", (), [None, ["author"], ["author", "comments"], ["author"]]),
    ("should_inject_owner", (), [False, True, False, False]),
    ("filter_writable_data", (DATA,), [
        DATA,
        {"_id": 1, "title": "t", "draft": "d", "Zeta.x": 2},
        {"_id": 1, "title": "t", "body": "b", "draft": "d", "Zeta.x": 2},
        {"_id": 1},
    ]),
    ("merge_owner_condition", (CONDITION,), [CONDITION, {"$and": [CONDITION, OWNED]}, CONDITION, CONDITION]),
]
CONTEXTS = [("none", CTX_NONE), ("user", CTX_USER), ("admin", CTX_ADMIN), ("guest", CTX_GUEST)]


class AccessMethods(unittest.TestCase):
    def setUp(self):
        self.reg = registry()

    def test_each_method_for_each_context(self):
        for method, extra, expected in ACCESS:
            for (who, ctx), want in zip(CONTEXTS, expected):
                with self.subTest(method=method, ctx=who):
                    got = getattr(self.reg, method)("Note", ctx, *extra)
                    self.assertEqual(strict(got), strict(want))

    def test_model_without_rules_refuses_only_the_guest(self):
        for (who, ctx), readable in zip(CONTEXTS, [True, True, True, False]):
            with self.subTest(ctx=who):
                self.assertIs(self.reg.can_read("User", ctx), readable)
                self.assertIs(self.reg.can_write("User", ctx), readable)

    def test_system_context_passes_everything(self):
        import quarnel_py

        ctx = quarnel_py.system_context()
        self.assertIs(self.reg.can_read("Note", ctx), True)
        self.assertEqual(self.reg.readable_fields("Note", ctx), ALL_FIELDS)
        self.assertIs(self.reg.should_inject_owner("Note", ctx), False)

    def test_a_context_that_is_not_a_dict_is_refused(self):
        # Reading a malformed context as "no context" would pass every permission check.
        for ctx in ["s", "", 5, 0, True, False, [], [CTX_USER], (), 1.5, {1, 2}]:
            for method, extra, _ in ACCESS:
                with self.subTest(method=method, ctx=ctx):
                    with self.assertRaises(TypeError) as caught:
                        getattr(self.reg, method)("Note", ctx, *extra)
                    self.assertIn("'ctx'", str(caught.exception))

    def test_a_context_dict_that_does_not_convert(self):
        for ctx in [{"userId": {1}}, {"roles": [b"x"]}]:
            with self.subTest(ctx=ctx):
                with self.assertRaises(TypeError):
                    self.reg.can_read("Note", ctx)

    def test_a_context_reads_the_same_whichever_way_it_is_read(self):
        # The usual context is read where it lies; a dict subclass is always converted whole. Both
        # must give every method the same answer, or the same refusal, for contexts of every kind.
        contexts = [
            {}, {"userId": "u1"}, CTX_USER, CTX_ADMIN, CTX_GUEST, {"role": "guest", "roles": []},
            {"role": "editor", "roles": []}, {"userId": "u1", "roles": ["guest", "admin"]},
            {"userId": None, "roles": None, "role": None, "internal": None}, {"userId": "", "roles": ["editor"]},
            {"userId": "ü1", "roles": ["édité", "editor"]}, {"internal": True}, {"internal": False, "roles": ["admin"]},
            {"internal": 1}, {"internal": "", "roles": ["admin"]}, {"userId": 7, "roles": ["member"]},
            {"roles": ("admin",)}, {"roles": ["admin", 5]}, {"roles": "admin"}, {"userId": "u1", "tenant": "t1"},
            {"userId": "u1", "extra": {"deep": [1, 2.5, None]}}, {"userId": "\ud800"}, {"roles": ["\udc00"]},
            {1: "x"}, {"userId": "u1", "bad": {1, 2}},
        ]

        class ContextDict(dict):
            pass

        def outcome(method, ctx, extra):
            try:
                return strict(getattr(self.reg, method)("Note", ctx, *extra))
            except Exception as error:  # the refusal itself is what is compared
                return (type(error), str(error))

        for ctx in contexts:
            for method, extra, _ in ACCESS:
                with self.subTest(method=method, ctx=ctx):
                    self.assertEqual(outcome(method, ctx, extra), outcome(method, ContextDict(ctx), extra))

    def test_empty_context_is_a_context(self):
        self.assertEqual(self.reg.readable_fields("Note", {}), ["Zeta", "_tag", "body", "title", "ärger"])
        self.assertIs(self.reg.can_read("Note", {}), False)

    def test_unregistered_model_is_reported_before_the_context(self):
        for method, extra, _ in ACCESS:
            for ctx in [None, CTX_USER, {1, 2}, "s"]:
                with self.subTest(method=method, ctx=ctx):
                    with self.assertRaises(RuntimeError) as caught:
                        getattr(self.reg, method)("Nope", ctx, *extra)
                    self.assertEqual(str(caught.exception), "Schema 未注册: Nope")

    def test_context_is_read_before_the_document(self):
        with self.assertRaises(TypeError) as caught:
            self.reg.filter_writable_data("Note", "ctx", {1})
        self.assertIn("'ctx'", str(caught.exception))
        with self.assertRaises(TypeError) as caught:
            self.reg.merge_owner_condition("Note", {1}, {2})
        self.assertIn("'ctx'", str(caught.exception))

    def test_filter_writable_data_shapes(self):
        cases = [
            ("omitted", {}, CTX_USER, None),
            ("none", {"data": None}, CTX_USER, None),
            ("list without context", {"data": [1, {"a": 2}]}, None, [1, {"a": 2}]),
            ("list with context", {"data": [1]}, CTX_USER, [1]),
            ("string", {"data": "x"}, CTX_USER, "x"),
            ("empty dict", {"data": {}}, CTX_USER, {}),
        ]
        for name, kwargs, ctx, want in cases:
            with self.subTest(name):
                got = self.reg.filter_writable_data("Note", ctx, **kwargs)
                self.assertEqual(strict(got), strict(want))

    def test_merge_owner_condition_truthiness(self):
        cases = [
            ("omitted", {}, OWNED),
            ("none", {"condition": None}, OWNED),
            ("empty dict is truthy", {"condition": {}}, {"$and": [{}, OWNED]}),
            ("empty list is truthy", {"condition": []}, {"$and": [[], OWNED]}),
            ("false", {"condition": False}, OWNED),
            ("zero", {"condition": 0}, OWNED),
            ("zero float", {"condition": 0.0}, OWNED),
            ("empty string", {"condition": ""}, OWNED),
            ("nan is kept, a number other than 0", {"condition": float("nan")}, {"$and": [float("nan"), OWNED]}),
        ]
        for name, kwargs, want in cases:
            with self.subTest(name):
                got = self.reg.merge_owner_condition("Note", CTX_USER, **kwargs)
                self.assertEqual(strict(got), strict(want))

    def test_merge_owner_condition_without_narrowing_returns_the_condition(self):
        for condition in [None, False, 0, {}, {"a": 1}]:
            with self.subTest(condition=condition):
                got = self.reg.merge_owner_condition("Note", None, condition)
                self.assertEqual(strict(got), strict(condition))
                got = self.reg.merge_owner_condition("Note", CTX_ADMIN, condition)
                self.assertEqual(strict(got), strict(condition))

    def test_documents_of_the_caller_are_not_changed(self):
        data = {"_id": 1, "body": "b"}
        condition = {"a": [1]}
        self.reg.filter_writable_data("Note", CTX_USER, data)
        self.reg.merge_owner_condition("Note", CTX_USER, condition)
        self.assertEqual(data, {"_id": 1, "body": "b"})
        self.assertEqual(condition, {"a": [1]})


class DataSourceMethods(unittest.TestCase):
    def setUp(self):
        self.reg = registry(USER, LEDGER)

    def test_schema_datasource(self):
        self.assertIsNone(self.reg.schema_datasource("User"))
        self.assertEqual(self.reg.schema_datasource("Ledger"), "warehouse")
        self.assertEqual(self.reg.schema_datasource(schema_name="LedgerDeleted"), "warehouse")
        with self.assertRaises(RuntimeError) as caught:
            self.reg.schema_datasource("Nope")
        self.assertEqual(str(caught.exception), "Schema 未注册: Nope")
        with self.assertRaises(TypeError) as caught:
            self.reg.schema_datasource(None)
        self.assertIn("'schema_name'", str(caught.exception))

    def test_resolve_datasource(self):
        cases = [
            ("User", None, "mongo"),
            ("User", "not an object", "mongo"),
            ("User", {"sources": []}, "mongo"),
            ("User", {"sources": {}}, "mongo"),
            ("User", {"sources": {"default": "PG"}}, "postgres"),
            ("User", {"sources": {"default": "sqlite"}}, "sqlite"),
            ("Ledger", {"sources": {"warehouse": "MySQL"}}, "mysql"),
            ("Ledger", {"sources": {"warehouse": "mongodb"}}, "mongo"),
            ("Ledger", {"sources": {"warehouse": "postgresql", "default": "mysql"}}, "postgres"),
            ("Ledger", None, RuntimeError("schema 绑定的数据源未在配置中声明: warehouse")),
            ("Ledger", {"sources": {"default": "mysql"}}, RuntimeError("schema 绑定的数据源未在配置中声明: warehouse")),
            ("Ledger", {"sources": {"warehouse": 5}}, RuntimeError("数据源 warehouse 的 kind 必须是字符串")),
            ("Ledger", {"sources": {"warehouse": "oracle"}}, RuntimeError("不支持的后端: oracle")),
            ("Nope", None, RuntimeError("Schema 未注册: Nope")),
        ]
        for model, config, want in cases:
            with self.subTest(model=model, config=config):
                if isinstance(want, Exception):
                    with self.assertRaises(type(want)) as caught:
                        self.reg.resolve_datasource(model, config)
                    self.assertEqual(str(caught.exception), str(want))
                else:
                    self.assertEqual(self.reg.resolve_datasource(model, config), want)

    def test_config_is_converted_before_the_lookup(self):
        with self.assertRaises(TypeError):
            self.reg.resolve_datasource("Nope", {"sources": {1, 2}})
        with self.assertRaises(TypeError) as caught:
            self.reg.resolve_datasource(5, {1})
        self.assertIn("'schema_name'", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
