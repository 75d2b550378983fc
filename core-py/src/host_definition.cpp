#include "host_definition.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "host_docs.hpp"

namespace quarnel::py {
namespace {

using Field = PlainDefinition::Field;

// A value the conversion takes without a call and without refusal, and that a document reading
// ignores: None, a bool, an exact str or float, an exact int of one digit.
bool ignorable(PyObject* value) {
  if (value == Py_None || PyBool_Check(value) || PyFloat_CheckExact(value)) return true;
  if (PyLong_CheckExact(value)) return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value));
  return exact_text(value).has_value();
}

// The fields of a definition, in name order. Most models declare a few: those are held in place.
class PlainFields {
 public:
  // False when an entry is not a type word under an exact str.
  bool read(PyObject* fields) {
    const Py_ssize_t size = PyDict_GET_SIZE(fields);
    if (static_cast<std::size_t>(size) > few_.size()) many_.resize(static_cast<std::size_t>(size));
    const std::span<Field> out = many_.empty() ? std::span<Field>(few_).first(static_cast<std::size_t>(size))
                                               : std::span<Field>(many_);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Field& field : out) {
      if (!PyDict_Next(fields, &pos, &key, &value)) return false;
      auto name = exact_text(key);
      auto type = name ? exact_text(value) : std::nullopt;
      if (!type) return false;
      field = Field{*name, *type};
    }
    auto by_name = [](const Field& a, const Field& b) { return a.name < b.name; };
    if (!std::ranges::is_sorted(out, by_name)) std::ranges::sort(out, by_name);
    fields_ = out;
    return true;
  }
  std::span<const Field> fields() const { return fields_; }

 private:
  std::array<Field, 16> few_;
  std::vector<Field> many_;
  std::span<const Field> fields_;
};

// Reads one member into `plain`; false when the plain kind does not hold it as given.
bool read_member(DefinitionMember member, PyObject* value, PlainDefinition& plain, PyObject*& fields) {
  using enum DefinitionMember;
  auto text_into = [value](std::optional<std::string_view>& slot) {
    if (value == Py_None) return true;  // reads as absent
    slot = exact_text(value);
    return slot.has_value();
  };
  switch (member) {
    case Name: {
      auto name = exact_text(value);
      if (name) plain.name = *name;
      return name.has_value();
    }
    case Collection:
      return text_into(plain.collection);
    case IdPrefix:
      return text_into(plain.idPrefix);
    case Datasource:
      return text_into(plain.datasource);
    case Namespace:
      return text_into(plain.namespace_);
    case Timestamps:
      if (value != Py_None && !PyBool_Check(value)) return false;
      plain.timestamps = value != Py_False;
      return true;
    case IsArchive:
      if (value != Py_None && !PyBool_Check(value)) return false;
      plain.declares_archive = value == Py_True;
      return true;
    case Fields:
      if (value == Py_None) return true;
      fields = value;
      return PyDict_CheckExact(value);
    case Relations:
    case Computes:
    case Indexes:
    case Read:
    case Write:
      return value == Py_None;
    case Other:
      return ignorable(value);
  }
  return false;
}

// Inside `defn`'s critical section; the fields are read, and the definition made, inside theirs too,
// so that every text viewed stays held until it is copied. The definition is made in `out`: a schema
// is large, and moving it costs more than reading the host's members.
bool read_held(PyObject* defn, std::optional<Definition>& out) {
  PlainDefinition plain;
  bool named = false;
  PyObject* fields = nullptr;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(defn, &pos, &key, &value)) {
    auto text = exact_text(key);
    if (!text) return false;
    const DefinitionMember member = definition_member(*text);
    if (!read_member(member, value, plain, fields)) return false;
    named = named || member == DefinitionMember::Name;
  }
  if (!named) return false;  // refused, with the conversion's own message
  if (!fields) {
    read_definition(plain, out.emplace());
    return true;
  }
  return while_held(fields, [&] {
    PlainFields declared;
    if (!declared.read(fields)) return false;
    plain.fields = declared.fields();
    read_definition(plain, out.emplace());
    return true;
  });
}

}  // namespace

std::optional<Definition> plain_definition(PyObject* defn) {
  std::optional<Definition> out;
#ifdef Py_GIL_DISABLED
  // The definition's texts are viewed until copied, and the fields dict's section, taken inside the
  // definition's, may suspend it while another thread replaces them; the conversion copies as it reads.
  return out;
#endif
  if (PyDict_CheckExact(defn)) while_held(defn, [&] { return read_held(defn, out); });
  return out;
}

}  // namespace quarnel::py
