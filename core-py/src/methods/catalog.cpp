// Schemas taken from an existing SQL database: definitions derived from the host's catalogue rows,
// and hand-written overlays merged into them. Neither reads nor changes the registry; the host
// registers the results itself.
#include "arguments.hpp"
#include "convert.hpp"
#include "datasource.hpp"
#include "dialect/catalog.hpp"
#include "dialect/overlay.hpp"
#include "method.hpp"
#include "method_table.hpp"

namespace quarnel::py {
namespace {

// schema_from_rows(rows, backend): the backend name is parsed before the rows are converted, so an
// unknown backend ("mongo" too) is reported whatever the rows hold.
PyObject* schema_from_rows_method(RegistryObject&, const ArgsOf<text::kSchemaFromRows>& a) {
  Py<std::string_view> name = arg::str(a, "backend");
  if (!name) return nullptr;
  Result<Backend> backend = Backend::parse(*name);
  if (!backend) return raise_core_error(backend.error());
  Py<Json> rows = arg::null_default(a, "rows");
  if (!rows) return nullptr;
  return json_to_py(sql::introspect_to_schema_json(*rows, *backend));
}

// merge_schema(base, overlay)
PyObject* merge_schema_method(RegistryObject&, const ArgsOf<text::kMergeSchema>& a) {
  Py<Json> base = arg::empty_array_default(a, "base");
  if (!base) return nullptr;
  Py<Json> overlay = arg::empty_array_default(a, "overlay");
  if (!overlay) return nullptr;
  return json_to_py(sql::merge_schema(std::move(*base), *overlay));
}

PyMethodDef methods[] = {
    method<text::kSchemaFromRows, schema_from_rows_method>(),
    method<text::kMergeSchema, merge_schema_method>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
