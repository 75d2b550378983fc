#include "dialect/restore.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "dialect/messages.hpp"
#include "double_text.hpp"
#include "error.hpp"
#include "json_text.hpp"

namespace quarnel::sql {
namespace {

using Column = RootDocuments::Column;
using Level = RootDocuments::Level;
using Relation = RootDocuments::Relation;

// One row as restoration reads it: a cell per slot of the shape's CellSlots.
using Row = std::span<const Json* const>;

const Json kNull;

const Json& cell(Row row, std::size_t slot) {
  const Json* value = row[slot];
  return value ? *value : kNull;
}

// What a JSON column reads of its cell: the value of its JSON text, or nullopt where the cell is
// placed as it is (no text, or text that is no JSON or nests too deeply); `beyond_double` is set where
// the cell holds a number no double holds, as text or parsed.
std::optional<Json> read_json_cell(const Json& cell, bool& beyond_double) {
  if (!cell.is_string()) {
    beyond_double = has_non_finite(cell);
    return std::nullopt;
  }
  std::expected<Json, TextRead> parsed = json_text_value(cell.get_ref<const std::string&>());
  if (parsed) return std::move(*parsed);
  beyond_double = parsed.error() == TextRead::BeyondDouble;
  return std::nullopt;
}

std::optional<double> number_text(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = double_from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

// The boolean a cell of 1 / 0 (a number or numeric text) stands for; nullopt for any other cell.
std::optional<bool> flag_of(const Json& value) {
  std::optional<double> n;
  if (value.is_number()) n = value.get<double>();
  if (value.is_string()) n = number_text(value.get_ref<const std::string&>());
  if (n && *n == 1) return true;
  if (n && *n == 0) return false;
  return std::nullopt;
}

// The present list holds ",key," for each key the document has.
bool lists(std::optional<std::string_view> present, std::string_view key) {
  if (!present) return false;
  const std::string_view list = *present;
  for (std::size_t at = list.find(key); at != std::string_view::npos; at = list.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if (at > 0 && list[at - 1] == ',' && end < list.size() && list[end] == ',') return true;
  }
  return false;
}

bool is_direct(const RowCol& col, std::size_t depth) {
  if (col.present_list) return false;
  return col.path.size() == depth + 1 || (col.path.size() > depth + 1 && !col.is_array);
}

// The present list of a related document, from the first of its level's present-list columns that
// carries one.
std::optional<std::string_view> child_present(const Level& level, Row row) {
  for (const std::size_t place : level.present_lists) {
    const Json& listed = cell(row, level.columns[place].cell);
    if (listed.is_string()) return listed.get_ref<const std::string&>();
  }
  return std::nullopt;
}

// A cell given as 1 / true (or numeric text "1").
bool truthy(const Json& value) {
  if (std::optional<bool> flag = flag_of(value)) return *flag;
  return value.is_boolean() && value.get<bool>();
}

// Whether a document holds `value` as its member `key`: a null only when it is always written or the
// present list names the key.
bool holds_member(const Json& value, bool always, std::optional<std::string_view> present, std::string_view key) {
  return !value.is_null() || always || lists(present, key);
}

bool is_relation(const RowCol& col, std::size_t depth) {
  return col.is_array && col.path.size() > depth + 1;
}

// Rows of one relation level grouped by the key of the child id (group_key), in order of first
// appearance; a row without a child id is a child of its own, and rows where every cell of the
// relation is missing or null (no match) are left out.
DocumentGroups child_groups(const Level& level, std::span<const Row> rows) {
  const Column* id_col = level.id ? &level.columns[*level.id] : nullptr;
  DocumentGroups groups(rows.size());
  std::string key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row row = rows[i];
    if (!RootDocuments::matched(level, row)) continue;
    const Json* id = id_col ? &cell(row, id_col->cell) : nullptr;
    groups.add(i, id && !id->is_null() ? std::optional(group_key(*id, key)) : std::nullopt, key);
  }
  return groups;
}

// What an inclusion projection of `path` keeps of a stored value, as the document store projects: an
// object keeps the key the path names (the path's end keeps its value whole, null included; a key it
// lacks gives an empty object), an array keeps what each of its objects and arrays keeps, and any
// other value keeps nothing, so no key is made for it.
std::optional<Json> kept(const Json& value, std::span<const std::string> path) {
  if (path.empty()) return value;
  if (value.is_object()) {
    Json out = Json::object();
    auto it = value.find(path.front());
    if (it == value.end()) return out;
    if (auto inner = kept(*it, path.subspan(1))) out[path.front()] = std::move(*inner);
    return out;
  }
  if (!value.is_array()) return std::nullopt;
  Json out = Json::array();
  for (const Json& element : value) {
    if (!element.is_structured()) continue;
    if (auto inner = kept(element, path)) out.push_back(std::move(*inner));
  }
  return out;
}

// Lays what one projected path kept over what others kept of the same value: objects key by key,
// arrays (kept from the same array, so of the same length) element by element.
void lay_over(Json& into, Json value) {
  if (into.is_object() && value.is_object()) {
    for (auto& [key, member] : value.items()) {
      auto it = into.find(key);
      if (it == into.end()) {
        into[key] = std::move(member);
      } else {
        lay_over(*it, std::move(member));
      }
    }
    return;
  }
  if (into.is_array() && value.is_array() && into.size() == value.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) lay_over(into[i], std::move(value[i]));
    return;
  }
  into = std::move(value);
}

// A projected path inside a JSON column: the key is made only when the projection keeps something.
void place_kept(Json& doc, std::span<const std::string> path, const Json& value, std::span<const std::string> keep) {
  if (path.empty() || !doc.is_object()) return;
  auto projected = kept(value, keep);
  if (!projected) return;
  Json* at = &doc;
  for (const std::string& key : path.first(path.size() - 1)) {
    auto it = at->find(key);
    if (it == at->end()) it = at->emplace(key, Json::object()).first;
    if (!it->is_object()) return;
    at = &*it;
  }
  auto it = at->find(path.back());
  if (it == at->end()) {
    (*at)[path.back()] = std::move(*projected);
  } else {
    lay_over(*it, std::move(*projected));
  }
}

// Removes what an exclusion of `path` removes from a stored value, as the document store does: an
// object loses the key at the path's end and is cut further below the keys on the way, an array has
// each of its objects cut (an array inside it stays as it is), and any other value stays.
void cut_path(Json& value, std::span<const std::string> path) {
  if (path.empty()) return;
  if (value.is_array()) {
    for (Json& element : value) {
      if (element.is_object()) cut_path(element, path);
    }
    return;
  }
  if (!value.is_object()) return;
  auto it = value.find(path.front());
  if (it == value.end()) return;
  if (path.size() == 1) {
    value.erase(it);
  } else {
    cut_path(*it, path.subspan(1));
  }
}

Result<Json> build_object(std::span<const Level> levels, const Level& level, std::span<const Column> columns,
                          std::span<const Row> rows, std::size_t depth, std::optional<std::string_view> present);

Status place_relation(Json& doc, std::span<const Level> levels, const Relation& relation, std::span<const Row> rows,
                      std::size_t depth) {
  const Level& level = levels[relation.level];
  Json children = Json::array();
  DocumentGroups groups = child_groups(level, rows);
  std::vector<Row> child_rows;
  for (const auto& group : groups.groups()) {
    child_rows.clear();
    for (std::size_t i : group) child_rows.push_back(rows[i]);
    Result<Json> child =
        build_object(levels, level, level.columns, child_rows, depth + 1, child_present(level, child_rows.front()));
    if (!child) return failure_of(std::move(child));
    children.push_back(std::move(*child));
    // A "one" relation keeps its first child: the others are not built.
    if (relation.one) break;
  }
  const std::string& name = relation.name();
  if (relation.one) {
    // As `$unwind` keeping empty arrays does: a "one" relation without a match is left out.
    if (!children.empty()) doc[name] = std::move(children.front());
  } else {
    doc[name] = std::move(children);
  }
  return {};
}

// Places one value along `path` into `doc` (an object): nested objects are created as needed, a null
// is written only with `always` or when the present list lists the key being set.
void merge_path(Json& doc, std::span<const std::string> path, Json value, std::optional<std::string_view> present,
                bool always) {
  if (path.empty() || !doc.is_object()) return;
  const std::string& key = path.front();
  if (path.size() > 1) {
    auto it = doc.find(key);
    if (it == doc.end()) it = doc.emplace(key, Json::object()).first;
    // The present list names the document's own keys only: below them `always` decides.
    if (it->is_object()) merge_path(*it, path.subspan(1), std::move(value), std::nullopt, always);
    return;
  }
  if (holds_member(value, always, present, key)) {
    // Columns mostly come in key order, so the key is tried after the last one first.
    auto& members = doc.get_ref<Json::object_t&>();
    members.emplace_hint(members.cend(), key, Json())->second = std::move(value);
  }
}

// One document of `level` (its columns given apart: the root's are held beside the levels) from the
// rows of one group at `depth` (segments already consumed).
Result<Json> build_object(std::span<const Level> levels, const Level& level, std::span<const Column> columns,
                          std::span<const Row> rows, std::size_t depth, std::optional<std::string_view> present) {
  Json doc = Json::object();
  const std::optional<Row> first = rows.empty() ? std::nullopt : std::optional<Row>(rows.front());
  for (const std::size_t place : level.direct) {
    const Column& column = columns[place];
    const RowCol& c = *column.col;
    if (!c.keep.empty()) {
      const Json& raw = first ? cell(*first, column.cell) : kNull;
      bool beyond_double = false;
      const std::optional<Json> parsed = c.json ? read_json_cell(raw, beyond_double) : std::nullopt;
      if (beyond_double) return RootDocuments::refused(c);
      place_kept(doc, std::span(c.path).subspan(depth), parsed ? *parsed : raw, c.keep);
      continue;
    }
    RootDocuments::Member member = RootDocuments::member_of(column, first.value_or(Row()));
    if (member.beyond_double) return RootDocuments::refused(c);
    Json value = member.take();
    for (const auto& path : c.cut) cut_path(value, path);
    merge_path(doc, std::span(c.path).subspan(depth), std::move(value), present, member.always);
  }
  for (const Relation& relation : level.relations) {
    if (Status placed = place_relation(doc, levels, relation, rows, depth); !placed) {
      return failure_of(std::move(placed));
    }
  }
  return doc;
}

// Whether a level is flat, and its members in key order where it is (see Level::flat); its relations'
// levels are found first.
void find_members(RowList<Level>& levels, std::size_t at, std::span<const Column> columns, std::size_t depth) {
  Level& level = levels[at];
  RowList<Level::Entry> members;
  members.reserve(level.direct.size() + level.relations.size());
  for (const std::size_t place : level.direct) {
    const RowCol& c = *columns[place].col;
    if (c.path.size() != depth + 1 || !c.keep.empty() || !c.cut.empty()) return;
    members.push_back({c.path[depth], place, nullptr});
  }
  for (const Relation& relation : level.relations) {
    if (!levels[relation.level].flat) return;
    members.push_back({relation.name(), std::nullopt, &relation});
  }
  std::ranges::stable_sort(members, std::less<>(), &Level::Entry::key);
  // Two members of one key take turns in one place: the tree decides between them.
  if (std::ranges::adjacent_find(members, std::equal_to<>(), &Level::Entry::key) != members.end()) return;
  level.flat = true;
  level.members = std::move(members);
}

// Growing the list of levels moves each level's columns without moving the columns themselves, so the
// columns a level is being made of stay where they are while the levels below it are added.
static_assert(std::is_nothrow_move_constructible_v<Level>);

// The level of `columns` at `depth` into levels[at], and below it the levels of its relations.
void make_level(RowList<Level>& levels, std::size_t at, std::span<const Column> columns, std::size_t depth) {
  std::optional<TextNumbers> relation_of_name;  // made at the first relation's column
  RowList<RowList<Column>> relation_columns;
  for (std::size_t place = 0; place < columns.size(); ++place) {
    const RowCol& c = *columns[place].col;
    if (is_direct(c, depth)) levels[at].direct.push_back(place);
    if (!is_relation(c, depth)) continue;
    if (!relation_of_name) relation_of_name.emplace(columns.size() - place);
    const auto [relation, fresh] = relation_of_name->number(c.path[depth]);
    if (fresh) {
      const bool one = c.ones.size() > depth ? c.ones[depth] : c.one;
      levels[at].relations.push_back({columns[place].col, depth, one, 0});
      relation_columns.emplace_back();
    }
    relation_columns[relation].push_back(columns[place]);
  }
  for (std::size_t r = 0; r < relation_columns.size(); ++r) {
    const std::size_t child = levels.size();
    levels[at].relations[r].level = child;
    levels.emplace_back();
    Level& level = levels.back();
    level.columns = std::move(relation_columns[r]);
    for (std::size_t place = 0; place < level.columns.size(); ++place) {
      const RowCol& c = *level.columns[place].col;
      if (c.path.size() != depth + 2) continue;
      if (!level.id && c.path[depth + 1] == "_id") level.id = place;
      if (c.present_list) level.present_lists.push_back(place);
    }
    make_level(levels, child, levels[child].columns, depth + 1);
  }
  find_members(levels, at, columns, depth);
}

}  // namespace

std::string_view group_key(const Json& id, std::string& into) {
  if (id.is_string()) return string_group_key(id.get_ref<const std::string&>(), into);
  into = compact(id);
  return into;
}

std::string_view string_group_key(std::string_view id, std::string& into) {
  into.clear();
  into.reserve(id.size() + 1);
  into += 's';
  into += id;
  return into;
}

bool RootDocuments::matched(const Level& level, Row row) {
  return std::ranges::any_of(level.columns, [&](const Column& c) { return !cell(row, c.cell).is_null(); });
}

DocumentGroups RootDocuments::related_groups(const Level& level, std::span<const Row> rows) {
  return child_groups(level, rows);
}

std::optional<std::string_view> RootDocuments::related_present(const Level& level, Row first) {
  return child_present(level, first);
}

const RowCol* root_id_column(const RowShape& shape) {
  for (const auto& c : shape.columns) {
    if (!c.is_array && c.path.size() == 1 && c.path[0] == "_id") return &c;
  }
  return nullptr;
}

void DocumentGroups::add(std::size_t row, std::optional<std::string_view> key, std::string& spill) {
  ++added_;
  if (!key || index_.add(row, *key, spill)) starts_.push_back(row);
}

RowList<std::span<const std::size_t>> DocumentGroups::groups() {
  grouped_.clear();
  grouped_.reserve(added_);  // never moves below, so the spans stay valid
  RowList<std::span<const std::size_t>> out;
  out.reserve(starts_.size());
  for (const std::size_t start : starts_) {
    const std::size_t from = grouped_.size();
    for (std::size_t row = start; row != kNoRow; row = index_.next_row(row)) grouped_.push_back(row);
    out.push_back(std::span(grouped_).subspan(from));
  }
  return out;
}

namespace {

// The aliases a shape names, each as often as it names it.
std::size_t aliases_named(const RowShape& shape) {
  std::size_t named = shape.present ? 1 : 0;
  for (const auto& c : shape.columns) named += c.present_by.empty() ? 1 : 2;
  return named;
}

}  // namespace

CellSlots::CellSlots(const RowShape& shape) : slots_(aliases_named(shape)) {
  aliases_.reserve(aliases_named(shape));
  for (const auto& c : shape.columns) {
    add(c.alias);
    if (!c.present_by.empty()) add(c.present_by);
  }
  if (shape.present) add(*shape.present);
}

std::size_t CellSlots::add(std::string_view alias) {
  const auto [slot, fresh] = slots_.number(alias);
  if (fresh) aliases_.push_back(alias);
  return slot;
}

std::optional<std::size_t> CellSlots::slot(std::string_view alias) const { return slots_.find(alias); }

RootDocuments::RootDocuments(const RowShape& shape) : shape_(shape), slots_(shape) {
  columns_.reserve(shape.columns.size());
  for (const auto& c : shape.columns) {
    std::optional<std::size_t> present_by;
    if (!c.present_by.empty()) present_by = slots_.slot(c.present_by);
    columns_.push_back({&c, *slots_.slot(c.alias), present_by, c.json, c.always, c.bool_});
  }
  if (shape.present) present_ = slots_.slot(*shape.present);
  levels_.reserve(columns_.size() + 1);  // a level below the root has a column at least
  levels_.emplace_back();
  make_level(levels_, 0, columns_, 0);
  find_flat_order();
  if (flat_ || levels_.front().flat) find_cell_uses();
}

void RootDocuments::find_flat_order() {
  const bool members_only = std::ranges::all_of(shape_.columns, [](const RowCol& c) {
    return c.path.size() == 1 && !c.present_list && c.keep.empty() && c.cut.empty();
  });
  if (!members_only) return;
  std::vector<std::size_t> order(columns_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](std::size_t i) -> const std::string& { return columns_[i].col->path.front(); };
  std::ranges::sort(order, std::less<>(), key);
  // Two columns of one key take turns in one member: restore() decides between them.
  if (std::ranges::adjacent_find(order, std::equal_to<>(), key) != order.end()) return;
  flat_ = true;
  flat_order_ = std::move(order);
  for (std::size_t i : flat_order_) flat_keys_.push_back(key(i));
}

void RootDocuments::find_cell_uses() {
  std::vector<std::optional<CellUse>> uses(slots_.size());
  auto use = [&](std::size_t slot, CellUse as) {
    uses[slot] = !uses[slot] || *uses[slot] == as ? as : CellUse::Read;
  };
  for (const Column& column : columns_) {
    const RowCol& c = *column.col;
    use(column.cell, c.bool_ || c.present_list ? CellUse::Read : c.json ? CellUse::Parsed : CellUse::AsIs);
    if (column.present_by) use(*column.present_by, CellUse::Read);
  }
  if (present_) use(*present_, CellUse::Read);
  // A relation's child id is read for its grouping key.
  for (const Level& level : levels_) {
    if (level.id) use(level.columns[*level.id].cell, CellUse::Read);
  }
  uses_.clear();
  for (const std::optional<CellUse>& slot_use : uses) uses_.push_back(slot_use.value_or(CellUse::Read));
}

std::optional<std::string_view> RootDocuments::present_list(std::span<const Json* const> first) const {
  if (!present_ || first.empty()) return std::nullopt;
  const Json& listed = cell(first, *present_);
  if (!listed.is_string()) return std::nullopt;
  return listed.get_ref<const std::string&>();
}

RootDocuments::Member RootDocuments::member_of(const Column& column, std::span<const Json* const> first) {
  const bool row = !first.empty();
  const Json& raw = row ? cell(first, column.cell) : kNull;
  Member member{&raw, std::nullopt};
  if (column.json) member.made = read_json_cell(raw, member.beyond_double);
  // JSON text "null" is a null that is there: a missing key or path gives no text at all.
  member.always = column.always || (column.json && !raw.is_null() && member.value().is_null());
  if (column.present_by) member.always = row && truthy(cell(first, *column.present_by));
  if (column.flag) {
    if (std::optional<bool> flag = flag_of(member.value())) member.made = *flag;
  }
  return member;
}

std::unexpected<std::string> RootDocuments::refused(const RowCol& col) {
  return fail(fill(msg::kJsonCellBeyondDouble, {col.alias}));
}

bool RootDocuments::Member::written(std::optional<std::string_view> present, std::string_view key) const {
  return holds_member(value(), always, present, key);
}

Result<Json> RootDocuments::restore(std::span<const Json* const> cells) const {
  const std::size_t width = slots_.size();
  std::vector<Row> rows;
  if (width > 0) {
    rows.reserve(cells.size() / width);
    for (std::size_t at = 0; at + width <= cells.size(); at += width) rows.push_back(cells.subspan(at, width));
  }
  return build_object(levels_, levels_.front(), columns_, rows, 0, present_list(rows.empty() ? Row() : rows.front()));
}

namespace {

// The cells of one row by slot, appended to `cells`.
void append_cells(const Json& row, const CellSlots& slots, std::vector<const Json*>& cells) {
  for (const std::string_view alias : slots.aliases()) {
    auto it = row.is_object() ? row.find(alias) : row.end();
    cells.push_back(it == row.end() ? nullptr : &*it);
  }
}

}  // namespace

Result<Json> restore_rows(const RowShape& shape, const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  const RowCol* id_col = root_id_column(shape);
  DocumentGroups groups(rows.size());
  std::string key;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    auto id = id_col && row.is_object() ? row.find(id_col->alias) : row.end();
    groups.add(i, id == row.end() ? std::nullopt : std::optional(group_key(*id, key)), key);
  }
  const RootDocuments documents(shape);
  std::vector<const Json*> cells;
  for (const auto& group : groups.groups()) {
    cells.clear();
    for (std::size_t i : group) append_cells(rows[i], documents.slots(), cells);
    Result<Json> document = documents.restore(cells);
    if (!document) return document;
    out.push_back(std::move(*document));
  }
  return out;
}

Result<Json> restore_rows_json(const Json& shape, const Json& rows) {
  auto read = RowShape::from_value(shape);
  if (!read) return failure_of(read);
  return restore_rows(*read, rows);
}

}  // namespace quarnel::sql
