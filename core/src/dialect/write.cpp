/*
 * Turns a write command into SQL statements: `translate_write` finds the table, reads "kind" and
 * hands the command to the insert, delete, update or findOneAndUpdate builder. It also holds the
 * checks and helpers those builders share. Written keys and values are checked against the schema,
 * and the comma-delimited present list is built during that same check pass. The columns and row
 * shape of handed-back rows come from the projection, and filters become conditions over the alias
 * t. Each check takes a field already looked up, so a many-row write looks each key up once.
 */
#include "dialect/write.hpp"

#include <cmath>
#include <cstdint>
#include <set>

#include "ascending_lookup.hpp"
#include "dialect/columns.hpp"
#include "dialect/filter.hpp"
#include "dialect/insert.hpp"
#include "dialect/messages.hpp"
#include "dialect/update.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// A whole number that a 64-bit signed integer column holds exactly (5.0 included).
bool is_int64(const Json& value) {
  // An unsigned value fits only up to INT64_MAX; any signed integer the JSON holds already fits.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double v = value.get<double>();
  // A float counts only when finite and whole and within [-2^63, 2^63): 5.0 passes, 5.5 fails the
  // trunc test, and 1e19 fails the upper bound.
  return std::isfinite(v) && std::trunc(v) == v && v >= -0x1p63 && v < 0x1p63;
}

// The static empty object gives a reference that outlives the call, so a missing "filter",
// "update", "doc" or "options" reads as {}.
const Json& or_empty_object(const Json* value) {
  static const Json kEmpty = Json::object();
  return value ? *value : kEmpty;
}

Result<std::vector<SqlStmt>> translate_delete(Backend backend, const Table& table, const Json& filter) {
  Binder binder{backend, {}};
  // An empty filter gives no WHERE at all (`where_of` returns ""), so the DELETE then covers every
  // row of the table.
  auto where = where_of(binder, table.schema, filter);
  if (!where) return failure_of(where);
  SqlStmt stmt;
  stmt.text = fill(dialect_of(backend).delete_tpl, {table.qualified(dialect_of(backend))}) + *where;
  stmt.params = std::move(binder.params);
  stmt.is_write = true;
  return statements(std::move(stmt));
}

// `taken` is the command itself when it was handed over: its documents' cells are then moved into
// the bound values.
Result<std::vector<SqlStmt>> translate_insert_many(Backend backend, const Table& table, const Json& command,
                                                   Json* taken) {
  const Json* docs = member(command, "docs");
  // A missing, non-array or empty "docs" is refused before any statement is built.
  if (!docs || !docs->is_array() || docs->empty()) return fail(std::string(msg::kInsertManyNoDocs));
  const Json* upsert = member(command, "upsertById");
  // Only a JSON boolean true turns on the upsert; 1 or "true" leave it off.
  bool upsert_by_id = upsert && upsert->is_boolean() && upsert->get<bool>();
  // The cast is used only when the caller handed the command over, so the documents' array is
  // moved into the builder rather than copied; otherwise the const array is read in place.
  if (taken == &command) {
    return build_insert_many(backend, table, std::move(const_cast<Json&>(*docs).get_ref<Json::array_t&>()),
                             upsert_by_id);
  }
  return build_insert_many(backend, table, docs->get_ref<const Json::array_t&>(), upsert_by_id);
}

}  // namespace

Result<std::vector<SqlStmt>> translate_write(Backend backend, const Json& command, const Registry& registry,
                                             Json* taken) {
  // The table is located first, so an unknown table fails before the kind is looked at.
  auto located = locate_table(command, registry);
  if (!located) return failure_of(located);
  const Table& table = *located;
  const Json* kind_value = member(command, "kind");
  std::string_view kind;
  // A missing or non-string "kind" stays empty and falls through to the unknown-kind failure.
  if (kind_value && kind_value->is_string()) kind = kind_value->get_ref<const std::string&>();
  const Json& filter = or_empty_object(member(command, "filter"));
  const Json& update = or_empty_object(member(command, "update"));

  if (kind == "insertOne") {
    auto stmt = build_insert(backend, table, or_empty_object(member(command, "doc")));
    if (!stmt) return failure_of(stmt);
    return statements(std::move(*stmt));
  }
  if (kind == "insertMany") return translate_insert_many(backend, table, command, taken);
  if (kind == "deleteMany") return translate_delete(backend, table, filter);
  if (kind == "updateMany") return translate_update_many(backend, table, filter, update);
  if (kind == "findOneAndUpdate") {
    return translate_find_one_and_update(backend, table, filter, update,
                                         or_empty_object(member(command, "options")));
  }
  return fail(fill(msg::kUnknownWriteKind, {kind}));
}

std::string Binder::bind_field(const Schema& schema, std::string_view name, const Json& value) {
  // Each call looks the field up again; `bind_declared` is for callers that looked it up already.
  return bind_declared(*this, schema.field(name), value);
}

Json bind_value(const Schema& schema, std::string_view name, const Json& value) {
  return declared_value(schema.field(name), value);
}

Json declared_value(const FieldDef* def, const Json& value) {
  // Null, "_id", undeclared fields and non-JSON columns bind the value as given; a JSON column
  // binds its compact text.
  if (!def || !is_json_type(def->type) || value.is_null()) return value;
  return Json(compact(value));
}

std::string bind_declared(Binder& binder, const FieldDef* def, const Json& value) {
  std::string ph = binder.bind(declared_value(def, value));
  // The dialect's JSON cast follows the placeholder so the server reads the bound text as JSON,
  // null included.
  if (def && is_json_type(def->type)) ph += binder.dialect().json_cast;
  return ph;
}

namespace {

// The declared type as written; "_id" is text.
std::string_view declared_type(const FieldDef* def) { return def ? std::string_view(def->type) : "string"; }

// The checks below take the key's field looked up once (null: not declared): a written document asks
// them of every key.
Status check_key_of(const Table& table, std::string_view key, const FieldDef* def) {
  // "_id" is the one key written without a declared field.
  if (key != "_id" && !def) return fail(fill(msg::kNoColumn, {quarnel::quoted(key), table.schema.collection}));
  // The present list separates keys by commas, so a key holding one could not be told apart there.
  if (key.find(',') != std::string_view::npos) return fail(fill(msg::kCommaInWrittenKey, {quarnel::quoted(key)}));
  // The column keeps the row's present list: a field of that name would be written twice.
  if (key == "__present") return fail(fill(msg::kPresentColumnKey, {quarnel::quoted(key)}));
  return {};
}

Status wrong_written_type(std::string_view key, const FieldDef* def, const Json& value) {
  return fail(fill(msg::kWrittenType, {quarnel::quoted(key), declared_type(def), compact(value), json_type_name(value)}));
}

// A JSON column holds its declared type only: a scalar stored in an "array" column would be found
// by a later `{"tags": "red"}` on some backends and not on others. It holds JSON text, which has no
// NaN or infinity (written as JSON, they would be null).
Status check_json_column(std::string_view key, const FieldDef* def, const Json& value) {
  if (!def || !is_json_type(def->type)) return {};
  // An "array" column takes only arrays; every other JSON column takes only objects.
  if (def->type == "array" ? !value.is_array() : !value.is_object()) return wrong_written_type(key, def, value);
  if (auto path = non_finite_path(value)) return fail(fill(msg::kNonFiniteInJson, {key, *path}));
  return {};
}

Status check_field_of(const Table& table, std::string_view key, const FieldDef* def, const Json& value) {
  if (auto ok = check_key_of(table, key, def); !ok) return ok;
  // Null passes any column once the key itself is accepted.
  if (value.is_null()) return {};
  auto kind = column_kind(key, def);
  // A field with no scalar kind is a JSON column and gets the JSON checks instead.
  if (!kind) return check_json_column(key, def, value);
  if (json_kind(value) != kind) return wrong_written_type(key, def, value);
  // Integer columns also need the value to fit 64 bits exactly (`is_int64`).
  if (holds_integers(def) && !is_int64(value)) {
    return fail(fill(msg::kWrittenNotWhole, {quarnel::quoted(key), declared_type(def), compact(value)}));
  }
  return {};
}

}  // namespace

Status check_written_key(const Table& table, std::string_view key) {
  return check_key_of(table, key, table.schema.field(key));
}

Status check_written_field(const Table& table, std::string_view key, const Json& value) {
  return check_field_of(table, key, table.schema.field(key), value);
}

Status check_increment(const Table& table, std::string_view key, const Json& by) {
  const FieldDef* def = table.schema.field(key);
  if (auto ok = check_key_of(table, key, def); !ok) return ok;
  // "$inc" on a JSON column is refused before the kind check, with its own message.
  if (def && is_json_type(def->type)) return fail(fill(msg::kIncOnJson, {key}));
  std::string_view declared = declared_type(def);
  if (column_kind(key, def) != JsonKind::Number) return fail(fill(msg::kIncField, {quarnel::quoted(key), declared}));
  if (!by.is_number()) return fail(fill(msg::kIncBy, {quarnel::quoted(key), compact(by)}));
  if (holds_integers(def) && !is_int64(by)) {
    return fail(fill(msg::kIncNotWhole, {quarnel::quoted(key), declared, compact(by)}));
  }
  return {};
}

// Every key that passes the checks has a column, so the list names every key: what `present_value`
// gives, built in the same pass.
Result<std::string> written_present(const Table& table, const Json& doc) {
  // The list starts and ends with a comma, one key after each: {"a":1,"b":2} gives ",a,b,".
  std::string present = ",";
  if (doc.is_object()) {
    const auto& members = doc.get_ref<const Json::object_t&>();
    // Two for the opening comma and the possible extra one, plus each key and its trailing comma.
    std::size_t size = 2;
    for (const auto& [key, value] : members) size += key.size() + 1;
    present.reserve(size);  // grown once, rather than doubled a few times over
    AscendingLookup fields(table.schema.fields);
    for (const auto& [key, value] : members) {
      if (auto ok = check_field_of(table, key, fields.find(key), value); !ok) return failure_of(ok);
      present += key;
      present += ',';
    }
  }
  // A document with no keys, or one that is not an object, gives ",,".
  if (present.size() == 1) present += ',';
  return present;
}

std::vector<std::string> document_columns(const Schema& schema) {
  // "_id" is put first and skipped in the loop, so it appears once even when it is declared.
  std::vector<std::string> cols{"_id"};
  for (const auto& [name, def] : schema.fields) {
    if (name != "_id") cols.push_back(name);
  }
  return cols;
}

std::vector<std::string> returning_cols(const Schema& schema) {
  std::vector<std::string> cols = document_columns(schema);
  cols.emplace_back("__present");
  return cols;
}

Result<std::vector<std::string>> returned_columns(const Schema& schema, const Json& options) {
  const Json* projection = member(options, "projection");
  // With no projection given, every document column comes back, then "__present".
  if (!given(projection)) return returning_cols(schema);
  if (!projection->is_object()) return fail(fill(msg::kReturnedProjection, {compact(*projection)}));
  bool with_id = true, id_named = false;
  std::set<std::string, std::less<>> included, excluded;
  for (const auto& [key, value] : projection->items()) {
    bool shown = false;
    if (value.is_boolean()) shown = value.get<bool>();
    else if (value.is_number()) shown = value.get<double>() != 0;
    else return fail(fill(msg::kReturnedProjection, {compact(*projection)}));
    // "_id" goes into neither set, so {"_id": 0, "a": 1} is no forbidden mix.
    if (key == "_id") {
      with_id = shown;
      id_named = shown;
      continue;
    }
    if (key.find('.') != std::string::npos) return fail(fill(msg::kReturnedProjectionPath, {quarnel::quoted(key)}));
    (shown ? included : excluded).insert(key);
  }
  if (!included.empty() && !excluded.empty()) return fail(fill(msg::kReturnedProjectionMixed, {compact(*projection)}));
  // {"_id": 1} alone includes "_id" alone; beside exclusions it only keeps "_id".
  const bool inclusion = !included.empty() || (id_named && excluded.empty());
  std::vector<std::string> cols;
  if (with_id) cols.emplace_back("_id");
  for (const auto& [name, def] : schema.fields) {
    if (name == "_id") continue;
    // A projected name the schema does not declare picks no column.
    if (inclusion ? included.contains(name) : !excluded.contains(name)) cols.push_back(name);
  }
  // "__present" always comes back last, whatever the projection.
  cols.emplace_back("__present");
  return cols;
}

RowShape returning_shape(const Schema& schema, const std::vector<std::string>& columns) {
  RowShape shape;
  shape.present = "__present";
  shape.columns.reserve(columns.size());
  AscendingLookup fields(schema.fields);
  for (const auto& name : columns) {
    // The present column is named in the shape, not read as a field.
    if (name == "__present") continue;
    RowCol& col = shape.columns.emplace_back();  // made in place: a shape is made on every write
    col.alias = name;
    col.path.assign(1, name);
    const FieldDef* def = fields.find(name);
    col.json = def && is_json_type(def->type);
    // A JSON column is never treated as boolean.
    col.bool_ = !col.json && field_is_bool(def);
  }
  return shape;
}

Result<std::string> condition_sql(Binder& binder, const Schema& schema, const Json& filter) {
  // Writes pass no warnings list: a caveat a read would report fails the write instead.
  FilterScope scope{.alias = "t", .col = col_fn(schema), .binder = binder, .warnings = nullptr};
  auto where = scope.root(filter);
  if (!where) return failure_of(where);
  // A filter that yields no condition gives "" rather than its SQL.
  return where->empty() ? std::string() : std::move(where->sql);
}

Result<std::string> where_of(Binder& binder, const Schema& schema, const Json& filter) {
  auto condition = condition_sql(binder, schema, filter);
  // A failure or an empty condition passes through as it is, so no bare " WHERE " is produced.
  if (!condition || condition->empty()) return condition;
  return " WHERE " + *condition;
}

std::string join_sql(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    // The separator goes only between parts, never before the first.
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

std::string quote_join(const Dialect& d, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    // Each name is quoted by the dialect's own identifier rules.
    d.append_quoted_ident(out, name);
  }
  return out;
}

}  // namespace quarnel::sql
