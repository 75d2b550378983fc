// SQL for SQL data sources: a command document translated into the statements the host runs, and
// the rows the host read back rebuilt into documents by a statement's row shape.
#include "arguments.hpp"
#include "convert.hpp"
#include "datasource.hpp"
#include "dialect/restore.hpp"
#include "dialect/translate.hpp"
#include "host_rows.hpp"
#include "method.hpp"
#include "method_table.hpp"
#include "translation_to_py.hpp"

namespace quarnel::py {
namespace {

// dialect_translate(backend, cmd): the backend name is parsed before the command is converted, so an
// unknown backend ("mongo" too) is reported whatever the command holds.
PyObject* dialect_translate_method(RegistryObject& self, const ArgsOf<text::kDialectTranslate>& a) {
  Py<std::string_view> name = arg::str(a, "backend");
  if (!name) return nullptr;
  Result<Backend> backend = Backend::parse(*name);
  if (!backend) return raise_core_error(backend.error());
  Py<Json> cmd = arg::null_default(a, "cmd");
  if (!cmd) return nullptr;
  Result<sql::Translation> translated = sql::translate_statements(*backend, std::move(*cmd), self.core);
  // What is left of a long filter is still a tree: freed from the leaves up rather than by the destructor.
  release(*cmd);
  if (!translated) return raise_core_error(translated.error());
  sql::Translation& translation = *translated;
  PyObject* out = translation_to_py(std::move(translation));
  // translation_to_py reads the statements' text and values in place: their buffers are left to serve
  // the next translation.
  sql::keep_buffers(translation);
  return out;
}

// restore_rows(shape, rows): the rows are read in place where they can be; otherwise (a shape that
// does not read, rows that would need host code or do not convert) they are converted whole first,
// which reports the errors in their usual order.
PyObject* restore_rows_method(RegistryObject&, const ArgsOf<text::kRestoreRows>& a) {
  Py<Json> shape = arg::null_default(a, "shape");
  if (!shape) return nullptr;
  if (a.given("rows")) {
    Result<sql::RowShape> read = sql::RowShape::from_value(*shape);
    std::optional<PyObject*> docs = read ? restore_rows_in_place(*read, a["rows"]) : std::nullopt;
    if (docs) return *docs;
  }
  Py<Json> rows = arg::empty_array_default(a, "rows");
  if (!rows) return nullptr;
  Result<Json> docs = sql::restore_rows_json(*shape, *rows);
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
