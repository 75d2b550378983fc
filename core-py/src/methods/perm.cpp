// What a request context may do with a model, asked directly: read and write rights, the readable and
// writable names, the owner narrowing, and the two document filters built on them. Each method looks
// the model up before it reads the context, so an unknown model is reported first.
#include "arguments.hpp"
#include "convert.hpp"
#include "method.hpp"
#include "method_table.hpp"

namespace quarnel::py {
namespace {

struct Subject {
  const Schema* schema;
  MaybeContext ctx;
};

// model, its lookup, then ctx.
template <const MethodText& T>
Py<Subject> subject(RegistryObject& self, const ArgsOf<T>& a) {
  Py<std::string_view> model = arg::str(a, "model");
  if (!model) return raised();
  Result<const Schema*> schema = self.core.get(*model);
  if (!schema) {
    raise_core_error(schema.error());
    return raised();
  }
  Py<MaybeContext> ctx = arg::context(a, "ctx");
  if (!ctx) return raised();
  return Subject{*schema, std::move(*ctx)};
}

template <const MethodText& T, bool (*Ask)(const Schema&, const MaybeContext&)>
PyObject* yes_no(RegistryObject& self, const ArgsOf<T>& a) {
  Py<Subject> s = subject(self, a);
  if (!s) return nullptr;
  return PyBool_FromLong(Ask(*s->schema, s->ctx));
}

template <const MethodText& T, NameSet (*Names)(const Schema&, const MaybeContext&)>
PyObject* names(RegistryObject& self, const ArgsOf<T>& a) {
  Py<Subject> s = subject(self, a);
  if (!s) return nullptr;
  return sorted_set(Names(*s->schema, s->ctx));
}

PyObject* filter_writable(RegistryObject& self, const ArgsOf<text::kFilterWritableData>& a) {
  Py<Subject> s = subject(self, a);
  if (!s) return nullptr;
  Py<Json> data = arg::null_default(a, "data");
  if (!data) return nullptr;
  return json_to_py(filter_writable_data(*s->schema, s->ctx, *data));
}

PyObject* merge_owner(RegistryObject& self, const ArgsOf<text::kMergeOwnerCondition>& a) {
  Py<Subject> s = subject(self, a);
  if (!s) return nullptr;
  Py<std::optional<Json>> condition = arg::optional_value(a, "condition");
  if (!condition) return nullptr;
  std::optional<Json> merged = merge_owner_condition(*s->schema, s->ctx, condition->has_value() ? &**condition : nullptr);
  if (!merged) Py_RETURN_NONE;
  return json_to_py(*merged);
}

PyMethodDef methods[] = {
    method<text::kCanRead, yes_no<text::kCanRead, can_read_schema>>(),
    method<text::kCanWrite, yes_no<text::kCanWrite, can_write_schema>>(),
    method<text::kReadableFields, names<text::kReadableFields, get_readable_fields>>(),
    method<text::kWritableFields, names<text::kWritableFields, get_writable_fields>>(),
    method<text::kReadableRelations, names<text::kReadableRelations, get_readable_relations>>(),
    method<text::kShouldInjectOwner, yes_no<text::kShouldInjectOwner, should_inject_owner_condition>>(),
    method<text::kFilterWritableData, filter_writable>(),
    method<text::kMergeOwnerCondition, merge_owner>(),
};
MethodBlock block{methods};
const BlockRegistration registration{block};

}  // namespace
}  // namespace quarnel::py
