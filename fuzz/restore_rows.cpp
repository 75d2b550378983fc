// Rows the host read back rebuilt into documents by any row shape. Input: {"shape", "rows"}.
#include "dialect/restore.hpp"
#include "support.hpp"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  (void)sql::restore_rows_json(fuzz::member(*input, "shape"), fuzz::member(*input, "rows"));
  return 0;
}
