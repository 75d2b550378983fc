// Message texts: the one helper that fills a template, and the classification of an error text.
// Templates themselves stay with the subsystem that owns them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "types.hpp"

namespace quarnel {

// Replaces each "{}" of `pattern` once, left to right, with the next argument. Inserted text is never
// scanned again (keys may hold "{}"), and a template's literal braces other than "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Codes that start an error text where a caller must tell failures apart.
inline constexpr std::string_view kErrPermission = "ERR_PERMISSION:";
inline constexpr std::string_view kErrText2Query = "ERR_TEXT2QUERY:";

// The refusal of a call without a request context while the registry requires one.
inline constexpr std::string_view kNoContextMessage =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

// An error text classified for the host binding; every kind keeps the whole text unchanged.
struct CoreError {
  enum Kind { Permission, NoContext, Message };

  Kind kind = Message;
  std::string text;

  // Permission by the "ERR_PERMISSION:" prefix first, then NoContext when the text is or begins
  // with the whole missing-context refusal, else Message.
  static CoreError from(std::string text);
};

}  // namespace quarnel
