#include "federation/merge.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "federation/federated_plan.hpp"
#include "json_read.hpp"

namespace quarnel::federation {

namespace {

constexpr std::string_view kNoSources = "联邦计划缺少 sources";
constexpr std::string_view kCountMismatch = "联邦结果数与取数单元数不一致: results = {}, sources = {}";
constexpr std::string_view kNotArray = "第 {} 个取数单元的结果必须是数组";
constexpr std::string_view kOverCap = "第 {} 个取数单元返回 {} 行，超过联邦内存 join 上限 {}（拒绝静默全表拉取）";
constexpr std::string_view kBadEdge = "非法 join 边：缺少 rel / cardinality";
constexpr std::string_view kUnknownUnit = "join 边引用了不存在的取数单元 key: {}";

using UnitIndex = std::unordered_map<std::string, std::size_t>;

// A non-negative integer written without fraction or exponent; anything else keeps the default.
std::uint64_t row_cap(const Json& plan) {
  auto it = plan.find("maxRowsPerSource");
  if (it == plan.end()) return kMaxRowsPerSource;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kMaxRowsPerSource;
}

Status check_results(std::span<const UnitShape> units, std::uint64_t cap) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].is_array) return fail(fill(kNotArray, {std::to_string(i)}));
    if (units[i].rows > cap) {
      return fail(fill(kOverCap, {std::to_string(i), std::to_string(units[i].rows), std::to_string(cap)}));
    }
  }
  return {};
}

// Source key to position; a later entry of the same key wins.
UnitIndex unit_index(const Json& sources) {
  UnitIndex index;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Json& source = sources[i];
    auto key = source.is_object() ? source.find("key") : source.end();
    if (source.is_object() && key != source.end() && key->is_string()) index[key->get<std::string>()] = i;
  }
  return index;
}

Result<JoinEdge> read_edge(const Json& value, const UnitIndex& index) {
  JoinEdge edge;
  edge.rel = text_member(value, "rel");
  const std::string_view cardinality = text_member(value, "cardinality");
  if (edge.rel.empty() || cardinality.empty()) return fail(std::string(kBadEdge));
  edge.one = cardinality == "one";
  edge.local = text_member(value, "local");
  edge.foreign = text_member(value, "foreign");
  const std::string key(text_member(value, "key"));
  auto unit = index.find(key);
  if (unit == index.end()) return fail(fill(kUnknownUnit, {key}));
  edge.unit = unit->second;
  auto path = value.find("path");
  if (path != value.end() && path->is_array()) {
    for (const auto& step : *path) edge.path.push_back(step.is_string() ? step.get<std::string>() : std::string());
  }
  return edge;
}

Result<std::vector<JoinEdge>> read_edges(const Json& plan, const UnitIndex& index) {
  std::vector<JoinEdge> edges;
  auto join = plan.find("join");
  if (join == plan.end() || !join->is_object()) return edges;
  auto list = join->find("edges");
  if (list == join->end() || !list->is_array()) return edges;
  edges.reserve(list->size());
  for (const auto& value : *list) {
    auto edge = read_edge(value, index);
    if (!edge) return failure_of(edge);
    edges.push_back(std::move(*edge));
  }
  return edges;
}

// A unit's rows indexed by the key of their foreign value; a missing or null one joins no parent.
// Texts of string keys are viewed in the rows, so the rows must not change while the index is read.
KeyIndex index_rows(const Json::array_t& rows, const std::string& foreign) {
  KeyIndex index(rows.size());
  std::string spill;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const Json* value = member(rows[row], foreign);
    if (value != nullptr && !value->is_null()) index.add(row, join_key(*value, spill), spill);
  }
  return index;
}

// What each parent receives of the unit's rows: none for a parent that is no object or whose local
// value is missing or null, those of any element for an array, else those of the value's key.
Picks pick_rows(const JoinEdge& edge, const Json::array_t& rows, const std::vector<Json*>& parents) {
  const KeyIndex index = index_rows(rows, edge.foreign);
  Picks picks(parents.size());
  std::string spill;
  for (const Json* parent : parents) {
    const Json* local = parent->is_object() ? member(*parent, edge.local) : nullptr;
    picks.add(index, edge.one, [&](auto visit) {
      if (local == nullptr || local->is_null()) return;
      if (!local->is_array()) return visit(join_key(*local, spill));
      for (const auto& element : *local) {
        if (!element.is_null()) visit(join_key(element, spill));
      }
    });
  }
  return picks;
}

// Sets the member `rel`, replacing a value already there.
void place(Json::object_t& parent, const std::string& rel, Json value) {
  auto [member, placed] = parent.try_emplace(rel, std::move(value));
  if (!placed) member->second = std::move(value);
}

// What a parent receives: for "one" the first picked row or null, else the array of every picked row.
template <typename Take>
Json placed_value(bool one, std::span<const std::size_t> picked, Take take) {
  if (one) return picked.empty() ? Json(nullptr) : take(picked.front());
  Json list(Json::value_t::array);
  Json::array_t& items = list.get_ref<Json::array_t&>();
  items.reserve(picked.size());
  for (std::size_t row : picked) items.push_back(take(row));
  return list;
}

// Places the unit's rows on every parent. A row's last placement moves it when no later edge reads
// this unit (`movable`); the others copy it.
void join_edge(const JoinEdge& edge, Json::array_t& rows, bool movable, Json::array_t& output) {
  std::vector<Json*> parents;
  collect_at_path(output, edge.path, parents);
  const Picks picks = pick_rows(edge, rows, parents);
  std::vector<std::size_t> uses(rows.size(), 0);
  for (std::size_t row : picks.rows()) ++uses[row];
  auto take = [&](std::size_t row) -> Json {
    if (--uses[row] == 0 && movable) return std::move(rows[row]);
    return rows[row];
  };
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!parents[i]->is_object()) continue;
    place(parents[i]->get_ref<Json::object_t&>(), edge.rel, placed_value(edge.one, picks.of(i), take));
  }
}

}  // namespace

void collect_at_path(Json::array_t& items, const std::vector<std::string>& path, std::vector<Json*>& out) {
  std::vector<Json*> level;
  level.reserve(items.size());
  for (auto& item : items) level.push_back(&item);
  for (const auto& step : path) {
    std::vector<Json*> next;
    for (Json* value : level) {
      if (!value->is_object()) continue;
      auto it = value->find(step);
      if (it == value->end()) continue;
      if (!it->is_array()) {
        next.push_back(&*it);
        continue;
      }
      for (auto& element : *it) next.push_back(&element);
    }
    level = std::move(next);
  }
  out.insert(out.end(), level.begin(), level.end());
}

Result<std::vector<JoinEdge>> read_join(const Json& plan, std::span<const UnitShape> units) {
  auto sources = plan.is_object() ? plan.find("sources") : plan.end();
  if (!plan.is_object() || sources == plan.end() || !sources->is_array()) return fail(std::string(kNoSources));
  if (units.size() != sources->size()) {
    return fail(fill(kCountMismatch, {std::to_string(units.size()), std::to_string(sources->size())}));
  }
  if (auto checked = check_results(units, row_cap(plan)); !checked) return failure_of(checked);
  return read_edges(plan, unit_index(*sources));
}

std::string_view join_key(const Json& value, std::string& spill) {
  if (value.is_string()) return value.get_ref<const Json::string_t&>();
  if (value.is_object()) {
    auto oid = value.find("$oid");
    if (oid != value.end() && oid->is_string()) return oid->get_ref<const Json::string_t&>();
  }
  char digits[24];
  std::to_chars_result written{};
  if (value.is_number_unsigned()) {
    written = std::to_chars(std::begin(digits), std::end(digits), value.get_ref<const Json::number_unsigned_t&>());
  } else if (value.is_number_integer()) {
    written = std::to_chars(std::begin(digits), std::end(digits), value.get_ref<const Json::number_integer_t&>());
  } else {
    spill = compact(value);
    return spill;
  }
  spill.assign(digits, written.ptr);
  return spill;
}

Picks::Picks(std::size_t parents) {
  rows_.reserve(parents);
  begin_.reserve(parents + 1);
}

void Picks::keep_each_once(std::size_t from) {
  const auto start = rows_.begin() + static_cast<std::ptrdiff_t>(from);
  std::sort(start, rows_.end());
  rows_.erase(std::unique(start, rows_.end()), rows_.end());
}

Result<Json> merge_federated(const Json& plan, Json results) {
  if (!results.is_array()) results = Json::array();
  Json::array_t& units = results.get_ref<Json::array_t&>();
  std::vector<UnitShape> shapes;
  shapes.reserve(units.size());
  for (const Json& unit : units) shapes.push_back({unit.is_array(), unit.is_array() ? unit.size() : 0});
  auto edges = read_join(plan, shapes);
  if (!edges) return failure_of(edges);

  // Edges read each unit's rows as the host passed them; the root rows are moved into the output
  // unless an edge reads them as children too.
  std::vector<std::size_t> readers(units.size(), 0);
  for (const auto& edge : *edges) ++readers[edge.unit];
  Json output = Json::array();
  if (!units.empty()) output = readers[0] == 0 ? std::move(units[0]) : units[0];
  Json::array_t& rows = output.get_ref<Json::array_t&>();
  for (const auto& edge : *edges) {
    const bool last_reader = --readers[edge.unit] == 0;
    join_edge(edge, units[edge.unit].get_ref<Json::array_t&>(), last_reader, rows);
  }
  release(results);  // what was not moved out: copied rows, and the emptied places of moved ones
  return output;
}

}  // namespace quarnel::federation
