// The host binding's side of the computed-field interface: synchronous computed fields reach the host
// callables registered with set_fn through it, for the length of one method call. Which fields run
// is the core's business; the callables table is the Registry object's (registry_object.hpp).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computes/fn_registry.hpp"
#include "convert.hpp"
#include "host_docs.hpp"
#include "registry_object.hpp"

namespace quarnel::py {

class PyFnBridge final : public FnRegistry {
 public:
  // `sources`, when given, holds the host dicts the documents were converted from: a callable's
  // argument then shares what still matches of its document's source.
  explicit PyFnBridge(const Callbacks& callbacks, SourceDocs* sources = nullptr)
      : callbacks_(callbacks), sources_(sources), keys_(own_keys_) {}
  // The callables' arguments made through `keys`, which the call's result shares (and, with it, the
  // objects of values in its ValueMemo: a text a callable returned is then found as the str it was).
  PyFnBridge(const Callbacks& callbacks, KeyMemo& keys) : callbacks_(callbacks), sources_(nullptr), keys_(keys) {}
  ~PyFnBridge() override { Py_XDECREF(interrupt_); }
  PyFnBridge(const PyFnBridge&) = delete;
  PyFnBridge& operator=(const PyFnBridge&) = delete;

  // Looks the callable up, calls it with a fresh host copy of `input` as its one argument and
  // converts the result back. A missing callable, a raised exception or a failed conversion becomes
  // the error text ("<qualified type name>: <message>"); the host's exception is cleared. An
  // interrupt (an exception that is no `Exception`: KeyboardInterrupt, SystemExit, ...) is kept for
  // `raise_failure`, and no callable runs after it.
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override;

  // Always refused: the host runs asynchronous computed fields itself.
  Result<Json> call_async(std::string_view fn_ref, const Json& input) override;

  // Raises the failure of a core call that used this bridge: a kept interrupt unchanged (a host that
  // catches RuntimeError must not swallow Ctrl-C), else the core's text as RuntimeError.
  PyObject* raise_failure(std::string_view core_error);

 private:
  // The text of the exception currently set, which it clears; an interrupt is kept instead.
  std::string take_failure();
  // Borrowed from the table. The table cannot change while a method runs (set_fn and clear_fns need
  // the object's exclusive claim), so each fn ref is looked up once per bridge.
  PyObject* callable_for(std::string_view fn_ref);

  const Callbacks& callbacks_;
  SourceDocs* sources_;
  std::vector<std::pair<std::string, PyObject*>> found_;  // fn refs looked up, with their callables
  KeyMemo own_keys_;
  KeyMemo& keys_;             // the documents of one call share their key objects
  PyObject* interrupt_ = nullptr;  // owned
};

}  // namespace quarnel::py
