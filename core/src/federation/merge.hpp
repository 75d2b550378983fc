// The in-memory join of a federated plan's per-unit results: the row cap is enforced first, then
// each hash-join edge groups its unit's rows by the id key of their foreign field and places them on
// the parent objects its path reaches in the root rows. Reads nothing but its two arguments.
#pragma once

#include <string>
#include <vector>

#include "types.hpp"

namespace quarnel::federation {

// The merged root rows as a JSON array, or the first failure's text. `results` holds one array of
// rows per entry of the plan's "sources", in that order (a value that is not an array holds none);
// it is taken by value so the rows can be moved into place rather than copied.
//
// A parent whose local value is missing or null relates to nothing, and a row whose foreign value is
// missing or null joins no parent: absent keys never match each other. A parent whose local value is
// an array receives the rows matching any of its elements, each row once, in the unit's order.
Result<Json> merge_federated(const Json& plan, Json results);

// Appends to `out` every value reached from `items` along `path`: each item for an empty path, else
// the value under path[0] of each object item (each element when it is an array, one level only),
// continued with the rest of the path. Items that are no object or lack the key are passed over.
void collect_at_path(Json::array_t& items, const std::vector<std::string>& path, std::vector<Json*>& out);

}  // namespace quarnel::federation
