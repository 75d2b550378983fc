/*
 * Maps a schema's field paths onto the table's columns, going by `Schema::field` for each lookup.
 * "__present" is checked before any declared field and "_id" is accepted without a declaration. A
 * dotted path whose root is an "array" or "object" field becomes a path into that JSON column. Any
 * other name is matched whole, so a declared dotted name is a plain column. The kind, integer and
 * boolean tests read only the declared type text, and `present_value` builds the ",k1,k2," list
 * from a document's keys.
 */
#include "dialect/columns.hpp"

#include <algorithm>

#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

const FieldDef* json_field(const Schema& schema, std::string_view name) {
  const FieldDef* def = schema.field(name);
  return def && is_json_type(def->type) ? def : nullptr;
}

// Folds only ASCII letters, so "Boolean" matches "boolean" while a non-ASCII byte matches only
// itself. Strings of different lengths never compare equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The column that keeps each row's present list: the table's own, whatever a schema declares.
bool is_present_column(std::string_view root) { return root == "__present"; }

}  // namespace

// Every dot ends a segment, so empty segments are kept: "a..b" gives a, "", b and "a." gives a,
// "". When no dot is left, `dot - at` is huge and substr clamps it to the rest of the path.
std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = path.find('.', at);
    parts.emplace_back(path.substr(at, dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

bool is_json_type(std::string_view type) { return type == "array" || type == "object"; }

// The JSON-path test comes before the whole-path lookup. With "meta" an object field, "meta.a.b"
// gives JsonPath column "meta" with segments a and b, even if "meta.a.b" is declared too. "meta"
// alone gives JsonWhole.
ColumnRef field_column_ref(const Schema& schema, std::string_view path) {
  std::size_t dot = path.find('.');
  std::string_view root = path.substr(0, dot);
  if (is_present_column(root)) return ColumnRef::absent();
  if (dot != std::string_view::npos) {
    if (const FieldDef* def = json_field(schema, root)) {
      return {ColumnRef::JsonPath, std::string(root), def->type == "array", split_dots(path.substr(dot + 1)),
              std::nullopt};
    }
  }
  const FieldDef* def = schema.field(path);
  // An undeclared "_id" is still a string column. A declared "_id" reaches `column_kind` below,
  // which also gives String.
  if (!def) return path == "_id" ? ColumnRef::plain("_id", JsonKind::String) : ColumnRef::absent();
  if (dot == std::string_view::npos && is_json_type(def->type)) {
    return {ColumnRef::JsonWhole, std::string(path), def->type == "array", {}, std::nullopt};
  }
  return ColumnRef::plain(std::string(path), column_kind(path, def));
}

const FieldDef* declared_column(const Schema& schema, std::string_view name) {
  return is_present_column(name) ? nullptr : schema.field(name);
}

const FieldDef* declared_column(std::string_view name, const FieldDef* def) {
  return is_present_column(name) ? nullptr : def;
}

bool has_column(const Schema& schema, std::string_view path) {
  std::size_t dot = path.find('.');
  std::string_view root = path.substr(0, dot);
  if (is_present_column(root)) return false;
  if (path == "_id" || schema.field(path)) return true;
  // A path below a JSON field counts whatever its sub-keys are, since the schema declares none of
  // them.
  return dot != std::string_view::npos && json_field(schema, root);
}

Status require_column(const Schema& schema, std::string_view path) {
  if (has_column(schema, path)) return {};
  return fail(fill(msg::kNoColumn, {quarnel::quoted(path), schema.collection}));
}

std::optional<std::string> scalar_column(const Schema& schema, std::string_view path) {
  // When the path's root names a JSON field there is no scalar column. Otherwise the whole path is
  // returned, declared or not.
  if (json_field(schema, path_root(path))) return std::nullopt;
  return std::string(path);
}

bool field_is_bool(const Schema& schema, std::string_view name) { return field_is_bool(schema.field(name)); }

bool field_is_bool(const FieldDef* def) {
  return def && (ascii_iequals(def->type, "bool") || ascii_iequals(def->type, "boolean"));
}

std::optional<JsonKind> column_kind(const Schema& schema, std::string_view name) {
  return column_kind(name, schema.field(name));
}

std::optional<JsonKind> column_kind(std::string_view name, const FieldDef* def) {
  if (name == "_id") return JsonKind::String;
  if (!def) return std::nullopt;
  if (def->type == "string") return JsonKind::String;
  // These type comparisons are case-sensitive; only the boolean test ignores letter case.
  if (holds_integers(def) || def->type == "number" || def->type == "float" || def->type == "double") {
    return JsonKind::Number;
  }
  if (field_is_bool(def)) return JsonKind::Boolean;
  return std::nullopt;
}

bool holds_integers(const Schema& schema, std::string_view name) { return holds_integers(schema.field(name)); }

bool holds_integers(const FieldDef* def) { return def && (def->type == "int" || def->type == "long"); }

std::string present_value(const Schema& schema, const Json& doc) {
  std::string out = ",";
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key == "_id" || schema.field(key)) out += key + ",";
    }
  }
  // Each kept key appends "key,". For {_id, name, extra} with only name declared this gives
  // ",_id,name,". With no key kept only the leading "," remains, so the result is ",,".
  return out.size() == 1 ? ",," : out;
}

}  // namespace quarnel::sql
