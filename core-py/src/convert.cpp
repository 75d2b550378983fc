#include "convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dialect/kept_buffers.hpp"
#include "error.hpp"
#include "host_form.hpp"
#include "messages.hpp"
#include "name_order.hpp"
#include "sort_order.hpp"
#include "text.hpp"

namespace quarnel::py {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::unexpected<Raised> type_error(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return raised();
}

// A non-negative whole number is unsigned, as a parsed one is (so too in ToJson::set_int).
Json whole_number(long long n) {
  if (n >= 0) return Json(static_cast<std::uint64_t>(n));
  return Json(static_cast<std::int64_t>(n));
}

// An int beyond the interpreter's single digit (those are read in place, see ToJson::set_int). One
// beyond a double's range is refused, or with `beyond_as_infinity` becomes the infinity of its sign.
Py<Json> int_to_json(PyObject* value, bool beyond_as_infinity) {
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (small == -1 && PyErr_Occurred()) return raised();
  if (overflow == 0) return whole_number(small);
  if (overflow > 0) {
    unsigned long long big = PyLong_AsUnsignedLongLong(value);
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(static_cast<std::uint64_t>(big));
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return raised();
    PyErr_Clear();
  }
  double approx = PyLong_AsDouble(value);
  if (approx == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return raised();
    PyErr_Clear();
    if (beyond_as_infinity) return Json(overflow > 0 ? kInfinity : -kInfinity);
    return type_error(msg::kIntOutOfRange);
  }
  return Json(approx);
}

// The UTF-8 text of a str, which lives as long as the str does. An ASCII str is its own UTF-8 text.
Py<std::string_view> utf8_of(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (!utf8) return raised();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// The text of a dict key: a str key is its own text, any other key the text of its str(), which
// `printed` then holds for as long as the text is read.
Py<std::string_view> key_text(PyObject* key, Ref& printed) {
  if (PyUnicode_Check(key)) return utf8_of(key);
  printed.reset(calling_host([&] { return PyObject_Str(key); }));
  if (!printed) return raised();
  return utf8_of(printed.get());
}

// The member of `name`, null when new: keys mostly arrive in sorted order, and then the hint places
// each after the last at no search; the key's text is copied straight into its member. A key given
// again keeps its first place (its later value is then written over the earlier one).
Json::object_t::iterator member(Json::object_t& members, std::string_view name) {
  return members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(name),
                              std::forward_as_tuple());
}

// The containers a conversion is inside of, outermost first: at most kMaxDepth, held in place so that
// a conversion allocates nothing for them.
class OpenContainers {
 public:
  OpenContainers() {}  // leaves the slots unwritten: only the first count_ are ever read
  explicit OpenContainers(std::initializer_list<PyObject*> containers) {
    for (PyObject* container : containers) push(container);
  }
  bool contains(PyObject* value) const {
    const auto open = std::span(open_).first(count_);
    return std::ranges::find(open, value) != open.end();
  }
  bool full() const { return count_ >= open_.size(); }
  std::size_t depth() const { return count_; }
  PyObject* outermost() const { return open_[0]; }
  void push(PyObject* container) { open_[count_++] = container; }
  void pop() { --count_; }

 private:
  std::array<PyObject*, kMaxDepth> open_;
  std::size_t count_ = 0;
};

// One conversion: remembers the containers it is inside of, which bounds the depth and catches a value
// that contains itself before either can exhaust the stack.
class ToJson {
 public:
  explicit ToJson(NonFinite non_finite) : non_finite_(non_finite) {}
  // Query params: besides the objects under a member that names a sort, each object that is a member
  // of the outermost dict is at a sort position (an argument `sort: @s` names one).
  static ToJson for_params() {
    ToJson to_json(NonFinite::Keep);
    to_json.members_at_sort_position_ = true;
    return to_json;
  }
  // A conversion that starts inside `containers`, as it would reach an element of the innermost, and
  // stops (nothing raised) before it would call into the host.
  explicit ToJson(std::initializer_list<PyObject*> containers)
      : open_(containers), non_finite_(NonFinite::Keep), host_calls_(false) {}
  // The same from the top, `left_out` becoming an empty array wherever it is met.
  ToJson(std::initializer_list<PyObject*> containers, PyObject* left_out) : ToJson(containers) {
    left_out_ = left_out;
  }

  // Rows for restoration, from the top: the members of a row (a dict in the outermost sequence) whose
  // keys name JSON columns are JSON cells.
  explicit ToJson(std::span<const std::string_view> json_columns)
      : non_finite_(NonFinite::Keep), json_columns_(json_columns) {}
  // What is converted is a JSON cell: a number no double holds becomes an infinity, which restoration
  // refuses as it refuses such a number in JSON text, rather than null (a float) or TypeError (an int).
  void within_json_cell() { in_json_cell_ = true; }

  std::size_t times_left_out() const { return times_left_out_; }

  // Notes in `origins` the str each text is read from.
  ToJson& noting_origins_in(StrOrigins* origins) {
    origins_ = origins;
    return *this;
  }

  Py<void> scalar(PyObject* value, Json& out) const { return scalar_into(value, out); }

  Py<Json> convert(PyObject* value) {
    Json out;
    if (!convert_into(value, out)) return raised();
    return out;
  }

 private:
  // Each value is written straight into its place (a list's new element, a dict's new member), so that
  // no converted value is moved and then destroyed empty on its way there.
  // A dict `at_sort_position` keeps the order its keys were given in.
  Py<void> convert_into(PyObject* value, Json& out, bool at_sort_position = false) {
    return is_container(value) ? container(value, out, at_sort_position) : scalar_into(value, out);
  }

  // Only a container's conversion can run host code (a list subclass's iteration, a key's str()).
  static bool is_container(PyObject* value) {
    return PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value);
  }

  // None, bool, int, str and float (subclasses too); any other value is refused.
  Py<void> scalar_into(PyObject* value, Json& out) const {
    if (value == Py_None) return set(out, nullptr);
    if (PyBool_Check(value)) return set(out, value == Py_True);  // before int: bool is an int subclass
    if (PyLong_Check(value)) return set_int(value, out);
    if (PyUnicode_Check(value)) return set_text(value, out);
    // Last: the checks above read the type's flags, this one walks the bases of any other type (no
    // type is both a float and one of the kinds above, so the order decides nothing).
    if (PyFloat_Check(value)) {
      double d = PyFloat_AS_DOUBLE(value);
      // A JSON cell keeps an infinity for restoration to refuse; its NaN is null, as JSON text has none.
      const bool kept = std::isfinite(d) || (in_json_cell_ ? std::isinf(d) : non_finite_ == NonFinite::Keep);
      return kept ? set(out, d) : set(out, nullptr);
    }
    return type_error(msg::kUnsupportedType);
  }

  // `out` is built in place: assigning would build a temporary and then destroy two values, each
  // through nlohmann's out-of-line destroy. `out` is the null just made for the value, or a member
  // whose key was given again (two keys whose str() is the same), whose earlier value goes first. A
  // null owns nothing, so it is built over without being destroyed.
  template <typename... Args>
  static Py<void> set(Json& out, Args&&... args) {
    if (!out.is_null()) out = nullptr;
    std::construct_at(&out, std::forward<Args>(args)...);
    return {};
  }
  static Py<void> set(Json& out, Py<Json>&& value) {
    if (!value) return raised();
    return set(out, std::move(*value));
  }

  // A str's text, noted with the str when origins are noted. Those texts are a find's, which binds
  // them: one too long for a string's own room is then written into a buffer kept from the bound texts
  // of an earlier translation (sql::kept_text). Out of line: the other scalars' road stays as short as
  // it was.
  [[gnu::noinline]] Py<void> set_text(PyObject* str, Json& out) const {
    Py<std::string_view> text = utf8_of(str);
    if (!text) return raised();
    const std::size_t own_room = Json::string_t().capacity();  // a string's room within itself
    if (origins_ && text->size() > own_room) {
      if (!kept_texts_) kept_texts_ = &sql::kept_texts();
      set(out, sql::kept_text(*kept_texts_, *text));
    } else {
      set(out, *text);
    }
    if (origins_ && PyUnicode_CheckExact(str)) origins_->note(out.get_ref<const Json::string_t&>(), *text, str);
    return {};
  }

  // Most ints fit in the single digit the interpreter reads in place, without a call.
  Py<void> set_int(PyObject* value, Json& out) const {
    auto* number = reinterpret_cast<PyLongObject*>(value);
    if (!PyUnstable_Long_IsCompact(number)) return set(out, int_to_json(value, in_json_cell_));
    const Py_ssize_t n = PyUnstable_Long_CompactValue(number);
    return n >= 0 ? set(out, static_cast<std::uint64_t>(n)) : set(out, static_cast<std::int64_t>(n));
  }

  Py<void> container(PyObject* value, Json& out, bool at_sort_position) {
    if (value == left_out_) {
      ++times_left_out_;
      return set(out, Json::value_t::array);
    }
    if (open_.contains(value)) return type_error(msg::kSelfContaining);
    if (open_.full()) {
      std::string text = fill(msg::kTooDeep, {std::to_string(kMaxDepth)});
      return type_error(text.c_str());
    }
    open_.push(value);
    Py<void> done = PyDict_Check(value)         ? dict(value, out, at_sort_position)
                    : PyList_CheckExact(value)  ? exact_list(value, out)
                    : PyTuple_CheckExact(value) ? exact_tuple(value, out)
                                                : iterated(value, out);
    open_.pop();
    return done;
  }

  // `out` made an empty array with room for a sequence's elements (a hint only: the sequence may still
  // change while it is read).
  static Json::array_t& array_of_capacity(Json& out, Py_ssize_t size) {
    set(out, Json::value_t::array);
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(static_cast<std::size_t>(size));
    return elements;
  }

  // A container element is held while it is converted: host code run meanwhile could drop the
  // sequence's own reference to it.
  Py<void> append(Json::array_t& elements, PyObject* item) {
    Ref hold(is_container(item) ? Py_NewRef(item) : nullptr);
    return convert_into(item, elements.emplace_back());
  }

  // Exact lists are read by index; the size is re-read at every step because an element's conversion
  // may run host code that changes the list, just as the list's own iterator would see.
  Py<void> exact_list(PyObject* list, Json& out) {
    return while_held(list, [&]() -> Py<void> {
      auto& elements = array_of_capacity(out, PyList_GET_SIZE(list));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (!append(elements, PyList_GET_ITEM(list, i))) return raised();
      }
      return {};
    });
  }

  Py<void> exact_tuple(PyObject* tuple, Json& out) {
    auto& elements = array_of_capacity(out, PyTuple_GET_SIZE(tuple));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
      if (!append(elements, PyTuple_GET_ITEM(tuple, i))) return raised();
    }
    return {};
  }

  // Subclasses go through the iteration protocol so that their own __iter__ decides the elements.
  Py<void> iterated(PyObject* sequence, Json& out) {
    if (!host_calls_) return raised();
    ++host_code_runs_;
    Ref iterator(calling_host([&] { return PyObject_GetIter(sequence); }));
    if (!iterator) return raised();
    auto& elements = array_of_capacity(out, 0);
    while (true) {
      Ref item(calling_host([&] { return PyIter_Next(iterator.get()); }));
      if (!item) break;
      if (!convert_into(item.get(), elements.emplace_back())) return raised();
    }
    if (PyErr_Occurred()) return raised();
    return {};
  }

  // Read from the dict's storage (a subclass's items() or __getitem__ is not consulted), with the
  // interpreter's own checks against a dict that changes while it is read. Only host code can change
  // it: while none has run, the dict ends after its size's members without being asked again, and
  // its keys and items need no holding.
  Py<void> dict(PyObject* dict, Json& out, bool at_sort_position) {
    return while_held(dict, [&] { return dict_members(dict, out, at_sort_position); });
  }

  Py<void> dict_members(PyObject* dict, Json& out, bool at_sort_position) {
    set(out, Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    std::vector<Json::object_t::const_iterator> given;  // at a sort position: each new member in turn
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (at_sort_position) given.reserve(static_cast<std::size_t>(size));
    // In a large dict that holds no order, the members from the first key out of key order on are
    // converted aside and placed once sorted: placed one by one, each would be searched for in the
    // tree, at a cache miss a step.
    const bool sorts_aside = !at_sort_position && static_cast<std::size_t>(size) >= kFewNames;
    Aside aside;
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    const std::size_t host_code_runs_before = host_code_runs_;
    while (seen < size || host_code_runs_ != host_code_runs_before) {
      if (!PyDict_Next(dict, &pos, &key, &item)) break;
      if (seen++ == size) return changed(msg::kDictKeysChanged);
      const bool str_key = PyUnicode_Check(key);
      const bool holds = !str_key || is_container(item);
      Ref hold_key(holds ? Py_NewRef(key) : nullptr);
      Ref hold_item(holds ? Py_NewRef(item) : nullptr);
      if (!str_key) {
        if (!host_calls_) return raised();
        ++host_code_runs_;
      }
      Ref printed_key(nullptr);
      Py<std::string_view> name = key_text(key, printed_key);
      if (!name) return raised();
      Json* slot = nullptr;
      if (aside.empty()) {
        const std::size_t before = members.size();
        const auto placed = member(members, *name);
        const bool added = members.size() != before;
        if (at_sort_position && added) given.push_back(placed);
        if (sorts_aside && added && placed != std::prev(members.end())) {
          members.erase(placed);
          aside.reserve(static_cast<std::size_t>(size - seen) + 1);
        } else {
          slot = &placed->second;
        }
      }
      if (!slot) slot = &aside.emplace_back(std::string(*name), Json()).second;
      const bool holds_sort = names_sort(*name) || (members_at_sort_position_ && open_.depth() == 1);
      if (!convert_member(item, *slot, is_json_cell(*name), holds_sort)) return raised();
      if (PyDict_GET_SIZE(dict) != size) return changed(msg::kDictSizeChanged);
    }
    if (at_sort_position) members.set_given_order(given);
    if (!aside.empty()) place_aside(members, aside);
    return {};
  }

  using Aside = std::vector<std::pair<std::string, Json>>;

  // The members converted aside placed among those before them in key order, each found by a step
  // along the tree instead of a search; of two equal keys the later value wins, as placing them one
  // by one would have it.
  static void place_aside(Json::object_t& members, Aside& aside) {
    std::vector<std::string_view> names;
    names.reserve(aside.size());
    for (const auto& [name, value] : aside) names.emplace_back(name);
    auto next = members.begin();
    auto last = members.end();  // the member placed last
    for (std::uint32_t at : name_order(names)) {
      auto& [name, value] = aside[at];
      if (last != members.end() && last->first == name) {
        last->second = std::move(value);
        continue;
      }
      while (next != members.end() && next->first < name) ++next;
      if (next != members.end() && next->first == name) {
        next->second = std::move(value);
        last = next;
        continue;
      }
      last = members.emplace_hint(next, std::move(name), std::move(value));
    }
  }

  // A member named `name` of the dict being read is a JSON cell: the dict is a row of restoration's
  // rows (inside the outermost container, which is no dict) and the name is a JSON column's.
  bool is_json_cell(std::string_view name) const {
    if (json_columns_.empty() || open_.depth() != 2 || PyDict_Check(open_.outermost())) return false;
    return std::ranges::find(json_columns_, name) != json_columns_.end();
  }

  Py<void> convert_member(PyObject* item, Json& out, bool json_cell, bool at_sort_position) {
    if (!json_cell) return convert_into(item, out, at_sort_position);
    in_json_cell_ = true;
    Py<void> done = convert_into(item, out, at_sort_position);
    in_json_cell_ = false;
    return done;
  }

  static std::unexpected<Raised> changed(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    return raised();
  }

  OpenContainers open_;
  NonFinite non_finite_;
  std::span<const std::string_view> json_columns_;
  bool in_json_cell_ = false;
  bool host_calls_ = true;
  bool members_at_sort_position_ = false;
  std::size_t host_code_runs_ = 0;  // the host calls made so far: a key's str(), an iteration
  PyObject* left_out_ = nullptr;
  std::size_t times_left_out_ = 0;
  StrOrigins* origins_ = nullptr;
  mutable std::vector<Json>* kept_texts_ = nullptr;  // this thread's (sql::kept_texts), once a text needs them
};

// Value is const Json (read) or Json (consumed: each container's members are freed once converted,
// while still in the cache, so that freeing the emptied shell costs nothing; nlohmann's destructor
// would first move every member of every container into a vector of its own).
template <typename Value, typename T>
using LikeValue = std::conditional_t<std::is_const_v<Value>, const T, T>;

template <typename Container>
void drop_converted(Container& members) {
  if constexpr (!std::is_const_v<Container>) members.clear();
}

template <typename Value>
PyObject* to_py(Value& value, KeyMemo& keys);

// `Keys` is the KeyMemo or a run of it; values ask the memo itself.
// The dict is made with room for every member: grown from the smallest table, a dict of more than five
// members would be moved to a larger table on the way.
template <typename Members, typename Keys>
PyObject* dict_of(Members&& members, std::size_t size, KeyMemo& keys, Keys& names) {
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
  if (!dict) return nullptr;
  for (auto&& [name, element] : members) {
    PyObject* key = names.key(name);
    PyObject* item = key ? to_py(element, keys) : nullptr;
    bool stored = item && PyDict_SetItem(dict, key, item) == 0;
    Py_XDECREF(key);
    Py_XDECREF(item);
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// A sort order lists its keys as they were given: the first key is the primary order.
template <typename Value>
PyObject* object_to_py(Value& object, KeyMemo& keys) {
  auto& members = object.template get_ref<LikeValue<Value, Json::object_t>&>();
  auto convert = [&](auto& names) {
    return members.shows_given_order() ? dict_of(given_order(object), members.size(), keys, names)
                                       : dict_of(members, members.size(), keys, names);
  };
  PyObject* dict = nullptr;
  if (keys.is_large(members.size())) {
    KeyMemo::Run run(keys, members.size());
    dict = convert(run);
  } else {
    dict = convert(keys);
  }
  drop_converted(members);
  return dict;
}

template <typename Value>
PyObject* to_py(Value& value, KeyMemo& keys) {
  switch (value.type()) {
    case Json::value_t::null:
      Py_RETURN_NONE;
    case Json::value_t::boolean:
      return PyBool_FromLong(value.template get_ref<const Json::boolean_t&>());
    case Json::value_t::number_unsigned: {
      auto u = value.template get_ref<const Json::number_unsigned_t&>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PyLong_FromUnsignedLongLong(u);
      }
      return PyLong_FromLongLong(static_cast<long long>(u));
    }
    case Json::value_t::number_integer: {
      const auto n = value.template get_ref<const Json::number_integer_t&>();
      if (ValueMemo* values = keys.values()) return values->integer(n);
      return PyLong_FromLongLong(n);
    }
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.template get_ref<const Json::number_float_t&>());
    case Json::value_t::string: {
      const auto& text = value.template get_ref<const Json::string_t&>();
      if (StrOrigins* origins = keys.origins()) {
        if (PyObject* str = origins->find(text)) return str;
      }
      if (ValueMemo* values = keys.values()) return values->str(text);
      return str_to_py(text);
    }
    case Json::value_t::array: {
      auto& elements = value.template get_ref<LikeValue<Value, Json::array_t>&>();
      PyObject* list = list_of(elements, [&keys](auto& element) { return to_py(element, keys); });
      drop_converted(elements);
      return list;
    }
    case Json::value_t::object:
      return object_to_py(value, keys);
    case Json::value_t::binary:
      if (StrOrigins* origins = keys.origins()) {
        if (PyObject* str = origins->stood_for(value.get_binary())) return str;
      }
      [[fallthrough]];
    default:
      // Discarded values never leave the core, nor binary ones but the stand-ins of strs.
      PyErr_SetString(PyExc_SystemError, "quarnel_py: JSON value of an unexpected kind");
      return nullptr;
  }
}

}  // namespace

Py<Json> py_to_json(PyObject* value, NonFinite non_finite) { return ToJson(non_finite).convert(value); }

Py<Json> py_to_json(PyObject* value, StrOrigins& origins) {
  return ToJson(NonFinite::Keep).noting_origins_in(&origins).convert(value);
}

Py<Json> params_to_json(PyObject* params) { return ToJson::for_params().convert(params); }

std::optional<Json> py_to_json_quietly(PyObject* item, std::initializer_list<PyObject*> containers,
                                       StrOrigins* origins) {
  Py<Json> value = ToJson(containers).noting_origins_in(origins).convert(item);
  if (value) return std::move(*value);
  PyErr_Clear();
  return std::nullopt;
}

std::optional<Json> py_to_json_quietly_leaving_out(PyObject* value, PyObject* left_out, StrOrigins* origins) {
  ToJson to_json({}, left_out);
  to_json.noting_origins_in(origins);
  Py<Json> converted = to_json.convert(value);
  if (converted && to_json.times_left_out() == 1) return std::move(*converted);
  PyErr_Clear();
  return std::nullopt;
}

Py<Json> rows_to_json(PyObject* rows, std::span<const std::string_view> json_columns) {
  return ToJson(json_columns).convert(rows);
}

bool json_cell_to_json_quietly(PyObject* cell, PyObject* rows, PyObject* row, Json& out) {
  ToJson to_json({rows, row});
  to_json.within_json_cell();
  Py<Json> value = to_json.convert(cell);
  if (!value) {
    PyErr_Clear();
    return false;
  }
  out = std::move(*value);
  return true;
}

bool scalar_to_json_quietly(PyObject* value, Json& out, StrOrigins* origins) {
  if (ToJson(NonFinite::Keep).noting_origins_in(origins).scalar(value, out)) return true;
  PyErr_Clear();
  return false;
}

namespace {

// Drops the references `keys` holds (a NULL one was handed on) and empties it.
void release(std::vector<PyObject*>& keys) {
  for (PyObject* key : keys) Py_XDECREF(key);
  keys.clear();
}

// How a key str's text orders against `name`, reading it in place when it is ASCII; greater when
// its UTF-8 cannot be had.
int compare_key(PyObject* key, std::string_view name) {
  if (PyUnicode_IS_ASCII(key)) {
    const std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
    return text.compare(name);
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (!text) {
    PyErr_Clear();
    return 1;
  }
  return std::string_view(text, static_cast<std::size_t>(size)).compare(name);
}

// `count` (at most eight) bytes of `text` from `from`, as one little-endian number.
constexpr std::uint64_t bytes_at(std::string_view text, std::size_t from, std::size_t count) {
  std::uint64_t word = 0;
  if !consteval {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, text.data() + from, count);
      return word;
    }
  }
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(text[from + i])} << (8 * i);
  return word;
}

// Where a key's text lands in a table of 2^`bits` slots: its length and its first and last eight bytes
// mixed, the top `bits` bits of the mix, which every byte read reaches. Two texts that agree there
// share a slot and take turns in it, which costs a miss and nothing else.
constexpr std::size_t slot_of(std::string_view name, int bits) {
  const std::size_t size = name.size();
  const std::uint64_t head = bytes_at(name, 0, std::min<std::size_t>(size, 8));
  const std::uint64_t tail = size > 8 ? bytes_at(name, size - 8, 8) : 0;
  const std::uint64_t mixed = (head ^ (tail * 31) ^ size) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(mixed >> (64 - bits));
}

// The keys the planner writes into its own stages (stage and operator names, a lookup's members):
// made once for the interpreter's life as a form's fixed keys are, so a memo that meets one neither
// makes nor hashes its str.
enum class WrittenKey : unsigned char {};

constexpr std::string_view kWrittenKeys[] = {
    "$match", "_id",  "$project", "$group",  "$sort",       "$skip",   "$limit",     "$lookup",      "$unwind",
    "$sum",   "$avg", "$min",     "$max",    "$count",      "$cond",   "$eq",        "$ifNull",      "$and",
    "$or",    "$in",  "$facet",   "$replaceRoot", "newRoot", "$addFields", "$expr",  "$size",        "$filter",
    "from",   "localField", "foreignField", "as", "let",    "pipeline", "path", "preserveNullAndEmptyArrays",
    "$gt",    "$gte", "$lt",      "$lte",    "$ne",         "$nor",    "$not",       "$exists",      "$set",
};

// The written key, by position, that a text landing in each slot may be. Every written key has a slot
// of its own at this width.
constexpr int kWrittenBits = 10;
constexpr std::uint8_t kNoWrittenKey = 0xFF;
constexpr auto kWrittenAt = [] {
  std::array<std::uint8_t, std::size_t{1} << kWrittenBits> at{};
  at.fill(kNoWrittenKey);
  for (std::size_t i = 0; i < std::size(kWrittenKeys); ++i) {
    std::uint8_t& slot = at[slot_of(kWrittenKeys[i], kWrittenBits)];
    if (slot == kNoWrittenKey) slot = static_cast<std::uint8_t>(i);
  }
  return at;
}();
static_assert(std::size(kWrittenKeys) < kNoWrittenKey);
static_assert(std::ranges::count(kWrittenAt, kNoWrittenKey) == kWrittenAt.size() - std::size(kWrittenKeys));

}  // namespace

template <>
struct FormKeys<WrittenKey> {
  static constexpr std::size_t count = std::size(kWrittenKeys);
  static constexpr std::string_view name(WrittenKey key) { return kWrittenKeys[static_cast<std::size_t>(key)]; }
};

namespace {

#ifndef Py_GIL_DISABLED
// The shared names (name_to_py): 2^kSharedBits slots, each holding the last name that landed there
// (by the top bits of its place among the written keys), so nothing grows and two names that share a
// slot take turns in it. Only ASCII names of at most kSharedLength bytes are held, whose length is
// their text's. Read and written under the GIL; an interpreter without one makes a str each time. The
// names are forgotten when the interpreter is finalized, which may free them, and the next one fills
// the table anew.
constexpr int kSharedBits = 8;
constexpr std::size_t kSharedLength = 64;

struct SharedNames {
  std::array<PyObject*, std::size_t{1} << kSharedBits> names{};
  bool forgotten_at_exit = false;  // the hook that forgets them is registered
};
constinit SharedNames shared_names;

// A new reference to the str of `name`, which lands in the shared slot `slot`.
PyObject* shared_name(std::string_view name, std::size_t slot) {
  PyObject*& held = shared_names.names[slot];
  if (held && static_cast<std::size_t>(PyUnicode_GET_LENGTH(held)) == name.size() &&
      same_text(std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(held)), name.size()), name)) {
    return Py_NewRef(held);
  }
  PyObject* made = str_to_py(name);
  if (!made || name.size() > kSharedLength || !PyUnicode_IS_ASCII(made)) return made;
  if (!shared_names.forgotten_at_exit) {
    if (Py_AtExit([] { shared_names = SharedNames{}; }) < 0) return made;  // no room for the hook: none is kept
    shared_names.forgotten_at_exit = true;
  }
  Py_XSETREF(held, Py_NewRef(made));
  return made;
}
#endif

// A new reference to the str of a key met for the first time, which lands in the written keys' slot
// `written_slot`; NULL when the interpreter cannot allocate.
PyObject* new_key(std::string_view name, std::size_t written_slot) {
  const std::uint8_t written = kWrittenAt[written_slot];
  if (written != kNoWrittenKey && kWrittenKeys[written] == name) {
    return Py_XNewRef(interned_key(static_cast<WrittenKey>(written)));
  }
#ifdef Py_GIL_DISABLED
  return str_to_py(name);
#else
  static_assert(kSharedBits <= kWrittenBits);
  return shared_name(name, written_slot >> (kWrittenBits - kSharedBits));
#endif
}

}  // namespace

KeyMemo::KeyMemo() { slots_[0].next = 0; }

KeyMemo::~KeyMemo() {
  for (std::uint64_t left = filled_; left != 0; left &= left - 1) Py_DECREF(slots_[std::countr_zero(left)].key);
  release(previous_);
}

void KeyMemo::forget_large_object() {
  release(previous_);
  previous_.shrink_to_fit();
}

bool KeyMemo::holds(std::size_t slot, std::string_view name) const {
  if ((filled_ >> slot & 1) == 0) return false;
  PyObject* key = slots_[slot].key;
  if (!PyUnicode_IS_ASCII(key)) return compare_key(key, name) == 0;
  // An ASCII str's length is its text's: a key of another length is told apart without reading it.
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) == name.size() &&
         same_text(std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)), name.size()), name);
}

PyObject* KeyMemo::key(std::string_view name) {
  const std::size_t expected = slots_[last_].next;
  if (holds(expected, name)) return found(expected);
  static_assert(std::has_single_bit(kSlots) && kSlots <= 64 && std::countr_zero(kSlots) <= kWrittenBits);
  const std::size_t written_slot = slot_of(name, kWrittenBits);
  // Two places a key may be in: a few keys that share their first place (three of a document's nine
  // may) would otherwise push each other out on every document and be made anew each time.
  const std::size_t first = written_slot >> (kWrittenBits - std::countr_zero(kSlots));
  const std::size_t second = (first + 1 + 2 * (written_slot & 15)) & (kSlots - 1);
  if (holds(first, name)) return found(first);
  if (holds(second, name)) return found(second);
  PyObject* key = new_key(name, written_slot);
  if (!key) return nullptr;
  const std::size_t index = (filled_ >> first & 1) && !(filled_ >> second & 1) ? second : first;
  Slot& slot = slots_[index];
  if (filled_ >> index & 1) Py_DECREF(slot.key);
  slot = {key, static_cast<std::uint8_t>(index)};
  filled_ |= std::uint64_t{1} << index;
  return found(index);
}

PyObject* KeyMemo::found(std::size_t slot) {
  slots_[last_].next = static_cast<std::uint8_t>(slot);
  last_ = slot;
  return Py_NewRef(slots_[slot].key);
}

KeyMemo::Run::Run(KeyMemo& memo, std::size_t members) : memo_(memo), outermost_(!memo.in_run_) {
  if (!outermost_) return;
  memo_.in_run_ = true;
  keys_.reserve(members);
}

KeyMemo::Run::~Run() {
  if (!outermost_) return;
  memo_.in_run_ = false;
  release(memo_.previous_);  // what this object did not name again
  memo_.previous_ = std::move(keys_);
}

PyObject* KeyMemo::Run::key(std::string_view name) {
  if (!outermost_) return memo_.key(name);
  std::vector<PyObject*>& previous = memo_.previous_;
  int order = 1;  // of the previous key at `next_` against `name`; past the end, greater
  while (next_ < previous.size() && (order = compare_key(previous[next_], name)) < 0) ++next_;
  PyObject* key = order == 0 ? std::exchange(previous[next_++], nullptr) : str_to_py(name);
  if (!key) return nullptr;
  keys_.push_back(key);  // the memo's reference, moved along or new
  return Py_NewRef(key);
}

ValueMemo::~ValueMemo() {
  for (Slot& slot : slots_) Py_XDECREF(slot.str);
  Py_XDECREF(integer_object_);
}

ValueMemo::Slot& ValueMemo::slot_for(std::string_view text) {
  static_assert(std::has_single_bit(kSlots));
  constexpr int kBits = std::countr_zero(kSlots);
  // The two places are the top bits of the mix keys land by: a value's text is mostly a short one too
  // (an id, a name, a title), and every byte of one of up to 16 bytes reaches them.
  const std::size_t places = slot_of(text, 2 * kBits);
  Slot& first = slots_[places >> kBits];
  if (!first.str || first.text == text) return first;
  Slot& second = slots_[places & (kSlots - 1)];
  return !second.str || second.text == text ? second : first;
}

void ValueMemo::keep(Slot& slot, std::string_view text, PyObject* str) {
  slot.text.assign(text);
  Py_XSETREF(slot.str, Py_NewRef(str));
}

PyObject* ValueMemo::str(std::string_view text) {
  Slot& slot = slot_for(text);
  if (slot.str && slot.text == text) return Py_NewRef(slot.str);
  PyObject* made = str_to_py(text);
  if (made) keep(slot, text, made);
  return made;
}

void ValueMemo::note(std::string_view text, PyObject* str) { keep(slot_for(text), text, str); }

PyObject* ValueMemo::integer(long long value) {
  // CPython keeps the small ints already; a larger one (a timestamp) is what repeats.
  constexpr long long kSmallInts = 256;
  if (value >= -5 && value <= kSmallInts) return PyLong_FromLongLong(value);
  if (integer_object_ && integer_ == value) return Py_NewRef(integer_object_);
  PyObject* made = PyLong_FromLongLong(value);
  if (made) {
    Py_XSETREF(integer_object_, Py_NewRef(made));
    integer_ = value;
  }
  return made;
}

std::vector<StrOrigins::Origin>& StrOrigins::kept_origins() {
  thread_local std::vector<Origin> kept;
  return kept;
}

std::vector<PyObject*>& StrOrigins::kept_stood_for() {
  thread_local std::vector<PyObject*> kept;
  return kept;
}

namespace {

// Takes the room `kept` holds, or hands `room` (emptied) back to it when it is larger and at most
// `up_to` elements.
template <typename T>
void hand_back_room(std::vector<T>& room, std::vector<T>& kept, std::size_t up_to) {
  if (room.capacity() > kept.capacity() && room.capacity() <= up_to) {
    room.clear();
    kept.swap(room);
  }
}

}  // namespace

// The kept room is taken whole (another StrOrigins of this thread made meanwhile, by host code a
// conversion runs, starts with none).
StrOrigins::StrOrigins() {
  origins_.swap(kept_origins());
  stood_for_.swap(kept_stood_for());
}

StrOrigins::~StrOrigins() {
  for (const Origin& origin : origins_) Py_XDECREF(origin.str);
  for (PyObject* str : stood_for_) Py_XDECREF(str);
  hand_back_room(origins_, kept_origins(), kKeptOrigins);
  hand_back_room(stood_for_, kept_stood_for(), kKeptOrigins);
}

void StrOrigins::stand_in(PyObject* str, Json& out) {
  // A stand-in moved away leaves a null: the next one is made anew, else its storage serves again.
  if (!out.is_binary()) out = Json::binary({});
  out.get_binary().set_subtype(stood_for_.size());
  stood_for_.push_back(Py_NewRef(str));
}

PyObject* StrOrigins::stood_for(const Json::binary_t& value) {
  if (!value.has_subtype() || value.subtype() >= stood_for_.size() || !value.empty()) return nullptr;
  return std::exchange(stood_for_[value.subtype()], nullptr);
}

PyObject* StrOrigins::find(const Json::string_t& text) {
  const std::size_t end = std::min(origins_.size(), next_ + kLookAhead);
  for (std::size_t at = next_; at < end; ++at) {
    if (origins_[at].text != &text || origins_[at].utf8 != text) continue;
    next_ = at + 1;
    return std::exchange(origins_[at].str, nullptr);
  }
  return nullptr;
}

PyObject* json_to_py(const Json& value) {
  KeyMemo keys;
  return to_py(value, keys);
}

PyObject* json_to_py(const Json& value, KeyMemo& keys) { return to_py(value, keys); }

PyObject* json_to_py(Json&& value) {
  KeyMemo keys;
  return to_py(value, keys);
}

PyObject* json_to_py(Json&& value, KeyMemo& keys) { return to_py(value, keys); }

namespace {

// Whether a short text is ASCII, read a word at a time.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (word & kHighBits) return false;
  }
  return std::ranges::all_of(text.substr(at), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Short ASCII text (most keys and values) is copied into a new str at once; other text goes to the
// decoder, whose own scan is faster on long text.
PyObject* str_to_py(std::string_view text) {
  constexpr std::size_t kShort = 64;
  const bool short_ascii = text.size() <= kShort && is_ascii(text);
  if (!short_ascii) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (str) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  return str;
}

PyObject* name_to_py(std::string_view name) {
#ifdef Py_GIL_DISABLED
  return str_to_py(name);
#else
  if (name.size() > kSharedLength) return str_to_py(name);
  return shared_name(name, slot_of(name, kSharedBits));
#endif
}

PyObject* sorted_set(const NameSet& names) {
  if (!names) Py_RETURN_NONE;
  return str_list_to_py(*names);
}

}  // namespace quarnel::py
