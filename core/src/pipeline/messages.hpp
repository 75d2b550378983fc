// The message texts of the pipeline layer (GQL text, query tree, stages, relations, groups, relation
// predicates), kept together as the other layers keep theirs: they are part of what the host sees,
// byte for byte. One namespace per unit that raises them; filled with `fill` (error.hpp).
#pragma once

#include <string_view>

namespace quarnel::pipeline_msg {

// ast.cpp
namespace ast {
// The placeholders here fill in through fill. Each empty {} pair is a slot, and the text reaches
// the host byte for byte, so any edit changes what callers see.
inline constexpr std::string_view kAstNotObject = "Ast 必须是对象";
inline constexpr std::string_view kRelAstNotObject = "RelAst 必须是对象";
// One slot: the nesting limit that was exceeded.
inline constexpr std::string_view kTooDeep = "查询树嵌套超过 {} 层";
}  // namespace ast

// builder.cpp
namespace builder {
// Has no slot. It reads as a feature name rather than a full error, in the shape t2q_refusal takes
// for its feature.
inline constexpr std::string_view kPassThroughFeature = "$pipeline 直通";
// One slot, for a rendering of the value received instead of an array.
inline constexpr std::string_view kPipelineNotArray = "$pipeline 必须是聚合阶段数组（直通模式），收到 {}";
inline constexpr std::string_view kPassThroughRelation =
    "`$pipeline` 直通模式不支持关系字段 [{}]（自定义 pipeline 与关系下推不能并用）";
inline constexpr std::string_view kPassThroughPredicate =
    "`$pipeline` 直通模式的 condition 不支持关系聚合谓词（直通模式不规划 semi-join，谓词会被当作普通字段匹配）";
inline constexpr std::string_view kGroupWithPredicate =
    "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）";
inline constexpr std::string_view kHavingWithoutGroup = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）";
// One slot: the computed column's name. Host functions fill such columns after the query runs, so
// a sort cannot see them.
inline constexpr std::string_view kSortByHostCompute =
    "不能按计算列 \"{}\" 排序：它由 Host 函数在查询之后计算，排序时还不存在";
inline constexpr std::string_view kNestedPredicate =
    "关系 \"{}\" 的 condition 不支持关系聚合谓词（仅根查询的 condition 可用；关系内的条件无法规划为 semi-join）";
}  // namespace builder

// compute_agg.cpp
namespace compute_agg {
// No empty {} pair apart from the first. The braced operator/path text after it is part of the
// message.
inline constexpr std::string_view kAggMalformed = "计算列 \"{}\" 的 agg 必须是 {算子: 关系路径}";
}  // namespace compute_agg

// gql.cpp
namespace gql {
// Five slots in order: expected token kind and text, actual token kind and text, then position.
inline constexpr std::string_view kMismatch = "期望 {}({}) 实际 {}({}) 位置 {}";
inline constexpr std::string_view kAtEnd = "期望 {}({}) 但已到达末尾";
inline constexpr std::string_view kRelationPipeline =
    "关系 \"{}\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）";
// Two slots: the nesting limit, then the position where it was exceeded.
inline constexpr std::string_view kTooDeep = "GQL 关系嵌套超过 {} 层（位置 {}）";
}  // namespace gql

// group.cpp
namespace group {
// The braces enclose literal text; this message has no slot.
inline constexpr std::string_view kNotObject = "$group 参数必须是对象 { by, agg }";
inline constexpr std::string_view kEmpty = "$group 至少需要 by 键或 agg 别名之一";
inline constexpr std::string_view kByNotArray = "$group.by 必须是字段名数组（省略 / [] = 全表单组）";
inline constexpr std::string_view kByElement = "$group.by 的元素必须是字段名字符串";
// One slot: the offending by key. The by-key messages that follow also open with that key.
inline constexpr std::string_view kByRelation = "$group 的 by 键 \"{}\" 是关系名（分组键仅支持标量域，不支持关系字段）";
inline constexpr std::string_view kByUndeclared = "$group 的 by 键 \"{}\" 引用了 schema 外字段 \"{}\"";
inline constexpr std::string_view kByArray = "$group 的 by 键 \"{}\" 是数组字段（分组键仅支持标量域）";
// Two slots. The second is shown inside a dotted-path example, so it takes the object field's name
// again.
inline constexpr std::string_view kByObject =
    "$group 的 by 键 \"{}\" 是对象字段（须用点号路径指明子字段，如 \"{}.<子字段>\")";
inline constexpr std::string_view kByObjectPathFeature = "$group.by object 点号路径";
inline constexpr std::string_view kByRepeated = "$group.by 存在重复键 \"{}\"";
// Two slots: the two by keys, one of which is a dotted-path prefix of the other.
inline constexpr std::string_view kByOverlap =
    "$group.by 键 \"{}\" 与 \"{}\" 互为点号路径前缀（分组键不可一个包含另一个，否则其中一个会从分组中消失）";
inline constexpr std::string_view kAggNotObject = "$group.agg 必须是对象 { 别名: { 算子: 字段 } }";
inline constexpr std::string_view kAliasEmpty = "$group.agg 的别名不能为空";
inline constexpr std::string_view kAliasId = "$group.agg 别名 \"{}\" 不可为 _id（会覆盖分组键）";
inline constexpr std::string_view kAliasPath = "$group.agg 别名 \"{}\" 不可含 \".\" 或以 \"$\" 开头（不是合法的输出字段名）";
inline constexpr std::string_view kAliasIsKey = "$group.agg 别名 \"{}\" 与 by 键冲突";
inline constexpr std::string_view kDefNotObject = "$group.agg \"{}\" 的定义必须是对象";
inline constexpr std::string_view kDefOneKey = "$group.agg \"{}\" 必须恰有一个算子键";
// Two slots: the alias, then the operator. The whitelist named in the text is the full allowed
// set.
inline constexpr std::string_view kOpNotAllowed = "$group.agg \"{}\" 的算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
inline constexpr std::string_view kOpNeedsField = "$group.agg \"{}\"（{}）必须带标量字段名（$count 可用 \"*\"）";
// Three slots: alias, operator, and then the relation or field that was referenced.
inline constexpr std::string_view kAggRelation = "$group 的 agg \"{}\"（{}）引用了关系 \"{}\"（仅支持标量字段）";
inline constexpr std::string_view kAggDotted = "$group 的 agg \"{}\"（{}）字段 \"{}\" 不可为点号路径（仅支持标量字段）";
inline constexpr std::string_view kAggUndeclared = "$group 的 agg \"{}\"（{}）引用了 schema 外字段 \"{}\"";
inline constexpr std::string_view kAggNotScalar = "$group 的 agg \"{}\"（{}）字段 \"{}\" 必须是标量字段";
inline constexpr std::string_view kSelectsRelation =
    "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）";
inline constexpr std::string_view kSelectsNothing = "$group 查询必须显式选择输出字段（by 键 / agg 别名）";
inline constexpr std::string_view kSelectedUnknown = "选择集字段 \"{}\" 未在 $group 的 by 键 / agg 别名中声明";
inline constexpr std::string_view kHavingNotObject = "$having 必须是条件对象";
inline constexpr std::string_view kHavingNeedsArray = "$having 的 {} 需要数组";
inline constexpr std::string_view kHavingOperator =
    "$having 不支持操作符 {}（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）";
inline constexpr std::string_view kHavingUnknown = "$having 引用了未声明的字段 \"{}\"（仅可引用 by 键 / agg 别名）";
inline constexpr std::string_view kSortNotObject = "$sort 必须是对象";
inline constexpr std::string_view kSortUnknown = "$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内";
}  // namespace group

// lookup.cpp
namespace lookup {
// Two slots: relation name, then schema name.
inline constexpr std::string_view kRelationNotDeclared = "关系 \"{}\" 未在 schema \"{}\" 中定义";
// Four slots: depth and its limit, then paging depth and its limit. The text says the query is
// refused rather than silently degraded.
inline constexpr std::string_view kTooDeepStandard = "关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）——拒绝静默降级";
inline constexpr std::string_view kRepeatedArguments =
    "关系 \"{}\" 被选择了多次，参数 {} 不一致，无法合并为一次查询（请只写一处，或让参数相同）";
// Same four slots as kTooDeepStandard, without the trailing refusal clause.
inline constexpr std::string_view kTooDeepText2Query = "text2query 档关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）";
}  // namespace lookup

// pipeline_utils.cpp
namespace profile {
// One slot, the feature. t2q_refusal puts kErrText2Query in front of it.
inline constexpr std::string_view kT2QFeature = "text2query 档禁用 [{}]（功能收缩）";
}  // namespace profile

// relation_filter.cpp
namespace relation_filter {
// Nearly every message in this group opens with the predicate's name as its first slot.
inline constexpr std::string_view kNotObject = "关系聚合谓词 \"{}\" 必须是对象（主形式 filter/agg/having 或简写形式）";
// Six slots: predicate, target schema, then target source and namespace, then queried source and
// namespace.
inline constexpr std::string_view kElsewhere =
    "关系聚合谓词 \"{}\" 的目标 schema \"{}\" 位于另一位置（source = {}, namespace = {}），与被查询 schema（source = {}, "
    "namespace = {}）不同：$lookup 无法跨数据源或命名空间关联";
inline constexpr std::string_view kMainKey = "关系聚合谓词 \"{}\" 主形式仅支持 filter/agg/having，收到 \"{}\"";
inline constexpr std::string_view kMainNoHaving = "关系聚合谓词 \"{}\" 主形式必须提供 having";
inline constexpr std::string_view kHavingNotObject = "关系聚合谓词 \"{}\" 的 having 必须是条件对象";
inline constexpr std::string_view kMainNoAgg = "关系聚合谓词 \"{}\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）";
inline constexpr std::string_view kAggInvalid = "关系聚合谓词 \"{}\" 的 agg 非法: {}";
inline constexpr std::string_view kHavingInvalid = "关系聚合谓词 \"{}\" 的 having 非法: {}";
inline constexpr std::string_view kHavingNoAlias = "关系聚合谓词 \"{}\" 的 having 未引用任何 agg 别名";
inline constexpr std::string_view kShortKey = "关系聚合谓词 \"{}\" 简写形式不支持的键 \"{}\"（仅 $filter ＋ 恰好一个聚合谓词）";
inline constexpr std::string_view kShortCount =
    "关系聚合谓词 \"{}\" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）";
inline constexpr std::string_view kExistsBool = "关系聚合谓词 \"{}\" 的 $exists 必须是布尔";
inline constexpr std::string_view kValueNotObject = "关系聚合谓词 \"{}\" 的 {} 值必须是对象";
inline constexpr std::string_view kOfNotString = "关系聚合谓词 \"{}\" 的 $of 必须是字段名";
// Two slots: predicate name, then the aggregate operator being checked.
inline constexpr std::string_view kSecondComparison = "关系聚合谓词 \"{}\" 的 {} 仅允许一个比较算子（多谓词请用主形式 having）";
inline constexpr std::string_view kValueKey = "关系聚合谓词 \"{}\" 的 {} 不支持的键 \"{}\"（仅 $of ＋ 一个比较算子）";
inline constexpr std::string_view kNeedsOf = "关系聚合谓词 \"{}\" 的 {} 必须带 $of 字段";
// The listed operators are the full set of comparisons a shorthand value may use.
inline constexpr std::string_view kNoComparison = "关系聚合谓词 \"{}\" 的 {} 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）";
inline constexpr std::string_view kOfRelation = "关系聚合谓词 \"{}\" 引用了关系字段 \"{}\"（仅支持一级关系的标量字段；二级路径首批不支持）";
inline constexpr std::string_view kOfDotted = "关系聚合谓词 \"{}\" 字段 \"{}\" 不可为点号路径（仅支持标量字段）";
inline constexpr std::string_view kUndeclared = "关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"";
inline constexpr std::string_view kOfArray = "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2：仅支持标量域）";
inline constexpr std::string_view kOfObject = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2：仅支持标量域）";
inline constexpr std::string_view kFilterNotObject = "关系聚合谓词 \"{}\" 的 filter 必须是对象";
inline constexpr std::string_view kFilterNeedsArray = "关系聚合谓词 \"{}\" 的 filter 中 {} 需要数组";
inline constexpr std::string_view kFilterOperator = "关系聚合谓词 \"{}\" 的 filter 不支持操作符 \"{}\"（仅字段条件）";
inline constexpr std::string_view kNestedT2q = "关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（8c-2：text2query 档功能收缩）";
inline constexpr std::string_view kNestedInOr =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）";
// Three slots. The third appears in the "relation.field" example, so it takes the relation name
// again.
inline constexpr std::string_view kBareRelation =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是关系引用（须写成 关系名.字段 形式，如 \"{}.<字段>\"）";
inline constexpr std::string_view kNestedElsewhere =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 的目标 schema \"{}\" 位于另一位置（source = {}, namespace = {}）：$lookup "
    "无法跨数据源或命名空间关联";
inline constexpr std::string_view kThreeLevels = "关系聚合谓词 \"{}\" 字段 \"{}\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）";
inline constexpr std::string_view kFieldRelation =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 引用了关系 \"{}\"（一级关系谓词内不支持嵌套关系下钻）";
inline constexpr std::string_view kObjectPathT2q = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象点号路径（U3/D2：text2query 档功能收缩）";
inline constexpr std::string_view kObjectT2q = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2：text2query 档功能收缩）";
inline constexpr std::string_view kArrayPath =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
inline constexpr std::string_view kArrayT2q = "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2：text2query 档功能收缩）";
}  // namespace relation_filter

// relation_filter_plan.cpp
namespace relation_filter_plan {
// One slot: the logical operator whose operand must be an array.
inline constexpr std::string_view kNeedsArray = "{} 需要数组";
inline constexpr std::string_view kNotNeedsObject = "$not 需要对象（仅支持包裹单个关系聚合谓词）";
inline constexpr std::string_view kNotOneKey = "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）";
inline constexpr std::string_view kNotRelation = "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"{}\"";
inline constexpr std::string_view kTwoLevels = "二级关系路径 \"{}\" 首批不支持（关系聚合谓词仅支持一级关系）";
}  // namespace relation_filter_plan

// relation_predicate.cpp
namespace relation_predicate {
inline constexpr std::string_view kNoAs = "关系聚合谓词 $lookup 缺少 as";
inline constexpr std::string_view kAs = "关系聚合谓词 $lookup.as \"{}\" 形态非法";
inline constexpr std::string_view kRelation = "关系聚合谓词引用的关系 \"{}\" 未在 schema \"{}\" 中定义";
inline constexpr std::string_view kNoGroup = "关系聚合谓词 $lookup 子 pipeline 缺少 $group";
// The expected shape __rn{index}__{relation} matches what nested_alias in plan_names.cpp builds.
// The braced words are literal text, not slots.
inline constexpr std::string_view kNestedAs = "关系聚合谓词内层 $lookup.as \"{}\" 形态非法（应为 __rn{序号}__{关系名}）";
inline constexpr std::string_view kNestedRelation = "关系聚合谓词嵌套关系 \"{}\" 未在 schema \"{}\" 中定义";
inline constexpr std::string_view kNoHaving = "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）";
inline constexpr std::string_view kGroupNotObject = "关系聚合谓词 $group 阶段必须是对象";
inline constexpr std::string_view kNoAggs = "关系聚合谓词 $group 没有聚合列";
inline constexpr std::string_view kNestedNeedsArray = "嵌套关系过滤中 {} 需要数组";
inline constexpr std::string_view kStage =
    "关系聚合谓词 $lookup 子 pipeline 含无法读取的阶段 {}（$group 之前只读内层 $lookup 与 $match，之后只读 $match）：拒绝静默忽略";
// Two slots: the $lookup alias, then the count of $expr conditions that look like join tests.
inline constexpr std::string_view kSecondJoinTest =
    "关系聚合谓词 $lookup \"{}\" 的 $match 含 {} 个关联测试形态的 $expr：只有一个是与上层文档的关联，其余会被当作关联测试丢弃，拒绝翻译";
inline constexpr std::string_view kNestedStage =
    "关系聚合谓词内层 $lookup \"{}\" 的子 pipeline 含无法读取的阶段 {}（只读 $match）：拒绝静默忽略";
// One slot: the inner $lookup alias. The refusal is because the document store evaluates that
// $match before the join.
inline constexpr std::string_view kNestedAfterMatch =
    "关系聚合谓词内层 $lookup \"{}\" 位于 $match 之后：文档存储在关联之前判断该 $match，拒绝翻译";
}  // namespace relation_predicate

}  // namespace quarnel::pipeline_msg
