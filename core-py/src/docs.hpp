// What the host sees of every Registry method: the text CPython splits into __text_signature__ and
// __doc__ ("name(signature)\n--\n\n" then the documentation, empty for the undocumented methods), and
// the claim each method takes. One entry per method, including the ones whose blocks are not built;
// a block takes its entry from here, and the binder reads the parameter list from the same text.
#pragma once

#include "claim.hpp"

namespace quarnel::py {

struct MethodText {
  // The method name as the host sees it; CPython only recognises a text signature when `doc`
  // begins with this name followed by "(", so the two must agree.
  const char* name;
  // Whether a call takes the Registry object's exclusive claim or a shared one; set_fn and
  // clear_fns are exclusive, so the callables table cannot change while a shared method runs.
  Claim claim;
  // The signature line, a "--" line and a blank line, then the documentation; CPython cuts at the
  // "\n--\n\n" marker, giving the part before it as __text_signature__ and the rest as __doc__, so
  // an entry that ends at the marker has an empty __doc__.
  const char* doc;
};

namespace text {

// Exclusive, like the other entries that change Registry state; its documentation says registering
// also derives a `<Name>Deleted` archive table and adds timestamp fields unless `timestamps` is
// false.
inline constexpr MethodText kRegister{"register", Claim::exclusive,
    "register($self, defn)\n--\n\n"
    "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）"};
// Undocumented: only the signature reaches the host.
inline constexpr MethodText kHas{"has", Claim::shared,
    "has($self, name)\n--\n\n"};
inline constexpr MethodText kList{"list", Claim::shared,
    "list($self)\n--\n\n"};
// Exclusive because the bridge borrows callables from the table for a whole method call and caches
// each lookup.
inline constexpr MethodText kSetFn{"set_fn", Claim::exclusive,
    "set_fn($self, fn_ref, callback)\n--\n\n"
    "注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）"};
inline constexpr MethodText kClearFns{"clear_fns", Claim::exclusive,
    "clear_fns($self)\n--\n\n"};
// The shared reader paired with set_profile; the documented values are 'standard' and
// 'text2query'.
inline constexpr MethodText kProfile{"profile", Claim::shared,
    "profile($self)\n--\n\n"
    "当前查询档位字符串（`'standard'` / `'text2query'`）"};
// Its documentation promises ValueError for an unknown profile rather than a silent fallback to
// the default.
inline constexpr MethodText kSetProfile{"set_profile", Claim::exclusive,
    "set_profile($self, profile)\n--\n\n"
    "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n"
    "`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。"};
inline constexpr MethodText kRequireContext{"require_context", Claim::shared,
    "require_context($self)\n--\n\n"
    "「上下文强制」开关当前值"};
// Its documentation describes the switch as off by default. When it is on, the plan entry points
// reject ctx=None with ERR_NO_CONTEXT, and internal callers must pass system_context().
inline constexpr MethodText kSetRequireContext{"set_require_context", Claim::exclusive,
    "set_require_context($self, require)\n--\n\n"
    "开关「上下文强制」（默认关闭 = fail-open，保持 JS parity）。\n"
    "开启后：plan 入口遇 `ctx=None` 报 `ERR_NO_CONTEXT`（fail-secure），\n"
    "内部调用须显式传系统上下文 `system_context()`。"};
// Every parameter after `gql` defaults to None, so a host may pass `gql` alone.
inline constexpr MethodText kPlanQuery{"plan_query", Claim::shared,
    "plan_query($self, gql, params=None, ctx=None, route_override=None)\n--\n\n"};
// Same parameters as plan_query; its documentation says `$limit(1)` is pushed down when no
// `$limit` is given.
inline constexpr MethodText kPlanQueryOne{"plan_query_one", Claim::shared,
    "plan_query_one($self, gql, params=None, ctx=None, route_override=None)\n--\n\n"
    "queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`"};
// `total` sits before `route_override`, so the positional order differs from plan_query. The host
// runs `countCommand` and feeds the count back here so `hasMore` can be computed.
inline constexpr MethodText kPlanQueryWithCount{"plan_query_with_count", Claim::shared,
    "plan_query_with_count($self, gql, params=None, ctx=None, total=None, route_override=None)\n--\n\n"
    "列表 + total；`total` 由 Host 执行 `countCommand` 后回喂，用于算 `hasMore`"};
inline constexpr MethodText kPlanCount{"plan_count", Claim::shared,
    "plan_count($self, model, filter=None, ctx=None, route_override=None)\n--\n\n"};
// Unlike plan_count, it takes no `ctx` parameter.
inline constexpr MethodText kPlanExists{"plan_exists", Claim::shared,
    "plan_exists($self, model, condition=None, route_override=None)\n--\n\n"};
inline constexpr MethodText kResolvePage{"resolve_page", Claim::shared,
    "resolve_page($self, gql, params=None)\n--\n\n"};
// Its documentation gives the result as a dict with the keys tokens, ast, pipeline and projection.
inline constexpr MethodText kBuildPipeline{"build_pipeline", Claim::shared,
    "build_pipeline($self, gql, params=None, ctx=None)\n--\n\n"
    "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`"};
inline constexpr MethodText kSortsByRelation{"sorts_by_relation", Claim::shared,
    "sorts_by_relation($self, sort=None)\n--\n\n"};
// The second phase of a two-phase query: items are put back into the `_id` order that phase one
// returned.
inline constexpr MethodText kRestoreSortOrder{"restore_sort_order", Claim::shared,
    "restore_sort_order($self, items, ids, sort=None)\n--\n\n"
    "两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`"};
// `now` and `new_id` default to 0 and "" in the signature, and the host must supply them because
// the core has no clock or random source. The positional order mirrors the JS API.
inline constexpr MethodText kPlanInsert{"plan_insert", Claim::shared,
    "plan_insert($self, model, data=None, now=0, new_id=\"\", ctx=None, route_override=None)\n--\n\n"
    "生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// Its documentation says ids are drawn only for documents that lack `_id`, so three documents of
// which one has `_id` use two entries of `new_ids`.
inline constexpr MethodText kPlanInsertMany{"plan_insert_many", Claim::shared,
    "plan_insert_many($self, model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
    "批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// A two-round protocol. When the creator write check needs a probe, the first call returns
// {"needsProbe": cmd}. The host runs the probe and calls again with `probe_found` and `probe_doc`
// to get {"command": cmd}.
inline constexpr MethodText kPlanUpdate{"plan_update", Claim::shared,
    "plan_update($self, model, condition=None, data=None, options=None, now=0, ctx=None, probe_found=None, probe_doc=None, route_override=None)\n--\n\n"
    "更新一条（findOneAndUpdate + returnDocument AFTER）。\n"
    "\n"
    "creator 写权限需探针时返回 `{\"needsProbe\": cmd}`；Host 执行探针后携\n"
    "`probe_found`（True/False）与 `probe_doc` 重入即得 `{\"command\": cmd}`。\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// No probe parameters: its documentation says guests and callers without write authorisation are
// refused outright.
inline constexpr MethodText kPlanUpdateMany{"plan_update_many", Claim::shared,
    "plan_update_many($self, model, condition=None, data=None, now=0, ctx=None, route_override=None)\n--\n\n"
    "批量更新（guest / 无写授权直接拒绝，不走 creator 探针）\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// Its documentation says `new_id` is used only when an `_id` has to be generated.
inline constexpr MethodText kPlanUpsert{"plan_upsert", Claim::shared,
    "plan_upsert($self, model, condition=None, data=None, options=None, now=0, new_id=\"\", ctx=None, route_override=None)\n--\n\n"
    "显式条件 upsert；`new_id` 仅在需生成 `_id` 时被使用\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// Takes the same probe arguments as plan_update. When an archive table exists, the plan includes a
// findCommand, and the host passes the fetched documents to plan_archive_docs.
inline constexpr MethodText kPlanRemove{"plan_remove", Claim::shared,
    "plan_remove($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, route_override=None)\n--\n\n"
    "删除计划：归档表存在时返回 findCommand（Host 取源文档后调 planArchiveDocs）+\n"
    "deleteCommand。creator 探针语义同 planUpdate。\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// Its documentation says each source document gets `deletedAt` and the batch is written into
// `<collection>_deleted`.
inline constexpr MethodText kPlanArchiveDocs{"plan_archive_docs", Claim::shared,
    "plan_archive_docs($self, model, docs=None, now=0, route_override=None)\n--\n\n"
    "归档文档命令：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`"};
// The doubled braces are literal text: the step placeholders appear as `{{step.<N>._id}}`. The
// host fills them in as it runs the steps in order.
inline constexpr MethodText kPlanMutation{"plan_mutation", Claim::shared,
    "plan_mutation($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
    "mutation 规划：展开为有序步骤序列 `{steps: [{model, command}]}`，\n"
    "父子依赖用 `{{step.<N>._id}}` 占位符表达，由 Host 依次执行并回填\n"
    "\n"
    "参数与 JS quarnel API 一一对应（跨语言 parity 优先于参数个数），保持位置参数。"};
// Its documentation says that with the write plan's `ctx`, only readable fields get defaults, and
// unreadable fields and computed columns are left out of the result.
inline constexpr MethodText kApplyWriteDefaults{"apply_write_defaults", Claim::shared,
    "apply_write_defaults($self, model, doc, ctx=None)\n--\n\n"
    "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列\n"
    "（对齐 JS `applyDefaultsAndComputes(result, s)`）\n"
    "\n"
    "传入写计划所用的 `ctx` 时，只补该上下文可读的字段：返回投影排除的字段不会补回默认值，\n"
    "不可读的字段与计算列不返回。"};
inline constexpr MethodText kSchemaDatasource{"schema_datasource", Claim::shared,
    "schema_datasource($self, schema_name)\n--\n\n"
    "schema 声明的数据源名（未声明 → `None`，语义为 `default`）"};
// With `config` None the kind resolves to a single Mongo source; otherwise `config["sources"]`
// maps source names to kinds.
inline constexpr MethodText kResolveDatasource{"resolve_datasource", Claim::shared,
    "resolve_datasource($self, schema_name, config=None)\n--\n\n"
    "解析 schema 绑定的数据源 kind（`\"mongo\"` / `\"mysql\"` / `\"postgres\"` / `\"sqlite\"`）\n"
    "\n"
    "`config` 形状：`{ \"sources\": { \"<name>\": \"<kind>\" } }`；`None` → 单源 Mongo。"};
// Undocumented permission queries from here through filter_writable_data; each takes the model and
// an optional `ctx`.
inline constexpr MethodText kCanRead{"can_read", Claim::shared,
    "can_read($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kCanWrite{"can_write", Claim::shared,
    "can_write($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kReadableFields{"readable_fields", Claim::shared,
    "readable_fields($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kWritableFields{"writable_fields", Claim::shared,
    "writable_fields($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kReadableRelations{"readable_relations", Claim::shared,
    "readable_relations($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kShouldInjectOwner{"should_inject_owner", Claim::shared,
    "should_inject_owner($self, model, ctx=None)\n--\n\n"};
inline constexpr MethodText kFilterWritableData{"filter_writable_data", Claim::shared,
    "filter_writable_data($self, model, ctx=None, data=None)\n--\n\n"};
inline constexpr MethodText kMergeOwnerCondition{"merge_owner_condition", Claim::shared,
    "merge_owner_condition($self, model, ctx=None, condition=None)\n--\n\n"
    "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回"};
// Its documentation gives the per-document order as defaults, then synchronous fns, then recursion
// into relations, then permission trimming.
inline constexpr MethodText kProcessNode{"process_node", Claim::shared,
    "process_node($self, gql, doc, ctx=None)\n--\n\n"
    "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"};
inline constexpr MethodText kPrepareQuery{"prepare_query", Claim::shared,
    "prepare_query($self, postprocess, items, ctx=None)\n--\n\n"
    "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"};
// The third finalize stage after prepare_query; it removes the fields that asyncFn dependency
// injection added.
inline constexpr MethodText kStripQuery{"strip_query", Claim::shared,
    "strip_query($self, postprocess, items)\n--\n\n"
    "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"};
inline constexpr MethodText kAsyncFnRefs{"async_fn_refs", Claim::shared,
    "async_fn_refs($self, model, ctx=None)\n--\n\n"
    "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"};
inline constexpr MethodText kInjectDepends{"inject_depends", Claim::shared,
    "inject_depends($self, gql)\n--\n\n"
    "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"};
inline constexpr MethodText kStripDepInjected{"strip_dep_injected", Claim::shared,
    "strip_dep_injected($self, inject_info, items)\n--\n\n"
    "剥离 asyncFn 依赖注入的字段，返回 `{items}`"};
inline constexpr MethodText kDialectTranslate{"dialect_translate", Claim::shared,
    "dialect_translate($self, backend, cmd)\n--\n\n"};
inline constexpr MethodText kRestoreRows{"restore_rows", Claim::shared,
    "restore_rows($self, shape, rows)\n--\n\n"};
inline constexpr MethodText kSchemaFromRows{"schema_from_rows", Claim::shared,
    "schema_from_rows($self, rows, backend)\n--\n\n"};
inline constexpr MethodText kMergeSchema{"merge_schema", Claim::shared,
    "merge_schema($self, base, overlay)\n--\n\n"};
inline constexpr MethodText kPlanFederated{"plan_federated", Claim::shared,
    "plan_federated($self, gql, params=None, ctx=None, ds_config=None)\n--\n\n"};
// `results` must line up with `plan["sources"]` entry for entry, in the same order and length.
inline constexpr MethodText kMergeFederated{"merge_federated", Claim::shared,
    "merge_federated($self, plan, results)\n--\n\n"
    "合并各源结果 → 嵌套文档数组；`results` 必须与 `plan[\"sources\"]` **同序同长**"};
// A bare text with no name or claim, and its signature has no `$self`. It yields {"internal":
// true}, which its documentation keeps distinct from passing None.
inline constexpr const char* kSystemContext =
    "system_context()\n--\n\n"
    "系统内部调用上下文工厂：`{\"internal\": true}` —— 权限引擎全放行、不注入 owner\n"
    "条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n"
    "与 `None`（未传上下文，`require_context` 开启时报错）区分。";

}  // namespace text
}  // namespace quarnel::py
