// Value conversion between host objects and JSON values. Host to JSON accepts None, bool, int, float,
// str, list/tuple and dict (subclasses included), refuses everything else with TypeError, and stops
// values nested deeper than kMaxDepth or containing themselves, and keeps the key order of each dict at
// a sort position (names_sort) as the object's given order; JSON to host builds plain objects whose
// dicts list their keys in the JSON object's sorted order, except a sort order (as_sort),
// which keeps its given order.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "permission.hpp"
#include "types.hpp"

namespace quarnel::py {

// What a float that is NaN or ±infinity becomes: kept as that double (every value the host hands
// in: a condition answers with it or is refused, written data stores it or is refused), or null where
// a result is read as JSON text would carry it (a host callable's result, a federated merge's rows,
// a route override, which is then not given).
enum class NonFinite { Keep, Null };

// The host strs a conversion read its texts from, each found again by its text's storage: a text the
// core moves into its results as it is (a condition's compared value into the bound values) keeps its
// storage, and is handed back as the very str it was read from instead of being decoded into a new one
// (a str is immutable, so sharing it is safe). Only exact strs are noted, so a str subclass still comes
// back as a plain str. A str is handed back only while its text is the text asked for, so storage freed
// and used again, or a text changed in place, is never taken for another. Texts are mostly asked for in
// the order they were read: each is looked for a few places on from the last one found.
class StrOrigins {
 public:
  StrOrigins();
  StrOrigins(const StrOrigins&) = delete;
  StrOrigins& operator=(const StrOrigins&) = delete;
  ~StrOrigins();

  // Remembers that `text` (a JSON string's storage) was read from the exact str `str`, whose UTF-8
  // text `utf8` lives in the str, holding `str`.
  void note(const Json::string_t& text, std::string_view utf8, PyObject* str) {
    origins_.push_back(Origin{&text, utf8, Py_NewRef(str)});
  }
  // A new reference to the str `text` was read from, when it still holds that text; else NULL (nothing
  // raised). The note's own reference is handed over: a text found is never looked for again, as each
  // is looked for on from the last one found.
  PyObject* find(const Json::string_t& text);

  // A value that stands for the exact str `str` where the core binds it in place of the str's text
  // (Binder::offer), written into `out`; the str is held till then. A JSON value of a kind no
  // conversion makes (binary, numbered by the str's place here): one that reached the host unread
  // would be refused rather than taken for a value.
  void stand_in(PyObject* str, Json& out);
  // A new reference to the str `value` stands for, when it is one of these stand-ins; else NULL
  // (nothing raised). A stand-in is bound once: the reference held for it is handed over, and a
  // second reading finds none.
  PyObject* stood_for(const Json::binary_t& value);

 private:
  struct Origin {
    const Json::string_t* text;  // only compared, never read: the storage may be gone
    std::string_view utf8;       // the str's own text, read when it was noted
    PyObject* str;               // null once handed over
  };
  static constexpr std::size_t kLookAhead = 8;
  // The room of the notes and of the stand-ins' strs is kept by each thread for the next call's, up
  // to this many each: a list of thousands of strs otherwise grew them through every size below, into
  // memory not yet in the cache, on every call.
  static constexpr std::size_t kKeptOrigins = std::size_t{1} << 16;
  static std::vector<Origin>& kept_origins();
  static std::vector<PyObject*>& kept_stood_for();

  std::vector<Origin> origins_;
  std::size_t next_ = 0;  // where the next text is looked for first
  std::vector<PyObject*> stood_for_;  // the strs of the stand-ins, by their numbers (references; null once handed over)
};

// A copy of `value` as JSON, or Raised with the interpreter's or the conversion's exception set.
Py<Json> py_to_json(PyObject* value, NonFinite non_finite = NonFinite::Keep);
// The same, noting in `origins` the str each text was read from.
Py<Json> py_to_json(PyObject* value, StrOrigins& origins);

// Query params converted as py_to_json converts them; each member of the outermost dict is also at a
// sort position (see names_sort).
Py<Json> params_to_json(PyObject* params);

// `item`, an element of the innermost of `containers` (lists, tuples or dicts, each an element of the
// one before it), converted just as converting the outermost container would convert it (inside one
// more level of nesting per container, refused when it contains any of them), but without ever
// calling into the host: nullopt, with no exception set, where the conversion would fail or would run
// host code (a list or tuple subclass's iteration, str() of a key that is no str).
// `origins`, when given, notes the str each text was read from.
std::optional<Json> py_to_json_quietly(PyObject* item, std::initializer_list<PyObject*> containers,
                                       StrOrigins* origins = nullptr);

// `value` converted as py_to_json_quietly converts it from the top, except that the list `left_out`
// becomes an empty array where it is met; nullopt also when it is met other than once.
std::optional<Json> py_to_json_quietly_leaving_out(PyObject* value, PyObject* left_out, StrOrigins* origins = nullptr);

// The rows of restore_rows converted as py_to_json converts them, except in a JSON column's cells (the
// members of a row, a dict in the sequence `rows`, named in `json_columns`): there a number no double
// holds (±infinity, an int beyond a double's range) becomes an infinity, which restoration refuses as
// it refuses such a number in JSON text, instead of null or TypeError.
Py<Json> rows_to_json(PyObject* rows, std::span<const std::string_view> json_columns);

// A JSON column's cell of `row`, an element of the exact list or tuple `rows`, converted as
// rows_to_json converts it, but never calling into the host: false (nothing raised) where that would
// fail or run host code. `out` may hold a value already (a later key of the same text replaces it).
bool json_cell_to_json_quietly(PyObject* cell, PyObject* rows, PyObject* row, Json& out);

// A value that is no list, tuple or dict, written into `out` (null) as py_to_json would convert it;
// false, with no exception set, where that conversion would fail. `origins`, when given, notes the str
// a text was read from.
bool scalar_to_json_quietly(PyObject* value, Json& out, StrOrigins* origins = nullptr);

// The host objects of the texts and whole numbers of one call's results, found again by their value:
// a write hands the same document back in several forms (the document written, the document handed
// back completed, a computed field's argument), and a str or an int is immutable, so one object serves
// every appearance of its value instead of one made (and decoded) for each. A small table where each
// text has two places: a text whose places are both taken replaces the one in its first, so nothing
// grows. A text is handed back only after its whole content compared equal.
class ValueMemo {
 public:
  ValueMemo() = default;
  ValueMemo(const ValueMemo&) = delete;
  ValueMemo& operator=(const ValueMemo&) = delete;
  ~ValueMemo();

  // A new reference to a str of `text`, or NULL when the interpreter cannot allocate.
  PyObject* str(std::string_view text);
  // Remembers `str`, an exact str whose UTF-8 text is `text`, as the str of that text.
  void note(std::string_view text, PyObject* str);
  // A new reference to an int of `value`, or NULL when the interpreter cannot allocate.
  PyObject* integer(long long value);

 private:
  struct Slot {
    std::string text;
    PyObject* str = nullptr;  // owned; NULL while the slot is empty
  };
  static constexpr std::size_t kSlots = 64;
  // The slot holding `text`, else the slot to keep it in.
  Slot& slot_for(std::string_view text);
  void keep(Slot& slot, std::string_view text, PyObject* str);

  std::array<Slot, kSlots> slots_;
  long long integer_ = 0;
  PyObject* integer_object_ = nullptr;  // owned: the int of `integer_`, the last one beyond the small ints
};

// The host str of object keys already converted, so that the documents of one result (or of one run
// of host callables) share their key objects instead of decoding the same texts again, as json.loads
// does; dict insertion then finds each key's hash already computed. A small table where each key has
// two places: a key whose places are both taken replaces the one in its first, so nothing grows and a
// miss costs no allocation. Documents of one result mostly list the same keys in the same order, so
// each slot also remembers which slot was asked for after it, and the next key is compared there
// before it is hashed.
//
// An object with more keys than the table has slots (a grouping's thousands of fields, which the next
// stage names again) asks through a `Run` instead: its keys are read beside those of the large object
// before it, in step, as both come in key order, which reads memory in order where a table of every
// key would land each lookup somewhere else.
class KeyMemo {
 public:
  KeyMemo();
  KeyMemo(const KeyMemo&) = delete;
  KeyMemo& operator=(const KeyMemo&) = delete;
  ~KeyMemo();

  // A new reference to the str of `name`, or NULL when the interpreter cannot allocate.
  PyObject* key(std::string_view name);

  // Whether an object of `members` keys asks for them through a Run.
  bool is_large(std::size_t members) const { return members > slots_.size(); }

  // The strs the values' texts may have been read from (values, not keys: a key is the memo's own).
  void share_strs_of(StrOrigins& origins) { origins_ = &origins; }
  StrOrigins* origins() const { return origins_; }
  // The objects of values already converted, shared by the values converted through this memo.
  void share_values_of(ValueMemo& values) { values_ = &values; }
  void stop_sharing_values() { values_ = nullptr; }
  ValueMemo* values() const { return values_; }

  // Drops the keys of the last large object, which a memo kept from one result to the next would
  // otherwise hold until the next large object.
  void forget_large_object();

  class Run;

 private:
  // A slot holds a key str, which is also the text it is found by; only the slots `filled_` marks hold
  // one, so a memo made for one small result neither fills nor walks the whole table.
  struct Slot {
    PyObject* key;
    std::uint8_t next;  // the slot asked for after this one, the last time
  };
  static constexpr std::size_t kSlots = 64;
  bool holds(std::size_t slot, std::string_view name) const;
  PyObject* found(std::size_t slot);

  std::array<Slot, kSlots> slots_;  // left unset but for what `filled_` marks and the first `next`
  std::uint64_t filled_ = 0;
  std::size_t last_ = 0;  // the slot asked for last
  std::vector<PyObject*> previous_;  // the keys of the last large object, in its order (references)
  bool in_run_ = false;   // a large object is being converted
  StrOrigins* origins_ = nullptr;
  ValueMemo* values_ = nullptr;
};

// The keys of one large object, asked for in the object's order. Each is looked for a little further
// along the keys of the large object before it (keys of that object it lacks are stepped over), so two
// objects naming mostly the same keys find them without hashing or searching; what is not found there
// becomes a new str. A large object inside another asks the memo's slots.
class KeyMemo::Run {
 public:
  Run(KeyMemo& memo, std::size_t members);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  // A new reference to the str of `name`, or NULL when the interpreter cannot allocate.
  PyObject* key(std::string_view name);

 private:
  KeyMemo& memo_;
  const bool outermost_;
  std::size_t next_ = 0;  // where the next key is looked for among the memo's previous keys
  std::vector<PyObject*> keys_;  // this object's keys so far, in its order (references)
};

// A new host object, or NULL when the interpreter cannot allocate.
PyObject* json_to_py(const Json& value);
PyObject* json_to_py(const Json& value, KeyMemo& keys);
// The same from a value handed over, which is freed as it is converted (each container's members
// once converted, while still in the cache, and without the walk of nlohmann's destructor, which
// first moves every member of every container into a vector of its own); left an empty shell.
PyObject* json_to_py(Json&& value);
PyObject* json_to_py(Json&& value, KeyMemo& keys);

// A new host str of UTF-8 text (an invalid byte is replaced rather than failing the call).
PyObject* str_to_py(std::string_view text);

// A new reference to a host str of `name`, a name results hold again and again (a model's field
// names, its collection, a query's argument references): a short ASCII name is made once and then
// shared by every result that holds it, so that a call neither makes, hashes nor frees it again; a str
// is immutable, so sharing one is safe. Other text gets a str of its own, as from str_to_py. NULL when
// the interpreter cannot allocate.
PyObject* name_to_py(std::string_view name);

// Owns one strong reference for the length of a scope: an element being read may run host code that
// drops its container's own reference to it, and a container read inside another's critical section
// must outlive that section being suspended.
class Ref {
 public:
  explicit Ref(PyObject* owned) : ptr_(owned) {}
  ~Ref() { Py_XDECREF(ptr_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyObject* get() const { return ptr_; }
  void reset(PyObject* owned) { Py_XSETREF(ptr_, owned); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_;
};

// Suspends the cycle collector for a scope, so that no finalizer (host code) runs while host
// containers are read through borrowed references across several steps: nothing then changes them
// between one step and the next.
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

// `read()`, run while this thread holds `container`'s critical section: on an interpreter without
// the GIL no other thread then changes the dict or list (freeing what it held) while its items are
// read through borrowed references; with the GIL the section is empty. Host code run inside may
// suspend the section, so whatever it could reach is held by strong references first.
template <typename Read>
auto while_held([[maybe_unused]] PyObject* container, Read read) -> decltype(read()) {
  std::optional<decltype(read())> result;
  Py_BEGIN_CRITICAL_SECTION(container);
  result.emplace(read());
  Py_END_CRITICAL_SECTION();
  return std::move(*result);
}

// A new host list of `make(item)` for each item of the range, in order; NULL once one fails.
template <typename Range, typename Make>
PyObject* list_of(Range&& items, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::size(items)));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    PyObject* made = make(item);
    if (!made) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, made);
  }
  return list;
}

// A new host list of the texts, in the range's order.
template <typename Range>
PyObject* str_list_to_py(const Range& texts) {
  return list_of(texts, [](std::string_view text) { return str_to_py(text); });
}

// None for no set (no context, no restriction), else a new host list of the names in the set's
// order, which is by their UTF-8 bytes.
PyObject* sorted_set(const NameSet& names);

}  // namespace quarnel::py
