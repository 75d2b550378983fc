#include "sort_order.hpp"

#include <algorithm>

namespace quarnel {

SortOrder read_sort_order(const Json& value) {
  SortOrder order;
  if (!value.is_object()) return order;
  order.keys.reserve(value.size());
  for (const auto& [path, direction] : sort_keys_of(value)) order.keys.push_back(SortKey{path, direction});
  return order;
}

Json sort_object(const SortOrder& order) {
  Json object(Json::value_t::object);
  Json::object_t& members = object.get_ref<Json::object_t&>();
  std::vector<Json::object_t::const_iterator> positions;
  positions.reserve(order.size());
  // A path given twice keeps its first place and its last direction, as assigning each in turn does.
  for (const SortKey& key : order) {
    auto [member, added] = members.try_emplace(key.path);
    member->second = key.direction;
    if (added) positions.push_back(member);
  }
  members.set_given_order(positions);
  return as_sort(std::move(object));
}

bool names_sort(std::string_view key) { return key == "$sort" || key == "sortBy" || key == "sort"; }

namespace {

// Reads JSON text as the reference parser does, and records the given key order of each object at a
// sort position once the object is read: the parser fills an object by key, which keeps no order.
class SortOrderRecorder {
 public:
  bool on(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open_.push_back(Open{event == Json::parse_event_t::object_start, opens_sort_position(), {}});
        break;
      case Json::parse_event_t::key:
        open_.back().keys.push_back(parsed.get<std::string>());
        break;
      case Json::parse_event_t::object_end:
        if (open_.back().at_sort_position) record(open_.back().keys, parsed);
        open_.pop_back();
        break;
      case Json::parse_event_t::array_end:
        open_.pop_back();
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Open {
    bool object;
    bool at_sort_position;
    std::vector<std::string> keys;  // in the order given, a key given twice listed twice
  };

  // Whether the container starting now is at a sort position: under a member that names a sort, or a
  // member of the outermost object.
  bool opens_sort_position() const {
    if (open_.empty() || !open_.back().object) return false;
    return open_.size() == 1 || names_sort(open_.back().keys.back());
  }

  static void record(const std::vector<std::string>& keys, Json& object) {
    if (!object.is_object()) return;
    Json::object_t& members = object.get_ref<Json::object_t&>();
    std::vector<Json::object_t::const_iterator> positions;
    positions.reserve(members.size());
    for (const std::string& key : keys) {
      auto member = members.find(key);
      if (std::ranges::find(positions, member) == positions.end()) positions.push_back(member);
    }
    members.set_given_order(positions);
  }

  std::vector<Open> open_;
};

}  // namespace

Json parse_json_with_sort_orders(std::string_view text) {
  SortOrderRecorder recorder;
  return Json::parse(text, [&recorder](int depth, Json::parse_event_t event, Json& parsed) {
    return recorder.on(depth, event, parsed);
  });
}

}  // namespace quarnel
