// Checks on query documents before anything is planned from them: conditions (empty logical groups,
// server-side code), their shape against a schema (array and object fields, text2query limits),
// sorts, pass-through pipeline stages, and whether a condition holds a relation predicate.
// Every walk takes object keys in ascending byte order and stops at the first refusal.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The declared type of the field at the path's root; none when the schema declares no such field.
std::optional<std::string_view> root_field_type(const Schema& schema, std::string_view path);

// Refuses a "$or"/"$and"/"$nor" of the condition (and of its groups' elements) that is not a
// non-empty array of objects, an empty such array anywhere else in the value, and any
// "$where"/"$function"/"$accumulator" key anywhere. Each key is tested before its value is walked.
Status validate_condition(const Json& condition);

// Refuses filters on array elements (every profile) and, when `text2query`, filters on whole array
// fields and on object fields or their dot paths. Only keys are examined, through non-empty logical
// group arrays; relation names, undeclared fields and other "$" keys pass.
Status validate_condition_shape(const Schema& schema, const Json& condition, bool text2query);

// Refuses, when `text2query`, a sort on a dot path into an object field.
Status validate_sort_shape(const Schema& schema, const Json& sort, bool text2query);

// Whether a key of the condition (through logical group arrays and "$not") names a relation.
bool has_relation_predicate(const Schema& schema, const Json& condition);

// Refuses a "$merge" or "$out" key at any depth (a stage, a "$facet" branch, a "$lookup" or
// "$unionWith" sub-pipeline, an expression, a "$literal"), runs `validate_condition` on a "$match"
// stage's condition and the key checks of `validate_condition` on everything else.
Status validate_pipeline_stages(std::span<const Json> stages);

// Only the first check of `validate_pipeline_stages`: a "$merge" or "$out" key anywhere in `stages`.
Status refuse_writing_stages(const Json& stages);

}  // namespace quarnel
