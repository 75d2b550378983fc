// The one door through which computed fields reach host functions. The host binding implements it;
// the core only borrows one for the length of a call and never learns what stands behind it.
// Which computed fields run, and when, is decided in compute_run.hpp.
#pragma once

#include <string_view>

#include "types.hpp"

namespace quarnel {

class FnRegistry {
 public:
  virtual ~FnRegistry() = default;

  // Runs the synchronous host function registered under `fn_ref` on `input` (the whole document
  // being completed) and gives its result, or the error text that ends the caller's operation.
  virtual Result<Json> call_sync(std::string_view fn_ref, const Json& input) = 0;

  // Asynchronous computed fields are run by the host itself from the fn refs that post-processing
  // reports; no core operation calls this.
  virtual Result<Json> call_async(std::string_view fn_ref, const Json& input) = 0;
};

}  // namespace quarnel
