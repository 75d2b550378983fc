// SQL for SQL data sources: a command document translated into the statements the host runs, and
// the rows the host read back rebuilt into documents by a statement's row shape.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "convert.hpp"
#include "datasource.hpp"
#include "dialect/filter.hpp"
#include "dialect/restore.hpp"
#include "dialect/translate.hpp"
#include "host_docs.hpp"
#include "host_rows.hpp"
#include "json_read.hpp"
#include "kept_shapes.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "translation_to_py.hpp"

namespace quarnel::py {
namespace {

// The translation as host objects. translation_to_py reads the statements' text and values in place:
// their buffers are then left to serve the next translation. A bound text read from a str noted in
// `origins` is handed back as that str.
PyObject* translation_out(sql::Translation& translation, StrOrigins* origins) {
  PyObject* out = translation_to_py(std::move(translation), origins);
  sql::keep_buffers(translation);
  return out;
}

// Whether the command is a find, whose filter the translation takes apart: its compared values are
// moved into the bound values as they are, so the strs they were read from are worth noting. Another
// command's values are copied, and a note of each str would be work for nothing.
bool moves_compared_values(PyObject* command) {
  if (!PyDict_CheckExact(command)) return false;
  PyObject* kind = member_of(command, "kind").value_or(nullptr);
  const std::optional<std::string_view> text = kind ? exact_text(kind) : std::nullopt;
  return text == "find" || text == "findOne";
}

#ifndef Py_GIL_DISABLED
// A group of a find's filter shorter than this is converted with the rest of the command.
constexpr Py_ssize_t kReadGroupFrom = 16;

// Whether `value` is a group long enough to be read one element at a time.
bool long_group(PyObject* value) { return value && PyList_CheckExact(value) && PyList_GET_SIZE(value) >= kReadGroupFrom; }

// The long "$or" or "$nor" of a find's filter read from the host's list one element at a time, each
// converted just before it is translated and freed right after, instead of the whole tree built first
// and freed last. The command's conversion around it, and each element's, is the quiet one: none runs
// host code, so that nothing changes the list meanwhile and whatever fails can be done again by the
// whole conversion, which then reports it as usual. An element of one str field and a plain value
// becomes no object at all: its key is read in place and its value converted alone; an exact str's
// text is copied into the same value each time, and the statement binds a stand-in for the str
// (StrOrigins::stand_in), handed back as that very str, so that no bound text is made, looked for and
// freed per element.
class HostGroup final : public sql::ElementReader {
 public:
  HostGroup(PyObject* command, PyObject* filter, PyObject* list, const Json& in_place_of, StrOrigins& origins)
      : command_(command), filter_(filter), list_(list), in_place_of_(in_place_of), origins_(origins) {}

  const Json& in_place_of() const override { return in_place_of_; }
  std::size_t size() const override { return static_cast<std::size_t>(PyList_GET_SIZE(list_)); }

  Result<Element> read(std::size_t i) override {
    read_ = i + 1;
    std::optional<Element> element = element_at(i);
    if (element) return *element;
    unreadable_ = true;
    return fail("an element of a long group does not convert quietly");
  }

  // Whether the translation's outcome stands as the whole conversion's would: every element was read,
  // or, when the translation failed before it read them all, the rest would convert (the whole
  // conversion would have met them before any translation).
  bool outcome_stands(bool translated) {
    if (unreadable_) return false;
    if (translated) return read_ == size();
    for (std::size_t i = read_; i < size(); ++i) {
      if (!element_at(i)) return false;
    }
    return true;
  }

 private:
  std::optional<Element> element_at(std::size_t i) {
    PyObject* item = PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(i));
    if (PyDict_CheckExact(item) && PyDict_GET_SIZE(item) == 1) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      PyDict_Next(item, &pos, &key, &value);
      const std::optional<std::string_view> field = PyUnicode_Check(key) ? text_of(key) : std::nullopt;
      if (field && !field->starts_with('$')) {
        if (std::optional<std::string_view> text = exact_text(value)) return text_element(*field, *text, value);
        if (!PyList_Check(value) && !PyTuple_Check(value) && !PyDict_Check(value)) {
          value_ = nullptr;
          if (scalar_to_json_quietly(value, value_, &origins_)) return Element{*field, &value_, nullptr};
        }
      }
    }
    std::optional<Json> whole = py_to_json_quietly(item, {command_, filter_, list_}, &origins_);
    if (!whole || !whole->is_object()) return std::nullopt;
    whole_ = std::move(*whole);
    return Element{{}, nullptr, &whole_};
  }

  // The element of `field` and the exact str `str` of UTF-8 text `text`.
  Element text_element(std::string_view field, std::string_view text, PyObject* str) {
    if (value_.is_string()) {
      value_.get_ref<Json::string_t&>().assign(text);
    } else {
      value_ = text;
    }
    origins_.stand_in(str, stand_in_);
    return Element{field, &value_, nullptr, &stand_in_};
  }

  PyObject* command_;
  PyObject* filter_;
  PyObject* list_;
  const Json& in_place_of_;
  StrOrigins& origins_;
  Json value_;
  Json stand_in_;
  Json whole_;
  std::size_t read_ = 0;
  bool unreadable_ = false;
};

// The long group of a find's filter, read one element at a time (HostGroup); none where the command
// has no such group or its conversion around the group would not go quietly: the whole conversion
// then serves.
std::optional<PyObject*> translate_reading_group(RegistryObject& self, Backend backend, PyObject* command,
                                                 StrOrigins& origins) {
  if (!PyDict_CheckExact(command)) return std::nullopt;
  PyObject* filter = member_of(command, "filter").value_or(nullptr);
  if (!filter || !PyDict_CheckExact(filter)) return std::nullopt;
  const std::optional<PyObject*> any_of = member_of(filter, "$or");
  const std::optional<PyObject*> none_of = member_of(filter, "$nor");
  if (!any_of || !none_of) return std::nullopt;
  PyObject* list = long_group(*any_of) ? *any_of : long_group(*none_of) ? *none_of : nullptr;
  if (!list) return std::nullopt;
  const std::string_view op = list == *any_of ? "$or" : "$nor";
  std::optional<Json> cmd = py_to_json_quietly_leaving_out(command, list, &origins);
  if (!cmd) return std::nullopt;
  const std::string_view kind = text_member(*cmd, "kind");
  if (kind != "find" && kind != "findOne") return std::nullopt;
  HostGroup group(command, filter, list, cmd->at("filter").at(op), origins);
  Result<sql::Translation> translated = sql::translate_statements(backend, std::move(*cmd), self.core, &group);
  release(*cmd);
  if (!group.outcome_stands(translated.has_value())) return std::nullopt;
  if (!translated) return raise_core_error(translated.error());
  return translation_out(*translated, &origins);
}
#endif

// The command converted whole, translated; `origins` the strs its texts were read from, if noted.
PyObject* translate_converted(RegistryObject& self, Backend backend, Py<Json>&& cmd, StrOrigins* origins) {
  if (!cmd) return nullptr;
  Result<sql::Translation> translated = sql::translate_statements(backend, std::move(*cmd), self.core);
  // What is left of a long filter is still a tree: freed from the leaves up rather than by the destructor.
  release(*cmd);
  if (!translated) return raise_core_error(translated.error());
  return translation_out(*translated, origins);
}

// dialect_translate(backend, cmd): the backend name is parsed before the command is converted, so an
// unknown backend ("mongo" too) is reported whatever the command holds.
PyObject* dialect_translate_method(RegistryObject& self, const ArgsOf<text::kDialectTranslate>& a) {
  Py<std::string_view> name = arg::str(a, "backend");
  if (!name) return nullptr;
  Result<Backend> backend = Backend::parse(*name);
  if (!backend) return raise_core_error(backend.error());
  if (a.given("cmd") && moves_compared_values(a["cmd"])) {
    StrOrigins origins;
#ifndef Py_GIL_DISABLED
    if (std::optional<PyObject*> out = translate_reading_group(self, *backend, a["cmd"], origins)) return *out;
#endif
    return translate_converted(self, *backend, py_to_json(a["cmd"], origins), &origins);
  }
  return translate_converted(self, *backend, arg::null_default(a, "cmd"), nullptr);
}

// The aliases of the shape's JSON columns; none where the shape does not read.
std::vector<std::string_view> json_columns(const Result<sql::RowShape>& shape) {
  std::vector<std::string_view> aliases;
  if (!shape) return aliases;
  for (const sql::RowCol& column : shape->columns) {
    if (column.json) aliases.push_back(column.alias);
  }
  return aliases;
}

// The row shape argument: read where it lies when it is made of plain values (or kept from an earlier
// call with the very same shape), else converted first, which raises the conversion's error before
// anything else is read. A shape that does not read refuses after the rows are converted, as the
// restoration of converted rows refuses it.
Py<std::shared_ptr<const ShapeRead>> shape_argument(const ArgsOf<text::kRestoreRows>& a) {
  if (a.given("shape")) {
    if (std::optional<std::shared_ptr<const ShapeRead>> read = read_shape_kept(a["shape"])) return std::move(*read);
  }
  Py<Json> shape = arg::null_default(a, "shape");
  if (!shape) return raised();
  return std::make_shared<const ShapeRead>(sql::RowShape::from_value(*shape));
}

// restore_rows(shape, rows): the rows are read in place where they can be; otherwise (a shape that
// does not read, rows that would need host code or do not convert) they are converted whole first,
// which reports the errors in their usual order. The reading is held for the call: host code run
// meanwhile may restore rows by other shapes.
PyObject* restore_rows_method(RegistryObject&, const ArgsOf<text::kRestoreRows>& a) {
  Py<std::shared_ptr<const ShapeRead>> read = shape_argument(a);
  if (!read) return nullptr;
  const Result<sql::RowShape>& shape = (*read)->shape();
  if (a.given("rows") && shape) {
    if (std::optional<PyObject*> docs = restore_rows_in_place(**read, a["rows"])) return *docs;
  }
  Py<Json> rows = a.given("rows") ? rows_to_json(a["rows"], json_columns(shape)) : Json::array();
  if (!rows) return nullptr;
  if (!shape) return raise_core_error(shape.error());
  Result<Json> docs = sql::restore_rows(*shape, *rows);
  if (!docs) return raise_core_error(docs.error());
  return json_to_py(std::move(*docs));
}

PyMethodDef methods[] = {
    method<text::kDialectTranslate, dialect_translate_method>(),
    method<text::kRestoreRows, restore_rows_method>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
