// The in-memory join of a federated plan's results, with any plan and any rows.
// Input: {"plan", "results"}.
#include "federation/merge.hpp"
#include "support.hpp"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  Json results = fuzz::member(*input, "results");
  if (!results.is_array()) results = Json::array();
  (void)federation::merge_federated(fuzz::member(*input, "plan"), std::move(results));
  return 0;
}
