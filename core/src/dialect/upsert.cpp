#include "dialect/upsert.hpp"

#include <algorithm>
#include <optional>

#include "dialect/columns.hpp"
#include "dialect/insert.hpp"
#include "dialect/messages.hpp"
#include "dialect/update.hpp"
#include "dialect/write.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

using Entries = std::vector<std::pair<std::string, Json>>;

bool has(const Entries& entries, const std::string& name) {
  return std::ranges::any_of(entries, [&](const auto& e) { return e.first == name; });
}

// The object whose keys name the row: the first "$or" alternative when the filter lists some.
const Json& condition_of(const Json& filter) {
  static const Json kEmpty = Json::object();
  auto alternatives = filter.find("$or");
  if (alternatives == filter.end() || !alternatives->is_array() || alternatives->empty()) return filter;
  return alternatives->front().is_object() ? alternatives->front() : kEmpty;
}

Result<Entries> key_conditions(const Schema& schema, const Json& condition) {
  Entries keys;
  for (const auto& [key, value] : condition.items()) {
    if (key.starts_with('$')) continue;
    auto column = scalar_column(schema, key);
    if (!column) continue;
    if (value.is_object()) return fail(fill(msg::kUpsertEquality, {key}));
    if (!has(keys, *column)) keys.emplace_back(std::move(*column), value);
  }
  return keys;
}

// The columns a conflict is detected on: "_id" when the condition gives it, else the fields of the
// first declared unique index whose fields the condition all gives. A bare equality on other columns
// names no unique key, and PostgreSQL and SQLite refuse ON CONFLICT without one.
std::optional<std::vector<std::string>> conflict_target(const Schema& schema, const Entries& keys) {
  if (has(keys, "_id")) return std::vector<std::string>{"_id"};
  for (const Json& index : schema.indexes) {
    if (!index.is_object()) continue;
    auto options = index.find("options");
    auto fields = index.find("keys");
    if (options == index.end() || !options->is_object() || fields == index.end() || !fields->is_object() ||
        fields->empty()) {
      continue;
    }
    auto unique = options->find("unique");
    if (unique == options->end() || !is_truthy(*unique)) continue;
    std::vector<std::string> target;
    for (const auto& [name, direction] : fields->items()) target.push_back(name);
    if (std::ranges::all_of(target, [&](const std::string& name) { return has(keys, name); })) return target;
  }
  return std::nullopt;
}

// Key conditions, then "$setOnInsert", then "$set": the first to name a column gives its value.
Result<Entries> insert_entries(const Table& table, Entries keys, const Json& update) {
  for (const auto& [name, value] : keys) {
    if (auto ok = check_written_key(table, name); !ok) return fail(ok.error());
  }
  for (const char* op : {"$setOnInsert", "$set"}) {
    auto fields = update.find(op);
    if (fields == update.end() || !fields->is_object()) continue;
    for (const auto& [name, value] : fields->items()) {
      if (value.is_null() || has(keys, name)) continue;
      if (name.find('.') != std::string::npos) return fail(fill(msg::kDottedUpdate, {quarnel::quoted(name)}));
      if (auto ok = check_written_key(table, name); !ok) return fail(ok.error());
      keys.emplace_back(name, value);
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

}  // namespace

Result<std::vector<SqlStmt>> translate_upsert(Backend backend, const Table& table, const Json& filter,
                                              const Json& update) {
  if (!filter.is_object()) return fail(std::string(msg::kUpsertFilter));
  const Schema& schema = table.schema;
  auto keys = key_conditions(schema, condition_of(filter));
  if (!keys) return fail(keys.error());
  auto target = keys->empty() ? std::nullopt : conflict_target(schema, *keys);
  if (!target) return fail(std::string(msg::kUpsertKey));
  if (update.is_object()) {
    for (const auto& [op, fields] : update.items()) {
      if (op != "$set" && op != "$setOnInsert") return fail(fill(msg::kUpsertOperator, {op}));
    }
  }
  auto entries = insert_entries(table, *keys, update.is_object() ? update : Json::object());
  if (!entries) return fail(entries.error());

  const Dialect& d = dialect_of(backend);
  std::string tname = table.qualified(d);
  auto set = update.is_object() ? update.find("$set") : update.end();
  Json conflict_update{{"$set", update.is_object() && set != update.end() ? *set : Json::object()}};
  std::vector<std::string> columns;
  std::vector<std::string> returned = returning_cols(schema);

  if (d.native_upsert) {
    Binder binder{backend, {}};
    std::vector<std::string> values = bind_insert(binder, schema, *entries, columns);
    auto sets = build_assignments(binder, table, conflict_update,
                                  backend == Backend::Postgres ? std::optional<std::string>(tname) : std::nullopt);
    if (!sets) return fail(sets.error());
    if (sets->empty()) return fail(std::string(msg::kUpsertNoSet));
    std::string text = "INSERT INTO " + tname + " (" + quote_join(d, columns) + ") VALUES (" + join_sql(values, ", ") +
                       ") ON CONFLICT (" + quote_join(d, *target) + ") DO UPDATE SET " + join_sql(*sets, ", ");
    return std::vector<SqlStmt>{write_with_returning(backend, schema, std::move(text), returned, std::move(binder.params))};
  }

  Binder update_binder{backend, {}};
  auto sets = build_assignments(update_binder, table, conflict_update, std::nullopt);
  if (!sets) return fail(sets.error());
  if (sets->empty()) return fail(std::string(msg::kUpsertNoSet));
  std::vector<std::string> match;
  for (const auto& name : *target) {
    auto key = std::ranges::find_if(*keys, [&](const auto& e) { return e.first == name; });
    match.push_back("t." + d.quote_ident(name) + " = " + update_binder.bind(key->second));
  }
  Binder insert_binder{backend, {}};
  std::vector<std::string> values = bind_insert(insert_binder, schema, *entries, columns);
  auto back = read_back(backend, table, filter, returned);
  if (!back) return fail(back.error());
  return std::vector<SqlStmt>{
      SqlStmt{"UPDATE " + tname + " AS t SET " + join_sql(*sets, ", ") + " WHERE " + join_sql(match, " AND "),
              std::move(update_binder.params), true, std::nullopt, {}},
      SqlStmt{insert_missing(d, tname, columns, {values}, *target), std::move(insert_binder.params), true, std::nullopt, {}},
      std::move(*back)};
}

}  // namespace quarnel::sql
