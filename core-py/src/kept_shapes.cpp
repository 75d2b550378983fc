#include "kept_shapes.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "host_rows.hpp"

namespace quarnel::py {

const sql::RootDocuments& ShapeRead::documents() const {
  if (!documents_) {
    documents_ = std::make_unique<const sql::RootDocuments>(*shape_);
    json_slots_.assign(documents_->slots().size(), false);
    for (const sql::RootDocuments::Column& column : documents_->columns_of(documents_->levels().front())) {
      if (column.json) json_slots_[column.cell] = true;
    }
  }
  return *documents_;
}

const std::vector<bool>& ShapeRead::json_slots() const {
  documents();
  return json_slots_;
}

namespace {

#ifndef Py_GIL_DISABLED
// The containers a kept shape's walk goes through at most: every shape read in place nests less deeply.
constexpr int kHeldDepth = 64;

// The containers of a shape made of dicts with exact str keys, lists, exact strs, True, False and None,
// held: every dict, watched (dict watchers are told of every change of a dict's keys or values before
// it is made), and every list with its items as they were. The shape is unchanged while no dict it
// holds was told of a change and every list holds the very items it held: a held item cannot be freed
// and its address taken by another object, and an unchanged container holds its members alive.
class ShapeObjects {
 public:
  ShapeObjects() = default;
  ShapeObjects(const ShapeObjects&) = delete;
  ShapeObjects& operator=(const ShapeObjects&) = delete;
  ~ShapeObjects() {
    if (!held_) return;
    for (PyObject* dict : dicts_) Py_DECREF(dict);
    for (const HeldList& list : lists_) Py_DECREF(list.list);
    for (PyObject* item : items_) Py_DECREF(item);
  }

  // Takes and holds the containers of `shape`, and watches its dicts with `watcher`. False where the
  // shape holds another object or nests too deeply, or a dict cannot be watched: it is then not kept.
  bool take(PyObject* shape, int watcher) {
    if (!note(shape, kHeldDepth)) return false;
    std::ranges::sort(dicts_);
    dicts_.erase(std::ranges::unique(dicts_).begin(), dicts_.end());
    for (PyObject* dict : dicts_) Py_INCREF(dict);
    for (const HeldList& list : lists_) Py_INCREF(list.list);
    for (PyObject* item : items_) Py_INCREF(item);
    held_ = true;
    for (PyObject* dict : dicts_) {
      if (PyDict_Watch(watcher, dict) < 0) {  // those watched stay so: a change then finds no shape
        PyErr_Clear();
        return false;
      }
    }
    shape_ = shape;
    return true;
  }

  PyObject* shape() const { return shape_; }

  // Whether the shape holds the very containers and items it held.
  bool unchanged() const {
    if (changed_) return false;
    for (const HeldList& list : lists_) {
      if (PyList_GET_SIZE(list.list) != list.size) return false;
      PyObject** items = PySequence_Fast_ITEMS(list.list);
      if (!std::equal(items, items + list.size, items_.begin() + static_cast<std::ptrdiff_t>(list.first))) {
        return false;
      }
    }
    return true;
  }

  bool holds_dict(PyObject* dict) const { return std::ranges::binary_search(dicts_, dict); }
  void note_changed() { changed_ = true; }

  template <typename Visit>
  void each_dict(Visit visit) const {
    for (PyObject* dict : dicts_) visit(dict);
  }

 private:
  struct HeldList {
    PyObject* list;
    std::size_t first;  // its first item in items_
    Py_ssize_t size;
  };

  // Notes the containers below `object`, borrowed (nothing runs meanwhile that could free them).
  bool note(PyObject* object, int depth) {
    if (object == Py_None || object == Py_True || object == Py_False || PyUnicode_CheckExact(object)) return true;
    if (depth == 0) return false;
    if (PyList_CheckExact(object)) {
      const Py_ssize_t size = PyList_GET_SIZE(object);
      lists_.push_back({object, items_.size(), size});
      for (Py_ssize_t i = 0; i < size; ++i) items_.push_back(PyList_GET_ITEM(object, i));
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (!note(PyList_GET_ITEM(object, i), depth - 1)) return false;
      }
      return true;
    }
    if (!PyDict_CheckExact(object)) return false;
    dicts_.push_back(object);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !note(value, depth - 1)) return false;
    }
    return true;
  }

  PyObject* shape_ = nullptr;
  std::vector<PyObject*> dicts_;  // sorted, each once
  std::vector<HeldList> lists_;
  std::vector<PyObject*> items_;
  bool held_ = false;     // the objects noted are held
  bool changed_ = false;  // a dict held was told of a change
};

// A shape kept with its reading.
struct Kept {
  ShapeObjects objects;
  std::shared_ptr<const ShapeRead> read;
};

// The shapes kept, and the shapes read lately, one of which is kept when it is handed again. Both take
// turns in their slots. A shape read lately is not held but watched: let go of by the host, it is
// forgotten as it is deallocated. Used under the GIL of the main interpreter.
constexpr std::size_t kKeptShapes = 4;
constexpr std::size_t kRecentShapes = 4;

struct KeptShapes {
  int watcher = -1;
  std::array<std::unique_ptr<Kept>, kKeptShapes> kept;
  std::array<PyObject*, kRecentShapes> recent{};
  std::size_t next_kept = 0;
  std::size_t next_recent = 0;
};
constinit KeptShapes* kept_shapes = nullptr;
constinit bool forgotten_at_exit = false;  // the hook that forgets them is registered

// Told of each change of a kept shape's dict and of a shape read lately, before it is made. A kept
// shape's dicts are held, so one deallocated is a shape read lately.
int note_changed(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
  if (!kept_shapes) return 0;
  if (event == PyDict_EVENT_DEALLOCATED) {
    for (PyObject*& recent : kept_shapes->recent) {
      if (recent == dict) recent = nullptr;
    }
    return 0;
  }
  for (const std::unique_ptr<Kept>& kept : kept_shapes->kept) {
    if (kept && kept->objects.holds_dict(dict)) kept->objects.note_changed();
  }
  return 0;
}

// The kept shapes, made at first use; null off the main interpreter, or where none can be kept.
KeptShapes* kept_state() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
  if (!kept_shapes) {
    if (!forgotten_at_exit) {
      if (Py_AtExit([] { kept_shapes = nullptr; }) < 0) return nullptr;
      forgotten_at_exit = true;
    }
    const int watcher = PyDict_AddWatcher(note_changed);
    if (watcher < 0) {
      PyErr_Clear();
      return nullptr;
    }
    kept_shapes = new KeptShapes();
    kept_shapes->watcher = watcher;
  }
  return kept_shapes;
}

// The slot of the kept `shape`, or kKeptShapes.
std::size_t kept_slot(const KeptShapes& state, PyObject* shape) {
  std::size_t at = 0;
  while (at < kKeptShapes && !(state.kept[at] && state.kept[at]->objects.shape() == shape)) ++at;
  return at;
}

// Stops watching `dict` where neither a kept shape holds it nor it is a shape read lately.
void unwatch(const KeptShapes& state, PyObject* dict) {
  for (const std::unique_ptr<Kept>& kept : state.kept) {
    if (kept && kept->objects.holds_dict(dict)) return;
  }
  if (std::ranges::find(state.recent, dict) != state.recent.end()) return;
  if (PyDict_Unwatch(state.watcher, dict) < 0) PyErr_Clear();
}

// Whether `shape` was read lately: it is then no longer one.
bool take_recent(KeptShapes& state, PyObject* shape) {
  const auto found = std::ranges::find(state.recent, shape);
  if (found == state.recent.end()) return false;
  *found = nullptr;
  unwatch(state, shape);
  return true;
}

// Notes `shape` as read lately, in place of the one read longest ago.
void remember(KeptShapes& state, PyObject* shape) {
  PyObject* const forgotten = std::exchange(state.recent[state.next_recent], nullptr);
  if (forgotten) unwatch(state, forgotten);
  if (PyDict_Watch(state.watcher, shape) < 0) {
    PyErr_Clear();
    return;
  }
  state.recent[state.next_recent] = shape;
  state.next_recent = (state.next_recent + 1) % kRecentShapes;
}

// A shape no longer kept (out of its slot): its dicts no longer watched where nothing else needs them.
void stop_watching(const KeptShapes& state, const Kept& dropped) {
  dropped.objects.each_dict([&](PyObject* dict) { unwatch(state, dict); });
}
#endif

}  // namespace

std::optional<std::shared_ptr<const ShapeRead>> read_shape_kept(PyObject* shape) {
#ifndef Py_GIL_DISABLED
  KeptShapes* state = PyDict_CheckExact(shape) ? kept_state() : nullptr;
  // Let go of at the return, once the kept shapes are as they stay: letting go of a host object may
  // run host code, which may restore rows itself.
  std::unique_ptr<Kept> dropped;
  std::size_t slot = kKeptShapes;  // where the shape is kept anew, if it is
  if (state) {
    slot = kept_slot(*state, shape);
    if (slot < kKeptShapes) {
      if (state->kept[slot]->objects.unchanged()) return state->kept[slot]->read;
      dropped = std::move(state->kept[slot]);  // changed since: read afresh, and kept anew where it reads
      stop_watching(*state, *dropped);
    } else if (take_recent(*state, shape)) {
      slot = std::exchange(state->next_kept, (state->next_kept + 1) % kKeptShapes);
    }
  }
#endif
  std::optional<Result<sql::RowShape>> read = read_shape_in_place(shape);
  if (!read) return std::nullopt;
  auto made = std::make_shared<const ShapeRead>(std::move(*read));
#ifndef Py_GIL_DISABLED
  if (!state || !made->shape()) return made;
  if (slot == kKeptShapes) {  // read the first time lately
    remember(*state, shape);
    return made;
  }
  auto kept = std::make_unique<Kept>();
  if (!kept->objects.take(shape, state->watcher)) return made;
  kept->read = made;
  std::unique_ptr<Kept> evicted = std::exchange(state->kept[slot], std::move(kept));
  if (evicted) {
    stop_watching(*state, *evicted);
    dropped = std::move(evicted);
  }
#endif
  return made;
}

}  // namespace quarnel::py
