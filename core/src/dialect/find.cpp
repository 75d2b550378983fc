#include "dialect/find.hpp"

#include <algorithm>

#include "dialect/columns.hpp"
#include "dialect/join.hpp"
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
  // Exactly the room a name without quote characters needs: most columns then fit the string's own
  // buffer and allocate nothing.
  out.reserve(table.size() + 1 + column.size() + 2 + (alias.empty() ? 0 : 4 + alias.size() + 2));
  out.append(table) += '.';
  d.append_quoted_ident(out, column);
  if (!alias.empty()) {
    out += " AS ";
    d.append_quoted_ident(out, alias);
  }
  return out;
}

// A whole column as the result column of the field `path`: its alias taken after `prefix`, the column
// renamed only where the alias differs from its name; JSON text read as JSON, 1/0 as booleans.
Selected whole_column(const Dialect& d, std::string_view table, const std::string& column, const std::string& path,
                      bool json, bool as_bool, AliasSet& aliases, std::string_view prefix) {
  Selected out;
  RowCol& col = out.col;
  col.alias = prefix.empty() ? aliases.take(column) : aliases.take(std::string(prefix) + column);
  col.json = json;
  col.bool_ = as_bool;
  const bool renamed = col.alias != column;
  out.sql = column_sql(d, table, column, renamed ? std::string_view(col.alias) : std::string_view());
  col.path.push_back(path);
  return out;
}

}  // namespace

Result<Selected> select_field(const Dialect& d, const Schema& schema, const std::string& name, AliasSet& aliases,
                              std::string_view table, std::string_view prefix) {
  ColumnRef ref = field_column_ref(schema, name);
  if (ref.kind == ColumnRef::Absent) return fail(fill(msg::kNoColumn, {quarnel::quoted(name), schema.collection}));
  if (ref.kind != ColumnRef::JsonPath) {
    return whole_column(d, table, ref.column, name, ref.kind == ColumnRef::JsonWhole,
                        ref.kind == ColumnRef::Plain && field_is_bool(schema, name), aliases, prefix);
  }
  if (auto ok = check_projected_path(ref, name); !ok) return failure_of(ok);
  Selected out;
  RowCol& col = out.col;
  std::string wanted = std::string(prefix) + name;
  std::ranges::replace(wanted, '.', '_');
  col.alias = aliases.take(wanted);
  col.json = true;
  col.keep = std::move(ref.segments);
  // A path's cell is always renamed.
  out.sql = column_sql(d, table, ref.column, col.alias);
  col.path.push_back(std::move(ref.column));
  return out;
}

namespace {

// The declared fields of names asked for in ascending order (a projection's names, as Kept lists
// them), found by one walk along the schema's fields, which are in the same order, rather than by a
// search each. A name out of that order is searched for.
class AscendingFields {
 public:
  explicit AscendingFields(const Schema& schema)
      : schema_(schema), at_(schema.fields.begin()), end_(schema.fields.end()) {}

  // declared_column of `name`.
  const FieldDef* declared(std::string_view name) {
    if (name < last_) return declared_column(schema_, name);
    last_ = name;
    while (at_ != end_ && std::string_view(at_->first) < name) ++at_;
    if (at_ == end_ || at_->first != name) return nullptr;
    return declared_column(name, &at_->second);
  }

 private:
  const Schema& schema_;
  FieldMap::const_iterator at_;
  FieldMap::const_iterator end_;
  std::string_view last_;
};

Status select_kept(const Dialect& d, const Schema& schema, const std::string& name, const FieldDef* def,
                   const KeptName* listed, AliasSet& aliases, const SelectedSink& place, std::string_view table,
                   std::string_view prefix) {
  // Names carry no dot: the declared fields are the ones with a column ("_id" is the caller's).
  if (!def || name == "_id") return {};
  const bool json = is_json_type(def->type);
  if (listed && !listed->keep.empty()) {
    if (!json) return {};  // a path below a value that is no JSON keeps nothing of it
    for (const std::string& path : listed->keep) {
      auto selected = select_field(d, schema, name + "." + path, aliases, table, prefix);
      if (!selected) return failure_of(selected);
      place(std::move(*selected));
    }
    return {};
  }
  Selected selected = whole_column(d, table, name, name, json, !json && field_is_bool(def), aliases, prefix);
  if (json && listed) {
    for (const std::string& path : listed->cut) {
      const std::string full = name + "." + path;
      ColumnRef ref = field_column_ref(schema, full);
      if (auto ok = check_projected_path(ref, full); !ok) return ok;
      selected.col.cut.push_back(std::move(ref.segments));
    }
  }
  place(std::move(selected));
  return {};
}

}  // namespace

Status select_kept(const Dialect& d, const Schema& schema, const Kept& kept, AliasSet& aliases, SelectedSink place,
                   std::string_view table, std::string_view prefix) {
  if (kept.open()) {
    // Every declared field but those a projection dropped; a listed one as it is listed.
    for (const auto& [name, def] : schema.fields) {
      const KeptName* listed = kept.listing(name);
      if (listed && listed->dropped) continue;
      const FieldDef* declared = declared_column(name, &def);
      if (auto ok = select_kept(d, schema, name, declared, listed, aliases, place, table, prefix); !ok) return ok;
    }
    return {};
  }
  AscendingFields fields(schema);
  for (const KeptName& listed : kept.listed()) {
    if (listed.dropped) continue;
    const FieldDef* def = fields.declared(listed.name);
    if (auto ok = select_kept(d, schema, listed.name, def, &listed, aliases, place, table, prefix); !ok) return ok;
  }
  return {};
}

namespace {

// The members of a find command the statement carries out, as `translated_slot` tells them.
constexpr std::string_view kTranslated[] = {"kind", "filter", "projection", "sort", "skip", "limit",
                                            "collection", "source", "namespace"};

// Members a find command may carry that change which documents it hands back, or what they hold, and
// that the statement does not carry out: a collation compares and orders text otherwise, "min" and
// "max" bound an index scan, "let" binds variables, "returnKey" and "showRecordId" change the
// documents, "singleBatch" and the older "maxScan" and "ntoreturn" cut them. Anything else a find may
// carry (a batch size, a hint, a comment, a time limit, read concerns) cannot change the rows.
constexpr std::string_view kUntranslated[] = {"collation", "let", "max", "maxScan", "min", "ntoreturn",
                                              "returnKey", "showRecordId", "singleBatch"};

bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

// The members that choose and shape a find's documents; null where the command lacks one (or, but
// for the filter, gives null).
struct FindMembers {
  const Json* filter = nullptr;
  const Json* projection = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;

  bool any() const { return sort || skip || limit; }
};

// A translated member's place in FindMembers; a null place for one read elsewhere (the kind, the
// location); none for any other name. Every command passes here, so a name is told by its
// length and at most two comparisons.
using Slot = const Json* FindMembers::*;

std::optional<Slot> translated_slot(std::string_view name) {
  switch (name.size()) {
    case 4:
      if (name == "sort") return &FindMembers::sort;
      if (name == "skip") return &FindMembers::skip;
      return name == "kind" ? std::optional<Slot>(nullptr) : std::nullopt;
    case 5:
      return name == "limit" ? std::optional<Slot>(&FindMembers::limit) : std::nullopt;
    case 6:
      if (name == "filter") return &FindMembers::filter;
      return name == "source" ? std::optional<Slot>(nullptr) : std::nullopt;
    case 9:
      return name == "namespace" ? std::optional<Slot>(nullptr) : std::nullopt;
    case 10:
      if (name == "projection") return &FindMembers::projection;
      return name == "collection" ? std::optional<Slot>(nullptr) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// The command's filter, projection, sort, skip and limit, read in one pass that refuses a member that would
// change the documents without the statement carrying it out: an untranslated one, and one that
// differs from a translated one only in letter case (the document store does not take it for that
// one, nor does the statement). Given as false or null, such a member changes nothing.
Result<FindMembers> read_members(std::string_view kind, const Json& command) {
  FindMembers out;
  if (!command.is_object()) return out;
  for (const auto& [name, value] : command.get_ref<const Json::object_t&>()) {
    if (auto slot = translated_slot(name)) {
      if (*slot && (*slot == &FindMembers::filter || !value.is_null())) out.*(*slot) = &value;
      continue;
    }
    if (value.is_null() || (value.is_boolean() && !value.get<bool>())) continue;
    auto untranslated = std::ranges::find_if(kUntranslated, [&](std::string_view u) { return same_but_case(name, u); });
    if (untranslated != std::end(kUntranslated)) {
      return fail(fill(msg::kFindMember, {kind, quarnel::quoted(name)}));
    }
    auto variant = std::ranges::find_if(kTranslated, [&](std::string_view t) { return same_but_case(name, t); });
    if (variant != std::end(kTranslated)) {
      return fail(fill(msg::kFindMemberCase, {kind, quarnel::quoted(name), quarnel::quoted(*variant), *variant}));
    }
  }
  return out;
}

// The rows a find keeps of the sorted ones: its "skip", then its "limit", each whole and not negative,
// refused as the $skip and $limit stages refuse them. A limit of 0 is refused: a find reads it as no
// limit, the $limit stage as none of the rows.
Result<Window> find_window(std::string_view kind, const FindMembers& members) {
  Window window;
  if (members.skip) {
    if (auto ok = window.apply("$skip", *members.skip); !ok) return failure_of(ok);
  }
  if (members.limit) {
    if (auto ok = window.apply("$limit", *members.limit); !ok) return failure_of(ok);
    if (window.limit == 0) return fail(fill(msg::kFindLimitZero, {kind}));
  }
  return window;
}

// The ORDER BY items of a find's "sort", the first key's first.
Result<std::vector<std::string>> find_order(Backend backend, const Schema& schema, std::string_view kind,
                                            const Json& sort, bool paged, std::vector<std::string>& warnings,
                                            std::vector<Json>& unsupported) {
  auto keys = read_sort(sort);
  if (!keys) return failure_of(keys);
  std::vector<std::string> items;
  items.reserve(keys->size());
  for (const SortKey& key : *keys) {
    auto mapped = append_table_order_items(backend, schema, key, items);
    if (!mapped) return failure_of(mapped);
    if (!*mapped) {
      if (paged) return fail(fill(msg::kFindSortUnmappedPaged, {kind, key.key}));
      report_unmapped_sort(key.key, warnings, unsupported);
    }
  }
  return items;
}

// " ORDER BY ..." when the find sorts, then the paging clause when it skips or limits.
Status append_order_and_page(std::string& text, const std::vector<std::string>& order, const Window& window,
                             Binder& binder) {
  for (std::size_t i = 0; i < order.size(); ++i) text.append(i == 0 ? " ORDER BY " : ", ").append(order[i]);
  if (!window.cuts()) return {};
  auto paging = limit_offset_sql(binder, window.limit, window.skip);
  if (!paging) return failure_of(paging);
  text += *paging;
  return {};
}

}  // namespace

Result<bool> append_table_order_items(Backend backend, const Schema& schema, const SortKey& key,
                                      std::vector<std::string>& items) {
  ColumnRef ref = field_column_ref(schema, key.key);
  if (ref.kind == ColumnRef::Absent) {
    // A name no row has orders nothing; a relation or a computed value the rows do not carry has no column.
    return absent_everywhere(schema, key.key);
  }
  const Dialect& d = dialect_of(backend);
  // Exactly the room of the plain item, which then mostly fits the string's own buffer.
  std::string column;
  column.reserve(2 + ref.column.size() + 2 + 5 + std::max(d.nulls_first.size(), d.nulls_last.size()));
  column += "t.";
  d.append_quoted_ident(column, ref.column);
  if (ref.kind == ColumnRef::JsonPath) {
    auto at = d.json_at(column, ref.segments, ref.is_array, key.key);
    if (!at) return failure_of(at);
    std::vector<std::string> json_items = json_order_items(backend, *at, key.desc);
    items.insert(items.end(), std::make_move_iterator(json_items.begin()), std::make_move_iterator(json_items.end()));
    return true;
  }
  if (ref.kind != ColumnRef::Plain) return false;
  d.append_order_direction(column, key.desc);
  items.push_back(std::move(column));
  return true;
}

void report_unmapped_sort(const std::string& key, std::vector<std::string>& warnings, std::vector<Json>& unsupported) {
  warnings.push_back(fill(msg::kSortUnmapped, {key}));
  unsupported.push_back(Json{{"code", "sortField"}, {"field", key}, {"reason", msg::kSortUnmappedReason}});
}

Result<std::vector<SqlStmt>> translate_find(Backend backend, const Table& table, std::string_view kind,
                                            const Json& command, std::vector<std::string>& warnings,
                                            std::vector<Json>& unsupported, Json* taken, ElementReader* reader) {
  static const Json kEmptyFilter = Json::object();
  const Dialect& d = dialect_of(backend);
  const Schema& schema = table.schema;
  auto members = read_members(kind, command);  // a refusal comes after the filter's
  const Json* filter = members ? members->filter : member(command, "filter");
  Binder binder{backend, {}};
  FilterScope scope{
      .alias = "t", .col = col_fn(schema), .binder = binder, .warnings = &warnings, .taken = taken, .reader = reader};
  auto where = scope.root(filter ? *filter : kEmptyFilter);
  if (!where) return failure_of(where);
  if (!members) return failure_of(members);
  Kept kept;
  // A find without a projection, or with an empty one, hands back whole documents.
  const Json* projection = members->projection;
  if (projection && !(projection->is_object() && projection->empty())) {
    if (auto ok = kept.project(*projection); !ok) return failure_of(ok);
  }
  Window window;
  std::vector<std::string> order;
  if (members->any()) {
    auto read = find_window(kind, *members);
    if (!read) return failure_of(read);
    window = *read;
    if (members->sort) {
      auto items = find_order(backend, schema, kind, *members->sort, window.cuts(), warnings, unsupported);
      if (!items) return failure_of(items);
      order = std::move(*items);
    }
  }
  AliasSet aliases{"__present"};
  RowShape shape;
  shape.present = "__present";
  std::string head = "SELECT ";
  if (kept.keeps_id()) {
    auto id = select_field(d, schema, "_id", aliases);
    if (!id) return failure_of(id);
    head.append(id->sql).append(", ");
    shape.columns.push_back(std::move(id->col));
  }
  auto selected = select_kept(d, schema, kept, aliases, [&head, &shape](Selected&& field) {
    head.append(field.sql).append(", ");
    shape.columns.push_back(std::move(field.col));
  });
  if (!selected) return failure_of(selected);
  head.append("t.__present AS __present FROM ").append(table.qualified(d)).append(" t");

  SqlStmt stmt;
  stmt.text = with_where(std::move(head), std::move(*where));
  if (auto ok = append_order_and_page(stmt.text, order, window, binder); !ok) return failure_of(ok);
  stmt.params = std::move(binder.params);
  stmt.row_shape = std::move(shape);
  return statements(std::move(stmt));
}

}  // namespace quarnel::sql
