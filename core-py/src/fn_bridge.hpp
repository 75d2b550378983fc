// The host binding's side of the computed-field interface: synchronous computed fields reach the host
// callables registered with set_fn through it, for the length of one method call. Which fields run
// is the core's business; the callables table is the Registry object's (registry_object.hpp).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "computes/fn_registry.hpp"
#include "convert.hpp"
#include "registry_object.hpp"

namespace quarnel::py {

class PyFnBridge final : public FnRegistry {
 public:
  explicit PyFnBridge(const Callbacks& callbacks) : callbacks_(callbacks) {}

  // Looks the callable up anew, calls it with a fresh host copy of `input` as its one argument and
  // converts the result back. A missing callable, a raised exception or a failed conversion becomes
  // the error text ("<qualified type name>: <message>"); the host's exception is cleared.
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override;

  // Always refused: the host runs asynchronous computed fields itself.
  Result<Json> call_async(std::string_view fn_ref, const Json& input) override;

 private:
  const Callbacks& callbacks_;
  KeyMemo keys_;  // the documents of one call share their key objects
};

// The text of the exception currently set, which it clears: the type's qualified name, ": ", and
// str() of the exception (": <exception str() failed>" when that fails).
std::string take_exception_text();

}  // namespace quarnel::py
