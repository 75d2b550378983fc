#include "arguments.hpp"

#include <cstring>

#include "convert.hpp"
#include "host_docs.hpp"

namespace quarnel::py::arg::by_index {
namespace {

// numpy's bool scalar is not a bool subclass; it is recognised by name so numpy need not be imported.
bool is_numpy_bool(PyObject* value) {
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The interpreter's TypeError from a numeric conversion is replaced by one that names the parameter;
// any other exception (overflow, memory) passes through.
std::unexpected<Raised> renamed_type_error(const Args& a, std::size_t i, std::string_view expected) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return wrong_type(a, i, expected, a[i]);
  }
  return raised();
}

Py<Json> converted(const Args& a, std::size_t i) { return py_to_json(a[i]); }

// A text a context reads, or nullopt when the value is anything but an exact str with UTF-8 text.
std::optional<std::string> context_text(PyObject* value) {
  const std::optional<std::string_view> text = exact_text(value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The roles of a context from an exact list of exact strs; nullopt for anything else.
std::optional<std::vector<std::string>> context_roles(PyObject* value) {
  if (!PyList_CheckExact(value)) return std::nullopt;
  const Ref hold(Py_NewRef(value));  // read inside the context dict's section
  return while_held(value, [value]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> roles;
    roles.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      std::optional<std::string> role = context_text(PyList_GET_ITEM(value, i));
      if (!role) return std::nullopt;
      roles.push_back(std::move(*role));
    }
    return roles;
  });
}

// A context of the usual kind (an exact dict naming only what a context reads: texts, a list of
// texts, a bool flag, or None for any of them) read where it lies. Anything else is converted whole,
// so that whatever the conversion refuses, and whatever a context ignores, stays as it was.
std::optional<Context> plain_context(PyObject* dict) {
  Context ctx;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const std::optional<std::string_view> name = exact_text(key);
    if (!name) return std::nullopt;
    if (value == Py_None && (*name == "userId" || *name == "role" || *name == "roles" || *name == "internal")) {
      continue;  // null reads as absent
    }
    if (*name == "userId" || *name == "role") {
      std::optional<std::string> text = context_text(value);
      if (!text) return std::nullopt;
      (*name == "userId" ? ctx.userId : ctx.role) = std::move(*text);
    } else if (*name == "roles") {
      ctx.roles = context_roles(value);
      if (!ctx.roles) return std::nullopt;
    } else if (*name == "internal" && PyBool_Check(value)) {
      ctx.internal = value == Py_True;
    } else {
      return std::nullopt;
    }
  }
  return ctx;
}

// The texts of an exact list of exact strs (the usual new ids), read in place; nullopt for anything
// else, which is converted whole, so that what the conversion refuses is refused as before.
std::optional<std::vector<std::string>> exact_texts(PyObject* value) {
  if (!PyList_CheckExact(value)) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(value); ++at) {
    const std::optional<std::string_view> text = exact_text(PyList_GET_ITEM(value, at));
    if (!text) return std::nullopt;
    texts.emplace_back(*text);
  }
  return texts;
}

}  // namespace

Py<std::string_view> str(const Args& a, std::size_t i) {
  PyObject* value = a[i];
  if (!PyUnicode_Check(value)) return wrong_type(a, i, "str", value);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (!utf8) return raised();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

Py<std::string_view> str_or_empty(const Args& a, std::size_t i) {
  if (a[i] == nullptr) return std::string_view();
  return str(a, i);
}

Py<bool> boolean(const Args& a, std::size_t i) {
  PyObject* value = a[i];
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return raised();
    return truth == 1;
  }
  return wrong_type(a, i, "bool", value);
}

Py<std::optional<bool>> optional_boolean(const Args& a, std::size_t i) {
  std::optional<bool> out;
  if (a.given(i)) {
    Py<bool> value = boolean(a, i);
    if (!value) return raised();
    out = *value;
  }
  return out;
}

Py<std::int64_t> int64(const Args& a, std::size_t i) {
  PyObject* value = a[i];
  if (value == nullptr) return std::int64_t{0};
  long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) return renamed_type_error(a, i, "int");
  return static_cast<std::int64_t>(n);
}

Py<double> real(const Args& a, std::size_t i) {
  if (!a.given(i)) return 0.0;
  double d = PyFloat_AsDouble(a[i]);
  if (d == -1.0 && PyErr_Occurred()) return renamed_type_error(a, i, "a real number");
  return d;
}

Py<Json> object_or_empty(const Args& a, std::size_t i) {
  if (!a.given(i)) return Json::object();
  // Only a dict converts to a JSON object, so the kind is checked before the copy is made.
  if (!PyDict_Check(a[i])) return wrong_type(a, i, "a dict", a[i]);
  return params_to_json(a[i]);
}

Py<Json> array_or_empty(const Args& a, std::size_t i) {
  if (!a.given(i)) return Json::array();
  if (!PyList_Check(a[i]) && !PyTuple_Check(a[i])) return wrong_type(a, i, "a list", a[i]);
  return converted(a, i);
}

Py<std::optional<Json>> optional_value(const Args& a, std::size_t i) {
  if (!a.given(i)) return std::optional<Json>();
  Py<Json> value = converted(a, i);
  if (!value) return raised();
  return std::optional<Json>(std::move(*value));
}

Py<Json> null_default(const Args& a, std::size_t i) {
  if (!a.given(i)) return Json(nullptr);
  return converted(a, i);
}

Py<Json> empty_array_default(const Args& a, std::size_t i) {
  if (!a.given(i)) return Json::array();
  return converted(a, i);
}

Py<Json> as_is(const Args& a, std::size_t i) { return null_default(a, i); }

// A write's condition keeps NaN and ±infinity, as every value does: as null they would match every
// document that lacks the field, widening the write; the core refuses them.
Py<Json> write_condition(const Args& a, std::size_t i) { return null_default(a, i); }

// A route override is given when it is not null: a NaN or infinity reads as null, so it is not given.
Py<std::optional<Json>> route_override(const Args& a, std::size_t i) {
  if (!a.given(i)) return std::optional<Json>();
  Py<Json> value = py_to_json(a[i], NonFinite::Null);
  if (!value) return raised();
  return std::optional<Json>(std::move(*value));
}

// The rows of a federated merge read as the merge where the host holds them reads them: a NaN or
// infinity is null, as JSON text would carry it.
Py<Json> merged_rows(const Args& a, std::size_t i) {
  if (!a.given(i)) return Json::array();
  if (!PyList_Check(a[i]) && !PyTuple_Check(a[i])) return wrong_type(a, i, "a list", a[i]);
  return py_to_json(a[i], NonFinite::Null);
}

Py<std::vector<std::string>> string_list(const Args& a, std::size_t i) {
  std::vector<std::string> ids;
  if (!a.given(i)) return ids;
  if (std::optional<std::vector<std::string>> texts = exact_texts(a[i])) return std::move(*texts);
  Py<Json> value = converted(a, i);
  if (!value) return raised();
  if (!value->is_array()) return ids;
  for (Json& element : *value) {
    if (element.is_string()) ids.push_back(std::move(element.get_ref<std::string&>()));
  }
  return ids;
}

Py<MaybeContext> context(const Args& a, std::size_t i) {
  if (!a.given(i)) return MaybeContext();
  if (!PyDict_Check(a[i])) return wrong_type(a, i, "a dict", a[i]);
  if (PyDict_CheckExact(a[i])) {
    std::optional<Context> plain = while_held(a[i], [&] { return plain_context(a[i]); });
    if (plain) return MaybeContext(std::move(*plain));
  }
  Py<Json> value = converted(a, i);
  if (!value) return raised();
  return context_from_value(*value);
}

}  // namespace quarnel::py::arg::by_index
