#include "host_docs.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ranges>
#include <type_traits>

#include "text.hpp"

namespace quarnel::py {
namespace {

// Whether an int the interpreter keeps in one digit holds `value`; larger ones are never taken.
template <typename Number>
bool compact_int_holds(PyObject* host, Number value) {
  if (!PyLong_CheckExact(host)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(host);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  const Py_ssize_t held = PyUnstable_Long_CompactValue(number);
  if constexpr (std::is_unsigned_v<Number>) {
    return held >= 0 && static_cast<std::uint64_t>(held) == value;
  } else {
    return static_cast<std::int64_t>(held) == value;
  }
}

// Whether `host` is an object json_to_py could have made of `value` and that the host cannot change,
// so that it may stand in for the one json_to_py would make. A float matches to the bit (0.0 and
// -0.0 differ).
[[gnu::always_inline]] inline bool holds(PyObject* host, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return host == Py_None;
    case Json::value_t::boolean:
      return host == (value.get_ref<const Json::boolean_t&>() ? Py_True : Py_False);
    case Json::value_t::string: {
      if (!PyUnicode_CheckExact(host)) return false;
      const std::optional<std::string_view> text = text_of(host);
      return text && same_text(*text, value.get_ref<const Json::string_t&>());
    }
    case Json::value_t::number_unsigned:
      return compact_int_holds(host, value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_integer:
      return compact_int_holds(host, value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_float:
      return PyFloat_CheckExact(host) && std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(host)) ==
                                             std::bit_cast<std::uint64_t>(value.get_ref<const Json::number_float_t&>());
    default:
      return false;
  }
}

// Whether a value the host returned may be kept to stand in for an equal one.
bool keepable(PyObject* returned) {
  return PyUnicode_CheckExact(returned) || PyFloat_CheckExact(returned) || PyLong_CheckExact(returned);
}

// The entry of `sorted` (in the order of its texts) whose text is `name`, looked for from `cursor` on,
// which is moved past it; nullptr when there is none. Names are asked in sorted order, so each entry
// is passed once; the texts are mostly equal.
template <typename Entry>
[[gnu::always_inline]] inline const Entry* next_named_in(std::span<const Entry> sorted, std::size_t& cursor,
                                                         std::string_view name) {
  for (; cursor < sorted.size(); ++cursor) {
    const Entry& entry = sorted[cursor];
    if (same_text(entry.text, name)) {
      ++cursor;
      return &entry;
    }
    if (name < entry.text) return nullptr;
  }
  return nullptr;
}

// member_to_json into a new null, which owns nothing to destroy, inlined where a source's members are
// read.
[[gnu::always_inline]] inline bool member_into(PyObject* value, PyObject* items, PyObject* item, Json& out) {
  if (!PyList_Check(value) && !PyTuple_Check(value) && !PyDict_Check(value)) return scalar_to_json_quietly(value, out);
  std::optional<Json> converted = py_to_json_quietly(value, {items, item});
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

// A member's value as json_to_py converts it, freed as it is converted when the document is.
template <typename Value>
PyObject* value_to_py(Value& value, KeyMemo& keys) {
  if constexpr (std::is_const_v<Value>) {
    return json_to_py(value, keys);
  } else {
    return json_to_py(std::move(value), keys);
  }
}

// Sets `name` in `dict`: under `key` (borrowed; null: the memo's str) to `shared` (borrowed; null:
// `value` converted). What is shared is set as it is, with no step between finding and setting it.
template <typename Value>
bool set_member(PyObject* dict, PyObject* key, PyObject* shared, std::string_view name, Value& value, KeyMemo& keys) {
  if (key && shared) return PyDict_SetItem(dict, key, shared) == 0;
  const Ref made_key(key ? Py_NewRef(key) : keys.key(name));
  if (!made_key) return false;
  const Ref made_item(shared ? Py_NewRef(shared) : value_to_py(value, keys));
  return made_item && PyDict_SetItem(dict, made_key.get(), made_item.get()) == 0;
}

}  // namespace

bool wide_int_fits_64_bits(PyObject* value) {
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

bool member_to_json(PyObject* value, PyObject* items, PyObject* item, Json& out) {
  if (!out.is_null()) out = nullptr;  // what a former key of the same text left
  return member_into(value, items, item, out);
}

std::optional<std::string_view> encoded_text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<PyObject*> member_of(PyObject* dict, std::string_view name) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyObject* found = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    if (found) continue;
    const std::optional<std::string_view> text = text_of(key);
    if (!text) return std::nullopt;
    if (*text == name) found = value;
  }
  return found;
}

SourceDocs::SourceMembers::~SourceMembers() {
  for (PyObject* key : keys_) Py_DECREF(key);
}

void SourceDocs::SourceMembers::read(PyObject* source) {
  members_.clear();
  cursor_ = 0;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Counted, so that the dict is not asked once more for its end.
  for (Py_ssize_t left = PyDict_GET_SIZE(source); left > 0 && PyDict_Next(source, &pos, &key, &value); --left) {
    members_.emplace_back(key, value);
  }
  if (!std::ranges::equal(members_, keys_, std::equal_to<>{}, &Member::first)) sort_keys();
}

// Only exact str keys with a UTF-8 text take part.
void SourceDocs::SourceMembers::sort_keys() {
  for (PyObject* key : keys_) Py_DECREF(key);
  keys_.clear();
  sorted_.clear();
  for (std::size_t at = 0; at < members_.size(); ++at) {
    PyObject* key = members_[at].first;
    keys_.push_back(Py_NewRef(key));
    const std::optional<std::string_view> name = exact_text(key);
    if (name) sorted_.emplace_back(*name, at);
  }
  std::ranges::sort(sorted_, {}, &Sorted::text);
  in_order_ = sorted_.size() == members_.size() &&
              std::ranges::equal(sorted_, std::views::iota(std::size_t{0}, sorted_.size()), {}, &Sorted::at);
}

bool SourceDocs::SourceMembers::mirrors(const Json::object_t& members) const {
  if (members.size() != members_.size()) return false;
  auto member = members_.begin();
  auto text = sorted_.begin();
  for (const auto& [name, value] : members) {
    if (!same_text(text++->text, name) || !holds(member++->second, value)) return false;
  }
  return true;
}

[[gnu::always_inline]] inline const SourceDocs::Member* SourceDocs::SourceMembers::next_named(std::string_view name) {
  const Sorted* found = next_named_in(std::span<const Sorted>(sorted_), cursor_, name);
  return found ? &members_[found->at] : nullptr;
}

void SourceDocs::hold(PyObject* items, std::span<const Json> docs) {
  docs_ = docs;
  if (items == nullptr || (!PyList_CheckExact(items) && !PyTuple_CheckExact(items))) return;
  while_held(items, [&] {
    if (PySequence_Fast_GET_SIZE(items) != static_cast<Py_ssize_t>(docs.size())) return false;
    PyObject** elements = PySequence_Fast_ITEMS(items);
    sources_.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) sources_.push_back(Py_NewRef(elements[i]));
    return true;
  });
}

bool SourceDocs::read_in_place([[maybe_unused]] PyObject* items, [[maybe_unused]] Json& docs) {
#ifdef Py_GIL_DISABLED
  // The elements' members are read through borrowed references inside the sequence's section, which
  // a dict's own section may suspend while another thread changes the sequence.
  return false;
#else
  if (items == nullptr || (!PyList_CheckExact(items) && !PyTuple_CheckExact(items))) return false;
  const CollectorPaused paused;  // no finalizer may run while members are read through borrowed references
  docs = Json::array();
  auto& array = docs.get_ref<Json::array_t&>();
  if (while_held(items, [&] { return read_items(items, array); })) {
    docs_ = array;
    return true;
  }
  release(docs);
  drop_held();
  for (PyObject* source : std::exchange(sources_, {})) Py_DECREF(source);
  return false;
#endif
}

// No host code runs here: keys are read only when they are exact strs and values convert without
// calling into the host, so the sequence and its dicts keep their items throughout.
bool SourceDocs::read_items(PyObject* items, Json::array_t& docs) {
  const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items));
  PyObject** elements = PySequence_Fast_ITEMS(items);
  docs.reserve(count);
  sources_.reserve(count);
  held_from_.reserve(count + 1);
  // Room for every member at once (at most: a dict given in key order keeps none), in the list the last
  // call left: grown step by step the list is copied each time, and a list made anew for each call is
  // taken from the system and faulted in again.
  std::size_t members = 0;
  for (std::size_t i = 0; i < count; ++i) members += PyDict_CheckExact(elements[i]) ? PyDict_GET_SIZE(elements[i]) : 0;
  held_.swap(spare_held());
  held_.reserve(members);
  held_from_.push_back(0);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* element = elements[i];
    sources_.push_back(Py_NewRef(element));
    Json& doc = docs.emplace_back();
    if (PyDict_CheckExact(element)) {
      if (!read_source(element, items, doc)) return false;
    } else {
      std::optional<Json> converted = py_to_json_quietly(element, {items});
      if (!converted) return false;
      doc = std::move(*converted);
    }
    held_from_.push_back(held_.size());
  }
  return true;
}

// The members go into the object in key order, each placed after the last without a search; the
// sources mostly share their key objects, whose order is then known from the last one's.
bool SourceDocs::read_source(PyObject* source, PyObject* items, Json& doc) {
  return while_held(source, [&] {
    SourceMembers& read = source_members_;
    read.read(source);
    if (!read.all_named()) return false;
    std::construct_at(&doc, Json::value_t::object);  // over the null just made, which owns nothing
    auto& members = doc.get_ref<Json::object_t&>();
    // A source given in key order is read again when its dicts are made: it may be copied whole.
    const bool keep = !read.in_order();
    return read.each_in_order([&](std::string_view name, const Member& member) {
      if (keep) held_.push_back({name, {Py_NewRef(member.first), Py_NewRef(member.second)}});
      Json& slot = members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(name),
                                        std::forward_as_tuple())->second;
      return member_into(member.second, items, source, slot);
    });
  });
}

// The emptied list is left for the next call on this thread, unless a list as large is there already
// (a call made by a callable during another's) or it is too large to keep between calls.
void SourceDocs::drop_held() {
  for (auto& [_, member] : held_) {
    Py_DECREF(member.first);
    Py_DECREF(member.second);
  }
  held_.clear();
  held_from_.clear();
  constexpr std::size_t kLargestKept = (std::size_t{1} << 20) / sizeof(Named);
  std::vector<Named>& spare = spare_held();
  if (held_.capacity() > spare.capacity() && held_.capacity() <= kLargestKept) held_.swap(spare);
}

std::vector<SourceDocs::Named>& SourceDocs::spare_held() {
  thread_local std::vector<Named> spare;
  return spare;
}

SourceDocs::~SourceDocs() {
  for (PyObject* source : sources_) Py_DECREF(source);
  for (auto& [_, result] : results_) Py_DECREF(result);
  drop_held();
}

std::span<const SourceDocs::Named> SourceDocs::held_for(std::size_t index) const {
  if (held_from_.empty()) return {};
  return std::span(held_).subspan(held_from_[index], held_from_[index + 1] - held_from_[index]);
}

std::optional<std::size_t> SourceDocs::index_of(const Json& doc) const {
  const std::less<const Json*> before;
  if (docs_.empty() || before(&doc, docs_.data()) || !before(&doc, docs_.data() + docs_.size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(&doc - docs_.data());
}

void SourceDocs::keep_result(const Json& doc, PyObject* returned) {
  const std::optional<std::size_t> index = index_of(doc);
  if (!index || !keepable(returned) || (!results_.empty() && results_.back().first > *index)) return;
  results_.emplace_back(*index, Py_NewRef(returned));
}

PyObject* SourceDocs::to_py(const Json& doc, KeyMemo& keys) { return convert(doc, keys); }

PyObject* SourceDocs::to_py(Json&& doc, KeyMemo& keys) { return convert(doc, keys); }

std::span<const SourceDocs::Kept> SourceDocs::kept_for(std::size_t index) {
  if (next_kept_ > 0 && results_[next_kept_ - 1].first >= index) next_kept_ = 0;  // a new pass
  while (next_kept_ < results_.size() && results_[next_kept_].first < index) ++next_kept_;
  std::size_t end = next_kept_;
  while (end < results_.size() && results_[end].first == index) ++end;
  return std::span(results_).subspan(next_kept_, end - next_kept_);
}

template <typename Doc>
PyObject* SourceDocs::convert(Doc& doc, KeyMemo& keys) {
  const std::optional<std::size_t> index = index_of(doc);
  if (!index || !doc.is_object()) return value_to_py(doc, keys);
  auto& members = doc.template get_ref<std::conditional_t<std::is_const_v<Doc>, const Json::object_t, Json::object_t>&>();
  if (members.shows_given_order()) return value_to_py(doc, keys);
  PyObject* source = sources_.empty() || !PyDict_Check(sources_[*index]) ? nullptr : sources_[*index];
  if (!source) return from_members(*index, members, nullptr, keys);
  // The source's members are borrowed from its read until the dict is complete.
  return while_held(source, [&] { return from_members(*index, members, source, keys); });
}

template <typename Members>
PyObject* SourceDocs::from_members(std::size_t index, Members& members, PyObject* source, KeyMemo& keys) {
  const std::span<const Named> held = held_for(index);
  std::size_t held_cursor = 0;
  if (!held.empty()) {
    source = nullptr;  // its members as they were read are kept
  } else if (source) {
    source_members_.read(source);
    if (source_members_.in_order() && PyDict_CheckExact(source) && source_members_.mirrors(members)) {
      if constexpr (!std::is_const_v<Members>) members.clear();
      return PyDict_Copy(source);
    }
  }
  // The document's kept results, looked up at the first member its source does not hold.
  std::optional<std::span<const Kept>> kept;
  // From here until the dict is complete no host code runs, so the source's members stay as read.
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (auto&& [name, value] : members) {
    const Named* kept_member = held.empty() ? nullptr : next_named_in(held, held_cursor, name);
    const Member* same = kept_member ? &kept_member->member : source ? source_members_.next_named(name) : nullptr;
    PyObject* shared = same && holds(same->second, value) ? same->second : nullptr;
    if (!shared) {
      if (!kept) kept = kept_for(index);
      for (auto it = kept->begin(); !shared && it != kept->end(); ++it) {
        if (holds(it->second, value)) shared = it->second;
      }
    }
    if (!set_member(dict, same ? same->first : nullptr, shared, name, value, keys)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  if constexpr (!std::is_const_v<Members>) members.clear();
  return dict;
}

}  // namespace quarnel::py
