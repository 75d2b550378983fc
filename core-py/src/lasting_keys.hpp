// The key strs of the results written lately, kept from one call to the next. A host makes the same few
// calls again and again, whose results name the same keys in the same order (a plan's stages and
// arguments, a write's command members, a model's field names): kept, the memo finds each where it
// expects it, where a memo made for one result would miss every key and look it up anew.
#pragma once

#include "convert.hpp"

namespace quarnel::py {

// The lasting memo for the length of a scope, where it is free; else (another scope holds it: host code
// run amid a call made another call, or an interpreter without the GIL) a memo of the scope's own.
// Used under the GIL, one scope at a time. Forgotten, never freed, when the interpreter is finalized,
// which may free the strs it holds; the next interpreter makes its own. The scope's value memo, if it
// shared one, and its large object's keys are let go when the scope ends.
class LastingKeys {
 public:
  LastingKeys();
  ~LastingKeys();
  LastingKeys(const LastingKeys&) = delete;
  LastingKeys& operator=(const LastingKeys&) = delete;

  KeyMemo& keys() { return lasting_ ? *lasting_ : own_; }

 private:
  KeyMemo* lasting_;
  KeyMemo own_;
};

}  // namespace quarnel::py
