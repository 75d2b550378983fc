// The single entry of SQL translation: one command document in, the statements the host runs (in
// order) out, as {"backend", "stmts", "warnings", "unsupported"}. Chooses the read or the write half
// by the command's kind; nothing remains from one call to the next.
#pragma once

#include "datasource.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

Result<Json> translate(Backend backend, const Json& command, const Registry& registry);

}  // namespace quarnel::sql
