#include "dialect/update.hpp"

#include <algorithm>
#include <span>

#include "dialect/columns.hpp"
#include "dialect/messages.hpp"
#include "dialect/upsert.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// Appends the row's present list after the update: unset keys removed, set keys removed and appended
// once, so repeated updates never grow the list. Each key wraps the expression before it, in
// REPLACE(.., ',key,', ',') and, for a set key, in the backend's concatenation with 'key,': the
// wrappers' openings are written outermost first, then the innermost expression, then their closings
// innermost first, rather than each wrapper copying the whole expression again.
Status append_present_assignment(std::string& out, const Dialect& d, const std::optional<std::string>& present_of,
                                 std::span<const std::string_view> set_keys,
                                 std::span<const std::string_view> unset_keys) {
  const std::string_view concat = d.concat_tpl;  // "<open>{}<middle>{}<close>"
  const std::size_t first_hole = concat.find("{}");
  const std::size_t second_hole = concat.find("{}", first_hole + 2);
  const std::string_view concat_open = concat.substr(0, first_hole);
  const std::string_view concat_middle = concat.substr(first_hole + 2, second_hole - first_hole - 2);
  const std::string_view concat_close = concat.substr(second_hole + 2);
  std::string closings;
  std::size_t key_bytes = 0;
  for (std::string_view key : set_keys) key_bytes += 2 * key.size();
  for (std::string_view key : unset_keys) key_bytes += key.size();
  closings.reserve(key_bytes + (set_keys.size() + unset_keys.size()) * (16 + concat.size()));
  std::string framed;  // the text of one literal, its buffer kept from one key to the next
  auto append_framed = [&](std::string_view before, std::string_view key, std::string_view after) {
    framed.assign(before).append(key).append(after);
    return d.append_literal(closings, framed);
  };
  auto remove = [&](std::string_view key) -> Status {
    closings += ", ";
    if (auto ok = append_framed(",", key, ","); !ok) return ok;
    closings += ", ',')";
    return {};
  };
  for (std::string_view key : unset_keys) {
    if (auto ok = remove(key); !ok) return ok;
  }
  for (std::string_view key : set_keys) {
    if (auto ok = remove(key); !ok) return ok;
    closings += concat_middle;
    if (auto ok = append_framed("", key, ","); !ok) return ok;
    closings += concat_close;
  }
  d.append_quoted_ident(out, "__present");
  out += " = ";
  for (std::size_t i = 0; i < set_keys.size(); ++i) out.append(concat_open).append("REPLACE(");
  for (std::size_t i = 0; i < unset_keys.size(); ++i) out += "REPLACE(";
  out += "COALESCE(";
  if (present_of) {
    out += *present_of;
    out += '.';
  }
  d.append_quoted_ident(out, "__present");
  out += ", ',')";
  out += closings;
  return {};
}

// Whether the condition, or an element of its "$and", pins "_id" to `value` by plain equality.
bool pins_id(const Json& condition, const Json& value) {
  if (!condition.is_object()) return false;
  if (auto id = condition.find("_id"); id != condition.end() && !id->is_object() && compact(*id) == compact(value)) {
    return true;
  }
  auto parts = condition.find("$and");
  return parts != condition.end() && parts->is_array() &&
         std::ranges::any_of(*parts, [&](const Json& part) { return pins_id(part, value); });
}

// `also` is a further condition the updated rows meet beside the filter ("" for none).
Result<std::string> update_text(Binder& binder, const Table& table, const Json& filter, const Json& update,
                                std::string_view also = {}) {
  if (auto ok = check_id_kept(filter, update); !ok) return failure_of(ok);
  auto sets = build_assignments(binder, table, update, std::nullopt);
  if (!sets) return failure_of(sets);
  if (sets->empty()) return fail(std::string(msg::kNothingToUpdate));
  auto condition = condition_sql(binder, table.schema, filter);
  if (!condition) return failure_of(condition);
  std::string text = "UPDATE " + table.qualified(dialect_of(binder.backend)) + " AS t SET " + *sets;
  if (also.empty()) return condition->empty() ? text : text + " WHERE " + *condition;
  text += " WHERE ";
  if (!condition->empty()) text += "(" + *condition + ") AND ";
  return text += also;
}

// The session table that holds the "_id"s a findOneAndUpdate without RETURNING matched. It stands
// beside the updated table, under a name that table never has: inside the statements the temporary
// table hides a table of its own name.
std::string matched_ids_table(const Dialect& d, const Table& table) {
  std::string name = "__matched_ids";
  if (table.schema.collection == name) name += "_";
  return d.qualified_table(table.ns, name);
}

// Without RETURNING the rows are handed back by a read after the write. A read with the filter would
// miss the rows the update moved out of it (and find those it moved in), so the "_id"s the filter
// matches are kept first, in a temporary table (no length cap, unlike a list aggregated into a
// variable), the update changes those of them that still match, and the read takes them by "_id".
Result<std::vector<SqlStmt>> update_matched_then_read(Backend backend, const Table& table, const Json& filter,
                                                      const Json& update, const std::vector<std::string>& columns) {
  const Dialect& d = dialect_of(backend);
  const std::string matched = matched_ids_table(d, table);
  const std::string id = d.quote_ident("_id");
  const std::string among_matched = "t." + id + " IN (SELECT " + id + " FROM " + matched + ")";
  Binder update_binder{backend, {}};
  auto text = update_text(update_binder, table, filter, update, among_matched);
  if (!text) return failure_of(text);
  Binder capture_binder{backend, {}};
  auto where = where_of(capture_binder, table.schema, filter);
  if (!where) return failure_of(where);
  std::vector<SqlStmt> stmts;
  stmts.reserve(5);
  stmts.push_back(write_stmt("DROP TEMPORARY TABLE IF EXISTS " + matched));
  // Keyed, so that the update finds each row's id at once: unkeyed, the update's "IN" reads the whole
  // table again for every row it tests.
  stmts.push_back(write_stmt("CREATE TEMPORARY TABLE " + matched + " (PRIMARY KEY (" + id + ")) AS SELECT t." + id +
                                    " FROM " + table.qualified(d) + " t" + *where,
                                std::move(capture_binder.params)));
  stmts.push_back(write_stmt(std::move(*text), std::move(update_binder.params)));
  stmts.push_back(read_rows(backend, table, " WHERE " + among_matched, {}, columns));
  stmts.push_back(write_stmt("DROP TEMPORARY TABLE " + matched));
  return stmts;
}

}  // namespace

Result<std::string> build_assignments(Binder& binder, const Table& table, const Json& update,
                                      const std::optional<std::string>& present_of) {
  if (!update.is_object()) return fail(std::string(msg::kUpdateNotObject));
  if (update.empty()) return fail(std::string(msg::kNothingToUpdate));
  const Dialect& d = dialect_of(binder.backend);
  const Schema& schema = table.schema;
  std::string sets;
  std::vector<std::string_view> set_keys, unset_keys;
  // The operators read so far, each with its fields. Each column is assigned once: the backends
  // disagree on two assignments to one column (PostgreSQL refuses them, SQLite keeps the last, MySQL
  // applies both in turn). A name is unique within its operator's object, so it can only be met again
  // under another operator, which is looked for in the few read before it.
  std::vector<std::pair<std::string_view, const Json*>> read;
  for (const auto& [op, fields] : update.items()) {
    if (op == "$setOnInsert") continue;
    if (op != "$set" && op != "$inc" && op != "$unset") return fail(fill(msg::kUpdateOperator, {op}));
    if (!fields.is_object()) return fail(fill(msg::kOperatorNotObject, {op, compact(fields)}));
    for (const auto& [name, value] : fields.items()) {
      // A null "$set" writes NULL and keeps the key, as the document store keeps a null member.
      if (name.find('.') != std::string::npos) return fail(fill(msg::kDottedUpdate, {quarnel::quoted(name)}));
      auto checked = op == "$set"   ? check_written_field(table, name, value)
                     : op == "$inc" ? check_increment(table, name, value)
                                    : check_written_key(table, name);
      if (!checked) return failure_of(checked);
      for (const auto& [earlier, earlier_fields] : read) {
        if (earlier_fields->contains(name)) {
          return fail(fill(msg::kFieldInTwoOperators, {quarnel::quoted(name), earlier, op}));
        }
      }
      if (!sets.empty()) sets += ", ";
      d.append_quoted_ident(sets, name);
      if (op == "$unset") {
        sets += " = NULL";
        unset_keys.push_back(name);
        continue;
      }
      if (op == "$inc") {
        sets += " = COALESCE(";
        d.append_quoted_ident(sets, name);
        sets += ", 0) + ";
        sets += binder.bind(value);
      } else {
        sets += " = ";
        sets += binder.bind_field(schema, name, value);
      }
      set_keys.push_back(name);
    }
    read.emplace_back(op, &fields);
  }
  if (!set_keys.empty() || !unset_keys.empty()) {
    sets += ", ";
    if (auto ok = append_present_assignment(sets, d, present_of, set_keys, unset_keys); !ok) return failure_of(ok);
  }
  return sets;
}

Status check_id_kept(const Json& filter, const Json& update) {
  if (!update.is_object()) return {};
  for (const auto& [op, fields] : update.items()) {
    if ((op != "$set" && op != "$unset") || !fields.is_object()) continue;
    auto id = fields.find("_id");
    if (id == fields.end()) continue;
    if (op == "$set" && pins_id(filter, *id)) continue;
    return fail(fill(msg::kIdChanged, {op, compact(*id)}));
  }
  return {};
}

Result<std::vector<SqlStmt>> translate_update_many(Backend backend, const Table& table, const Json& filter,
                                                   const Json& update) {
  Binder binder{backend, {}};
  auto text = update_text(binder, table, filter, update);
  if (!text) return failure_of(text);
  return statements(write_stmt(std::move(*text), std::move(binder.params)));
}

Result<std::vector<SqlStmt>> translate_find_one_and_update(Backend backend, const Table& table, const Json& filter,
                                                           const Json& update, const Json& options) {
  const Json* upsert = member(options, "upsert");
  if (upsert && upsert->is_boolean() && upsert->get<bool>()) {
    return translate_upsert(backend, table, filter, update, options);
  }
  auto columns = returned_columns(table.schema, options);
  if (!columns) return failure_of(columns);
  const bool before = returns_before(options);
  if (!before && !dialect_of(backend).native_upsert) return update_matched_then_read(backend, table, filter, update, *columns);
  Binder binder{backend, {}};
  auto text = update_text(binder, table, filter, update);
  if (!text) return failure_of(text);
  if (before) {
    auto ahead = read_back(backend, table, filter, *columns);
    if (!ahead) return failure_of(ahead);
    return statements(std::move(*ahead), write_stmt(std::move(*text), std::move(binder.params)));
  }
  return statements(
      write_with_returning(backend, table.schema, std::move(*text), std::move(*columns), std::move(binder.params)));
}

bool returns_before(const Json& options) {
  const Json* which = member(options, "returnDocument");
  return which && which->is_string() && which->get_ref<const std::string&>() == "before";
}

SqlStmt write_with_returning(Backend backend, const Schema& schema, std::string text,
                             std::vector<std::string> columns, std::vector<Json> params) {
  text += " RETURNING ";
  text += quote_join(dialect_of(backend), columns);
  RowShape shape = returning_shape(schema, columns);
  return SqlStmt{std::move(text), std::move(params), true, std::move(shape), std::move(columns)};
}

Result<SqlStmt> read_back(Backend backend, const Table& table, const Json& filter,
                          const std::vector<std::string>& columns) {
  Binder binder{backend, {}};
  auto where = where_of(binder, table.schema, filter);
  if (!where) return failure_of(where);
  return read_rows(backend, table, *where, std::move(binder.params), columns);
}

SqlStmt read_rows(Backend backend, const Table& table, const std::string& where, std::vector<Json> params,
                  const std::vector<std::string>& columns) {
  const Dialect& d = dialect_of(backend);
  std::vector<std::string> list;
  for (const auto& col : columns) list.push_back("t." + d.quote_ident(col));
  return SqlStmt{"SELECT " + join_sql(list) + " FROM " + table.qualified(d) + " t" + where, std::move(params), false,
                 returning_shape(table.schema, columns), {}};
}

}  // namespace quarnel::sql
