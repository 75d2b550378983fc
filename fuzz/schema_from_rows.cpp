// Catalogue rows turned into schema definitions for each backend, an overlay merged into them, and
// the result registered as a host would. Input: {"rows", "overlay"}.
#include "datasource.hpp"
#include "dialect/catalog.hpp"
#include "dialect/overlay.hpp"
#include "support.hpp"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  for (Backend backend : {Backend(Backend::Sqlite), Backend(Backend::Postgres), Backend(Backend::MySql)}) {
    Json definitions = sql::introspect_to_schema_json(fuzz::member(*input, "rows"), backend);
    const Json& overlay = fuzz::member(*input, "overlay");
    if (overlay.is_array()) definitions = sql::merge_schema(std::move(definitions), overlay);
    if (!definitions.is_array()) continue;
    Registry registry;
    for (const Json& definition : definitions) (void)registry.register_(definition);
  }
  return 0;
}
