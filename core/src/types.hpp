// The value currency of the core: the JSON type, the result type every fallible function returns,
// and the one depth bound for nested values. The value rules (truthiness, defaults by type, id keys)
// live beside them here too.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quarnel {

using Json = nlohmann::json;

// Every fallible core function returns its value or the whole message text of its failure.
template <typename T>
using Result = std::expected<T, std::string>;

// A plain success with nothing to return.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Nested values deeper than this are refused where they enter the core (host conversion, JSON text,
// GQL text), so no recursive walk of the core can exhaust the stack.
inline constexpr int kMaxDepth = 256;

}  // namespace quarnel
