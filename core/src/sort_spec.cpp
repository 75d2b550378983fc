#include "sort_spec.hpp"

namespace quarnel {

SortSpec read_sort_spec(const Json& value) {
  SortSpec spec;
  if (!value.is_object()) return spec;
  spec.keys.reserve(value.size());
  for (const auto& [path, direction] : given_order(value)) spec.keys.push_back(SortKey{path, direction});
  return spec;
}

Json sort_object(const SortSpec& spec) {
  Json object(Json::value_t::object);
  // A path given twice keeps its first place and its last direction, as assigning each in turn does.
  for (const SortKey& key : spec) object[key.path] = key.direction;
  return sort_spec(std::move(object));
}

}  // namespace quarnel
