// Nested mutations: one document with related documents under its relation names, planned as ordered
// steps (a parent's step before its children's) whose children name the parent's id by the placeholder
// "{{step.<N>._id}}", which the Host fills in. A relation that cannot be written soundly refuses the
// mutation when its value holds a document, and is reported as degraded when it holds none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/update_docs.hpp"
#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel {

// The growing result of one `plan_mutation` call, shared by every node of it.
struct PlanOut {
  Json steps = Json::array();     // {"command", "model"} in the order the Host runs them
  Json degraded = Json::array();  // {"code", "hint", "layer", "message"} in the order found
};

// {"degraded", "steps"}; nothing of a partly built plan is returned on failure.
Result<Json> plan_mutation(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                           const Json& data, std::int64_t now, const std::vector<std::string>& new_ids);

// Plans the document `data` of `model` and, after its own step, its related documents.
Status plan_mutation_node(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                          const Json& data, std::int64_t now, IdCursor& ids, PlanOut& out);

}  // namespace quarnel
