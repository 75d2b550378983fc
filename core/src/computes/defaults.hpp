// Field defaults: the default of a declared field or of a raw nested definition, the filling of
// nested object fields, and the completion of a document on the write path (every declared default,
// then the synchronous computed fields). The read path's completion is post_process.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "computes/fn_registry.hpp"
#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

// The rule of every default: a key that is missing, or holds null, takes one; false, 0 and "" do not.
bool lacks_value(const Json& object, std::string_view key);

// The declared default, else the type default when it is not null, else nothing.
std::optional<Json> field_default(const FieldDef& field);

// The default of one raw nested definition: a type word gives its type default; an object gives its
// non-null "default", else the type default of a string "type"; anything else gives nothing. A null
// type default counts as nothing.
std::optional<Json> raw_field_default(const Json& definition);

// Puts the default of every nested definition that `target` lacks (or holds null) and descends into
// nested object definitions whose value is already an object. Non-objects are left alone.
void fill_nested_defaults(Json& target, const Json& definitions);

// `doc` completed: defaults for every declared field that is missing or null (nested
// object fields too), then the synchronous computed fields in name order, each seeing the results
// before it and overwriting what the caller put under its name. A non-object comes back unchanged.
// On failure no document is returned.
Result<Json> apply_defaults_and_computes(Json doc, const Schema& schema, FnRegistry* fns);

}  // namespace quarnel
