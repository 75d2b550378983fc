// The host's side of the forms the core writes member by member (dialect/statement_form.hpp,
// pipeline/plan_form.hpp): a dict written member by member as host objects, and the key strs of each
// form's fixed keys, made once per process. A result built this way is the objects json_to_py of its
// Json form would give, without building that form and converting it.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dialect/kept_buffers.hpp"
#include "dialect/statement_form.hpp"
#include "pipeline/plan_form.hpp"

namespace quarnel::py {

// The fixed keys of a form: how many there are and the text of each.
template <typename Key>
struct FormKeys;

template <>
struct FormKeys<sql::FormKey> {
  static constexpr std::size_t count = sql::kFormKeys;
  static constexpr std::string_view name(sql::FormKey key) { return sql::name_of(key); }
};

template <>
struct FormKeys<PlanKey> {
  static constexpr std::size_t count = kPlanKeys;
  static constexpr std::string_view name(PlanKey key) { return name_of(key); }
};

// A borrowed reference to the key's str, or NULL when the interpreter cannot allocate. Made once for
// the interpreter's life, so no call makes, hashes or frees it again; forgotten when the interpreter
// is finalized, which may free it, and made again by the next one. Hooks run at exit are run once, so
// each interpreter that makes keys registers its own.
template <typename Key>
inline std::array<std::atomic<PyObject*>, FormKeys<Key>::count> interned_keys{};

template <typename Key>
[[gnu::noinline]] PyObject* make_interned_key(Key key);

// Inline: a form writes one of these per member, and all but the first call of a process find it made.
template <typename Key>
inline PyObject* interned_key(Key key) {
  if (PyObject* made = interned_keys<Key>[static_cast<std::size_t>(key)].load(std::memory_order_acquire)) return made;
  return make_interned_key(key);
}

template <typename Key>
PyObject* make_interned_key(Key key) {
  static std::atomic<bool> will_forget_at_exit{false};
  std::atomic<PyObject*>& slot = interned_keys<Key>[static_cast<std::size_t>(key)];
  if (PyObject* made = slot.load(std::memory_order_acquire)) return made;
  if (!will_forget_at_exit.exchange(true, std::memory_order_acq_rel)) {
    Py_AtExit([] {
      for (auto& made : interned_keys<Key>) made.store(nullptr, std::memory_order_relaxed);
      will_forget_at_exit.store(false, std::memory_order_relaxed);
    });
  }
  const std::string_view name = FormKeys<Key>::name(key);
  PyObject* made = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!made) return nullptr;
  PyUnicode_InternInPlace(&made);
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);  // another thread made it first
  return expected;
}

// The lists whose objects start as copies of blank ones (HostForm::objects): the form of an item with
// nothing but its flags set, one blank per set of flags, made once for the interpreter's life. A row
// shape's column has nine members, most as the blank of its flags has them: copying that blank and
// setting the few that differ (its alias and its two lists) costs about half of inserting nine members
// into a new dict, which also grows its table on the way.
template <typename Item>
struct BlankKinds {
  static constexpr std::size_t count = 0;  // no blanks: each object after the first copies the one before
};

template <>
struct BlankKinds<sql::RowCol> {
  static constexpr std::size_t count = 32;
  static std::size_t of(const sql::RowCol& col) {
    return (col.always ? 1U : 0U) | (col.bool_ ? 2U : 0U) | (col.is_array ? 4U : 0U) | (col.json ? 8U : 0U) |
           (col.one ? 16U : 0U);
  }
  static sql::RowCol item(std::size_t kind) {
    sql::RowCol col;
    col.always = (kind & 1U) != 0;
    col.bool_ = (kind & 2U) != 0;
    col.is_array = (kind & 4U) != 0;
    col.json = (kind & 8U) != 0;
    col.one = (kind & 16U) != 0;
    return col;
  }
};

template <typename Item>
inline constexpr bool kStartsFromBlank = BlankKinds<Item>::count > 0;

// One dict of a form, written member by member; a key is a form's fixed key or a text of its own
// (through `keys`, or a run of it for a large object). After a failure the members left are skipped
// and take() gives NULL, the exception set.
//
// The objects of a list mostly have the same members in the same order (a row shape's columns): each
// starts as a copy of the blank of its flags (kStartsFromBlank) or, in other lists, each after the
// first as a copy of the one before, which clones its table in one step instead of inserting and
// growing member by member, and each member written then only replaces the copied value, where it is
// another object. The members of the object copied are compared as it noted them (Members), not read
// back from the copy. Where an object's members part from the copy's, it keeps the members written so
// far and goes on member by member, and the object after it starts anew (a row shape's present-list
// column has a member the columns around it lack).
class HostForm {
 public:
  // The members of a list's object by place, as written (borrowed: the object holds them).
  using Members = std::vector<std::pair<PyObject*, PyObject*>>;
  // Room for the members of a list's object made from the start: a row shape's column has up to 13.
  static constexpr std::size_t kFewMembers = 16;

  // The Json values inside, and the keys given as text, share `keys`.
  explicit HostForm(KeyMemo& keys) : keys_(keys), run_(nullptr), dict_(PyDict_New()) {}
  // An object of a list: a copy of `like`, the list's object before it (borrowed), whose members are
  // `like_members`, or a new dict where there is none. Its own members are noted in `members`.
  HostForm(KeyMemo& keys, PyObject* like, const Members& like_members, Members& members)
      : HostForm(keys, like, like_members) {
    members.clear();
    members_ = &members;
  }
  // The same where the object's own members are not noted (no object after it copies it).
  HostForm(KeyMemo& keys, PyObject* like, const Members& like_members) : keys_(keys), run_(nullptr), dict_(nullptr) {
    // A key noted twice would leave the notes out of step with the copy: then it is no copy.
    if (!like || static_cast<std::size_t>(PyDict_GET_SIZE(like)) != like_members.size()) {
      dict_ = PyDict_New();
      return;
    }
    dict_ = PyDict_Copy(like);
    copied_ = dict_ ? PyDict_GET_SIZE(dict_) : 0;
    like_members_ = &like_members;
  }
  // A large object's: its keys read through `run`, the dict made with room for `members` from the
  // start rather than grown through every size below.
  HostForm(KeyMemo& keys, KeyMemo::Run& run, std::size_t members)
      : keys_(keys), run_(&run), dict_(_PyDict_NewPresized(static_cast<Py_ssize_t>(members))) {}
  HostForm(const HostForm&) = delete;
  HostForm& operator=(const HostForm&) = delete;
  ~HostForm() { Py_XDECREF(dict_); }

  PyObject* take() {
    if (dict_ && written_ < copied_) {  // the copy held members this object lacks
      parted_ = true;
      keep_written();
    }
    return std::exchange(dict_, nullptr);
  }
  // Whether this object began as a copy and parted from it.
  bool parted() const { return parted_; }

  // A form's texts are mostly names (a collection, a field, an alias, an argument reference), which
  // results share (name_to_py); but not those of a large object or list (a grouping's thousands of
  // keys), which would only push each other out of the shared places.
  template <typename K>
  void text(const K& key, std::string_view value) {
    if (dict_) put(key, run_ ? str_to_py(value) : name_to_py(value));
  }
  template <typename K>
  void flag(const K& key, bool value) {
    if (dict_) put(key, flag_to_py(value));
  }
  template <typename K>
  void number(const K& key, std::uint64_t value) {
    if (dict_) put(key, PyLong_FromUnsignedLongLong(value));
  }
  template <typename K>
  void null(const K& key) {
    if (dict_) put(key, Py_NewRef(Py_None));
  }
  template <typename K>
  void texts(const K& key, const std::vector<std::string>& values) {
    if (!dict_) return;
    if (keys_.is_large(values.size())) return put(key, str_list_to_py(values));
    put(key, list_of(values, [](std::string_view value) { return name_to_py(value); }));
  }
  template <typename K>
  void paths(const K& key, const std::vector<std::vector<std::string>>& values) {
    if (dict_) put(key, list_of(values, [](const std::vector<std::string>& path) { return str_list_to_py(path); }));
  }
  template <typename K>
  void flags(const K& key, const std::vector<bool>& values) {
    if (dict_) put(key, list_of(values, flag_to_py));
  }
  template <typename K>
  void value(const K& key, Json&& value) {
    if (dict_) put(key, json_to_py(std::move(value), keys_));
  }
  // Bound values: each is freed as soon as it is read (sql::BoundRelease).
  template <typename K>
  void values(const K& key, std::vector<Json>&& values) {
    if (!dict_) return;
    sql::BoundRelease release;
    put(key, list_of(values, [this, &release](Json& value) {
      PyObject* made = json_to_py(std::move(value), keys_);
      release(value);
      return made;
    }));
  }
  template <typename K, typename Fill>
  void object(const K& key, Fill fill) {
    if (dict_) put(key, nested(fill));
  }
  // A large object's keys are read in step with those of the large object before it (KeyMemo::Run).
  // A dict lists its keys as written: the given order is the Json form's alone.
  template <typename K, typename Fill, typename Ranks>
  void sized_object(const K& key, std::size_t members, Fill fill, Ranks /*ranks*/) {
    if (!dict_) return;
    if (!keys_.is_large(members)) return object(key, std::move(fill));
    KeyMemo::Run run(keys_, members);
    HostForm member(keys_, run, members);
    fill(member);
    put(key, member.take());
  }
  template <typename K, typename Fill>
  void list(const K& key, Fill fill);  // after HostList
  template <typename K, typename Range, typename Fill>
  void objects(const K& key, Range& items, Fill fill) {
    if (!dict_) return;
#ifndef Py_GIL_DISABLED
    using Item = std::remove_cvref_t<std::ranges::range_reference_t<Range>>;
    if constexpr (kStartsFromBlank<Item>) {
      put(key, list_of(items, [this, &fill](auto& item) -> PyObject* {
        bool failed = false;
        const Blank* blank = blank_of<Item>(BlankKinds<Item>::of(item), fill, failed);
        if (!blank && failed) return nullptr;
        static const Members kNone;
        HostForm member(keys_, blank ? blank->dict : nullptr, blank ? blank->members : kNone);
        fill(item, member);
        return member.take();
      }));
      return;
    }
#endif
    // The last object is copied by none: its members are not noted (a list of one, a plan's one
    // command or a translation's one statement, then notes nothing and makes no room for notes).
    const std::size_t count = std::size(items);
    PyObject* before = nullptr;  // the object made last (borrowed from the list), unless it parted
    Members before_members;      // its members
    Members members;
    if (count > 1) {
      before_members.reserve(kFewMembers);
      members.reserve(kFewMembers);
    }
    std::size_t made_so_far = 0;
    put(key, list_of(items, [this, &fill, &before, &before_members, &members, count, &made_so_far](auto& item) {
      if (++made_so_far == count) {
        HostForm member(keys_, before, before_members);
        fill(item, member);
        return member.take();
      }
      HostForm member(keys_, before, before_members, members);
      fill(item, member);
      PyObject* made = member.take();
      before = member.parted() ? nullptr : made;
      std::swap(before_members, members);
      return made;
    }));
  }

 private:
  static PyObject* flag_to_py(bool flag) { return Py_NewRef(flag ? Py_True : Py_False); }

#ifndef Py_GIL_DISABLED
  // The form of an Item with nothing but the flags of its kind set, and its members (BlankKinds).
  // Never handed out nor changed, so its members stay as noted; its lists are only ever copied into an
  // object that then sets a list of its own in their place (an object that writes fewer members parts
  // from the copy). Made and read under the GIL; forgotten when the interpreter is finalized, which
  // may free it.
  struct Blank {
    PyObject* dict = nullptr;
    Members members;
  };

  // The blank of Item's `kind`, written by `fill`; null when it cannot be made (`failed` then says
  // whether an error was raised, or the hook that forgets the blanks at exit found no room and none
  // is kept).
  template <typename Item, typename Fill>
  const Blank* blank_of(std::size_t kind, Fill& fill, bool& failed) {
    static std::array<Blank, BlankKinds<Item>::count> made;
    static bool forgotten_at_exit = false;
    Blank& blank = made[kind];
    if (blank.dict) return &blank;
    if (!forgotten_at_exit) {
      if (Py_AtExit([] {
            made = {};
            forgotten_at_exit = false;
          }) < 0) {
        return nullptr;
      }
      forgotten_at_exit = true;
    }
    const Members none;
    Members members;
    members.reserve(kFewMembers);
    HostForm form(keys_, nullptr, none, members);
    const Item item = BlankKinds<Item>::item(kind);
    fill(item, form);
    PyObject* dict = form.take();
    if (!dict) {
      failed = true;
      return nullptr;
    }
    blank.dict = dict;
    blank.members = std::move(members);
    return &blank;
  }
#endif

  template <typename Fill>
  PyObject* nested(Fill&& fill) {
    HostForm member(keys_);
    fill(member);
    return member.take();
  }

  // Takes `value`'s reference. A fixed key's str lives as long as the interpreter: it is only borrowed.
  template <typename Key>
    requires std::is_enum_v<Key>
  void put(Key key, PyObject* value) {
    PyObject* key_str = value ? interned_key(key) : nullptr;
    if (!key_str || !place(key_str, value)) Py_CLEAR(dict_);
    Py_XDECREF(value);
  }
  void put(std::string_view key, PyObject* value) {
    PyObject* key_str = value ? (run_ ? run_->key(key) : keys_.key(key)) : nullptr;
    if (!key_str || !place(key_str, value)) Py_CLEAR(dict_);
    Py_XDECREF(key_str);
    Py_XDECREF(value);
  }

  // Sets the member `key` to `value` (both borrowed). In a copy, the copied member in this one's
  // place has the same key (the fixed keys are made once, the others mostly memoized), so only a
  // value that differs is replaced; a member that parts from the copy ends it.
  bool place(PyObject* key, PyObject* value) {
    if (members_) members_->emplace_back(key, value);
    if (written_ < copied_) {
      const auto [copied_key, copied_value] = (*like_members_)[static_cast<std::size_t>(written_)];
      if (copied_key == key) {
        ++written_;
        return copied_value == value || PyDict_SetItem(dict_, key, value) == 0;
      }
      parted_ = true;
      if (!keep_written()) return false;
    }
    ++written_;
    return PyDict_SetItem(dict_, key, value) == 0;
  }

  // Ends a copy: a new dict of the members written so far (the first ones, in order), in place of
  // the copy and what is left of the object it was copied from.
  bool keep_written() {
    PyObject* kept = PyDict_New();
    Py_ssize_t next = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; kept && i < written_ && PyDict_Next(dict_, &next, &key, &value); ++i) {
      if (PyDict_SetItem(kept, key, value) < 0) Py_CLEAR(kept);
    }
    Py_SETREF(dict_, kept);
    copied_ = 0;
    return kept != nullptr;
  }

  KeyMemo& keys_;
  KeyMemo::Run* run_;
  PyObject* dict_;
  Py_ssize_t copied_ = 0;    // the members of the copy this object began as; 0 when it is no copy
  Py_ssize_t written_ = 0;   // the members written so far
  const Members* like_members_ = nullptr;  // the members of the object copied, where it is a copy
  Members* members_ = nullptr;             // where the members written are noted, in a list's object
  bool parted_ = false;
};

// One list of a form, its elements written in turn. After a failure the elements left are skipped and
// take() gives NULL, the exception set.
class HostList {
 public:
  explicit HostList(KeyMemo& keys) : keys_(keys), list_(PyList_New(0)) {}
  HostList(const HostList&) = delete;
  HostList& operator=(const HostList&) = delete;
  ~HostList() { Py_XDECREF(list_); }

  PyObject* take() { return std::exchange(list_, nullptr); }

  void value(Json&& value) {
    if (list_) append(json_to_py(std::move(value), keys_));
  }
  template <typename Fill>
  void object(Fill fill) {
    if (!list_) return;
    HostForm member(keys_);
    fill(member);
    append(member.take());
  }

 private:
  // Takes `item`'s reference.
  void append(PyObject* item) {
    if (!item || PyList_Append(list_, item) < 0) Py_CLEAR(list_);
    Py_XDECREF(item);
  }

  KeyMemo& keys_;
  PyObject* list_;
};

template <typename K, typename Fill>
void HostForm::list(const K& key, Fill fill) {
  if (!dict_) return;
  HostList elements(keys_);
  fill(elements);
  put(key, elements.take());
}

}  // namespace quarnel::py
