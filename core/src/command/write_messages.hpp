// The message texts of write planning, kept together: permission refusals, data refusals and the
// degraded entries of nested mutations. Fill placeholders with `fill` (error.hpp).
#pragma once

#include <string_view>

namespace quarnel::write_msg {

inline constexpr std::string_view kNoWrite = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kNoDelete = "ERR_PERMISSION:无删除权限";
inline constexpr std::string_view kNoBulkWrite = "ERR_PERMISSION:无批量写入权限";
// Data that is not an object would otherwise be written as an empty document and reported as done.
inline constexpr std::string_view kInsertDataNotObject = "插入的数据必须是对象（null 视为空对象），实际 {}";

inline constexpr std::string_view kNoIdPrefix =
    "schema \"{}\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix";
inline constexpr std::string_view kEmptyHostId =
    "schema \"{}\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串";
inline constexpr std::string_view kIdsExhausted = "Host 供给的 newId 数量不足";
inline constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";
// Each write takes its data in one form: an update either update operators or fields, a document
// (insert, upsert, nested mutation) fields only. A mixed form would reach the database as written.
inline constexpr std::string_view kUpdateDataNotObject = "更新的数据必须是对象（null 视为空对象），实际 {}";
inline constexpr std::string_view kUpdateMixesForms =
    "更新数据不能混用更新操作符与字段（操作符 \"{}\"，字段 \"{}\"）：要么全是操作符（如 $set），要么全是字段";
inline constexpr std::string_view kOperatorNotObject = "更新操作符 \"{}\" 的值必须是对象（字段 → 值），实际 {}";
inline constexpr std::string_view kDocumentDataNotObject = "写入的文档必须是对象（null 视为空对象），实际 {}";
inline constexpr std::string_view kDocumentOperator =
    "写入的文档不能含以 $ 开头的键 \"{}\"：插入、upsert 与 mutation 的数据是普通文档（字段 → 值），不接受更新操作符";
inline constexpr std::string_view kForeignCreator =
    "ERR_PERMISSION:createdBy 只能是当前用户的 userId，不能代他人写入或改变文档的创建者";
inline constexpr std::string_view kUpsertConditionNotWritable =
    "ERR_PERMISSION:upsert 条件字段 {} 不可写（新文档会写入条件中的字段）";
// As null such a number would match every document that lacks the field, widening the write.
inline constexpr std::string_view kNonFiniteCondition = "写操作条件 {} 处的数值为 NaN 或 ±Infinity，不能作为条件";

// A write's options are caller input like its data: each planner takes a short list, checked by value,
// and refuses every other option by name, so none can widen the write or reshape what it hands back.
inline constexpr std::string_view kOptionsNotObject = "{} 的 options 必须是对象（null 表示不传），实际 {}";
inline constexpr std::string_view kOptionRefused = "{} 不接受选项 \"{}\"（只接受 {}）";
inline constexpr std::string_view kReturnDocumentValue = "options.returnDocument 只能是 \"after\" 或 \"before\"，实际 {}";
inline constexpr std::string_view kUpdateNeverUpserts =
    "plan_update 不做 upsert（options.upsert 只能是 false，实际 {}）：找不到时要插入请改用 plan_upsert，"
    "新文档须通过它的全部检查";
inline constexpr std::string_view kUpsertAlwaysUpserts = "plan_upsert 的 options.upsert 只能是 true，实际 {}";

inline constexpr std::string_view kCountRelPredicate =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计";
inline constexpr std::string_view kExistsRelPredicate =
    "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果";

inline constexpr std::string_view kMutationNotObject = "mutation 数据必须是对象";
inline constexpr std::string_view kRelTypeUnsupported =
    "关系 \"{}\" 的 rel_type \"{}\" 不被支持（仅支持 one / many；D2：绝不静默跳过）";
inline constexpr std::string_view kStepPlaceholder = "{{step.{}._id}}";
// A relation the mutation cannot write, refused when its value holds a document that would be lost
// (or written without its link); a value that holds nothing is only reported (the entries below).
inline constexpr std::string_view kSkippedRefused =
    "ERR_PERMISSION:模型 {} 的关系 \"{}\" 不可读（read 权限不通过），不能写入其关联数据";
inline constexpr std::string_view kLinkRefused =
    "模型 {} 的关系 \"{}\" 以 localField \"{}\" 关联（mutation 仅支持以 _id 关联），不能写入其关联数据："
    "请在应用层分步写入并自行回填关联字段";
inline constexpr std::string_view kLinkDeniedRefused =
    "ERR_PERMISSION:模型 {} 的关系 \"{}\" 的关联字段 \"{}\" 不可写（write 权限不通过），不能写入其关联数据"
    "（子文档将关联不到父文档）";
inline constexpr std::string_view kRelatedNotObject =
    "模型 {} 的关系 \"{}\" 的数据必须是对象（many 关系可为对象的列表，null 项跳过），实际 {}";
inline constexpr std::string_view kOneChildRelation =
    "模型 {} 的 one 关系 \"{}\" 的子文档含关系 \"{}\" 的数据：one 关系的子文档按一个文档写入，其下的关联数据不会被写入，"
    "请分步写入";
inline constexpr std::string_view kKeyOperator =
    "mutation 数据字段 \"{}\" 的值含查询操作符，不能作为 upsert 定位条件：请提供标量值";

// Degraded entries of nested mutations: {code, hint, layer "mutation", message}.
inline constexpr std::string_view kLayerMutation = "mutation";
inline constexpr std::string_view kSkippedCode = "relationSkipped";
inline constexpr std::string_view kSkippedMessage =
    "模型 {} 的关系 \"{}\" 不可读（read 权限不通过），其写入数据已跳过";
inline constexpr std::string_view kSkippedHint =
    "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限";
inline constexpr std::string_view kLinkCode = "relationLinkUnsupported";
inline constexpr std::string_view kLinkMessage =
    "模型 {} 的关系 \"{}\" 以 localField \"{}\" 关联（mutation 仅支持以 _id 关联），其写入数据已跳过";
inline constexpr std::string_view kLinkHint =
    "将该关系的 localField 设为 _id，或在应用层分步写入并自行回填关联字段";
inline constexpr std::string_view kLinkDeniedCode = "relationLinkNotWritable";
inline constexpr std::string_view kLinkDeniedMessage =
    "模型 {} 的关系 \"{}\" 的关联字段 \"{}\" 不可写（write 权限不通过），其写入数据已跳过";
inline constexpr std::string_view kLinkDeniedHint =
    "授予关联字段 write 权限；如需该情形显式报错，请在应用层先校验权限";

}  // namespace quarnel::write_msg
