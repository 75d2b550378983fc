// The message templates of SQL translation, kept together: they are part of the interface the host
// sees, byte for byte. Filled with `fill` (error.hpp); a template's own braces other than "{}" stay.
#pragma once

#include <string_view>

namespace quarnel::sql::msg {

// Backends, names and paths.
inline constexpr std::string_view kNulInText = "文本 {} 含 NUL 字符，无法写入 SQL 字面量";
inline constexpr std::string_view kEmptyPathSegment = "字段 {} 的 JSON 路径含空段，拒绝翻译";
inline constexpr std::string_view kSqlitePathSegment =
    "字段 {} 的 JSON 路径段 {} 含 sqlite 路径无法表达的字符（双引号、反斜杠或控制字符），拒绝翻译";
inline constexpr std::string_view kCommaInKey =
    "字段名 {} 含逗号，与 __present 列表的分隔符无法区分，拒绝翻译其存在性判断";

// Row shapes.
inline constexpr std::string_view kShapeColumns = "rowShape 缺少 columns";
inline constexpr std::string_view kColumnAlias = "列缺 alias";

// Filters.
inline constexpr std::string_view kFilterType = "filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）";
inline constexpr std::string_view kNeedsArray = "{} 需要数组";
inline constexpr std::string_view kNeedsNonEmpty = "{} 需要非空数组";
inline constexpr std::string_view kTopOperator = "不支持的过滤条件操作符: {}（SQL 侧无法安全翻译，拒绝静默丢弃）";
inline constexpr std::string_view kUnmappedField =
    "SQL 后端无法翻译字段 \"{}\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表";
inline constexpr std::string_view kJsonMixedKeys = "JSON 字段 \"{}\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）";
inline constexpr std::string_view kJsonOperator =
    "JSON 字段 \"{}\" 不支持条件操作符 {}（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）";
inline constexpr std::string_view kJsonValue =
    "JSON 字段 \"{}\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃";
inline constexpr std::string_view kObjectEquality =
    "对象字段 \"{}\" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite "
    "保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）";
inline constexpr std::string_view kJsonSerialize = "JSON 值序列化失败：{}";

// Condition operators.
inline constexpr std::string_view kFieldOperator =
    "不支持的过滤条件操作符: {}（字段 {}；SQL 侧无法安全翻译，拒绝静默丢弃）";
inline constexpr std::string_view kInNeedsArray = "$in/$nin 需要数组（字段 {}），拒绝静默丢弃该条件";
inline constexpr std::string_view kRegexPattern = "$regex 需要字符串模式（字段 {}），拒绝静默丢弃该条件";
inline constexpr std::string_view kOptionsWithoutRegex = "$options 出现在没有 $regex 的条件中（字段 {}），该修饰符无法生效";
inline constexpr std::string_view kRegexFlags = "$regex 的 $options 含后端 {} 无法表达的 flags（{}），相应语义无法生效（字段 {}）";
inline constexpr std::string_view kEmptyOperators =
    "字段 {} 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效";
inline constexpr std::string_view kJsonPathValue =
    "JSON 路径 {} 的条件取值须为数字、字符串、布尔或 null（收到 {}），拒绝静默丢弃该条件";

// Translation entry and SELECT.
inline constexpr std::string_view kUnsupportedKind = "translate: 未支持的命令 kind = {}";
inline constexpr std::string_view kUnknownReadKind = "translate: 未知命令 kind = {}";
inline constexpr std::string_view kNegativeLimit = "limit 不能为负数（收到 {}），拒绝翻译";
inline constexpr std::string_view kNegativeSkip = "skip 不能为负数（收到 {}），拒绝翻译";

}  // namespace quarnel::sql::msg
