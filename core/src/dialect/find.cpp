#include "dialect/find.hpp"

#include <algorithm>

#include "dialect/columns.hpp"
#include "dialect/messages.hpp"
#include "dialect/projection.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// A projected path inside a JSON column is cut out of the whole column in restoration, as the document
// store projects it (through objects and along arrays, no key where nothing is kept, a null that is
// there kept). A digit segment where the level above may be an array (any level of an array column,
// every level below the first of an object column) is refused: the document store reads it as a
// position there, and keeps it differently from any key.
Status check_projected_path(const ColumnRef& ref, std::string_view name) {
  for (std::size_t i = 0; i < ref.segments.size(); ++i) {
    const std::string& seg = ref.segments[i];
    if (seg.empty()) return fail(fill(msg::kEmptyPathSegment, {quarnel::quoted(name)}));
    if ((ref.is_array || i > 0) && is_digits(seg)) {
      return fail(fill(msg::kPositionInProjection, {quarnel::quoted(name), quarnel::quoted(seg)}));
    }
  }
  return {};
}

// "table.`column`", followed by " AS `alias`" when an alias is given.
std::string column_sql(const Dialect& d, std::string_view table, std::string_view column, std::string_view alias) {
  std::string out;
  out.reserve(table.size() + column.size() + alias.size() + 10);
  out.append(table) += '.';
  d.append_quoted_ident(out, column);
  if (!alias.empty()) {
    out += " AS ";
    d.append_quoted_ident(out, alias);
  }
  return out;
}

}  // namespace

Result<Selected> select_field(const Dialect& d, const Schema& schema, const std::string& name, AliasSet& aliases,
                              std::string_view table, std::string_view prefix) {
  ColumnRef ref = field_column_ref(schema, name);
  if (ref.kind == ColumnRef::Absent) return fail(fill(msg::kNoColumn, {quarnel::quoted(name), schema.collection}));
  Selected out;
  RowCol& col = out.col;
  if (ref.kind == ColumnRef::JsonPath) {
    if (auto ok = check_projected_path(ref, name); !ok) return failure_of(ok);
    std::string wanted = std::string(prefix) + name;
    std::ranges::replace(wanted, '.', '_');
    col.alias = aliases.take(wanted);
    col.json = true;
    col.keep = std::move(ref.segments);
  } else {
    col.alias = aliases.take(std::string(prefix) + ref.column);
    col.json = ref.kind == ColumnRef::JsonWhole;
    col.bool_ = ref.kind == ColumnRef::Plain && field_is_bool(schema, name);
  }
  // A path's cell is always renamed; a column only where its alias differs from its name.
  const bool renamed = ref.kind == ColumnRef::JsonPath || col.alias != ref.column;
  out.sql = column_sql(d, table, ref.column, renamed ? std::string_view(col.alias) : std::string_view());
  col.path.push_back(ref.kind == ColumnRef::JsonPath ? std::move(ref.column) : name);
  return out;
}

namespace {

Status select_kept(const Dialect& d, const Schema& schema, const KeptName& name, AliasSet& aliases,
                   std::vector<Selected>& out, std::string_view table, std::string_view prefix) {
  // Names carry no dot: the declared fields are the ones with a column ("_id" is the caller's).
  if (name.dropped || name.name == "_id" || !has_column(schema, name.name)) return {};
  const bool json = is_json_type(schema.field(name.name)->type);
  if (!name.keep.empty()) {
    if (!json) return {};  // a path below a value that is no JSON keeps nothing of it
    for (const std::string& path : name.keep) {
      auto selected = select_field(d, schema, name.name + "." + path, aliases, table, prefix);
      if (!selected) return failure_of(selected);
      out.push_back(std::move(*selected));
    }
    return {};
  }
  auto selected = select_field(d, schema, name.name, aliases, table, prefix);
  if (!selected) return failure_of(selected);
  if (json) {
    for (const std::string& path : name.cut) {
      const std::string full = name.name + "." + path;
      ColumnRef ref = field_column_ref(schema, full);
      if (auto ok = check_projected_path(ref, full); !ok) return ok;
      selected->col.cut.push_back(std::move(ref.segments));
    }
  }
  out.push_back(std::move(*selected));
  return {};
}

}  // namespace

Result<std::vector<Selected>> select_kept(const Dialect& d, const Schema& schema, const Kept& kept,
                                          AliasSet& aliases, std::string_view table, std::string_view prefix) {
  std::vector<Selected> out;
  out.reserve(kept.open() ? schema.fields.size() : kept.listed().size());
  if (kept.open()) {
    for (const auto& [name, def] : schema.fields) {
      if (auto ok = select_kept(d, schema, kept.of(name), aliases, out, table, prefix); !ok) return failure_of(ok);
    }
    return out;
  }
  for (const KeptName& name : kept.listed()) {
    if (auto ok = select_kept(d, schema, name, aliases, out, table, prefix); !ok) return failure_of(ok);
  }
  return out;
}

Result<std::vector<SqlStmt>> translate_find(Backend backend, const Table& table, const Json& filter,
                                            const Json* projection, std::vector<std::string>& warnings, Json* taken,
                                            ElementReader* reader) {
  const Dialect& d = dialect_of(backend);
  const Schema& schema = table.schema;
  Binder binder{backend, {}};
  FilterScope scope{
      .alias = "t", .col = col_fn(schema), .binder = binder, .warnings = &warnings, .taken = taken, .reader = reader};
  auto where = scope.root(filter);
  if (!where) return failure_of(where);
  Kept kept;
  // A find without a projection, or with an empty one, hands back whole documents.
  if (given(projection) && !(projection->is_object() && projection->empty())) {
    if (auto ok = kept.project(*projection); !ok) return failure_of(ok);
  }
  AliasSet aliases{"__present"};
  RowShape shape;
  shape.present = "__present";
  std::string columns;
  if (kept.keeps_id()) {
    auto id = select_field(d, schema, "_id", aliases);
    if (!id) return failure_of(id);
    columns += id->sql + ", ";
    shape.columns.push_back(std::move(id->col));
  }
  auto selected = select_kept(d, schema, kept, aliases);
  if (!selected) return failure_of(selected);
  for (Selected& field : *selected) {
    columns += field.sql + ", ";
    shape.columns.push_back(std::move(field.col));
  }
  columns += "t.__present AS __present";

  SqlStmt stmt;
  stmt.text = with_where("SELECT " + columns + " FROM " + table.qualified(d) + " t", std::move(*where));
  stmt.params = std::move(binder.params);
  stmt.row_shape = std::move(shape);
  return statements(std::move(stmt));
}

}  // namespace quarnel::sql
