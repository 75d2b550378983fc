// What every fuzz target shares: its input read as the JSON value the host module would hand over,
// the registry of the test models, and the SQL translation of every command a plan holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::fuzz {

// The input as JSON text; none when it is not JSON or nests deeper than the host module converts.
std::optional<Json> json_input(const std::uint8_t* data, std::size_t size);

// The member `key` of `input`, or null.
const Json& member(const Json& input, std::string_view key);
// The string member `key`, or "" when it is absent or not a string.
std::string_view text_member(const Json& input, std::string_view key);
// The context in the member "ctx", as the host module reads it (none unless an object).
MaybeContext context_member(const Json& input);

// The models of models.hpp, registered once.
const Registry& models();

// Every command document inside `plan` (any object with a string "kind") translated for each SQL
// backend. The translation may refuse a command; it must not fail in any other way.
void translate_commands(const Json& plan, const Registry& registry);

}  // namespace quarnel::fuzz
