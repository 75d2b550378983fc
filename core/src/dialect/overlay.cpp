#include "dialect/overlay.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::sql {
namespace {

const std::string* name_of(const Json& definition) {
  if (!definition.is_object()) return nullptr;
  auto it = definition.find("name");
  return it != definition.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// "fields" or "relations": the overlay's entries replace or join the base's, one by one. The key is
// written when the base has it (a base value that is not an object starts from no entries) or when
// the overlay brings entries for it, so an overlay's entries are never lost.
void merge_entries(Json& definition, const Json& overlay, std::string_view key) {
  auto given = overlay.find(key);
  bool brings = given != overlay.end() && given->is_object();
  auto it = definition.find(key);
  if (it == definition.end()) {
    if (brings) definition[std::string(key)] = *given;
    return;
  }
  if (!it->is_object()) *it = Json::object();
  if (!brings) return;
  for (const auto& [name, entry] : given->items()) (*it)[name] = entry;
}

void merge_into(Json& definition, const Json& overlay) {
  if (!definition.is_object() || !overlay.is_object()) return;
  merge_entries(definition, overlay, "fields");
  merge_entries(definition, overlay, "relations");
  static constexpr std::array<std::string_view, 6> kReplaced{"read", "write", "idPrefix", "collection", "computes",
                                                             "indexes"};
  for (std::string_view key : kReplaced) {
    auto it = overlay.find(key);
    if (it != overlay.end()) definition[std::string(key)] = *it;
  }
}

}  // namespace

Json merge_one(Json base, const Json& overlay) {
  merge_into(base, overlay);
  return base;
}

Json merge_schema(Json base, const Json& overlay) {
  Json out = base.is_array() ? std::move(base) : Json::array();
  static const Json no_overlays = Json::array();
  const Json& overlays = overlay.is_array() ? overlay : no_overlays;
  std::map<std::string_view, std::vector<const Json*>, std::less<>> by_name;
  for (const Json& o : overlays) {
    if (const std::string* name = name_of(o)) by_name[*name].push_back(&o);
  }
  std::set<std::string, std::less<>> base_names;
  for (Json& definition : out) {
    const std::string* name = name_of(definition);
    if (name) base_names.insert(*name);
    auto it = by_name.find(name ? std::string_view(*name) : std::string_view());
    if (it == by_name.end()) continue;
    for (const Json* o : it->second) merge_into(definition, *o);
  }
  for (const Json& o : overlays) {
    const std::string* name = name_of(o);
    if (!base_names.contains(name ? std::string_view(*name) : std::string_view())) out.push_back(o);
  }
  return out;
}

}  // namespace quarnel::sql
