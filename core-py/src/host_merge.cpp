#include "host_merge.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <deque>
#include <iterator>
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
using federation::JoinIndex;
using federation::Picks;

// Below the conversion's own bound, which the JSON road then enforces with its own error.
constexpr int kPlainDepth = kMaxDepth - 16;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// An int the conversion keeps as it is: one that fits 64 bits, signed or not.
bool fits_64_bits(PyObject* value) {
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) return true;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (small == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow <= 0) return overflow == 0;
  const unsigned long long big = PyLong_AsUnsignedLongLong(value);
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool is_sequence(PyObject* value) { return PyList_CheckExact(value) || PyTuple_CheckExact(value); }

std::span<PyObject*> items_of(PyObject* sequence) {
  return {PySequence_Fast_ITEMS(sequence), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence))};
}

// A value whose conversion neither calls into the host nor fails, and whose kinds this module
// rebuilds: None, bool, and exact int, float, str, list, tuple and dict with str keys.
bool is_plain(PyObject* value, int depth) {
  if (value == Py_None || value == Py_True || value == Py_False || PyFloat_CheckExact(value)) return true;
  if (PyLong_CheckExact(value)) return fits_64_bits(value);
  if (PyUnicode_CheckExact(value)) return text_of(value).has_value();
  if (depth >= kPlainDepth) return false;
  if (is_sequence(value)) {
    return std::ranges::all_of(items_of(value), [depth](PyObject* item) { return is_plain(item, depth + 1); });
  }
  if (!PyDict_CheckExact(value)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    if (!PyUnicode_CheckExact(key) || !text_of(key) || !is_plain(item, depth + 1)) return false;
  }
  return true;
}

// What converts to null: None, and a float that is NaN or ±infinity.
bool is_null(PyObject* value) {
  return value == Py_None || (PyFloat_CheckExact(value) && !std::isfinite(PyFloat_AS_DOUBLE(value)));
}

// The key text of a plain value that is not null, as join_key gives it for the value's JSON: str and
// small int read in place, anything else through its JSON.
std::string_view key_of(PyObject* value, std::string& spill) {
  if (PyUnicode_CheckExact(value)) return *text_of(value);
  if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    char digits[24];
    const auto n = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    spill.assign(digits, std::to_chars(std::begin(digits), std::end(digits), n).ptr);
    return spill;
  }
  Py<Json> json = py_to_json(value);
  if (!json) {  // cannot happen for a plain value; a key no row carries
    PyErr_Clear();
    spill.assign("\0", 1);
    return spill;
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

// The collector is kept from running while host rows are read through borrowed references: a
// finalizer it ran could change them.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

// Owns a new reference.
class Owned {
 public:
  explicit Owned(PyObject* owned = nullptr) : ptr_(owned) {}
  ~Owned() { Py_XDECREF(ptr_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyObject* get() const { return ptr_; }
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_;
};

// The merge over host rows. A node is one place of a row in the merged documents (a root row, or a
// row placed on a parent, each placement a node of its own): the row as the host passed it (borrowed)
// and the members placed on it by edges, which are the only changes the merge makes.
class HostMerge {
 public:
  HostMerge(std::vector<JoinEdge> edges, std::vector<std::span<PyObject*>> units)
      : edges_(std::move(edges)), units_(std::move(units)) {}

  // Places every edge's rows; false when an edge needs the JSON road (or a member name cannot be made).
  bool join() {
    if (units_.empty()) return true;
    nodes_.reserve(units_[0].size());
    for (PyObject* row : units_[0]) nodes_.push_back(Node{row, kNone});
    roots_ = nodes_.size();
    for (std::size_t e = 0; e < edges_.size(); ++e) {
      Owned rel(str_quietly(edges_[e].rel));
      if (!rel) return false;
      rels_.push_back(std::move(rel));
      if (!join_edge(e)) return false;
    }
    return true;
  }

  // The merged documents as a new list, or NULL with an exception set.
  PyObject* build() {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(roots_));
    if (!list) return nullptr;
    for (std::size_t id = 0; id < roots_; ++id) {
      PyObject* made = build_node(id);
      if (!made) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(id), made);
    }
    return list;
  }

 private:
  struct Node {
    PyObject* row;
    std::size_t placements;  // the first of the node's placements, or kNone
  };

  // Edge `edge` placed nodes [first, first + count) on a node: for "one" a row (count 1) or null.
  struct Placement {
    std::size_t edge;
    std::size_t first;
    std::size_t count;
    std::size_t next;  // the node's next placement, or kNone
  };

  bool is_object(std::size_t id) const { return PyDict_CheckExact(nodes_[id].row); }

  const Placement* placed(std::size_t id, std::string_view rel) const {
    for (std::size_t p = nodes_[id].placements; p != kNone; p = placements_[p].next) {
      if (edges_[placements_[p].edge].rel == rel) return &placements_[p];
    }
    return nullptr;
  }

  // The member under `key` of a node's own row (a dict): false when it cannot be read without a failure.
  static bool own_member(PyObject* row, PyObject* key, PyObject*& found) {
    found = PyDict_GetItemWithError(row, key);
    if (!found && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }

  // The object nodes reached from the roots along the path, through placed members only: false
  // when a step reaches a member of a row's own, or a placed row that is a list, whose elements
  // would be entered.
  bool parents_along(const std::vector<std::string>& path, std::vector<std::size_t>& parents) const {
    for (std::size_t id = 0; id < roots_; ++id) {
      if (is_object(id)) parents.push_back(id);
    }
    for (const std::string& step : path) {
      const Owned key(str_quietly(step));
      if (!key) return false;
      std::vector<std::size_t> next;
      for (std::size_t id : parents) {
        const Placement* p = placed(id, step);
        if (p == nullptr) {
          PyObject* own = nullptr;
          if (!own_member(nodes_[id].row, key.get(), own) || own != nullptr) return false;
          continue;
        }
        const bool one = edges_[p->edge].one;
        for (std::size_t child = p->first; child < p->first + p->count; ++child) {
          if (one && is_sequence(nodes_[child].row)) return false;
          if (is_object(child)) next.push_back(child);
        }
      }
      parents = std::move(next);
    }
    return true;
  }

  // The unit's rows by the key of their member under `foreign`; false when one cannot be read.
  static bool index_rows(std::span<PyObject*> rows, PyObject* foreign, JoinIndex& index) {
    std::string spill;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (!PyDict_CheckExact(rows[row])) continue;
      PyObject* value = nullptr;
      if (!own_member(rows[row], foreign, value)) return false;
      if (value != nullptr && !is_null(value)) index.add(row, key_of(value, spill), spill);
    }
    return true;
  }

  bool join_edge(std::size_t e) {
    const JoinEdge& edge = edges_[e];
    std::vector<std::size_t> parents;
    if (!parents_along(edge.path, parents)) return false;
    const std::span<PyObject*> rows = units_[edge.unit];
    const Owned foreign(str_quietly(edge.foreign));
    const Owned local_key(str_quietly(edge.local));
    JoinIndex index(rows.size());
    if (!foreign || !local_key || !index_rows(rows, foreign.get(), index)) return false;
    Picks picks(parents.size());
    std::string spill;
    for (std::size_t id : parents) {
      if (placed(id, edge.local)) return false;  // a key read from a placed row: the JSON road
      PyObject* local = nullptr;
      if (!own_member(nodes_[id].row, local_key.get(), local)) return false;
      picks.add(index, edge.one, [&](auto visit) {
        if (local == nullptr || is_null(local)) return;
        if (!is_sequence(local)) return visit(key_of(local, spill));
        for (PyObject* element : items_of(local)) {
          if (!is_null(element)) visit(key_of(element, spill));
        }
      });
    }
    for (std::size_t i = 0; i < parents.size(); ++i) place(parents[i], e, rows, picks.of(i));
    return true;
  }

  void place(std::size_t id, std::size_t e, std::span<PyObject*> rows, std::span<const std::size_t> picked) {
    const std::size_t first = nodes_.size();
    const std::size_t count = edges_[e].one ? std::min<std::size_t>(picked.size(), 1) : picked.size();
    for (std::size_t row : picked.first(count)) nodes_.push_back(Node{rows[row], kNone});
    // A member already placed under the name is replaced; a row's own member is, when built.
    for (std::size_t p = nodes_[id].placements; p != kNone; p = placements_[p].next) {
      if (edges_[placements_[p].edge].rel == edges_[e].rel) {
        placements_[p] = Placement{e, first, count, placements_[p].next};
        return;
      }
    }
    placements_.push_back(Placement{e, first, count, nodes_[id].placements});
    nodes_[id].placements = placements_.size() - 1;
  }

  // A member of a built dict: its key text, its key, and either a value of the row or a placement.
  struct Member {
    std::string_view name;
    PyObject* key;
    PyObject* value;
    const Placement* placement;
  };

  PyObject* build_node(std::size_t id) {
    if (!is_object(id)) return copy(nodes_[id].row);
    return dict_of(nodes_[id].row, nodes_[id].placements);
  }

  PyObject* built_placement(const Placement& p) {
    if (edges_[p.edge].one) return p.count == 0 ? Py_NewRef(Py_None) : build_node(p.first);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(p.count));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < p.count; ++k) {
      PyObject* made = build_node(p.first + k);
      if (!made) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), made);
    }
    return list;
  }

  // A plain value as the JSON road gives it back: leaves as they are (a non-finite float as None),
  // sequences as new lists, dicts as new dicts in sorted key order.
  PyObject* copy(PyObject* value) {
    if (PyDict_CheckExact(value)) return dict_of(value, kNone);
    if (is_sequence(value)) {
      const std::span<PyObject*> items = items_of(value);
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* made = copy(items[i]);
        if (!made) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), made);
      }
      return list;
    }
    return Py_NewRef(is_null(value) ? Py_None : value);
  }

  // The dict of a row with the placements from `first` on: every member in sorted key order, a
  // placed member in the place of the row's own of the same name.
  PyObject* dict_of(PyObject* row, std::size_t first) {
    std::vector<Member>& members = members_at(depth_++);
    members.clear();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(row, &pos, &key, &value)) members.push_back(Member{*text_of(key), key, value, nullptr});
    for (std::size_t p = first; p != kNone; p = placements_[p].next) {
      members.push_back(Member{edges_[placements_[p].edge].rel, rels_[placements_[p].edge].get(), nullptr, &placements_[p]});
    }
    sort_by_name(members);
    PyObject* dict = PyDict_New();
    for (std::size_t i = 0; dict && i < members.size(); ++i) {
      const Member& m = members[i];
      if (i + 1 < members.size() && members[i + 1].name == m.name) continue;
      PyObject* item = m.placement ? built_placement(*m.placement) : copy(m.value);
      const bool stored = item && PyDict_SetItem(dict, m.key, item) == 0;
      Py_XDECREF(item);
      if (!stored) Py_CLEAR(dict);
    }
    --depth_;
    return dict;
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

  // One list of members per level of nesting, kept for the next dict of that level.
  std::vector<Member>& members_at(std::size_t depth) {
    if (depth >= members_.size()) members_.resize(depth + 1);
    return members_[depth];
  }

  std::vector<JoinEdge> edges_;
  std::vector<std::span<PyObject*>> units_;  // a non-array unit holds none (the plan refused it)
  std::vector<Owned> rels_;                  // by edge: the member name it places
  std::vector<Node> nodes_;                  // the roots first
  std::size_t roots_ = 0;
  std::vector<Placement> placements_;
  std::deque<std::vector<Member>> members_;  // a deque: a deeper level added keeps the others in place
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Result<PyObject*>> merge_host_rows(const Json& plan, PyObject* results) {
  if (!is_sequence(results)) return std::nullopt;
  const CollectorPaused paused;
  std::vector<federation::UnitShape> shapes;
  std::vector<std::span<PyObject*>> units;
  for (PyObject* unit : items_of(results)) {
    if (!is_plain(unit, 2)) return std::nullopt;
    const bool array = is_sequence(unit);
    units.push_back(array ? items_of(unit) : std::span<PyObject*>());
    shapes.push_back({array, units.back().size()});
  }
  auto edges = federation::read_join(plan, shapes);
  if (!edges) return failure_of(edges);
  HostMerge merge(std::move(*edges), std::move(units));
  if (!merge.join()) return std::nullopt;
  return merge.build();
}

}  // namespace quarnel::py
