#include "computes/defaults.hpp"

#include <string>
#include <utility>

#include "ascending_lookup.hpp"
#include "computes/cache.hpp"
#include "computes/compute_run.hpp"

namespace quarnel {

namespace {

std::optional<Json> non_null(Json value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

// A nested object definition: {"type": "object", "fields": <non-null>}. Only then is the value
// descended into.
const Json* nested_object_fields(const Json& definition) {
  if (!definition.is_object()) return nullptr;
  auto type = definition.find("type");
  if (type == definition.end() || !type->is_string() || type->get_ref<const std::string&>() != "object") {
    return nullptr;
  }
  auto fields = definition.find("fields");
  if (fields == definition.end() || fields->is_null()) return nullptr;
  return &*fields;
}

}  // namespace

bool lacks_value(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

std::optional<Json> field_default(const FieldDef& field) {
  if (field.default_ && !field.default_->is_null()) return *field.default_;
  return non_null(get_default(field.type));
}

std::optional<Json> raw_field_default(const Json& definition) {
  if (definition.is_string()) return non_null(get_default(definition.get_ref<const std::string&>()));
  if (!definition.is_object()) return std::nullopt;
  auto declared = definition.find("default");
  if (declared != definition.end() && !declared->is_null()) return *declared;
  auto type = definition.find("type");
  if (type == definition.end() || !type->is_string()) return std::nullopt;
  return non_null(get_default(type->get_ref<const std::string&>()));
}

void fill_nested_defaults(Json& target, const Json& definitions) {
  if (!target.is_object() || !definitions.is_object() || definitions.empty()) return;
  for (const auto& [key, definition] : definitions.items()) {
    if (lacks_value(target, key)) {
      if (auto value = raw_field_default(definition)) target[key] = std::move(*value);
    }
    const Json* nested = nested_object_fields(definition);
    if (nested == nullptr) continue;
    auto slot = target.find(key);
    if (slot != target.end() && slot->is_object()) fill_nested_defaults(*slot, *nested);
  }
}

Result<Json> apply_defaults_and_computes(Json doc, const Schema& schema, FnRegistry* fns) {
  if (!doc.is_object()) return doc;
  Json out = std::move(doc);
  // The fields come in name order, as the document's members are kept: each is looked for by stepping
  // on from the one before. A default put in goes before where the next search starts.
  AscendingLookup members(std::as_const(out).get_ref<const Json::object_t&>());
  for (const auto& [name, field] : schema.fields) {
    const Json* given = members.find(name);
    if (!given || given->is_null()) {
      if (auto value = field_default(field)) out[name] = std::move(*value);
    }
    if (field.type != "object" || !field.fields || field.fields->is_null()) continue;
    auto slot = out.find(name);
    if (slot != out.end() && slot->is_object()) fill_nested_defaults(*slot, *field.fields);
  }
  // The write path fills no computed-field type default, unlike the read path.
  if (auto called = call_sync_computes(out, schema, fns); !called) {
    return failure_of(called);
  }
  return out;
}

}  // namespace quarnel
