/*
 * Builds a schema's computed-field view in one pass over its fields and computed fields; a
 * computed field declaring both "fn" and "asyncFn" appears in both lists.
 */
#include "computes/cache.hpp"

namespace quarnel {

ComputeEntry compute_entry(const std::string& name, const ComputeDef& def) {
  return ComputeEntry{name, std::string(fn_ref_of(name, def)), def.depends};
}

Cache ensure_cache(const Schema& schema) {
  Cache cache;
  for (const auto& [name, field] : schema.fields) {
    if (field.default_ && !field.default_->is_null()) cache.field_defaults.emplace(name, *field.default_);
  }
  for (const auto& [name, def] : schema.computes) {
    // Every computed field gets its type default here, even one that declares neither function.
    cache.compute_defaults.insert_or_assign(name, get_default(def.type));
    if (def.fn) cache.sync_computes.push_back(compute_entry(name, def));
    if (def.asyncFn) cache.async_computes.push_back(compute_entry(name, def));
  }
  return cache;
}

}  // namespace quarnel
