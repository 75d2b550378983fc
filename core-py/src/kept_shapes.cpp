#include "kept_shapes.hpp"

#include <array>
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

// Every object of a shape made of dicts with exact str keys, lists, exact strs, True, False and None,
// held in the order a walk meets them: a container, then (a dict) each key and its value, or (a list)
// each item, each value walked in turn.
class ShapeObjects {
 public:
  ShapeObjects() = default;
  ShapeObjects(const ShapeObjects&) = delete;
  ShapeObjects& operator=(const ShapeObjects&) = delete;
  ~ShapeObjects() {
    for (const Held& held : held_) Py_DECREF(held.object);
  }

  // False where the shape holds another object, or nests too deeply: it is then not kept.
  bool take(PyObject* shape) { return take(shape, kHeldDepth); }

  PyObject* shape() const { return held_.empty() ? nullptr : held_.front().object; }

  // Whether `shape` holds the very objects held, in the same order.
  bool same(PyObject* shape) const {
    std::size_t at = 0;
    return same(shape, at) && at == held_.size();
  }

 private:
  struct Held {
    PyObject* object;
    Py_ssize_t size;  // a container's members or items
  };

  void hold(PyObject* object, Py_ssize_t size) { held_.push_back({Py_NewRef(object), size}); }

  bool take(PyObject* object, int depth) {
    if (object == Py_None || object == Py_True || object == Py_False || PyUnicode_CheckExact(object)) {
      hold(object, 0);
      return true;
    }
    if (depth == 0) return false;
    if (PyList_CheckExact(object)) {
      hold(object, PyList_GET_SIZE(object));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
        if (!take(PyList_GET_ITEM(object, i), depth - 1)) return false;
      }
      return true;
    }
    if (!PyDict_CheckExact(object)) return false;
    hold(object, PyDict_GET_SIZE(object));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      hold(key, 0);
      if (!take(value, depth - 1)) return false;
    }
    return true;
  }

  // An object keeps its type, so `object`, the very one held at `at`, is a container where that was.
  bool same(PyObject* object, std::size_t& at) const {
    if (at >= held_.size() || held_[at].object != object) return false;
    const Py_ssize_t size = held_[at++].size;
    if (PyList_CheckExact(object)) {
      if (PyList_GET_SIZE(object) != size) return false;
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (!same(PyList_GET_ITEM(object, i), at)) return false;
      }
      return true;
    }
    if (!PyDict_CheckExact(object)) return true;
    if (PyDict_GET_SIZE(object) != size) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      if (at >= held_.size() || held_[at++].object != key || !same(value, at)) return false;
    }
    return true;
  }

  std::vector<Held> held_;
};

// A shape kept with its reading.
struct Kept {
  ShapeObjects objects;
  std::shared_ptr<const ShapeRead> read;
};

// The shapes kept, and the shapes read lately (held), one of which is kept when it is handed again.
// Both take turns in their slots. Used under the GIL of the main interpreter.
constexpr std::size_t kKeptShapes = 4;
constexpr std::size_t kRecentShapes = 4;

struct KeptShapes {
  std::array<std::unique_ptr<Kept>, kKeptShapes> kept;
  std::array<PyObject*, kRecentShapes> recent{};
  std::size_t next_kept = 0;
  std::size_t next_recent = 0;
};
constinit KeptShapes* kept_shapes = nullptr;
constinit bool forgotten_at_exit = false;  // the hook that forgets them is registered

// The kept shapes, made at first use; null off the main interpreter, or where none can be kept.
KeptShapes* kept_state() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return nullptr;
  if (!kept_shapes) {
    if (!forgotten_at_exit) {
      if (Py_AtExit([] { kept_shapes = nullptr; }) < 0) return nullptr;
      forgotten_at_exit = true;
    }
    kept_shapes = new KeptShapes();
  }
  return kept_shapes;
}

// The slot of the kept `shape`, or kKeptShapes.
std::size_t kept_slot(const KeptShapes& state, PyObject* shape) {
  std::size_t at = 0;
  while (at < kKeptShapes && !(state.kept[at] && state.kept[at]->objects.shape() == shape)) ++at;
  return at;
}

// Whether `shape` was read lately: it is then no longer held as such.
bool take_recent(KeptShapes& state, PyObject* shape) {
  for (PyObject*& recent : state.recent) {
    if (recent == shape) {
      Py_DECREF(std::exchange(recent, nullptr));  // the caller's argument holds it too
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

std::optional<std::shared_ptr<const ShapeRead>> read_shape_kept(PyObject* shape) {
#ifndef Py_GIL_DISABLED
  KeptShapes* state = PyDict_CheckExact(shape) ? kept_state() : nullptr;
  // Let go of at the return, once the kept shapes are as they stay: letting go of a host object may
  // run host code, which may restore rows itself.
  std::unique_ptr<Kept> dropped;
  Ref forgotten(nullptr);
  std::size_t slot = kKeptShapes;  // where the shape is kept anew, if it is
  if (state) {
    slot = kept_slot(*state, shape);
    if (slot < kKeptShapes) {
      if (state->kept[slot]->objects.same(shape)) return state->kept[slot]->read;
      dropped = std::move(state->kept[slot]);  // changed since: read afresh, and kept anew where it reads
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
    forgotten.reset(std::exchange(state->recent[state->next_recent], Py_NewRef(shape)));
    state->next_recent = (state->next_recent + 1) % kRecentShapes;
    return made;
  }
  auto kept = std::make_unique<Kept>();
  if (!kept->objects.take(shape)) return made;
  kept->read = made;
  std::unique_ptr<Kept> evicted = std::exchange(state->kept[slot], std::move(kept));
  if (evicted) dropped = std::move(evicted);
#endif
  return made;
}

}  // namespace quarnel::py
