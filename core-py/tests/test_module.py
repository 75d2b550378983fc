"""The module and class surface: start-up, texts, binding, the object's own state and its lifetime."""

import collections
import gc
import importlib
import importlib.util
import inspect
import sys
import threading
import unittest
import weakref

import quarnel_py
from fixtures import USER, registry

# Every Registry method: (text signature, claim, documentation or None). A built method must show
# exactly these; a method not built yet must be absent.
METHODS = {
    'register': ('($self, defn)', 'exclusive', '注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）'),
    'has': ('($self, name)', 'shared', None),
    'list': ('($self)', 'shared', None),
    'set_fn': ('($self, fn_ref, callback)', 'exclusive', '注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）'),
    'clear_fns': ('($self)', 'exclusive', None),
    'profile': ('($self)', 'shared', "当前查询档位字符串（`'standard'` / `'text2query'`）"),
    'set_profile': ('($self, profile)', 'exclusive', "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。"),
    'require_context': ('($self)', 'shared', '「上下文强制」开关当前值'),
    'set_require_context': ('($self, require)', 'exclusive', '开关「上下文强制」（默认关闭 = fail-open，保持 JS parity）。\n开启后：plan 入口遇 `ctx=None` 报 `ERR_NO_CONTEXT`（fail-secure），\n内部调用须显式传系统上下文 `system_context()`。'),
    'plan_query': ('($self, gql, params=None, ctx=None, route_override=None)', 'shared', None),
    'plan_query_one': ('($self, gql, params=None, ctx=None, route_override=None)', 'shared', 'queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`'),
    'plan_query_with_count': ('($self, gql, params=None, ctx=None, total=None, route_override=None)', 'shared', '列表 + total；`total` 由 Host 执行 `countCommand` 后回喂，用于算 `hasMore`'),
    'plan_count': ('($self, model, filter=None, ctx=None, route_override=None)', 'shared', None),
    'plan_exists': ('($self, model, condition=None, route_override=None)', 'shared', None),
    'resolve_page': ('($self, gql, params=None)', 'shared', None),
    'build_pipeline': ('($self, gql, params=None, ctx=None)', 'shared', '解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`'),
    'sorts_by_relation': ('($self, sort=None)', 'shared', None),
    'restore_sort_order': ('($self, items, ids, sort=None)', 'shared', '两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`'),
    'plan_insert': ('($self, model, data=None, now=0, new_id="", ctx=None, route_override=None)', 'shared', '生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_insert_many': ('($self, model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)', 'shared', '批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_update': ('($self, model, condition=None, data=None, options=None, now=0, ctx=None, probe_found=None, probe_doc=None, route_override=None)', 'shared', '更新一条（findOneAndUpdate + returnDocument AFTER）。\n\ncreator 写权限需探针时返回 `{"needsProbe": cmd}`；Host 执行探针后携\n`probe_found`（True/False）与 `probe_doc` 重入即得 `{"command": cmd}`。\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_update_many': ('($self, model, condition=None, data=None, now=0, ctx=None, route_override=None)', 'shared', '批量更新（guest / 无写授权直接拒绝，不走 creator 探针）\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_upsert': ('($self, model, condition=None, data=None, options=None, now=0, new_id="", ctx=None, route_override=None)', 'shared', '显式条件 upsert；`new_id` 仅在需生成 `_id` 时被使用\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_remove': ('($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, route_override=None)', 'shared', '删除计划：归档表存在时返回 findCommand（Host 取源文档后调 planArchiveDocs）+\ndeleteCommand。creator 探针语义同 planUpdate。\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'plan_archive_docs': ('($self, model, docs=None, now=0, route_override=None)', 'shared', '归档文档命令：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`'),
    'plan_mutation': ('($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)', 'shared', 'mutation 规划：展开为有序步骤序列 `{steps: [{model, command}]}`，\n父子依赖用 `{{step.<N>._id}}` 占位符表达，由 Host 依次执行并回填\n\n参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。'),
    'apply_write_defaults': ('($self, model, doc, ctx=None)', 'shared', '写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列\n（对齐 JS `applyDefaultsAndComputes(result, s)`）\n\n传入写计划所用的 `ctx` 时，只补该上下文可读的字段：返回投影排除的字段不会补回默认值，\n不可读的字段与计算列不返回。'),
    'schema_datasource': ('($self, schema_name)', 'shared', 'schema 声明的数据源名（未声明 → `None`，语义为 `default`）'),
    'resolve_datasource': ('($self, schema_name, config=None)', 'shared', '解析 schema 绑定的数据源 kind（`"mongo"` / `"mysql"` / `"postgres"` / `"sqlite"`）\n\n`config` 形状：`{ "sources": { "<name>": "<kind>" } }`；`None` → 单源 Mongo。'),
    'can_read': ('($self, model, ctx=None)', 'shared', None),
    'can_write': ('($self, model, ctx=None)', 'shared', None),
    'readable_fields': ('($self, model, ctx=None)', 'shared', None),
    'writable_fields': ('($self, model, ctx=None)', 'shared', None),
    'readable_relations': ('($self, model, ctx=None)', 'shared', None),
    'should_inject_owner': ('($self, model, ctx=None)', 'shared', None),
    'filter_writable_data': ('($self, model, ctx=None, data=None)', 'shared', None),
    'merge_owner_condition': ('($self, model, ctx=None, condition=None)', 'shared', '非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回'),
    'process_node': ('($self, gql, doc, ctx=None)', 'shared', '逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`'),
    'prepare_query': ('($self, postprocess, items, ctx=None)', 'shared', 'finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`'),
    'strip_query': ('($self, postprocess, items)', 'shared', 'finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`'),
    'async_fn_refs': ('($self, model, ctx=None)', 'shared', '需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）'),
    'inject_depends': ('($self, gql)', 'shared', '收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`'),
    'strip_dep_injected': ('($self, inject_info, items)', 'shared', '剥离 asyncFn 依赖注入的字段，返回 `{items}`'),
    'dialect_translate': ('($self, backend, cmd)', 'shared', None),
    'restore_rows': ('($self, shape, rows)', 'shared', None),
    'schema_from_rows': ('($self, rows, backend)', 'shared', None),
    'merge_schema': ('($self, base, overlay)', 'shared', None),
    'plan_federated': ('($self, gql, params=None, ctx=None, ds_config=None)', 'shared', None),
    'merge_federated': ('($self, plan, results)', 'shared', '合并各源结果 → 嵌套文档数组；`results` 必须与 `plan["sources"]` **同序同长**'),
}
SYSTEM_CONTEXT_DOC = '系统内部调用上下文工厂：`{"internal": true}` —— 权限引擎全放行、不注入 owner\n条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n与 `None`（未传上下文，`require_context` 开启时报错）区分。'

BUILT = {
    "register", "has", "list", "set_fn", "clear_fns", "profile", "set_profile", "require_context",
    "set_require_context", "schema_datasource", "resolve_datasource", "can_read", "can_write",
    "readable_fields", "writable_fields", "readable_relations", "should_inject_owner",
    "filter_writable_data", "merge_owner_condition",
    "plan_query", "plan_query_one", "plan_query_with_count", "plan_count", "plan_exists", "resolve_page", "build_pipeline",
    "sorts_by_relation", "restore_sort_order", "process_node", "prepare_query", "strip_query",
    "async_fn_refs", "inject_depends", "strip_dep_injected",
}

NOARGS = {"list", "clear_fns", "profile", "require_context"}


def public_names(obj):
    return {name for name in dir(obj) if not name.startswith("_")}


class ModuleSurface(unittest.TestCase):
    def test_module_contents_in_order(self):
        self.assertEqual(quarnel_py.__doc__, "")
        added = [name for name in vars(quarnel_py) if not name.startswith("__")]
        self.assertEqual(added, ["Registry", "system_context"])
        self.assertEqual(quarnel_py.system_context.__module__, "quarnel_py")

    def test_system_context(self):
        fn = quarnel_py.system_context
        self.assertEqual(fn.__text_signature__, "()")
        self.assertEqual(fn.__doc__, SYSTEM_CONTEXT_DOC)
        first, second = fn(), fn()
        self.assertEqual(first, {"internal": True})
        self.assertIsNot(first, second)
        first["internal"] = False
        self.assertEqual(fn(), {"internal": True})
        with self.assertRaises(TypeError):
            fn(1)

    def test_reimport_reuses_the_class(self):
        cls = quarnel_py.Registry
        try:
            del sys.modules["quarnel_py"]
            again = importlib.import_module("quarnel_py")
            self.assertIsNot(again, quarnel_py)
            self.assertIs(again.Registry, cls)
            self.assertEqual(again.Registry().list(), [])
        finally:
            sys.modules["quarnel_py"] = quarnel_py


class ClassSurface(unittest.TestCase):
    def test_class_texts(self):
        cls = quarnel_py.Registry
        self.assertEqual(cls.__module__, "quarnel_py")
        self.assertEqual(cls.__qualname__, "Registry")
        self.assertIsNone(cls.__doc__)
        self.assertEqual(cls.__text_signature__, "()")
        self.assertEqual(str(inspect.signature(cls)), "()")

    def test_only_known_methods_and_every_built_one(self):
        names = public_names(quarnel_py.Registry)
        self.assertLessEqual(names, set(METHODS))
        self.assertLessEqual(BUILT, names)

    def test_signatures_and_docs(self):
        for name in sorted(public_names(quarnel_py.Registry)):
            signature, _claim, doc = METHODS[name]
            with self.subTest(method=name):
                fn = getattr(quarnel_py.Registry, name)
                self.assertEqual(fn.__text_signature__, signature)
                self.assertEqual(fn.__doc__, doc)
                params = list(inspect.signature(fn).parameters)
                self.assertEqual(params[0], "self")

    def test_closed_class(self):
        cls = quarnel_py.Registry
        reg = cls()
        with self.assertRaises(TypeError):
            type("Sub", (cls,), {})
        with self.assertRaises(AttributeError):
            reg.extra = 1
        with self.assertRaises(TypeError):
            cls.extra = 1
        self.assertFalse(hasattr(reg, "__dict__"))

    def test_constructor_takes_nothing(self):
        for args, kwargs in [((1,), {}), ((), {"x": 1}), ((None,), {})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    quarnel_py.Registry(*args, **kwargs)

    def test_initial_state(self):
        reg = quarnel_py.Registry()
        self.assertEqual(reg.list(), [])
        self.assertEqual(reg.profile(), "standard")
        self.assertIs(reg.require_context(), False)


class Binding(unittest.TestCase):
    """Binding follows a Python def: keywords, then the positional count, then missing arguments."""

    CASES = [
        # (call, parameter or phrase that the TypeError must carry)
        ("has()", "missing 1 required positional argument: 'name'"),
        ("has('a', 'b')", "takes 2 positional arguments but 3 were given"),
        ("has(nope=1)", "unexpected keyword argument 'nope'"),
        ("has('a', name='b')", "multiple values for argument 'name'"),
        ("has('a', 'b', nope=1)", "unexpected keyword argument 'nope'"),
        ("can_read('a', None, None)", "takes from 2 to 3 positional arguments but 4 were given"),
        ("can_read(ctx=None)", "missing 1 required positional argument: 'model'"),
        ("filter_writable_data('a', None, None, data=1)", "multiple values for argument 'data'"),
        ("set_fn()", "missing 2 required positional arguments: 'fn_ref' and 'callback'"),
        ("list(1)", "takes no arguments"),
        ("profile(x=1)", "takes no keyword arguments"),
    ]

    def test_binding_errors(self):
        reg = registry(USER)
        for call, phrase in self.CASES:
            with self.subTest(call=call):
                with self.assertRaises(TypeError) as caught:
                    eval("reg." + call, {"reg": reg})
                self.assertIn(phrase, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("Registry."), str(caught.exception))

    def test_keywords_and_defaults(self):
        reg = registry(USER)
        self.assertTrue(reg.has(name="User"))
        self.assertEqual(reg.filter_writable_data(data={"a": 1}, model="User"), {"a": 1})
        self.assertEqual(reg.filter_writable_data("User", None, None), None)
        self.assertEqual(reg.resolve_datasource(schema_name="User", config=None), "mongo")

    def test_keyword_that_is_not_ascii(self):
        reg = registry(USER)
        with self.assertRaises(TypeError) as caught:
            reg.has(**{"nämé": 1})
        self.assertIn("'nämé'", str(caught.exception))


class OwnState(unittest.TestCase):
    def test_register_has_list(self):
        reg = quarnel_py.Registry()
        self.assertIsNone(reg.register(USER))
        self.assertEqual(reg.list(), ["User", "UserDeleted"])
        self.assertTrue(reg.has("User"))
        self.assertFalse(reg.has("user"))
        self.assertFalse(reg.has("Nope"))
        listed = reg.list()
        listed.append("x")
        self.assertEqual(reg.list(), ["User", "UserDeleted"])

    def test_register_refusals(self):
        cases = [
            (None, RuntimeError, "schema 定义必须是对象"),
            ([USER], RuntimeError, "schema 定义必须是对象"),
            ({"fields": {}}, RuntimeError, "schema 缺少 name"),
            ({"name": "X", "tags": {1, 2}}, TypeError, "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        ]
        for defn, error, text in cases:
            with self.subTest(defn=defn):
                reg = quarnel_py.Registry()
                with self.assertRaises(error) as caught:
                    reg.register(defn)
                self.assertEqual(str(caught.exception), text)
                self.assertIs(type(caught.exception), error)
                self.assertEqual(reg.list(), [])

    def test_scalar_arguments_of_the_wrong_type(self):
        reg = quarnel_py.Registry()
        cases = [
            ("has", (5,), "name"),
            ("has", (None,), "name"),
            ("has", (b"User",), "name"),
            ("set_fn", (1, len), "fn_ref"),
            ("set_profile", (None,), "profile"),
            ("schema_datasource", (1,), "schema_name"),
            ("can_read", (1,), "model"),
        ]
        for method, args, param in cases:
            with self.subTest(method=method, args=args):
                with self.assertRaises(TypeError) as caught:
                    getattr(reg, method)(*args)
                self.assertIn(f"'{param}'", str(caught.exception))

    def test_string_arguments_keep_their_text(self):
        reg = quarnel_py.Registry()
        reg.register({"name": "A\x00B"})
        self.assertTrue(reg.has("A\x00B"))
        self.assertFalse(reg.has("A"))

        class Name(str):
            def __str__(self):
                return "other"

        self.assertTrue(reg.has(Name("A\x00B")))
        with self.assertRaises(UnicodeEncodeError):
            reg.has("\ud800")

    def test_set_profile(self):
        cases = [
            ("text2query", None, "text2query"),
            ("standard", None, "standard"),
            ("Standard", ValueError, "未知 profile: Standard（仅 standard / text2query）"),
            (" standard", ValueError, "未知 profile:  standard（仅 standard / text2query）"),
            ("text2query ", ValueError, "未知 profile: text2query （仅 standard / text2query）"),
            ("", ValueError, "未知 profile: （仅 standard / text2query）"),
            (5, TypeError, "profile"),
        ]
        for given, error, expected in cases:
            with self.subTest(given=given):
                reg = quarnel_py.Registry()
                reg.set_profile("text2query")
                if error is None:
                    self.assertIsNone(reg.set_profile(given))
                    self.assertEqual(reg.profile(), expected)
                    continue
                with self.assertRaises(error) as caught:
                    reg.set_profile(given)
                self.assertIs(type(caught.exception), error)
                if error is ValueError:
                    self.assertEqual(str(caught.exception), expected)
                else:
                    self.assertIn(expected, str(caught.exception))
                self.assertEqual(reg.profile(), "text2query")

    def test_set_require_context(self):
        for given, expected in [(True, True), (False, False), (1, TypeError), (0, TypeError),
                                (None, TypeError), ("x", TypeError), ([], TypeError)]:
            with self.subTest(given=given):
                reg = quarnel_py.Registry()
                reg.set_require_context(True)
                if expected is TypeError:
                    with self.assertRaises(TypeError) as caught:
                        reg.set_require_context(given)
                    self.assertIn("'require'", str(caught.exception))
                    self.assertIs(reg.require_context(), True)
                else:
                    self.assertIsNone(reg.set_require_context(given))
                    self.assertIs(reg.require_context(), expected)

    @unittest.skipUnless(importlib.util.find_spec("numpy"), "numpy is not installed")
    def test_numpy_bool_switches_by_its_truth(self):
        import numpy

        reg = quarnel_py.Registry()
        reg.set_require_context(numpy.bool_(True))
        self.assertIs(reg.require_context(), True)
        with self.assertRaises(TypeError):
            reg.set_require_context(numpy.int64(1))


class WholeDict(dict):
    """A definition the module cannot read where it lies (a dict subclass): it is converted whole."""


class TextSubclass(str):
    pass


def observed(reg, name):
    """What a registry shows of a model and its archive: names, location, id prefix, timestamps, the
    fields with their types (the zero value of each type a new document returns) and what a member may
    read and write."""
    seen = {"list": reg.list()}
    for model in (name, name + "Deleted"):
        if not reg.has(model):
            continue
        seen[model] = reg.plan_insert(model, {"_id": "i"}, 5)
        member = {"userId": "u1", "roles": ["member"]}
        seen[model, "member"] = (reg.can_read(model, member), reg.can_write(model, member),
                                 reg.readable_relations(model, member), reg.readable_fields(model, member))
        try:
            seen[model, "new id"] = reg.plan_insert(model, {}, 5, "n")
        except RuntimeError as error:
            seen[model, "new id"] = str(error)
    return seen


class Definitions(unittest.TestCase):
    """A definition registers the same whichever way the module reads it: the plain ones where they lie,
    every other one converted whole."""

    def test_read_in_place_or_whole_alike(self):
        many = {f"f{i:02}": "int" for i in reversed(range(40))}
        cases = [
            {"name": "M"},
            {"name": "M", "timestamps": False, "fields": {"name": "string", "rank": "int"}},
            {"name": "M", "fields": {"z": "int", "名前": "string", "deletedAt": "date", "a": "boolean",
                                     "createdAt": "string"}},
            {"name": "M", "collection": "ms", "idPrefix": "m_", "datasource": "pg", "namespace": "t1"},
            {"name": "M", "collection": "", "idPrefix": "", "datasource": "", "namespace": ""},
            {"name": "M", "collection": None, "timestamps": None, "fields": None, "relations": None,
             "computes": None, "indexes": None, "read": None, "write": None, "_isArchive": None},
            {"name": "M", "_isArchive": True, "fields": {"a": "int"}},
            {"name": "MDeleted", "fields": {"a": "int"}},
            {"name": "M", "_isArchive": False, "timestamps": True},
            {"name": "M", "note": "text", "version": 3, "ratio": 0.5, "flag": True, "gap": float("nan"),
             "big": 10**30, "label": TextSubclass("x")},
            {"name": "M", "fields": many},
            # Not of the plain kind: converted whole.
            {"name": "M", "timestamps": "ms", "fields": {"a": {"type": "int", "required": True}}},
            {"name": "M", "read": ["admin"], "write": ["admin"], "relations": {"owner": {"model": "M"}},
             "fields": {"a": "int"}},
            {"name": "M", "fields": {"a": "int", "b": {"type": "int", "read": ["admin"]}}},
            {"name": TextSubclass("M"), "fields": {TextSubclass("a"): TextSubclass("int")}},
            {1: "one", "name": "M"},
            {"name": "M", "fields": collections.OrderedDict(a="int")},
        ]
        for defn in cases:
            with self.subTest(defn=defn):
                in_place, whole = quarnel_py.Registry(), quarnel_py.Registry()
                self.assertIsNone(in_place.register(defn))
                self.assertIsNone(whole.register(WholeDict(defn)))
                name = str(defn["name"])
                self.assertEqual(observed(in_place, name), observed(whole, name))

    def test_refusals_are_the_conversions(self):
        cases = [
            ({"name": 5}, RuntimeError, "schema 缺少 name"),
            ({"fields": {"a": "int"}}, RuntimeError, "schema 缺少 name"),
            ({"name": "X", "fields": {"a": 5}}, RuntimeError, "字段 a 定义类型非法（须为类型字符串或对象）"),
            ({"name": "X", "timestamps": "hours"}, RuntimeError,
             'timestamps 仅支持 true/false/\'ms\'/\'s\'，实际 "hours"'),
            ({"name": "X", "fields": {"a": {1}}}, TypeError,
             "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
            ({"name": "X", "note": 10**400}, TypeError, "整数超出 serde_json 可表示范围"),
            ({"name": "X", "fields": {"\ud800": "int"}}, UnicodeEncodeError, None),
            ({"name": "X", "namespace": "\ud800"}, UnicodeEncodeError, None),
        ]
        for defn, error, text in cases:
            with self.subTest(defn=defn):
                reg = quarnel_py.Registry()
                with self.assertRaises(error) as caught:
                    reg.register(defn)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
                self.assertEqual(reg.list(), [])


class Callable:
    """A callback object that can be watched with a weak reference."""

    def __init__(self, hold=None):
        self.hold = hold

    def __call__(self, doc):
        return None


class Callbacks(unittest.TestCase):
    def test_any_object_is_accepted(self):
        reg = quarnel_py.Registry()
        for callback in [5, None, "text", Callable()]:
            with self.subTest(callback=callback):
                self.assertIsNone(reg.set_fn("f", callback))
        self.assertIsNone(reg.clear_fns())
        self.assertIsNone(reg.clear_fns())

    def test_references_are_released(self):
        # set_fn over an entry, clear_fns, and the object's end each drop their references.
        def replace(reg):
            reg.set_fn("f", Callable())

        def clear(reg):
            reg.clear_fns()

        def drop(reg):
            pass

        for name, step in [("replaced", replace), ("cleared", clear), ("dropped", drop)]:
            with self.subTest(step=name):
                reg = quarnel_py.Registry()
                first = Callable()
                watch = weakref.ref(first)
                reg.set_fn("f", first)
                del first
                self.assertIsNotNone(watch())
                step(reg)
                if name == "dropped":
                    del reg
                self.assertIsNone(watch())

    def test_same_callable_set_twice_is_kept(self):
        reg = quarnel_py.Registry()
        cb = Callable()
        watch = weakref.ref(cb)
        reg.set_fn("f", cb)
        reg.set_fn("f", cb)
        del cb
        self.assertIsNotNone(watch())
        reg.clear_fns()
        self.assertIsNone(watch())

    def test_callback_that_refers_back_is_collected(self):
        # A callable holding its own Registry forms a cycle that only the collector can break.
        reg = quarnel_py.Registry()
        cb = Callable(hold=reg)
        watch = weakref.ref(cb)
        reg.set_fn("f", cb)
        self.assertIn(cb, gc.get_referents(reg))
        del cb, reg
        gc.collect()
        self.assertIsNone(watch())

    def test_finalizers_of_dropped_callbacks_find_the_object_free(self):
        # The references are dropped after the exclusive claim is released, so a finalizer may use
        # the object, even change it.
        reg = registry(USER)
        seen = []

        class Noisy:
            def __del__(self):
                seen.append(reg.list())
                reg.set_fn("from_finalizer", 1)

        for drop in (lambda: reg.set_fn("a", 2), reg.clear_fns):
            with self.subTest(drop=drop):
                seen.clear()
                reg.set_fn("a", Noisy())
                drop()
                self.assertEqual(seen, [["User", "UserDeleted"]])

    def test_threads_replacing_callables_drop_each_exactly_once(self):
        # The module runs without the GIL where the interpreter allows it: the displaced callables are
        # moved out under the claim, so racing set_fn / clear_fns never share the list being emptied.
        reg = quarnel_py.Registry()
        dropped, lock = collections.Counter(), threading.Lock()

        class Counted:
            def __init__(self, key):
                self.key = key

            def __del__(self):
                with lock:
                    dropped[self.key] += 1

        def work(worker):
            for i in range(300):
                try:
                    if i % 7 == 6:
                        reg.clear_fns()
                    else:
                        reg.set_fn("f%d" % (i % 3), Counted((worker, i)))
                except RuntimeError as error:  # another thread held the claim: nothing was stored
                    self.assertIn("borrowed", str(error))

        threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        reg.clear_fns()
        del reg
        gc.collect()
        made = {(w, i) for w in range(4) for i in range(300) if i % 7 != 6}
        self.assertEqual(set(dropped), made)
        self.assertEqual(set(dropped.values()), {1})


if __name__ == "__main__":
    unittest.main()
