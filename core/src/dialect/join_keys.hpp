// The keys that tie a related table to its parent, shared by every SQL form of a relation (the LEFT
// JOINs of relation lookups, the grouped subqueries of computed aggregates, the EXISTS of relation
// predicates): where the related table is read and the test that joins a related row to its parent
// row. A sub-pipeline's own conditions are read by `lookup_extra_condition` (pipeline/lookup.hpp),
// beside the join test it takes out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datasource.hpp"
#include "dialect/dialect.hpp"
#include "dialect/select.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// A table related to `parent`'s model: read in the parent table's namespace when it shares the
// parent's registered location (data source and namespace), so a command's tenant namespace reaches
// it too; otherwise in its own.
Table related_table(const Table& parent, const Schema& schema);

// The field is declared with type "array".
bool is_array_field(const Schema& schema, std::string_view field);

// The test that joins a related row (its key column expression `key`) to the row of `alias` through
// `field`: equal scalar columns, or membership in an array field. None when the field is neither.
std::optional<std::string> join_test(Backend backend, const Schema& schema, std::string_view alias,
                                     const std::string& field, const std::string& key);

}  // namespace quarnel::sql
