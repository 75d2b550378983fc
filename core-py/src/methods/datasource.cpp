// Where a model's data lives: the data-source name its schema declares, and the kind of database that
// name resolves to under the host's configuration.
#include "arguments.hpp"
#include "convert.hpp"
#include "method.hpp"
#include "method_table.hpp"

namespace quarnel::py {
namespace {

PyObject* schema_datasource(RegistryObject& self, const ArgsOf<text::kSchemaDatasource>& a) {
  Py<std::string_view> name = arg::str(a, "schema_name");
  if (!name) return nullptr;
  Result<std::optional<std::string>> declared = self.core.schema_datasource(*name);
  if (!declared) return raise_core_error(declared.error());
  if (!*declared) Py_RETURN_NONE;
  return str_to_py(**declared);
}

PyObject* resolve_datasource(RegistryObject& self, const ArgsOf<text::kResolveDatasource>& a) {
  Py<std::string_view> name = arg::str(a, "schema_name");
  if (!name) return nullptr;
  // Converted before the core looks the schema up, so a bad config is reported even for an unknown one.
  Py<Json> config = arg::null_default(a, "config");
  if (!config) return nullptr;
  Result<DataSource> source = self.core.resolve_datasource(*name, *config);
  if (!source) return raise_core_error(source.error());
  return str_to_py(source->kind_name());
}

PyMethodDef methods[] = {
    method<text::kSchemaDatasource, schema_datasource>(),
    method<text::kResolveDatasource, resolve_datasource>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
