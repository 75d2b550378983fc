// Schema definitions through registration: each definition of the input (one, or an array of them)
// is registered into a fresh registry and over the test models, and every model that registered is
// then planned for a query of its fields. Input: a definition or an array of definitions.
#include <string>

#include "command/query_plan.hpp"
#include "support.hpp"

using namespace quarnel;

namespace {

void register_all(Registry& registry, const Json& definitions) {
  for (const Json& definition : definitions) {
    if (!registry.register_(definition)) continue;
    const std::string_view name = fuzz::text_member(definition, "name");
    auto schema = registry.get(name);
    if (!schema) continue;
    std::string gql = std::string(name) + " {";
    for (const auto& [field, _] : (*schema)->fields) gql += " " + field;
    gql += " }";
    if (auto plan = plan_query(gql, Json::object(), registry, std::nullopt)) {
      fuzz::translate_commands(plan->to_value(), registry);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Json definitions = input->is_array() ? *input : Json::array({*input});
  Registry fresh;
  register_all(fresh, definitions);
  Registry over_models = fuzz::models();
  register_all(over_models, definitions);
  return 0;
}
