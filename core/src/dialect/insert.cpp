#include "dialect/insert.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "ascending_lookup.hpp"
#include "dialect/messages.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

const Json& value_of(const Json& doc, std::string_view key) {
  static const Json kNull;
  const Json* value = member(doc, key);
  return value ? *value : kNull;
}

bool has_id(const Json& doc) { return !value_of(doc, "_id").is_null(); }

// A column a statement writes, its field looked up once for every row (null: "_id" undeclared, or
// the present list).
struct WrittenColumn {
  std::string_view name;
  const FieldDef* def;
  bool present;  // "__present": each row's present list
};

std::vector<WrittenColumn> written_columns(const Schema& schema, const std::vector<std::string>& cols) {
  std::vector<WrittenColumn> out;
  out.reserve(cols.size());
  AscendingLookup fields(schema.fields);
  for (const auto& col : cols) {
    const bool present = col == "__present";
    out.push_back({col, present ? nullptr : fields.find(col), present});
  }
  return out;
}

// The cells of one written document, read column after column. A document handed over gives its
// cells and its present list up to the bound values, moved rather than copied: each is bound once.
class RowCells {
 public:
  RowCells(const Json& doc, const std::string& present) : present_(&present) {
    if (doc.is_object()) members_.emplace(doc.get_ref<const Json::object_t&>());
  }
  RowCells(Json& doc, std::string& present) : RowCells(std::as_const(doc), std::as_const(present)) {
    taken_present_ = &present;
  }

  // The placeholder of the column's cell: its written value, or the row's present list.
  std::string bind(Binder& binder, const WrittenColumn& col) {
    if (col.present) return binder.bind(taken_present_ ? Json(std::move(*taken_present_)) : Json(*present_));
    static const Json kNull;
    const Json* value = members_ ? members_->find(col.name) : nullptr;
    if (!value) return bind_declared(binder, col.def, kNull);
    // The members are read through a const view; a document handed over is the statement's own.
    if (taken_present_ && !(col.def && is_json_type(col.def->type))) {
      return binder.bind(std::move(const_cast<Json&>(*value)));
    }
    return bind_declared(binder, col.def, *value);
  }

 private:
  std::optional<AscendingLookup<Json::object_t>> members_;
  const std::string* present_;
  std::string* taken_present_ = nullptr;  // the document was handed over
};

// The placeholders of one row: each column's written value, the present list last.
std::vector<std::string> bind_row(Binder& binder, const std::vector<WrittenColumn>& cols, const Json& doc,
                                  const std::string& present) {
  RowCells cells(doc, present);
  std::vector<std::string> row;
  row.reserve(cols.size());
  for (const auto& col : cols) row.push_back(cells.bind(binder, col));
  return row;
}

// The placeholders of one row written as "(ph, ph, ...)" at the end of `out`.
void append_row(std::string& out, Binder& binder, const std::vector<WrittenColumn>& cols, RowCells cells) {
  out += '(';
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += cells.bind(binder, cols[i]);
  }
  out += ')';
}

// ON CONFLICT ("_id") DO UPDATE: every written column but "_id" takes the new row's value.
std::string with_conflict_override(const Dialect& d, std::string text, const std::vector<std::string>& cols) {
  std::vector<std::string> sets;
  for (const auto& col : cols) {
    if (col != "_id") sets.push_back(d.quote_ident(col) + " = EXCLUDED." + d.quote_ident(col));
  }
  return text + " ON CONFLICT (" + d.quote_ident("_id") + ") DO UPDATE SET " + join_sql(sets);
}

// Without ON CONFLICT: one UPDATE per document of the row with its "_id", then one INSERT of the
// documents whose "_id" is not there yet.
std::vector<SqlStmt> upsert_by_id_statements(Backend backend, const Table& table, const std::vector<std::string>& cols,
                                             const Json::array_t& docs, const std::vector<std::string>& presents) {
  const Dialect& d = dialect_of(backend);
  std::string tname = table.qualified(d);
  const std::vector<WrittenColumn> written = written_columns(table.schema, cols);
  std::vector<SqlStmt> stmts;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    Binder binder{backend, {}};
    std::vector<std::string> sets;
    RowCells cells(docs[i], presents[i]);
    for (const auto& col : written) {
      if (col.name == "_id") continue;
      sets.push_back(d.quote_ident(col.name) + " = " + cells.bind(binder, col));
    }
    std::string where = " WHERE t." + d.quote_ident("_id") + " = " + binder.bind(value_of(docs[i], "_id"));
    stmts.push_back(write_stmt("UPDATE " + tname + " AS t SET " + join_sql(sets) + where, std::move(binder.params)));
  }
  Binder binder{backend, {}};
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < docs.size(); ++i) rows.push_back(bind_row(binder, written, docs[i], presents[i]));
  std::string insert = insert_missing(d, tname, cols, rows, {"_id"}, binder.params);
  stmts.push_back(write_stmt(std::move(insert), std::move(binder.params)));
  return stmts;
}

// The store replaces one document after another, so of the documents sharing an "_id" the last one
// is what stays. One statement cannot write a row twice (PostgreSQL refuses it, MariaDB inserts the
// new id twice): the documents without the earlier ones, in order, or none when no "_id" repeats.
// Their present lists, one per document, are kept alike.
std::optional<Json::array_t> last_of_each_id(const Json::array_t& docs, std::vector<std::string>& presents) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < docs.size(); ++i) last[id_key(value_of(docs[i], "_id"))] = i;
  if (last.size() == docs.size()) return std::nullopt;
  Json::array_t kept;
  std::vector<std::string> kept_presents;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (last[id_key(value_of(docs[i], "_id"))] != i) continue;
    kept.push_back(docs[i]);
    kept_presents.push_back(std::move(presents[i]));
  }
  presents = std::move(kept_presents);
  return kept;
}

}  // namespace

std::vector<std::string> writable_cols(const Schema& schema, const Json& doc) {
  std::vector<std::string> cols;
  if (!doc.is_object()) return cols;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_null() && schema.field(key)) cols.push_back(key);
  }
  return cols;
}

std::vector<std::string> writable_cols_union(const Schema& schema, const Json::array_t& docs) {
  std::vector<std::string> cols;
  cols.reserve(schema.fields.size() + 2);  // room for "_id" and the present list the statement adds
  for (const auto& [name, def] : schema.fields) {
    if (std::ranges::any_of(docs, [&](const Json& doc) { return !value_of(doc, name).is_null(); })) cols.push_back(name);
  }
  return cols;
}

Result<SqlStmt> build_insert(Backend backend, const Table& table, const Json& doc) {
  const Dialect& d = dialect_of(backend);
  auto present = written_present(table, doc);
  if (!present) return failure_of(present);
  std::vector<std::string> cols = writable_cols(table.schema, doc);
  if (has_id(doc) && std::ranges::find(cols, "_id") == cols.end()) cols.insert(cols.begin(), "_id");
  Binder binder{backend, {}};
  SqlStmt stmt;
  stmt.is_write = true;
  if (cols.empty()) {
    stmt.text = "INSERT INTO " + table.qualified(d) + " (__present) VALUES (" + binder.bind(Json(*present)) + ")";
  } else {
    cols.emplace_back("__present");
    stmt.text = "INSERT INTO " + table.qualified(d) + " (" + quote_join(d, cols) + ") VALUES ";
    append_row(stmt.text, binder, written_columns(table.schema, cols), RowCells(doc, *present));
  }
  stmt.params = std::move(binder.params);
  return stmt;
}

namespace {

// `handed_over`, when given, is `given` itself, whose cells the statement may take.
Result<std::vector<SqlStmt>> insert_many(Backend backend, const Table& table, const Json::array_t& given,
                                         bool upsert_by_id, Json::array_t* handed_over) {
  const Dialect& d = dialect_of(backend);
  std::vector<std::string> presents;
  presents.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    auto present = written_present(table, given[i]);
    if (!present) return failure_of(present);
    if (upsert_by_id && !has_id(given[i])) return fail(fill(msg::kUpsertByIdNeedsId, {std::to_string(i + 1)}));
    presents.push_back(std::move(*present));
  }
  std::optional<Json::array_t> kept = upsert_by_id ? last_of_each_id(given, presents) : std::nullopt;
  const Json::array_t& docs = kept ? *kept : given;
  // A document written over an existing row replaces it whole: the columns it does not give are
  // written NULL rather than left holding the old row's values.
  std::vector<std::string> cols = upsert_by_id ? document_columns(table.schema) : writable_cols_union(table.schema, docs);
  if (std::ranges::any_of(docs, has_id) && std::ranges::find(cols, "_id") == cols.end()) cols.insert(cols.begin(), "_id");
  if (cols.empty()) return fail(std::string(msg::kInsertManyNoColumns));
  cols.emplace_back("__present");
  if (upsert_by_id && !d.native_upsert) return upsert_by_id_statements(backend, table, cols, docs, presents);

  Binder binder{backend, {}};
  binder.make_room(docs.size() * cols.size());
  const std::vector<WrittenColumn> written = written_columns(table.schema, cols);
  std::string text = "INSERT INTO " + table.qualified(d) + " (" + quote_join(d, cols) + ") VALUES ";
  // Each cell is bound once: a document handed over (and not copied to drop an earlier one of the
  // same "_id") gives its cells up.
  Json::array_t* taken = kept ? nullptr : handed_over;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i) text += ", ";
    append_row(text, binder, written, taken ? RowCells((*taken)[i], presents[i]) : RowCells(docs[i], presents[i]));
  }
  if (upsert_by_id) text = with_conflict_override(d, std::move(text), cols);
  return statements(write_stmt(std::move(text), std::move(binder.params)));
}

}  // namespace

Result<std::vector<SqlStmt>> build_insert_many(Backend backend, const Table& table, const Json::array_t& docs,
                                               bool upsert_by_id) {
  return insert_many(backend, table, docs, upsert_by_id, nullptr);
}

Result<std::vector<SqlStmt>> build_insert_many(Backend backend, const Table& table, Json::array_t&& docs,
                                               bool upsert_by_id) {
  return insert_many(backend, table, docs, upsert_by_id, &docs);
}

std::string insert_missing(const Dialect& d, const std::string& table, const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& key,
                           const std::vector<Json>& params) {
  std::string values;
  std::size_t cell = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    values += r ? " UNION ALL SELECT " : "SELECT ";
    for (std::size_t c = 0; c < columns.size(); ++c, ++cell) {
      bool text = !d.selected_text_tpl.empty() && cell < params.size() && params[cell].is_string();
      values += (c ? ", " : "") + (text ? fill(d.selected_text_tpl, {rows[r][c]}) : rows[r][c]);
      if (r == 0) values += " AS " + d.quote_ident(columns[c]);
    }
  }
  std::string on;
  for (const auto& k : key) on += std::string(on.empty() ? "" : " AND ") + "e." + d.quote_ident(k) + " = v." + d.quote_ident(k);
  return "INSERT INTO " + table + " (" + quote_join(d, columns) + ") SELECT v.* FROM (" + values + ") AS v LEFT JOIN " +
         table + " AS e ON " + on + " WHERE e." + d.quote_ident(key.front()) + " IS NULL";
}

}  // namespace quarnel::sql
