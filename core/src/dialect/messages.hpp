// The message templates of SQL translation, kept together: they are part of the interface the host
// sees, byte for byte. Filled with `fill` (error.hpp); a template's own braces other than "{}" stay.
#pragma once

#include <string_view>

namespace quarnel::sql::msg {

// Backends, names and paths.
inline constexpr std::string_view kNulInText = "文本 {} 含 NUL 字符，无法写入 SQL 字面量";
// Has no placeholder, so the name holding the NUL is not repeated in the message.
inline constexpr std::string_view kNulInName = "字段名、路径或别名含 NUL 字符，无法写入 SQL 语句，拒绝翻译";
// Three placeholders in order: the parameter's ordinal, the kind of non-finite value, and the
// backend; the value is refused rather than bound as NULL.
inline constexpr std::string_view kNonFiniteParam =
    "第 {} 个绑定参数是 {}：{} 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）";
// Two placeholders: the count of bound parameters, then the statement text; the mismatch is
// reported as an internal translation error and the statement is not handed over.
inline constexpr std::string_view kPlaceholdersParams =
    "SQL 语句的占位符与 {} 个绑定参数不符，拒绝交出（翻译内部错误）：{}";
// One placeholder, the field whose JSON path holds an empty segment.
inline constexpr std::string_view kEmptyPathSegment = "字段 {} 的 JSON 路径含空段，拒绝翻译";
// Two placeholders, field then segment; a double quote, backslash or control character in a
// segment cannot be written in a sqlite path.
inline constexpr std::string_view kSqlitePathSegment =
    "字段 {} 的 JSON 路径段 {} 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译";
// Three placeholders: field, segment, backend; applies only to a segment that starts with "-" and
// also holds one of those characters.
inline constexpr std::string_view kDashPathSegment =
    "字段 {} 的 JSON 路径段 {} 以 \"-\" 开头且含双引号、反斜杠或控制字符：{} 后端（MariaDB）的 JSON 路径无法寻址这样的键，拒绝翻译";
// Three placeholders: field, integer, backend; array members are compared as doubles, so integers
// beyond ±2^53 are refused, since 2^53 and 2^53+1 map to one double.
inline constexpr std::string_view kInexactMember =
    "字段 {} 的数组成员条件：整数 {} 不在 ±2^53 之内，{} 后端（MariaDB）按双精度比较数组成员，会把相邻的整数当成相等，拒绝翻译";
// Two placeholders, projected field and numeric segment; on an array the document store reads by
// position, which a projection in SQL cannot reproduce.
inline constexpr std::string_view kPositionInProjection =
    "投影字段 {} 的 JSON 路径段 {} 是数字，而它的上一层可能是数组：文档库在数组上按位置读取并另行保留，SQL 后端无法给出同样的结果，拒绝翻译";
// Three placeholders: field, numeric segment, backend; the backend's path reads a number only as a
// key or only as a position.
inline constexpr std::string_view kPositionAsKey =
    "字段 {} 的 JSON 路径段 {} 是数字，而它的上一层可能是数组：{} 后端的 JSON 路径只能把它当作键或只能当作位置，与文档库不同，拒绝翻译";
// Two placeholders, field and the non-numeric segment that steps into an array field's elements,
// which SQL does not compare or sort one by one.
inline constexpr std::string_view kPathIntoArrayElements =
    "字段 {} 的 JSON 路径以非数字段 {} 进入数组字段的元素：SQL 后端不逐个元素比较或排序，与文档库不同，拒绝翻译";
// One placeholder, the key; a comma cannot be told apart from the separator of the __present list,
// so the existence test is refused.
inline constexpr std::string_view kCommaInKey =
    "字段名 {} 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断";

// Row shapes.
inline constexpr std::string_view kShapeColumns = "rowShape 缺少 columns";
// No placeholder; raised for a row-shape column without an alias.
inline constexpr std::string_view kColumnAlias = "列缺 alias";
// No placeholder; a cut must be an array of paths, each a non-empty array of text segments.
inline constexpr std::string_view kColumnCut = "列的 cut 须为路径的数组，每条路径是文本段组成的非空数组";

// Restoration.
inline constexpr std::string_view kJsonCellBeyondDouble =
    "JSON 列 {} 的单元格含有超出双精度范围的数值（如 1e400），无法原样还原，拒绝还原（不静默改成 null 或整段文本）";

// Filters.
inline constexpr std::string_view kFilterType = "filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）";
// One placeholder, the operator that was given something other than an array.
inline constexpr std::string_view kNeedsArray = "{} 需要数组";
inline constexpr std::string_view kNeedsNonEmpty = "{} 需要非空数组";
// Three placeholders: the group operator, the element's position, and what that element is.
inline constexpr std::string_view kGroupElement =
    "{} 的元素必须是条件对象：第 {} 个是 {}（拒绝静默按「无过滤」处理）";
// One placeholder, the top-level operator; it is refused instead of dropped.
inline constexpr std::string_view kTopOperator = "不支持的过滤条件操作符: {}（SQL 侧无法安全翻译，拒绝静默丢弃）";
// One placeholder inside quotes, so the bare field name is passed; dropping the condition would
// return the whole table.
inline constexpr std::string_view kUnmappedField =
    "SQL 后端无法翻译字段 \"{}\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表";
inline constexpr std::string_view kJsonMixedKeys = "JSON 字段 \"{}\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）";
// Two placeholders, field then operator; only $eq, $ne and $exists are accepted on a JSON field.
inline constexpr std::string_view kJsonOperator =
    "JSON 字段 \"{}\" 不支持条件操作符 {}（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）";
// One placeholder; an array field takes scalar or array values, an object field only object
// values.
inline constexpr std::string_view kJsonValue =
    "JSON 字段 \"{}\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃";
// Two placeholders, field then backend, over two adjoining literals; the text advises dotted
// object paths, since the backends treat key order in whole-object equality differently.
inline constexpr std::string_view kObjectEquality =
    "对象字段 \"{}\" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite "
    "保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）";
// One placeholder, the serializer's error text.
inline constexpr std::string_view kJsonSerialize = "JSON 值序列化失败：{}";
// Two placeholders: the field and where inside its value the NaN or infinity sits; JSON text has
// no form for either.
inline constexpr std::string_view kNonFiniteInJson =
    "字段 {} 的值在 {} 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）";

// Condition operators.
inline constexpr std::string_view kFieldOperator =
    "不支持的过滤条件操作符: {}（字段 {}；SQL 侧无法安全翻译，拒绝静默丢弃）";
// One placeholder, the field; SQL orders NaN above every number and the document store below, so
// comparisons would differ.
inline constexpr std::string_view kNanCondition =
    "字段 {} 的条件值是 NaN：SQL 后端把 NaN 排在所有数值之上，文档库排在所有数值之下，比较结果不同，拒绝翻译";
inline constexpr std::string_view kInNeedsArray = "$in/$nin 需要数组（字段 {}），拒绝静默丢弃该条件";
inline constexpr std::string_view kRegexPattern = "$regex 需要字符串模式（字段 {}），拒绝静默丢弃该条件";
inline constexpr std::string_view kOptionsWithoutRegex = "$options 出现在没有 $regex 的条件中（字段 {}），该修饰符无法生效";
// Three placeholders with the field last: backend, the flags it cannot express, then the field.
inline constexpr std::string_view kRegexFlags = "$regex 的 $options 含后端 {} 无法表达的 flags（{}），相应语义无法生效（字段 {}）";
// One placeholder; the document store reads an empty operator object as equality with an empty
// object.
inline constexpr std::string_view kEmptyOperators =
    "字段 {} 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效";
// Two placeholders: the JSON path, then the kind of value received.
inline constexpr std::string_view kJsonPathValue =
    "JSON 路径 {} 的条件取值须为数字、字符串、布尔或 null（收到 {}），拒绝静默丢弃该条件";

// Grouped queries.
inline constexpr std::string_view kGroupNotObject = "$group 阶段必须是对象";
inline constexpr std::string_view kGroupIdRef = "$group._id 仅支持字段引用，收到 {}";
// One placeholder; `_id` may be a field reference, an object of field references, or null.
inline constexpr std::string_view kGroupIdShape = "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 {}";
// No placeholder; an accumulator must have exactly one operator key.
inline constexpr std::string_view kGroupAccOneKey = "$group 累积器必须恰有一个算子键";
inline constexpr std::string_view kGroupAccRef = "$group 累积器仅支持字段引用，收到 {}";
inline constexpr std::string_view kGroupAccField = "$group 的 {} 累积器必须带字段引用";
inline constexpr std::string_view kGroupSum = "SQL 后端无法翻译 $group 的 $sum 累积器 {}";
// One placeholder; the list of accepted accumulators matches kPredAccOperator and
// kComputeOperator.
inline constexpr std::string_view kGroupAccOperator = "SQL 后端不支持的 $group 累积器 {}（白名单 $count/$sum/$avg/$min/$max）";
// One placeholder inside quotes, the by key; dotted paths into object or array fields have no
// column.
inline constexpr std::string_view kGroupKeyColumn =
    "SQL 后端无法把 $group 的 by 键 \"{}\" 映射到本表标量列（object/array 点号路径未映射为列）";
inline constexpr std::string_view kGroupAggColumn = "$group 聚合字段 \"{}\" 无法映射到本表标量列（\"{}\"）";
inline constexpr std::string_view kGroupNoOutput = "$group 查询没有可输出的分组键 / 聚合列";
// One placeholder; a sort key must be a by key or an aggregate alias.
inline constexpr std::string_view kGroupSortKey = "$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内";
// Two placeholders, the overlapping output paths, such as "a" and "a.b"; restoration would merge
// both columns into one place.
inline constexpr std::string_view kGroupOutputClash =
    "$group 的输出路径 \"{}\" 与 \"{}\" 重叠（一个是另一个的前缀）：行还原会把两列并到一处，拒绝翻译";
// Two placeholders, field then value; only 0/1 and "$" references to the $group outputs are pushed
// down.
inline constexpr std::string_view kGroupProjectValue =
    "$group 之后的 $project 字段 \"{}\" 的取值 {} 无法在 SQL 下推（仅支持 0/1 与对 $group 输出的 \"$\" 引用），拒绝静默丢弃";
inline constexpr std::string_view kGroupProjectMixed = "$group 之后的 $project 混用了包含与排除（字段 \"{}\"）";
// One placeholder; rows are merged by _id during restoration, so a non-unique output cannot sit
// there.
inline constexpr std::string_view kGroupIdNotUnique =
    "$group 之后的 $project 把不唯一的输出 \"{}\" 放在 _id：行还原按 _id 合并行，拒绝翻译";
// Three placeholders: field, declared type, accumulator; the document store skips non-numbers,
// while SQL converts or fails.
inline constexpr std::string_view kNotNumeric =
    "SQL 后端无法对非数值字段 \"{}\"（类型 {}）求 {}：文档存储忽略非数值，SQL 会按数值转换或报错，拒绝翻译";

// Relation predicates.
inline constexpr std::string_view kPredAccNotObject = "关系聚合谓词累积器必须恰有一个算子键";
// Same refusal as kPredAccNotObject, worded as a broken internal invariant.
inline constexpr std::string_view kPredAccOneKey = "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）";
inline constexpr std::string_view kPredAccColumn = "关系聚合谓词聚合字段 \"{}\" 无法映射到标量列";
inline constexpr std::string_view kPredSum = "关系聚合谓词无法翻译 $sum 累积器 {}";
inline constexpr std::string_view kPredAccField = "关系聚合谓词 {} 累积器必须带字段引用";
inline constexpr std::string_view kPredAccOperator = "关系聚合谓词不支持的累积器 {}（白名单 $count/$sum/$avg/$min/$max）";
// One placeholder; a nested relation condition inside $or or $nor is reported as a broken internal
// invariant.
inline constexpr std::string_view kPredNestedInGroup =
    "嵌套关系条件 \"{}\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）";
// Two placeholders, condition then negation; the document store reads it as "no related document
// satisfies".
inline constexpr std::string_view kPredNestedNegation =
    "嵌套关系条件 \"{}\" 含否定条件 {}：文档存储按「没有任何关联文档满足」判断，SQL 下推无法逐一对齐，拒绝翻译";
// Two placeholders; a logical group written after the relation prefix is read by the document
// store as a field path.
inline constexpr std::string_view kPredNestedGroupBehindPrefix =
    "嵌套关系条件 \"{}\" 把逻辑组 {} 写在关系前缀之后：文档存储把它读作关联文档的字段路径而非逻辑组，SQL 下推无法对齐，拒绝翻译";
inline constexpr std::string_view kPredNoGroupKey = "关系聚合谓词 \"{}\" 的 $group 缺少 _id：文档存储拒绝这样的分组，拒绝翻译";
// Three placeholders: predicate, the given `_id`, the foreign key; SQL groups only by the foreign
// key, or all in one group for an array local key.
inline constexpr std::string_view kPredGroupKey =
    "关系聚合谓词 \"{}\" 的 $group._id {} 会把关联文档分成别的组：SQL 只按外键 \"{}\" 成组（数组本地键时全部成一组），拒绝翻译";
inline constexpr std::string_view kPredLocalKey = "关系聚合谓词 \"{}\" 的本地键 \"{}\" 无法映射到根表标量列";
inline constexpr std::string_view kPredForeignKey = "关系聚合谓词 \"{}\" 的外键 \"{}\" 无法映射到子表标量列";
// Three placeholders: predicate, nested relation, local key; kPredNestedForeignKey has the same
// order with the foreign key.
inline constexpr std::string_view kPredNestedLocalKey =
    "关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 本地键 \"{}\" 无法映射到子表标量列";
inline constexpr std::string_view kPredNestedForeignKey =
    "关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 外键 \"{}\" 无法映射到孙表标量列";
// One placeholder; a having that yields no condition means planning and translation disagree.
inline constexpr std::string_view kPredEmptyHaving =
    "关系聚合谓词 \"{}\" 的 having 未翻译出任何条件（规划与翻译口径不一致）";

// Aggregation pipelines, relation joins and computed-field aggregates.
inline constexpr std::string_view kPipelineType = "aggregate 命令的 pipeline 必须是数组，收到 {}";
// One placeholder, the stage; ignoring it would return raw, unaggregated rows.
inline constexpr std::string_view kStageUnsupported = "SQL 后端暂不支持的聚合阶段 {}：拒绝静默忽略后返回未聚合的原始行";
inline constexpr std::string_view kStageUnsupportedShort = "SQL 后端暂不支持的聚合阶段 {}";
// One placeholder, the stage's keys; translating one key would drop the rest silently.
inline constexpr std::string_view kStageKeys =
    "聚合阶段须恰好只有一个键（阶段名），收到 {}：文档存储拒绝这样的阶段，只翻译其中一个键会静默丢弃其余键，拒绝翻译";
inline constexpr std::string_view kAddFieldsUnsupported =
    "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行";
inline constexpr std::string_view kUnwindPath = "SQL 后端不支持的 $unwind 路径 {}（非 one 关系 $lookup 产物）";
// One placeholder; a single SELECT can only filter and sort before it pages.
inline constexpr std::string_view kAfterWindow =
    "SQL 后端无法翻译位于 $skip/$limit 之后的 {}：单条 SELECT 只能先过滤、排序再分页，拒绝静默改变结果";
inline constexpr std::string_view kAfterGroupProjection =
    "SQL 后端无法翻译位于 $group 之后的 $project 之后的 {}：HAVING / ORDER BY 只按 $group 的输出判断，拒绝静默改变结果";
inline constexpr std::string_view kSortNotObject = "$sort 必须是对象，收到 {}";
// Two placeholders, field then direction; a direction must be a non-zero number, positive
// ascending and negative descending.
inline constexpr std::string_view kSortDirection = "$sort 字段 {} 的方向须为非零数字（正数升序、负数降序），收到 {}";
inline constexpr std::string_view kCountNotInteger = "{} 须为整数，收到 {}";
// One placeholder; here the sort is not pushed down, and kSortUnmappedReason leaves it to the
// host.
inline constexpr std::string_view kSortUnmapped =
    "$sort 字段 {} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序";
inline constexpr std::string_view kSortUnmappedReason = "$sort 字段无法映射到有效列，需 Host 侧兜底排序";
inline constexpr std::string_view kProxyWithoutLookup = "关系聚合谓词代理字段 \"{}\" 没有对应的 $lookup";
// One placeholder; the braces around $exists are literal and stay as written.
inline constexpr std::string_view kProxyCondition =
    "关系聚合谓词代理字段 \"{}\" 的条件非法（须为 {\"$exists\": bool}）";
// One placeholder, the relation; the join is skipped, not refused.
inline constexpr std::string_view kLookupUnmatched = "$lookup 关系 {} 无法匹配 schema，跳过 JOIN";
inline constexpr std::string_view kWindowSortUnmapped =
    "$lookup 关系 {} 的子 $sort 字段 {} 无法映射到本层标量列，窗口函数下推不支持";
inline constexpr std::string_view kJoinSortUnmapped =
    "$lookup 关系 {} 的子 $sort 字段 {} 无法映射到本层标量列，关联文档未按该字段排序";
// Two placeholders, relation then local key; rows joined by membership cannot be paged per parent.
inline constexpr std::string_view kWindowArrayKey =
    "$lookup 关系 {} 的本地键 {} 是数组字段：按成员关系连接的关联文档无法按父文档分页，拒绝翻译";
inline constexpr std::string_view kJoinKey =
    "关系 {} 的连接键 {} 无法映射到标量列（array / object 字段及其路径不能作为 JOIN 键），拒绝翻译";
// Three placeholders: computed column, relation, reason.
inline constexpr std::string_view kComputeTarget = "计算列 \"{}\" 的聚合关系 \"{}\" 目标不可定位: {}";
inline constexpr std::string_view kComputeNeedsField = "计算列 \"{}\" 的 {} 必须引用关系字段";
inline constexpr std::string_view kComputeField = "计算列 \"{}\" 的聚合字段 {} 无法映射到关系 {} 的标量列";
inline constexpr std::string_view kComputeOperator =
    "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";

// Projections.
inline constexpr std::string_view kProjectExpression =
    "投影字段 \"{}\" 的取值 {} 是表达式（计算出新值），SQL 后端无法翻译，拒绝按包含或排除处理";
inline constexpr std::string_view kProjectNotObject = "投影 {} 不是对象：文档库拒绝这样的投影，拒绝翻译";
inline constexpr std::string_view kProjectNothing = "$project 是空对象，没有指定任何字段：文档库拒绝这样的投影，拒绝翻译";
inline constexpr std::string_view kProjectEmptyObject = "投影字段 \"{}\" 的取值是空对象：文档库拒绝这样的投影，拒绝翻译";
inline constexpr std::string_view kProjectMixed = "投影混用了包含与排除（字段 \"{}\"）：文档库拒绝这样的投影，拒绝翻译";
inline constexpr std::string_view kProjectOverlap = "投影的路径 \"{}\" 与 \"{}\" 重叠：文档库拒绝这样的投影，拒绝翻译";
// One placeholder; two successive projections that each keep or cut part of one field cannot be
// composed in SQL.
inline constexpr std::string_view kProjectTwice =
    "前后两个投影都只保留或裁去字段 \"{}\" 的一部分：SQL 后端无法如实合成，拒绝翻译";
inline constexpr std::string_view kProjectDropsStageOutput =
    "$project 排除了之前的阶段取回或算出的 \"{}\"，或只保留了它的一部分：SQL 后端仍会交回它，拒绝翻译";
inline constexpr std::string_view kIdDroppedWithJoins =
    "$project 排除了 _id，而带关联文档的行按 _id 合并成文档：SQL 后端无法如实交回，拒绝翻译";
inline constexpr std::string_view kRelationIdDropped =
    "关系 {} 的 $project 排除了 _id，而关联文档的行按 _id 合并：SQL 后端无法如实交回，拒绝翻译";
// Two placeholders: the stage, then the field an earlier projection dropped or cut.
inline constexpr std::string_view kAfterProjection =
    "{} 用到了之前的 $project 排除或只保留了一部分的字段 \"{}\"：SQL 后端仍按表中的列判断，拒绝翻译";

// Translation entry and SELECT.
inline constexpr std::string_view kUnsupportedKind = "translate: 未支持的命令 kind = {}";
inline constexpr std::string_view kUnknownReadKind = "translate: 未知命令 kind = {}";
inline constexpr std::string_view kNegativeLimit = "limit 不能为负数（收到 {}），拒绝翻译";
inline constexpr std::string_view kNegativeSkip = "skip 不能为负数（收到 {}），拒绝翻译";
inline constexpr std::string_view kFindMember =
    "{} 命令的成员 {} 会改变文档库交回的文档，SQL 后端没有翻译它，拒绝静默忽略";
// Four placeholders: command, member, the name it differs from only in case, and that name again.
inline constexpr std::string_view kFindMemberCase =
    "{} 命令的成员 {} 与 {} 只差字母大小写：文档库不认这个名字，SQL 后端也不把它当作 {}，拒绝静默忽略";
// One placeholder; find reads limit 0 as unlimited while $limit 0 means no documents.
inline constexpr std::string_view kFindLimitZero =
    "{} 命令的 limit 为 0：文档库的 find 把它读作不限条数，而 $limit 0 读作没有文档，两种读法不一，拒绝翻译";
inline constexpr std::string_view kFindSortUnmappedPaged =
    "{} 命令的 sort 字段 {} 无法映射到有效列，而命令又有 skip 或 limit：Host 无法在已分页的行上兜底排序，拒绝翻译";
inline constexpr std::string_view kAggregateSortUnmappedPaged =
    "aggregate 命令的 $sort 字段 {} 无法映射到有效列，而其后又有 $skip 或 $limit：Host 无法在已分页的行上兜底排序，拒绝翻译";

// Writes.
inline constexpr std::string_view kUnknownWriteKind = "translate: 未知写命令 kind = {}";
inline constexpr std::string_view kInsertManyNoDocs = "insertMany 无文档";
inline constexpr std::string_view kInsertManyNoColumns = "insertMany 无标量可写字段";
// One placeholder, the position of the document lacking a non-empty _id.
inline constexpr std::string_view kUpsertByIdNeedsId =
    "insertMany 按 _id 覆盖写（upsertById）时每个文档都需要非空的 _id：第 {} 个文档没有";
inline constexpr std::string_view kNoColumn =
    "字段 {} 在表 {} 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃";
inline constexpr std::string_view kPresentColumnKey = "字段名 {} 与记录存在字段的 __present 列同名，拒绝写入";
inline constexpr std::string_view kCommaInWrittenKey = "字段名 {} 含逗号，无法记入 __present 列表，拒绝写入";
inline constexpr std::string_view kUpdateNotObject = "update 必须是对象";
inline constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";
inline constexpr std::string_view kUpdateOperator = "translate: 不支持的操作符 {}（写路径仅支持 $set/$inc/$unset）";
inline constexpr std::string_view kIncOnJson =
    "SQL 后端不支持对 object/array 字段 \"{}\" 执行 $inc（JSON 列无法数值自增）";
// Four placeholders: field, declared type, the value, and its kind.
inline constexpr std::string_view kWrittenType =
    "字段 {} 声明为 {}，写入的值 {}（{}）不是该类型，列无法如实存放，拒绝写入";
// Three placeholders; an integer column needs a whole number within 64 bits.
inline constexpr std::string_view kWrittenNotWhole =
    "字段 {} 声明为 {}（整数列），写入的值 {} 不是 64 位范围内的整数，列无法如实存放，拒绝写入";
inline constexpr std::string_view kIncField = "$inc 只能用于数值字段：字段 {} 声明为 {}，拒绝写入";
inline constexpr std::string_view kIncBy = "$inc 的增量须为数字：字段 {} 收到 {}，拒绝写入";
inline constexpr std::string_view kIncNotWhole =
    "$inc 对整数字段 {}（声明为 {}）的增量须为整数，收到 {}：列无法存放小数结果，拒绝写入";
inline constexpr std::string_view kDottedUpdate =
    "SQL 后端不支持更新点号路径 {}（JSON 列内的局部更新无法翻译），拒绝静默丢弃";
// Three placeholders: field, then the two update operators naming it.
inline constexpr std::string_view kFieldInTwoOperators =
    "字段 {} 同时出现在更新操作符 {} 与 {} 中（各后端对同一列的多次赋值处理不一），拒绝翻译";
inline constexpr std::string_view kUpsertFilter = "upsert 需要条件对象";
inline constexpr std::string_view kUpsertEquality = "upsert 条件 {} 需为等值（唯一键）条件";
inline constexpr std::string_view kUpsertKey = "upsert 需要唯一键条件（_id 或 unique 索引字段）";
inline constexpr std::string_view kUpsertNoSet = "upsert 无冲突更新字段";
inline constexpr std::string_view kUpsertOperator = "upsert 不支持更新操作符 {}（仅 $set/$setOnInsert），拒绝静默丢弃";
inline constexpr std::string_view kReturnedProjection =
    "findOneAndUpdate 的 projection 需为对象，各值为 1/true（包含）或 0/false（排除），收到 {}";
inline constexpr std::string_view kReturnedProjectionPath =
    "findOneAndUpdate 的 projection 不支持点号路径 {}：返回的行只能整列取回，拒绝多返回";
inline constexpr std::string_view kReturnedProjectionMixed =
    "findOneAndUpdate 的 projection 不能同时包含与排除字段（_id 除外）：{}";
// One placeholder; a SQL unique index does not treat null as a duplicate, so it cannot locate a
// row.
inline constexpr std::string_view kUpsertNullKey =
    "upsert 唯一键条件 {} 为 null：SQL 的唯一索引不把 null 视为重复，无法据此定位一行，拒绝翻译";
// No placeholder, over two adjoining literals; the new row's _id must come from the host.
inline constexpr std::string_view kUpsertNoId =
    "upsert 插入的新行没有 _id：条件与 $setOnInsert 都没有给出 _id，SQL 表不会生成它。请由 Host 提供 _id"
    "（在 upsert 数据中给出 \"_id\"，或为模型设置 idPrefix 并传入 new_id）";
inline constexpr std::string_view kOperatorNotObject = "更新操作符 {} 的值须为字段对象，收到 {}，拒绝静默跳过";
// Two placeholders, operator then _id value; _id cannot change unless the condition fixes it to
// that value.
inline constexpr std::string_view kIdChanged =
    "更新不能改写 _id：{} 给出 _id 值 {}，而条件没有把 _id 定为该值（文档存储的 _id 不可变），拒绝翻译";
inline constexpr std::string_view kUpsertJsonPath =
    "upsert 条件 {} 是 JSON 列内的路径：文档存储会把它作为嵌套成员写进插入的新文档，SQL 无法据此构造该列，拒绝翻译";
// Two placeholders, operator then key column; one statement cannot both look up the old key and
// write a new one.
inline constexpr std::string_view kUpsertChangesKey =
    "upsert 的 {} 把唯一键列 {} 改为条件之外的另一个值：按条件的唯一键定位的语句无法既查找原值又写入新值，拒绝翻译";
inline constexpr std::string_view kUpsertSetsKey =
    "upsert 的 $set 把唯一键列 {} 改为另一个值：MySQL/MariaDB 按唯一键回读写入的行，改写后无法找回，拒绝翻译";

}  // namespace quarnel::sql::msg
