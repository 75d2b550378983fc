#include "bson.hpp"

#include <cmath>

#include "error.hpp"
#include "sort_order.hpp"
#include "json_read.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kEmptyGroup = "{} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
constexpr std::string_view kGroupNotArray = "{} 需要数组";
constexpr std::string_view kGroupElement = "{} 的元素必须是条件对象：第 {} 个是 {}（拒绝静默按「无过滤」处理）";
constexpr std::string_view kServerCode =
    "条件包含被拒绝的操作符 {}（服务端执行类，命中拒绝名单）：请改用结构化条件";
constexpr std::string_view kArrayIndexPath =
    "数组字段索引路径 \"{}\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
constexpr std::string_view kArrayFilter = "数组字段 \"{}\" 不支持过滤条件（U1/D2：text2query 档功能收缩）";
constexpr std::string_view kObjectFilter = "对象字段 \"{}\" 不支持过滤条件（U2/D2：text2query 档功能收缩）";
constexpr std::string_view kObjectPathFilter =
    "对象点号路径 \"{}\" 不支持过滤条件（U3/D2：text2query 档功能收缩）";
constexpr std::string_view kObjectPathSort = "对象点号路径 \"{}\" 不支持排序（U4/D2：text2query 档功能收缩）";
constexpr std::string_view kWritingStage = "聚合阶段 {}（写副作用）被拒绝：不允许在查询/聚合中写落盘";
constexpr std::string_view kWindowNotFinite =
    "聚合阶段 {} 的值是 {}，不是有限的数：文档存储拒绝执行这样的阶段，拒绝规划（不当作未给出）";

bool is_server_code(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

bool is_writing_stage(std::string_view key) { return key == "$merge" || key == "$out"; }

bool has_dot(std::string_view key) { return key.find('.') != std::string_view::npos; }

// A "$skip" or "$limit" of NaN or ±infinity (a host float the caller passed as the argument): the
// document store refuses the stage when it runs, so it is refused here, where the caller learns why.
std::optional<std::string_view> non_finite_window(std::string_view key, const Json& value) {
  if ((key != "$skip" && key != "$limit") || !value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  if (std::isfinite(number)) return std::nullopt;
  return non_finite_name(number);
}

// What a walk refuses besides the keys of a condition: in a list of stages, a writing stage at any
// depth. The document store runs the stages of a "$facet" branch, of a "$lookup" or "$unionWith"
// sub-pipeline, and of a "$facet" branch named "$literal" too, so no position is spared, data under
// "$literal" included: a read never writes. Conditions cannot hold a stage and skip the test.
enum class Refuse { ConditionKeys, WritingStagesToo };

Status check_condition_key(const std::string& key, const Json& value, Refuse refuse) {
  if (!key.starts_with('$')) return {};  // every key refused here is an operator
  if (is_logical(key) && value.is_array() && value.empty()) return fail(fill(kEmptyGroup, {key}));
  if (is_server_code(key)) return fail(fill(kServerCode, {key}));
  if (refuse == Refuse::WritingStagesToo && is_writing_stage(key)) return fail(fill(kWritingStage, {key}));
  if (refuse == Refuse::WritingStagesToo) {
    if (auto shown = non_finite_window(key, value)) return fail(fill(kWindowNotFinite, {key, *shown}));
  }
  return {};
}

// A logical group of a condition holds a non-empty array of condition objects: the document store
// refuses anything else, and a translation that skipped it would widen the statement.
Status check_logical_group(const std::string& key, const Json& value) {
  if (!value.is_array()) return fail(fill(kGroupNotArray, {key}));
  if (value.empty()) return fail(fill(kEmptyGroup, {key}));
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_object()) return fail(fill(kGroupElement, {key, std::to_string(i + 1), value[i].type_name()}));
  }
  return {};
}

Status validate_value(const Json& value, Refuse refuse);

// A condition object: its logical groups are checked strictly and their elements are conditions
// again; every other value is walked for refused keys only (aggregation expressions inside "$expr"
// take "$and"/"$or" operands of any kind).
Status validate_condition_object(const Json& condition, Refuse refuse) {
  for (const auto& [key, value] : condition.items()) {
    if (is_logical(key)) {
      if (auto ok = check_logical_group(key, value); !ok) return ok;
      for (const Json& element : value) {
        if (auto ok = validate_condition_object(element, refuse); !ok) return ok;
      }
      continue;
    }
    if (auto ok = check_condition_key(key, value, refuse); !ok) return ok;
    if (auto ok = validate_value(value, refuse); !ok) return ok;
  }
  return {};
}

Status validate_value(const Json& value, Refuse refuse) {
  if (value.is_array()) {
    for (const Json& element : value) {
      if (auto ok = validate_value(element, refuse); !ok) return ok;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto ok = check_condition_key(key, member, refuse); !ok) return ok;
      if (auto ok = validate_value(member, refuse); !ok) return ok;
    }
  }
  return {};
}

Status validate_condition_in(const Json& condition, Refuse refuse) {
  if (condition.is_object()) return validate_condition_object(condition, refuse);
  return validate_value(condition, refuse);
}

// The refusal of one field key of a condition by its root type, or success.
Status check_field_key_shape(const Schema& schema, const std::string& key, bool text2query) {
  auto type = root_field_type(schema, key);
  if (!type) return {};
  if (*type == "array") {
    if (has_dot(key)) return fail(fill(kArrayIndexPath, {key}));
    if (text2query) return fail(fill(kArrayFilter, {key}));
  } else if (*type == "object" && text2query) {
    return fail(fill(has_dot(key) ? kObjectPathFilter : kObjectFilter, {key}));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> root_field_type(const Schema& schema, std::string_view path) {
  const FieldDef* field = schema.field(path_root(path));
  if (!field) return std::nullopt;
  return std::string_view(field->type);
}

Status validate_condition(const Json& condition) { return validate_condition_in(condition, Refuse::ConditionKeys); }

Status validate_condition_shape(const Schema& schema, const Json& condition, bool text2query) {
  if (!condition.is_object()) return {};
  for (const auto& [key, value] : condition.items()) {
    if (is_logical(key)) {
      if (!value.is_array()) continue;
      for (const Json& element : value) {
        if (auto ok = validate_condition_shape(schema, element, text2query); !ok) return ok;
      }
      continue;
    }
    if (key.starts_with('$') || schema.relation(key)) continue;
    if (auto ok = check_field_key_shape(schema, key, text2query); !ok) return ok;
  }
  return {};
}

Status validate_sort_shape(const Schema& schema, const Json& sort, bool text2query) {
  if (!sort.is_object() || !text2query) return {};
  for (const auto& [key, direction] : read_sort_order(sort)) {
    if (!has_dot(key) || schema.relation(key)) continue;
    if (root_field_type(schema, key) == "object") return fail(fill(kObjectPathSort, {key}));
  }
  return {};
}

bool has_relation_predicate(const Schema& schema, const Json& condition) {
  if (!condition.is_object()) return false;
  for (const auto& [key, value] : condition.items()) {
    if (is_logical(key) && value.is_array()) {
      for (const Json& element : value) {
        if (has_relation_predicate(schema, element)) return true;
      }
    } else if (key == "$not") {
      if (has_relation_predicate(schema, value)) return true;
    } else if (schema.relation(key)) {
      return true;
    }
  }
  return false;
}

Status validate_pipeline_stages(std::span<const Json> stages) {
  constexpr Refuse refuse = Refuse::WritingStagesToo;
  for (const Json& stage : stages) {
    if (stage.is_array()) {
      if (auto ok = validate_value(stage, refuse); !ok) return ok;
    } else if (stage.is_object()) {
      for (const auto& [key, value] : stage.items()) {
        if (is_writing_stage(key)) return fail(fill(kWritingStage, {key}));
        if (auto shown = non_finite_window(key, value)) return fail(fill(kWindowNotFinite, {key, *shown}));
        if (auto ok = key == "$match" ? validate_condition_in(value, refuse) : validate_value(value, refuse); !ok) {
          return ok;
        }
      }
    }
  }
  return {};
}

// Every command of a pipeline passes here: the walk reads the containers in place (no iteration proxy
// per member) and steps into containers only.
Status refuse_writing_stages(const Json& stages) {
  if (stages.is_array()) {
    for (const Json& element : stages.get_ref<const Json::array_t&>()) {
      if (!element.is_structured()) continue;
      if (auto ok = refuse_writing_stages(element); !ok) return ok;
    }
  } else if (stages.is_object()) {
    for (const auto& [key, member] : stages.get_ref<const Json::object_t&>()) {
      if (is_writing_stage(key)) return fail(fill(kWritingStage, {key}));
      if (!member.is_structured()) continue;
      if (auto ok = refuse_writing_stages(member); !ok) return ok;
    }
  }
  return {};
}

}  // namespace quarnel
