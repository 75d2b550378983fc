#include "dialect/upsert.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "dialect/columns.hpp"
#include "dialect/insert.hpp"
#include "dialect/messages.hpp"
#include "dialect/update.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

using Entries = std::vector<std::pair<std::string, Json>>;

const Json* entry(const Entries& entries, std::string_view name) {
  auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.first == name; });
  return it == entries.end() ? nullptr : &it->second;
}

bool has(const Entries& entries, std::string_view name) { return entry(entries, name) != nullptr; }

// What an upsert's condition gives the row it would insert.
struct ConditionKeys {
  Entries keys;
  std::string json_path;  // the first path into a JSON column, which the row cannot be built from
};

// A condition key on a JSON column: the store copies a whole-value equality into the document it
// inserts, so it becomes an entry of the new row (its type checked with the row). A path into the
// column would be copied as a nested member: noted, to be refused. Other operators are not copied.
// Gives whether the key was a JSON column's.
bool collect_json_equality(const Schema& schema, const std::string& key, const Json& value, ConditionKeys& out) {
  const FieldDef* def = schema.field(path_root(key));
  if (!def || !is_json_type(def->type)) return false;
  if (key.find('.') != std::string::npos) {
    if (out.json_path.empty()) out.json_path = key;
    return true;
  }
  const Json* equal = &value;
  if (is_operator_object(value)) equal = member(value, "$eq");
  if (equal && !has(out.keys, key)) out.keys.emplace_back(key, *equal);
  return true;
}

// The equality conditions that name the row, in key order: the condition's own field keys, those of
// every "$and" element and those of the first "$or" alternative (a planner that knows several keys of
// the row lists them there, the first standing for the row key). An owner-narrowed condition
// {"$and": [{"_id": ...}, {"createdBy": ...}]} therefore names its row too. Equalities on JSON
// columns are entries of the new row as well (`collect_json_equality`).
Status collect_keys(const Schema& schema, const Json& condition, ConditionKeys& out) {
  for (const auto& [key, value] : condition.items()) {
    if (key == "$and" && value.is_array()) {
      for (const Json& part : value) {
        if (!part.is_object()) continue;
        if (auto ok = collect_keys(schema, part, out); !ok) return ok;
      }
      continue;
    }
    if (key == "$or" && value.is_array() && !value.empty() && value.front().is_object()) {
      if (auto ok = collect_keys(schema, value.front(), out); !ok) return ok;
      continue;
    }
    if (key.starts_with('$')) continue;
    if (collect_json_equality(schema, key, value, out)) continue;
    auto column = scalar_column(schema, key);
    if (!column) continue;
    if (value.is_object()) return fail(fill(msg::kUpsertEquality, {key}));
    if (!has(out.keys, *column)) out.keys.emplace_back(std::move(*column), value);
  }
  return {};
}

// The columns a conflict is detected on: "_id" when the condition gives it, else the fields of the
// first declared unique index whose fields the condition all gives. A bare equality on other columns
// names no unique key, and PostgreSQL and SQLite refuse ON CONFLICT without one.
std::optional<std::vector<std::string>> conflict_target(const Schema& schema, const Entries& keys) {
  if (has(keys, "_id")) return std::vector<std::string>{"_id"};
  for (const Json& index : schema.indexes) {
    const Json* options = member(index, "options");
    const Json* fields = member(index, "keys");
    if (!options || !fields || !fields->is_object() || fields->empty()) continue;
    const Json* unique = member(*options, "unique");
    if (!unique || !is_truthy(*unique)) continue;
    std::vector<std::string> target;
    for (const auto& [name, direction] : fields->items()) target.push_back(name);
    if (std::ranges::all_of(target, [&](const std::string& name) { return has(keys, name); })) return target;
  }
  return std::nullopt;
}

// Whether every row holding the key values meets the whole filter: the filter, or its one "$or" key's
// first alternative, is plain equalities on key columns. Otherwise the keyed row may exist and still
// not match, and the upsert must not change it.
bool key_implies_filter(const Json& filter, const std::vector<std::string>& target) {
  const Json* condition = &filter;
  if (auto alternatives = filter.find("$or"); filter.size() == 1 && alternatives != filter.end()) {
    if (!alternatives->is_array() || alternatives->empty() || !alternatives->front().is_object()) return false;
    condition = &alternatives->front();
  }
  return std::ranges::all_of(condition->items(), [&](const auto& item) {
    return std::ranges::find(target, item.key()) != target.end();
  });
}

// The row an upsert inserts, built as the document store builds the new document: the condition's
// equalities, then "$setOnInsert", then "$set", each over what came before. A field named by both
// operators is refused, as the store refuses it: which of the two values the row would get is no
// rule either side keeps.
Result<Entries> insert_entries(const Table& table, Entries keys, const Json& update) {
  for (const auto& [name, value] : keys) {
    if (auto ok = check_written_field(table, name, value); !ok) return failure_of(ok);
  }
  const Json* on_insert = member(update, "$setOnInsert");
  const Json* set = member(update, "$set");
  for (const Json* fields : {on_insert, set}) {
    if (!fields) continue;
    for (const auto& [name, value] : fields->items()) {
      if (name.find('.') != std::string::npos) return fail(fill(msg::kDottedUpdate, {quarnel::quoted(name)}));
      if (fields == set && on_insert && on_insert->contains(name)) {
        return fail(fill(msg::kFieldInTwoOperators, {quarnel::quoted(name), "$setOnInsert", "$set"}));
      }
      if (auto ok = check_written_field(table, name, value); !ok) return failure_of(ok);
      auto given = std::ranges::find_if(keys, [&](const auto& e) { return e.first == name; });
      if (given != keys.end()) given->second = value;
      else keys.emplace_back(name, value);
    }
  }
  return keys;
}

// The values of the inserted row, its present list last.
std::vector<std::string> bind_insert(Binder& binder, const Schema& schema, const Entries& entries,
                                     std::vector<std::string>& columns) {
  Json doc = Json::object();
  std::vector<std::string> placeholders;
  for (const auto& [name, value] : entries) {
    columns.push_back(name);
    placeholders.push_back(binder.bind_field(schema, name, value));
    doc[name] = value;
  }
  columns.emplace_back("__present");
  placeholders.push_back(binder.bind(Json(present_value(schema, doc))));
  return placeholders;
}

// {"k": value} over the conflict target: the condition that finds the keyed row.
Json key_filter(const std::vector<std::string>& target, const Entries& keys) {
  Json filter = Json::object();
  for (const auto& name : target) filter[name] = *entry(keys, name);
  return filter;
}

// What one upsert writes, checked before any statement is built.
struct Upsert {
  std::vector<std::string> target;
  Entries keys;
  Json keyed;  // the condition that finds the keyed row (`key_filter`)
  Entries inserted;
  Json conflict_update;  // {"$set": ...}: what a keyed row that meets the filter gets
  bool guarded = false;  // the keyed row may exist without meeting the filter
  bool before = false;   // the row is handed back as it was, by a read ahead of the write
  std::vector<std::string> returned;  // the columns handed back
};

// The one statement is keyed on the condition's key values: a row inserted with another key value
// would not be the row the conflict was looked for under (and the store refuses a changed "_id").
Status check_key_kept(Backend backend, const Upsert& up, const Json& ops) {
  for (const char* op : {"$set", "$setOnInsert"}) {
    const Json* fields = member(ops, op);
    if (!fields) continue;
    for (const auto& name : up.target) {
      auto assigned = fields->find(name);
      if (assigned == fields->end() || compact(*assigned) == compact(*entry(up.keys, name))) continue;
      // Without RETURNING the written row is read back by its key, so the key must still find it.
      if (!dialect_of(backend).native_upsert && std::string_view(op) == "$set") {
        return fail(fill(msg::kUpsertSetsKey, {name}));
      }
      return fail(fill(msg::kUpsertChangesKey, {op, name}));
    }
  }
  return {};
}

Result<Upsert> read_upsert(Backend backend, const Table& table, const Json& filter, const Json& update) {
  if (!filter.is_object()) return fail(std::string(msg::kUpsertFilter));
  Upsert up;
  ConditionKeys given;
  if (auto ok = collect_keys(table.schema, filter, given); !ok) return failure_of(ok);
  up.keys = std::move(given.keys);
  auto target = up.keys.empty() ? std::nullopt : conflict_target(table.schema, up.keys);
  if (!target) return fail(std::string(msg::kUpsertKey));
  if (!given.json_path.empty()) return fail(fill(msg::kUpsertJsonPath, {quarnel::quoted(given.json_path)}));
  up.target = std::move(*target);
  for (const auto& name : up.target) {
    if (entry(up.keys, name)->is_null()) return fail(fill(msg::kUpsertNullKey, {name}));
  }
  static const Json kNoOperators = Json::object();
  const Json& ops = update.is_object() ? update : kNoOperators;
  for (const auto& [op, fields] : ops.items()) {
    if (op != "$set" && op != "$setOnInsert") return fail(fill(msg::kUpsertOperator, {op}));
    if (!fields.is_object()) return fail(fill(msg::kOperatorNotObject, {op, compact(fields)}));
  }
  auto inserted = insert_entries(table, up.keys, ops);
  if (!inserted) return failure_of(inserted);
  up.inserted = std::move(*inserted);
  if (auto ok = check_key_kept(backend, up, ops); !ok) return failure_of(ok);
  if (auto ok = check_id_kept(filter, ops); !ok) return failure_of(ok);
  const Json* id = entry(up.inserted, "_id");
  if (!id || id->is_null()) return fail(std::string(msg::kUpsertNoId));
  auto set = ops.find("$set");
  up.conflict_update = Json{{"$set", set != ops.end() ? *set : Json::object()}};
  up.guarded = !key_implies_filter(filter, up.target);
  up.keyed = key_filter(up.target, up.keys);
  return up;
}

// Fails, with the database's own duplicate-key error, exactly when the keyed row exists and the whole
// filter does not hold for it: it inserts the upsert's row for that case alone. The document store
// finds no document then, inserts one and meets the same unique key.
Result<SqlStmt> conflict_guard(Backend backend, const Table& table, const Json& filter, const Upsert& up) {
  const Dialect& d = dialect_of(backend);
  Binder binder{backend, {}};
  std::vector<std::string> columns;
  std::vector<std::string> values = bind_insert(binder, table.schema, up.inserted, columns);
  auto key = condition_sql(binder, table.schema, up.keyed);
  if (!key) return failure_of(key);
  auto condition = condition_sql(binder, table.schema, filter);
  if (!condition) return failure_of(condition);
  std::string tname = table.qualified(d);
  return write_stmt("INSERT INTO " + tname + " (" + quote_join(d, columns) + ") SELECT " + join_sql(values) +
                        " FROM " + tname + " AS t WHERE " + *key + " AND (" + *condition + ") IS NOT TRUE",
                    std::move(binder.params));
}

// INSERT ... ON CONFLICT (key) DO UPDATE SET ... [WHERE filter] RETURNING, the existing row named t.
Result<SqlStmt> native_upsert(Backend backend, const Table& table, const Json& filter, const Upsert& up) {
  const Dialect& d = dialect_of(backend);
  Binder binder{backend, {}};
  std::vector<std::string> columns;
  std::vector<std::string> values = bind_insert(binder, table.schema, up.inserted, columns);
  auto sets = build_assignments(binder, table, up.conflict_update, std::string("t"));
  if (!sets) return failure_of(sets);
  if (sets->empty()) return fail(std::string(msg::kUpsertNoSet));
  std::string text = "INSERT INTO " + table.qualified(d) + " AS t (" + quote_join(d, columns) + ") VALUES (" +
                     join_sql(values) + ") ON CONFLICT (" + quote_join(d, up.target) + ") DO UPDATE SET " +
                     *sets;
  if (up.guarded) {
    auto where = where_of(binder, table.schema, filter);
    if (!where) return failure_of(where);
    text += *where;
  }
  if (up.before) return write_stmt(std::move(text), std::move(binder.params));
  return write_with_returning(backend, table.schema, std::move(text), up.returned, std::move(binder.params));
}

// The rows the upsert's update writes: the keyed row, where the whole filter holds when it says more.
Json updated_rows(const Json& filter, const Upsert& up) {
  return up.guarded ? Json{{"$and", Json::array({up.keyed, filter})}} : up.keyed;
}

// UPDATE of the keyed row where the filter holds, INSERT of the row when the key is not there yet,
// then the read-back of the keyed row alone.
Result<std::vector<SqlStmt>> update_then_insert(Backend backend, const Table& table, const Json& filter,
                                                const Upsert& up) {
  const Dialect& d = dialect_of(backend);
  std::string tname = table.qualified(d);
  Binder update_binder{backend, {}};
  auto sets = build_assignments(update_binder, table, up.conflict_update, std::nullopt);
  if (!sets) return failure_of(sets);
  if (sets->empty()) return fail(std::string(msg::kUpsertNoSet));
  auto where = where_of(update_binder, table.schema, updated_rows(filter, up));
  if (!where) return failure_of(where);
  Binder insert_binder{backend, {}};
  std::vector<std::string> columns;
  std::vector<std::string> values = bind_insert(insert_binder, table.schema, up.inserted, columns);
  std::vector<SqlStmt> stmts;
  stmts.push_back(write_stmt("UPDATE " + tname + " AS t SET " + *sets + *where, std::move(update_binder.params)));
  std::string insert = insert_missing(d, tname, columns, {values}, up.target, insert_binder.params);
  stmts.push_back(write_stmt(std::move(insert), std::move(insert_binder.params)));
  if (up.before) return stmts;
  auto back = read_back(backend, table, up.keyed, up.returned);
  if (!back) return failure_of(back);
  stmts.push_back(std::move(*back));
  return stmts;
}

}  // namespace

Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const Table& table, const Json& filter,
                                              const Json& update, const Json& options) {
  auto up = read_upsert(backend, table, filter, update);
  if (!up) return failure_of(up);
  auto returned = returned_columns(table.schema, options);
  if (!returned) return failure_of(returned);
  up->returned = std::move(*returned);
  up->before = returns_before(options);
  std::vector<SqlStmt> stmts;
  // The store hands back the matched document as it was, or none when it inserts.
  if (up->before) {
    auto before = read_back(backend, table, updated_rows(filter, *up), up->returned);
    if (!before) return failure_of(before);
    stmts.push_back(std::move(*before));
  }
  if (up->guarded) {
    auto guard = conflict_guard(backend, table, filter, *up);
    if (!guard) return failure_of(guard);
    stmts.push_back(std::move(*guard));
  }
  if (dialect_of(backend).native_upsert) {
    auto upsert = native_upsert(backend, table, filter, *up);
    if (!upsert) return failure_of(upsert);
    stmts.push_back(std::move(*upsert));
    return stmts;
  }
  auto written = update_then_insert(backend, table, filter, *up);
  if (!written) return failure_of(written);
  std::ranges::move(*written, std::back_inserter(stmts));
  return stmts;
}

}  // namespace quarnel::sql
