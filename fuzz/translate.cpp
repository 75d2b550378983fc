// Any command document through the SQL translation for each backend. Input: the command itself.
#include "support.hpp"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input || !input->is_object()) return 0;
  fuzz::translate_commands(*input, fuzz::models());
  return 0;
}
