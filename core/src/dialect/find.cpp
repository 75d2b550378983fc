#include "dialect/find.hpp"

#include <algorithm>

#include "dialect/columns.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

bool excludes_id(const Json* projection) {
  if (!projection || !projection->is_object()) return false;
  auto id = projection->find("_id");
  if (id == projection->end()) return false;
  if (id->is_boolean()) return !id->get<bool>();
  return id->is_number_integer() && id->get<std::int64_t>() == 0;
}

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
  if (auto supported = check_projection_supported(schema, projection); !supported) return failure_of(supported);

  std::vector<std::string> fields = projection_fields(schema, projection);
  if (!excludes_id(projection) && std::ranges::find(fields, "_id") == fields.end()) {
    fields.insert(fields.begin(), "_id");
  }
  AliasSet aliases{"__present"};
  RowShape shape;
  shape.present = "__present";
  std::string columns;
  for (const auto& name : fields) {
    if (!has_column(schema, name)) continue;  // missing from every row: the server would refuse the name
    auto selected = select_field(d, schema, name, aliases);
    if (!selected) return failure_of(selected);
    columns += selected->sql + ", ";
    shape.columns.push_back(std::move(selected->col));
  }
  columns += "t.__present AS __present";

  SqlStmt stmt;
  stmt.text = with_where("SELECT " + columns + " FROM " + table.qualified(d) + " t", std::move(*where));
  stmt.params = std::move(binder.params);
  stmt.row_shape = std::move(shape);
  return statements(std::move(stmt));
}

}  // namespace quarnel::sql
