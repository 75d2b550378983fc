// Documents handed back to the host beside the host objects they came from: the dicts they were
// converted from, and what host callables returned for them. Where a member of a document still holds
// the very value of the same-named member of its source dict, or of a kept result, the new dict takes
// that host object rather than building an equal one. Only values the host cannot change in place are
// taken so (exact str, int and float); lists and dicts are always built anew, so a receiver may keep
// or change what it gets without touching the source, and every dict lists its keys in the document's
// sorted order, as json_to_py's would. A source that is exactly what its document would become (the
// documents of restored rows, whose keys come sorted) is copied whole. An exact list or tuple of items
// is read where it lies: each dict once, its members converted in key order and kept so for the dicts
// made of its document later.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "types.hpp"

namespace quarnel::py {

// The UTF-8 text of a str through the interpreter's encoder, or nullopt (exception cleared) when it has
// none; the text lives as long as the str.
std::optional<std::string_view> encoded_text_of(PyObject* str);

// The same, with ASCII text read in place, without a call.
inline std::optional<std::string_view> text_of(PyObject* str) {
  if (!PyUnicode_IS_COMPACT_ASCII(str)) return encoded_text_of(str);
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
}

// The text of an exact str; nullopt for any other value (a subclass's text may be read otherwise), and
// for a str that has no UTF-8 form (the conversion raises there).
inline std::optional<std::string_view> exact_text(PyObject* value) {
  if (!PyUnicode_CheckExact(value)) return std::nullopt;
  return text_of(value);
}

// Whether an exact int converts to the very number it holds, fitting 64 bits signed or not (a larger
// one converts to a float or fails): the host's own object then stands for what converting it gives
// back. One the interpreter keeps in a single digit is told without a call.
bool wide_int_fits_64_bits(PyObject* value);
inline bool fits_64_bits(PyObject* value) {
  return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)) || wide_int_fits_64_bits(value);
}

// An object the conversion gives back as an equal object of its own exact type, which the host
// cannot change: a bool, an exact str that has UTF-8 text, an exact int that fits 64 bits, an exact
// float (a NaN or infinity too: it is kept).
inline bool given_back_equal(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return text_of(value).has_value();
  if (PyLong_CheckExact(value)) return fits_64_bits(value);
  if (PyFloat_CheckExact(value)) return true;
  return PyBool_Check(value);
}

// `value`, a member of `item`, an element of the exact list or tuple `items`, converted into `out` as
// converting `items` whole would convert it; false (nothing raised) where that would fail or call into
// the host. `out` may hold a value already (a later key of the same text overwrites it).
bool member_to_json(PyObject* value, PyObject* items, PyObject* item, Json& out);

// The member `name` of a dict, or nullptr; none when a key is no exact str (looking it up could then
// call into the host: the converting road takes the dict). Read by walking the members, which also
// brings in the lines a copy of the dict reads next. Runs no host code.
std::optional<PyObject*> member_of(PyObject* dict, std::string_view name);

// The host objects a run of documents was converted from, element by element. Each is held for the
// life of this object; what the host does to them meanwhile only decides what still matches, since
// every member is compared with the document when it is converted.
class SourceDocs {
 public:
  SourceDocs() = default;
  ~SourceDocs();
  SourceDocs(const SourceDocs&) = delete;
  SourceDocs& operator=(const SourceDocs&) = delete;

  // Holds `items` (borrowed), the host sequence `docs` were converted from. Anything but an exact list
  // or tuple of as many elements as `docs` leaves every document without a source.
  void hold(PyObject* items, std::span<const Json> docs);

  // Converts `items` (borrowed) where they lie into `docs`, an array of each element as converting the
  // whole sequence would convert it, and holds them as `hold` does. An exact dict is read once: its
  // members are converted in key order, and when its keys were not given in that order its key and
  // value objects are kept, sorted, for the dicts made of its document later, so that the dict need
  // not be read and its keys sorted again. False, with nothing raised, nothing held and `docs` not an
  // array, where the converting road must run: `items` is no exact list or tuple, a dict has a key that
  // is no exact str with a UTF-8 text, or a conversion would fail or call into the host. Always false
  // on an interpreter without the GIL, as for the other readers of host values in place.
  bool read_in_place(PyObject* items, Json& docs);

  // A new host object equal to json_to_py's of `doc`, sharing what still matches of its source and
  // kept results when `doc` is one of the documents; NULL with the exception set when the
  // interpreter cannot allocate. The Json&& form frees the document as it is converted.
  PyObject* to_py(const Json& doc, KeyMemo& keys);
  PyObject* to_py(Json&& doc, KeyMemo& keys);

  // Keeps `returned` (borrowed), which a host callable gave while `doc` was completed, to stand in for
  // an equal value of that document later on. Kept only for the documents, in their order.
  void keep_result(const Json& doc, PyObject* returned);

 private:
  using Member = std::pair<PyObject*, PyObject*>;  // key, value
  using Kept = std::pair<std::size_t, PyObject*>;   // document index, result
  // A member of a source with the text of its key, which lives as long as the key.
  struct Named {
    std::string_view text;
    Member member;
  };

  // The members of one source dict, and their keys sorted as a Json object sorts its keys. The
  // documents of one result mostly share their key objects in one order, so the sorting is redone
  // only when the key objects differ from the last source's.
  class SourceMembers {
   public:
    SourceMembers() = default;
    SourceMembers(const SourceMembers&) = delete;
    SourceMembers& operator=(const SourceMembers&) = delete;
    ~SourceMembers();

    // Reads `source` (a dict). Its members are borrowed and stay valid while no host code runs.
    void read(PyObject* source);
    // The member whose key is the exact str of `name`, or nullptr; asked with names in sorted order.
    const Member* next_named(std::string_view name);
    // Whether every key is an exact str and they were given in sorted order.
    bool in_order() const { return in_order_; }
    // Whether every key is an exact str with a UTF-8 text.
    bool all_named() const { return sorted_.size() == members_.size(); }
    // `visit(text, member)` for the members of exact str keys in sorted order, while it returns true;
    // whether it always did.
    template <typename Visit>
    bool each_in_order(Visit visit) const {
      return std::ranges::all_of(sorted_, [&](const Sorted& entry) { return visit(entry.text, members_[entry.at]); });
    }
    // Whether the source, in order, is exactly what `members` would become: its keys are theirs and
    // each holds its member's value, none of them a list or dict.
    bool mirrors(const Json::object_t& members) const;

   private:
    void sort_keys();

    std::vector<Member> members_;  // in the dict's order
    std::vector<PyObject*> keys_;  // owned: the key objects the order below was made for
    // The texts of the exact str keys in sorted order, each with its dict position; they live as long
    // as keys_ holds their keys.
    struct Sorted {
      std::string_view text;
      std::size_t at;
    };
    std::vector<Sorted> sorted_;
    bool in_order_ = false;   // every key an exact str, given in sorted order
    std::size_t cursor_ = 0;  // into sorted_, for next_named
  };

  bool read_items(PyObject* items, Json::array_t& docs);
  bool read_source(PyObject* source, PyObject* items, Json& doc);
  void drop_held();
  // This thread's emptied list of kept members, left by the last call for the next (see drop_held).
  static std::vector<Named>& spare_held();
  std::optional<std::size_t> index_of(const Json& doc) const;
  // The kept results of document `index`; asked with rising indexes in each pass over the documents.
  std::span<const Kept> kept_for(std::size_t index);
  // The source members kept for document `index`, sorted; empty where its dict is read when needed.
  std::span<const Named> held_for(std::size_t index) const;
  template <typename Doc>
  PyObject* convert(Doc& doc, KeyMemo& keys);
  // The members of document `index`, sharing what still matches of `source` (its dict, or null) and
  // the kept results.
  template <typename Members>
  PyObject* from_members(std::size_t index, Members& members, PyObject* source, KeyMemo& keys);

  std::span<const Json> docs_;
  std::vector<PyObject*> sources_;  // owned, one per document, or none at all
  std::vector<Kept> results_;       // results owned, by document index
  std::size_t next_kept_ = 0;       // into results_, for kept_for
  SourceMembers source_members_;
  // Kept by read_in_place: the members of the documents' sources (keys and values owned) whose keys
  // were not given in sorted order, sorted, document after document; held_from_[i] is where those of
  // document i begin (one entry more than there are documents).
  std::vector<Named> held_;
  std::vector<std::size_t> held_from_;
};

}  // namespace quarnel::py
