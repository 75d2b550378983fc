#include "host_merge.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "host_docs.hpp"
#include "federation/merge.hpp"

namespace quarnel::py {
namespace {

using federation::JoinEdge;
using federation::Picks;

// Below the conversion's own bound, which the JSON road then enforces with its own error.
constexpr int kPlainDepth = kMaxDepth - 16;
// The depth of a row in the results, as their conversion counts it: the results, the unit, the row.
constexpr int kRowDepth = 3;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

bool is_sequence(PyObject* value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

std::span<PyObject*> items_of(PyObject* sequence) {
  return {PySequence_Fast_ITEMS(sequence), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence))};
}

// A value whose conversion neither calls into the host nor fails, and whose kinds this module
// rebuilds: None, bool, and exact int, float, str, list, tuple and dict with str keys.
bool is_plain(PyObject* value, int depth) {
  // A non-finite float is plain too: it becomes None.
  if (value == Py_None || PyFloat_CheckExact(value) || given_back_equal(value)) return true;
  if (depth >= kPlainDepth) return false;
  if (is_sequence(value)) {
    return std::ranges::all_of(items_of(value), [depth](PyObject* item) { return is_plain(item, depth + 1); });
  }
  if (!PyDict_CheckExact(value)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!exact_text(key) || !is_plain(item, depth + 1)) return false;
  }
  return true;
}

// What converts to null: None, and a float that is NaN or ±infinity.
bool is_null(PyObject* value) {
  return value == Py_None || (PyFloat_CheckExact(value) && !std::isfinite(PyFloat_AS_DOUBLE(value)));
}

// The key text of a value that is not null, as join_key gives it for the value's JSON: str and small
// int read in place, other plain values through their JSON; none for a value that is not plain.
std::optional<std::string_view> key_of(PyObject* value, std::string& spill) {
  if (PyUnicode_CheckExact(value)) return text_of(value);
  if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    char digits[24];
    const auto n = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    spill.assign(digits, std::to_chars(std::begin(digits), std::end(digits), n).ptr);
    return spill;
  }
  if (!is_plain(value, kRowDepth + 1)) return std::nullopt;
  Py<Json> json = py_to_json(value, NonFinite::Null);
  if (!json) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string_view text = federation::join_key(*json, spill);
  if (text.data() != spill.data()) spill.assign(text);
  return spill;
}

// A new str of `text`, as the JSON road names a member; NULL with nothing raised when it fails.
PyObject* str_quietly(std::string_view text) {
  PyObject* str = str_to_py(text);
  if (!str) PyErr_Clear();
  return str;
}

// The merge over host rows. A node is one place of a row in the merged documents (a root row, or a
// row placed on a parent, each placement a node of its own): the row as the host passed it (borrowed)
// and the members placed on it by edges, which are the only changes the merge makes. Rows are found
// plain as they are read: a key when it is read, a row when its copy is built, and at the end every
// row no copy was built of; anything else declines, and the JSON road then takes the results.
class HostMerge {
 public:
  HostMerge(std::vector<JoinEdge> edges, std::vector<std::span<PyObject*>> units)
      : edges_(std::move(edges)), units_(std::move(units)), blocks_(edges_.size() + 1), built_(units_.size()) {
    for (std::size_t u = 0; u < units_.size(); ++u) built_[u].assign(units_[u].size(), false);
  }

  // Places every edge's rows; false when an edge needs the JSON road (or a member name cannot be made).
  bool join() {
    if (units_.empty()) return true;
    RowList<Node>& roots = blocks_[0];
    roots.reserve(units_[0].size());
    for (std::size_t i = 0; i < units_[0].size(); ++i) roots.push_back(Node{units_[0][i], kNone, static_cast<std::uint32_t>(i)});
    for (std::size_t e = 0; e < edges_.size(); ++e) {
      Ref rel(str_quietly(edges_[e].rel));
      if (!rel) return false;
      rels_.push_back(std::move(rel));
      if (!join_edge(e)) return false;
    }
    return true;
  }

  // The merged documents as a new list; NULL with an exception set, or with none when a value turned
  // out not plain (declined()).
  PyObject* build() {
    const auto roots = static_cast<std::uint32_t>(blocks_[0].size());
    return list_of(std::views::iota(std::uint32_t{0}, roots),
                   [this](std::uint32_t i) { return build_node(NodeRef{0, i}, 0); });
  }

  bool declined() const { return declined_; }

  // Whether every row no copy was built of is plain too: the JSON road converts them all.
  bool rest_plain() const {
    for (std::size_t u = 0; u < units_.size(); ++u) {
      for (std::size_t r = 0; r < units_[u].size(); ++r) {
        if (!built_[u][r] && !is_plain(units_[u][r], kRowDepth)) return false;
      }
    }
    return true;
  }

 private:
  struct Node {
    PyObject* row;
    std::uint32_t placements;  // the first of the node's placements, or kNone
    std::uint32_t row_index;   // in its unit
  };

  // Nodes are kept in blocks: the roots, then the rows each edge placed, so that a block is sized
  // once and never moves.
  struct NodeRef {
    std::uint32_t block;
    std::uint32_t index;
  };

  // Edge `edge` placed the nodes [first, first + count) of its block on a node: for "one" a row
  // (count 1) or null.
  struct Placement {
    std::uint32_t edge;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t next;  // the node's next placement, or kNone
  };

  Node& node(NodeRef ref) { return blocks_[ref.block][ref.index]; }
  const Node& node(NodeRef ref) const { return blocks_[ref.block][ref.index]; }

  const Placement* placed(NodeRef ref, std::string_view rel) const {
    for (std::uint32_t p = node(ref).placements; p != kNone; p = placements_[p].next) {
      if (edges_[placements_[p].edge].rel == rel) return &placements_[p];
    }
    return nullptr;
  }

  // The nodes reached from the roots along the path, through placed members only; those that are
  // no object are among them, and are passed over where the parents are read (a root row is read
  // there once, not here first as well). False when a step reaches a member of a row's own, or a
  // placed row that is a list, whose elements would be entered.
  bool parents_along(const std::vector<std::string>& path, RowList<NodeRef>& parents) const {
    const auto roots = static_cast<std::uint32_t>(blocks_[0].size());
    parents.reserve(roots);
    for (std::uint32_t i = 0; i < roots; ++i) parents.push_back(NodeRef{0, i});
    for (const std::string& step : path) {
      RowList<NodeRef> next;
      for (NodeRef ref : parents) {
        if (!PyDict_CheckExact(node(ref).row)) continue;
        const Placement* p = placed(ref, step);
        if (p == nullptr) {
          const std::optional<PyObject*> own = member_of(node(ref).row, step);
          if (!own || *own != nullptr) return false;
          continue;
        }
        for (std::uint32_t k = p->first; k < p->first + p->count; ++k) {
          const NodeRef child{p->edge + 1, k};
          if (edges_[p->edge].one && is_sequence(node(child).row)) return false;
          next.push_back(child);
        }
      }
      parents = std::move(next);
    }
    return true;
  }

  // The unit's rows by the key of their member `foreign`; false when a row is not plain enough to read.
  static bool index_rows(std::span<PyObject*> rows, std::string_view foreign, KeyIndex& index) {
    std::string spill;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (!PyDict_CheckExact(rows[row])) continue;
      const std::optional<PyObject*> value = member_of(rows[row], foreign);
      if (!value) return false;
      if (*value == nullptr || is_null(*value)) continue;
      const std::optional<std::string_view> text = key_of(*value, spill);
      if (!text) return false;
      index.add(row, *text, spill);
    }
    return true;
  }

  bool join_edge(std::size_t e) {
    const JoinEdge& edge = edges_[e];
    RowList<NodeRef> parents;
    if (!parents_along(edge.path, parents)) return false;
    const std::span<PyObject*> rows = units_[edge.unit];
    KeyIndex index(rows.size());
    if (!index_rows(rows, edge.foreign, index)) return false;
    Picks picks(parents.size());
    std::string spill;
    bool plain = true;
    std::size_t objects = 0;  // the parents that are objects, kept at the front of the list
    for (NodeRef ref : parents) {
      if (!PyDict_CheckExact(node(ref).row)) continue;
      parents[objects++] = ref;
      if (placed(ref, edge.local)) return false;  // a key read from a placed row: the JSON road
      const std::optional<PyObject*> local = member_of(node(ref).row, edge.local);
      if (!local) return false;
      picks.add(index, edge.one, [&](auto visit) {
        auto visit_key = [&](PyObject* value) {
          if (is_null(value)) return;
          const std::optional<std::string_view> text = key_of(value, spill);
          text ? visit(*text) : void(plain = false);
        };
        if (*local == nullptr || is_null(*local)) return;
        if (!is_sequence(*local)) return visit_key(*local);
        for (PyObject* element : items_of(*local)) visit_key(element);
      });
      if (!plain) return false;
    }
    parents.resize(objects);
    if (picks.rows().size() >= kNone - placements_.size() - parents.size()) return false;
    blocks_[e + 1].reserve(picks.rows().size());
    placements_.reserve(placements_.size() + parents.size());
    for (std::size_t i = 0; i < parents.size(); ++i) place(parents[i], e, rows, picks.of(i));
    return true;
  }

  void place(NodeRef parent, std::size_t e, std::span<PyObject*> rows, std::span<const std::size_t> picked) {
    RowList<Node>& block = blocks_[e + 1];
    const auto first = static_cast<std::uint32_t>(block.size());
    const std::size_t count = edges_[e].one ? std::min<std::size_t>(picked.size(), 1) : picked.size();
    for (std::size_t row : picked.first(count)) block.push_back(Node{rows[row], kNone, static_cast<std::uint32_t>(row)});
    const Placement made{static_cast<std::uint32_t>(e), first, static_cast<std::uint32_t>(count), kNone};
    // A member already placed under the name is replaced; a row's own member is, when built.
    Node& on = node(parent);
    for (std::uint32_t p = on.placements; p != kNone; p = placements_[p].next) {
      if (edges_[placements_[p].edge].rel == edges_[e].rel) {
        placements_[p] = Placement{made.edge, made.first, made.count, placements_[p].next};
        return;
      }
    }
    placements_.push_back(Placement{made.edge, made.first, made.count, on.placements});
    on.placements = static_cast<std::uint32_t>(placements_.size() - 1);
  }

  PyObject* decline() {
    declined_ = true;
    return nullptr;
  }

  PyObject* build_node(NodeRef ref, std::size_t unit) {
    const Node& n = node(ref);
    built_[unit][n.row_index] = true;
    if (!PyDict_CheckExact(n.row)) return copy(n.row, kRowDepth);
    return dict_of(n.row, n.placements, kRowDepth);
  }

  PyObject* built_placement(const Placement& p) {
    const std::size_t unit = edges_[p.edge].unit;
    if (edges_[p.edge].one) return p.count == 0 ? Py_NewRef(Py_None) : build_node(NodeRef{p.edge + 1, p.first}, unit);
    return list_of(std::views::iota(p.first, p.first + p.count),
                   [&](std::uint32_t k) { return build_node(NodeRef{p.edge + 1, k}, unit); });
  }

  // A value at `depth` as the JSON road gives it back: leaves as they are (a non-finite float as
  // None), sequences as new lists, dicts as new dicts in sorted key order; NULL, declined, for a value
  // that is not plain.
  PyObject* copy(PyObject* value, int depth) {
    if (value == Py_None || value == Py_True || value == Py_False) return Py_NewRef(value);
    if (PyFloat_CheckExact(value)) return Py_NewRef(std::isfinite(PyFloat_AS_DOUBLE(value)) ? value : Py_None);
    if (PyLong_CheckExact(value)) return fits_64_bits(value) ? Py_NewRef(value) : decline();
    if (PyUnicode_CheckExact(value)) return text_of(value) ? Py_NewRef(value) : decline();
    if (depth >= kPlainDepth) return decline();
    if (PyDict_CheckExact(value)) return dict_of(value, kNone, depth);
    if (!is_sequence(value)) return decline();
    return list_of(items_of(value), [&](PyObject* item) { return copy(item, depth + 1); });
  }

  // A member of a built dict: its key text, its key, and either a value of the row or a placement.
  struct Member {
    std::string_view name;
    PyObject* key;
    PyObject* value;
    const Placement* placement;
  };

  // The dict of a row at `depth` with the placements from `first` on: every member in sorted key
  // order, a placed member in the place of the row's own of the same name.
  PyObject* dict_of(PyObject* row, std::uint32_t first, int depth) {
    std::vector<Member>& members = members_at(open_dicts_);
    if (!read_members(row, first, members)) return decline();
    sort_by_name(members);
    ++open_dicts_;
    PyObject* dict = PyDict_New();
    for (std::size_t i = 0; dict && i < members.size(); ++i) {
      const Member& m = members[i];
      if (i + 1 < members.size() && members[i + 1].name == m.name) {
        // The row's own member, replaced by the placed one: the converting road still converts it
        // first, and fails where it fails.
        if (m.placement || is_plain(m.value, depth + 1)) continue;
        Py_CLEAR(dict);
        declined_ = true;
        break;
      }
      PyObject* item = m.placement ? built_placement(*m.placement) : copy(m.value, depth + 1);
      const bool stored = item && PyDict_SetItem(dict, m.key, item) == 0;
      Py_XDECREF(item);
      if (!stored) Py_CLEAR(dict);
    }
    --open_dicts_;
    return dict;
  }

  // The row's own members, then the placed ones; false when a key is no exact str with UTF-8 text.
  bool read_members(PyObject* row, std::uint32_t first, std::vector<Member>& members) const {
    members.clear();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(row, &pos, &key, &value)) {
      const std::optional<std::string_view> name = exact_text(key);
      if (!name) return false;
      members.push_back(Member{*name, key, value, nullptr});
    }
    for (std::uint32_t p = first; p != kNone; p = placements_[p].next) {
      members.push_back(Member{edges_[placements_[p].edge].rel, rels_[placements_[p].edge].get(), nullptr, &placements_[p]});
    }
    return true;
  }

  // Placed members follow the row's own, and a stable sort keeps them after a row's member of the
  // same name, which the placed one then replaces. A row has a few members: they are sorted in place.
  static void sort_by_name(std::vector<Member>& members) {
    auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (std::ranges::is_sorted(members, by_name)) return;
    if (members.size() > 32) {
      std::ranges::stable_sort(members, by_name);
      return;
    }
    for (auto it = members.begin() + 1; it != members.end(); ++it) {
      Member moving = *it;
      auto at = it;
      for (; at != members.begin() && by_name(moving, *(at - 1)); --at) *at = *(at - 1);
      *at = moving;
    }
  }

  // One list of members per dict being built inside another, kept for the next dict at that level.
  std::vector<Member>& members_at(std::size_t level) {
    if (level >= members_.size()) members_.resize(level + 1);
    return members_[level];
  }

  std::vector<JoinEdge> edges_;
  std::vector<std::span<PyObject*>> units_;  // a non-array unit holds none (the plan refused it)
  std::vector<Ref> rels_;                    // by edge: the member name it places
  std::vector<RowList<Node>> blocks_;
  RowList<Placement> placements_;
  std::vector<RowList<char>> built_;  // by unit and row: whether a copy of the row was built
  std::deque<std::vector<Member>> members_;  // a deque: a deeper level added keeps the others in place
  std::size_t open_dicts_ = 0;               // dicts being built, each inside the one before
  bool declined_ = false;
};

}  // namespace

std::optional<Result<PyObject*>> merge_host_rows(const Json& plan, PyObject* results) {
#ifdef Py_GIL_DISABLED
  // Rows are held by borrowed references from the index to the last copy, which another thread
  // could free meanwhile; the converting road reads each container while holding it.
  return std::nullopt;
#endif
  if (!is_sequence(results)) return std::nullopt;
  const CollectorPaused paused;
  std::vector<federation::UnitShape> shapes;
  std::vector<std::span<PyObject*>> units;
  for (PyObject* unit : items_of(results)) {
    const bool array = is_sequence(unit);
    units.push_back(array ? items_of(unit) : std::span<PyObject*>());
    if (units.back().size() >= kNone) return std::nullopt;  // rows are numbered in 32 bits
    shapes.push_back({array, units.back().size()});
  }
  auto edges = federation::read_join(plan, shapes);
  if (!edges) {
    // The JSON road converts every row before the plan is read: a row it refuses fails first.
    const bool plain = std::ranges::all_of(items_of(results), [](PyObject* unit) { return is_plain(unit, kRowDepth - 1); });
    if (!plain) return std::nullopt;
    return failure_of(edges);
  }
  HostMerge merge(std::move(*edges), std::move(units));
  if (!merge.join()) return std::nullopt;
  PyObject* merged = merge.build();
  if (!merged) {
    if (merge.declined()) return std::nullopt;
    return merged;
  }
  if (!merge.rest_plain()) {
    Py_DECREF(merged);
    return std::nullopt;
  }
  return merged;
}

}  // namespace quarnel::py
