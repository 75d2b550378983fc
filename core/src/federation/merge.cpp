#include "federation/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// Row positions of one unit by the id key of their foreign value, each list in the unit's order.
using ChildIndex = std::unordered_map<std::string, std::vector<std::size_t>>;

struct Edge {
  std::string rel;
  bool one = false;  // "one" places a row or null; any other cardinality an array
  std::string local;
  std::string foreign;
  std::size_t unit = 0;
  std::vector<std::string> path;
};

// A non-negative integer written without fraction or exponent; anything else keeps the default.
std::uint64_t row_cap(const Json& plan) {
  auto it = plan.find("maxRowsPerSource");
  if (it == plan.end()) return kMaxRowsPerSource;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kMaxRowsPerSource;
}

Status check_results(const Json::array_t& units, std::uint64_t cap) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].is_array()) return fail(fill(kNotArray, {std::to_string(i)}));
    if (units[i].size() > cap) {
      return fail(fill(kOverCap, {std::to_string(i), std::to_string(units[i].size()), std::to_string(cap)}));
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

Result<Edge> read_edge(const Json& value, const UnitIndex& index) {
  Edge edge;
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

Result<std::vector<Edge>> read_edges(const Json& plan, const UnitIndex& index) {
  std::vector<Edge> edges;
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

// A missing or null foreign value joins no parent.
ChildIndex index_children(const Json::array_t& rows, const std::string& foreign) {
  ChildIndex index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_object()) continue;
    auto value = rows[i].find(foreign);
    if (value == rows[i].end() || value->is_null()) continue;
    index[id_key(*value)].push_back(i);
  }
  return index;
}

// The rows of one key in the unit's order; none for a null key or one no row carries.
const std::vector<std::size_t>* rows_of(const ChildIndex& index, const Json& key) {
  if (key.is_null()) return nullptr;
  auto found = index.find(id_key(key));
  return found == index.end() ? nullptr : &found->second;
}

// The rows one parent receives, in the unit's order: none for a missing or null local value, those
// of any element for an array (each once), else those of the value's id key.
std::vector<std::size_t> matches(const ChildIndex& index, const Json* local) {
  std::vector<std::size_t> out;
  if (local == nullptr || local->is_null()) return out;
  if (!local->is_array()) {
    if (const auto* rows = rows_of(index, *local)) out = *rows;
    return out;
  }
  for (const auto& element : *local) {
    if (const auto* rows = rows_of(index, element)) out.insert(out.end(), rows->begin(), rows->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The first of those rows, found without collecting the others: each key's rows are in the unit's
// order, so the first is the least of their first rows.
std::vector<std::size_t> first_match(const ChildIndex& index, const Json* local) {
  if (local == nullptr || local->is_null()) return {};
  std::optional<std::size_t> first;
  auto consider = [&](const Json& key) {
    if (const auto* rows = rows_of(index, key); rows && (!first || rows->front() < *first)) first = rows->front();
  };
  if (local->is_array()) {
    for (const auto& element : *local) consider(element);
  } else {
    consider(*local);
  }
  if (!first) return {};
  return {*first};
}

// Places the unit's rows on every parent. A row's last placement moves it when no later edge reads
// this unit (`movable`); the others copy it.
void join_edge(const Edge& edge, Json::array_t& rows, bool movable, Json::array_t& output) {
  const ChildIndex index = index_children(rows, edge.foreign);
  std::vector<Json*> parents;
  collect_at_path(output, edge.path, parents);
  std::vector<std::vector<std::size_t>> picks(parents.size());
  std::vector<std::size_t> uses(rows.size(), 0);
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!parents[i]->is_object()) continue;
    auto local = parents[i]->find(edge.local);
    const Json* value = local == parents[i]->end() ? nullptr : &*local;
    picks[i] = edge.one ? first_match(index, value) : matches(index, value);
    for (std::size_t row : picks[i]) ++uses[row];
  }
  auto take = [&](std::size_t row) -> Json {
    if (--uses[row] == 0 && movable) return std::move(rows[row]);
    return rows[row];
  };
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!parents[i]->is_object()) continue;
    Json value;
    if (edge.one) {
      value = picks[i].empty() ? Json(nullptr) : take(picks[i].front());
    } else {
      value = Json::array();
      value.get_ref<Json::array_t&>().reserve(picks[i].size());
      for (std::size_t row : picks[i]) value.push_back(take(row));
    }
    (*parents[i])[edge.rel] = std::move(value);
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

Result<Json> merge_federated(const Json& plan, Json results) {
  auto sources = plan.is_object() ? plan.find("sources") : plan.end();
  if (!plan.is_object() || sources == plan.end() || !sources->is_array()) return fail(std::string(kNoSources));
  if (!results.is_array()) results = Json::array();
  Json::array_t& units = results.get_ref<Json::array_t&>();
  if (units.size() != sources->size()) {
    return fail(fill(kCountMismatch, {std::to_string(units.size()), std::to_string(sources->size())}));
  }
  if (auto checked = check_results(units, row_cap(plan)); !checked) return failure_of(checked);
  auto edges = read_edges(plan, unit_index(*sources));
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
  return output;
}

}  // namespace quarnel::federation
