// The computed-field view of one schema: its synchronous and asynchronous computed fields in a ready
// form, with the field defaults and computed-field defaults that post-processing fills in. Derived
// afresh on every use, so registering or replacing a schema needs no invalidation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.hpp"
#include "types.hpp"

namespace quarnel {

struct ComputeEntry {
  std::string name;    // the key the value is written under
  std::string fn_ref;  // the declared fnRef, else the name
  std::vector<std::string> depends;  // exactly as written in the definition

  friend bool operator==(const ComputeEntry&, const ComputeEntry&) = default;
};

struct Cache {
  std::vector<ComputeEntry> sync_computes;   // "fn" set, in computed-field name order
  std::vector<ComputeEntry> async_computes;  // "asyncFn" set, same order
  std::map<std::string, Json, std::less<>> field_defaults;    // declared (non-null) defaults only
  std::map<std::string, Json, std::less<>> compute_defaults;  // type default of every computed field
};

// The fn ref a computed field's function is called by: the declared one, else the field's name.
inline std::string_view fn_ref_of(const std::string& name, const ComputeDef& def) {
  return def.fnRef ? std::string_view(*def.fnRef) : std::string_view(name);
}

ComputeEntry compute_entry(const std::string& name, const ComputeDef& def);
Cache ensure_cache(const Schema& schema);

}  // namespace quarnel
