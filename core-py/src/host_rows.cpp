#include "host_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "dialect/restore.hpp"
#include "dialect/shape_read.hpp"
#include "host_docs.hpp"
#include "host_form.hpp"
#include "json_text.hpp"
#include "kept_shapes.hpp"

namespace quarnel::py {
namespace {

// The slot of a row key among the cells restoration reads: inner nullopt for a cell it never reads,
// outer nullopt for a key that cannot be read in place (no str, or a str without UTF-8 text).
using KeySlot = std::optional<std::optional<std::size_t>>;

// The slots of the rows' keys, each remembered by its key object and its place in the row: the rows of
// one result mostly share their key objects in the same order, so a key is told by one comparison with
// the key at its place in the row read before, and its text is read and looked up only when it differs.
// No host code runs during the call and the rows hold their keys, so an address names one key throughout.
class KeySlots {
 public:
  explicit KeySlots(const sql::CellSlots& slots) : slots_(slots) {}

  // The slot of `key`, the row's `place`th key.
  KeySlot slot(PyObject* key, std::size_t place) {
    if (place < by_place_.size() && by_place_[place].key == key) return by_place_[place].slot;
    if (!PyUnicode_Check(key)) return std::nullopt;
    std::optional<std::string_view> text = text_of(key);
    if (!text) return std::nullopt;
    if (place >= by_place_.size()) by_place_.resize(place + 1);
    by_place_[place] = {key, slots_.slot(*text, place)};
    return by_place_[place].slot;
  }

 private:
  struct Seen {
    PyObject* key = nullptr;
    std::optional<std::size_t> slot;
  };
  const sql::CellSlots& slots_;
  std::vector<Seen> by_place_;  // the keys of the rows read so far, by place, the latest at each
};

// A row's grouping key as the whole conversion would give it, its text written into a buffer of the
// caller's. Inner nullopt: the row is a document of its own; outer nullopt: the row cannot be read in
// place.
using RowKey = std::optional<std::optional<std::string_view>>;

RowKey key_of_id(PyObject* id, PyObject* row, PyObject* rows, std::string& into) {
  if (PyUnicode_Check(id)) {
    std::optional<std::string_view> text = text_of(id);
    if (!text) return std::nullopt;
    return std::optional(sql::string_group_key(*text, into));
  }
  std::optional<Json> value = py_to_json_quietly(id, {rows, row});
  if (!value) return std::nullopt;
  return std::optional(sql::group_key(*value, into));
}

// Host objects built from what read_json_text hands over, equal to what json_to_py makes of the value
// parse_json_text gives: lists, and dicts with their keys in sorted order, a key given twice keeping
// its last value. One serves every text of a call, keeping its room.
class HostValues final : public JsonTextReader {
 public:
  explicit HostValues(KeyMemo& names) : names_(names) {}
  HostValues(const HostValues&) = delete;
  HostValues& operator=(const HostValues&) = delete;
  ~HostValues() override { clear(); }

  // Drops what a reading left (one that stopped leaves its open containers).
  void clear() {
    for (const Open& open : open_) Py_XDECREF(open.list);
    for (const Member& member : members_) Py_DECREF(member.value);
    Py_CLEAR(made_);
    open_.clear();
    members_.clear();
  }

  // The value read, a new reference.
  PyObject* take() { return std::exchange(made_, nullptr); }

  bool null() override { return place(Py_NewRef(Py_None)); }
  bool boolean(bool value) override { return place(PyBool_FromLong(value)); }
  bool whole(std::uint64_t value) override { return place(PyLong_FromUnsignedLongLong(value)); }
  bool integer(std::int64_t value) override { return place(PyLong_FromLongLong(value)); }
  bool real(double value) override { return place(PyFloat_FromDouble(value)); }
  bool text(std::string_view value) override { return place(str_to_py(value)); }
  bool start_array(std::size_t size) override {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list) open_.push_back({list, 0, members_.size(), key_});
    return list != nullptr;
  }
  bool end_array() override { return place(close().list); }
  bool start_object(std::size_t) override {
    open_.push_back({nullptr, 0, members_.size(), key_});
    return true;
  }
  bool key(std::string_view name) override {
    key_ = name;
    return true;
  }
  bool end_object() override {
    const std::size_t first = close().first_member;
    PyObject* dict = dict_of(std::span(members_).subspan(first));
    for (std::size_t i = first; i < members_.size(); ++i) Py_DECREF(members_[i].value);
    members_.resize(first);
    return place(dict);
  }
  bool value(Json&& value) override { return place(json_to_py(std::move(value), names_)); }

 private:
  struct Open {
    PyObject* list;            // null for an object
    Py_ssize_t filled;         // the list's elements placed
    std::size_t first_member;  // an object's first member in members_
    std::string_view key;      // the key it is placed under, where it is a member
  };
  struct Member {
    std::string_view key;  // in the text's parse, which outlives the reading
    PyObject* value;
  };

  // The innermost open container, closed: the key read last is again the one it is placed under.
  Open close() {
    Open open = open_.back();
    open_.pop_back();
    key_ = open.key;
    return open;
  }

  // A new value placed where the reading is: an element of the open list, a member of the open object
  // under the key just read, or the value itself. False when it could not be made.
  bool place(PyObject* made) {
    if (!made) return false;
    if (open_.empty()) {
      made_ = made;
      return true;
    }
    Open& open = open_.back();
    if (!open.list) {
      members_.push_back({key_, made});
      return true;
    }
    if (open.filled < PyList_GET_SIZE(open.list)) {
      PyList_SET_ITEM(open.list, open.filled++, made);
      return true;
    }
    const bool appended = PyList_Append(open.list, made) == 0;  // past a size the parser only bounds
    Py_DECREF(made);
    ++open.filled;
    return appended;
  }

  // A new dict of an object's members, in key order; of a key given twice, the last value.
  PyObject* dict_of(std::span<Member> members) {
    std::ranges::stable_sort(members, std::less<>(), &Member::key);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      Ref key(names_.key(members[i].key));
      if (!key || PyDict_SetItem(dict.get(), key.get(), members[i].value) != 0) return nullptr;
    }
    return Py_NewRef(dict.get());
  }

  KeyMemo& names_;
  std::vector<Open> open_;
  std::vector<Member> members_;  // the members of the open objects, innermost last
  std::string_view key_;
  PyObject* made_ = nullptr;
};

// The cells of a document's rows that restoration places as they are and that hold an object
// given_back_equal, and the text cells it places parsed that are exact strs, where documents are made
// member by member (a flat shape's from its first row, or level by level): the document holds that
// very object, or the host values read from its text, instead of a converted copy. Restoration asks
// such a cell only whether it is null and, in a JSON column, whether it is text; the cell holds a
// stand-in that is neither, so restoration hands the cell itself as the member (a text is never parsed
// twice) and the document takes the object in its place. Cells are told by their place among the
// group's cells, row after row, one per slot.
class PlacedItself {
 public:
  using CellUse = sql::RootDocuments::CellUse;

  explicit PlacedItself(const sql::RootDocuments& documents) : documents_(documents) {}

  // Forgets the objects of the document before, with room for a group of `cells` cells.
  void clear(std::size_t cells) { objects_.assign(cells, Placed{}); }

  // Whether `value`, the cell of `slot` at `at` among the group's cells, is placed itself; `cell` then
  // holds the stand-in.
  bool take(std::size_t at, std::size_t slot, PyObject* value, Json& cell) {
    const CellUse use = documents_.cell_use(slot);
    const bool itself = (use == CellUse::AsIs && given_back_equal(value)) ||
                        (use == CellUse::Parsed && exact_text(value).has_value());
    objects_[at] = {itself ? value : nullptr, use == CellUse::Parsed};  // a later key of the same text wins
    if (itself) cell = Json(Json::value_t::discarded);
    return itself;
  }

  // The member restoration handed from the cell at `at`, made of the object placed itself there: a
  // new reference, NULL with the exception set, or nullopt for a member to convert. `beyond_double`
  // is set instead (nullopt) where the text is JSON holding a number no double holds.
  std::optional<PyObject*> member_for(std::size_t at, HostValues& values, bool& beyond_double) const {
    const Placed placed = at < objects_.size() ? objects_[at] : Placed{};
    PyObject* object = placed.object;
    if (!object) return std::nullopt;
    if (!placed.parsed) return Py_NewRef(object);
    values.clear();
    switch (read_json_text(*exact_text(object), values)) {
      case TextRead::Read:
        return values.take();
      case TextRead::NotJson:
        return Py_NewRef(object);  // text that does not parse stays text
      case TextRead::BeyondDouble:
        beyond_double = true;
        return std::nullopt;
      case TextRead::Stopped:
        break;
    }
    return nullptr;
  }

 private:
  struct Placed {
    PyObject* object = nullptr;  // borrowed from the row
    bool parsed = false;         // its text is read as JSON
  };
  const sql::RootDocuments& documents_;
  std::vector<Placed> objects_;  // by place among the group's cells
};

// The cells restoration reads of every row, taken in one walk of each row (a row is never walked
// again): by slot, in the row's order, through borrowed references. Every other cell, and a row that
// is no dict, is converted and dropped as it is met, so that a row fails where the whole conversion
// would. A few words per cell the shape names, against the documents made of them.
class TakenCells {
 public:
  struct Cell {
    std::size_t slot;
    PyObject* value;
  };

  // Room for `rows` rows of `width` cells each, as a row of every alias has: the list is made once at
  // that size rather than grown through copies of ever more pages (a row that names a key twice, in a
  // str subclass beside an exact str, may take more, and the list then grows).
  TakenCells(std::size_t rows, std::size_t width) {
    cells_.reserve(rows * width);
    starts_.reserve(rows + 1);
  }

  // Walks `row`, the next row: its grouping key (its text written into `key`), outer nullopt where it
  // cannot be read in place (a key that is no str would need its str()). A dict row's id cell is the
  // value of the last key whose text is the id column's alias, as in the conversion, where a later key
  // of one text wins.
  RowKey take(PyObject* row, PyObject* rows, KeySlots& keys, std::optional<std::size_t> id_slot,
              std::string& key) {
    PyObject* id = nullptr;
    const bool read = PyDict_Check(row) ? while_held(row, [&] { return take_cells(row, rows, keys, id_slot, id); })
                                        : py_to_json_quietly(row, {rows}).has_value();
    starts_.push_back(cells_.size());
    if (!read) return std::nullopt;
    if (!id) return RowKey(std::optional<std::string_view>());
    return key_of_id(id, row, rows, key);
  }

  // The cells taken of the `row`th row.
  std::span<const Cell> of(std::size_t row) const {
    return std::span(cells_).subspan(starts_[row], starts_[row + 1] - starts_[row]);
  }

 private:
  bool take_cells(PyObject* row, PyObject* rows, KeySlots& keys, std::optional<std::size_t> id_slot, PyObject*& id) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (std::size_t place = 0; PyDict_Next(row, &pos, &key, &value); ++place) {
      KeySlot slot = keys.slot(key, place);
      if (!slot) return false;
      if (!*slot) {
        Json dropped;
        if (!member_to_json(value, rows, row, dropped)) return false;
        continue;
      }
      cells_.push_back({**slot, value});
      if (*slot == id_slot) id = value;
    }
    return true;
  }

  // Sized by the rows of one call: from the allocator of Json values, which keeps their pages between
  // calls (see RowList).
  RowList<Cell> cells_;
  RowList<std::size_t> starts_{0};  // where each row's cells begin in cells_, and the end
};

// One row's taken cells into `cells` (left null where the row has none), each converted just as
// converting the whole rows would convert it (rows_to_json: a JSON column's cell by
// json_cell_to_json_quietly, which `json_slots` tells), a later cell of a slot winning, or placed
// itself where `itself` takes it (the row's cells begin at `first` among its group's). False (no
// exception set) where one fails to convert.
bool place_cells(std::span<const TakenCells::Cell> taken, PyObject* row, PyObject* rows, std::span<Json> cells,
                 PlacedItself* itself, std::size_t first, const std::vector<bool>& json_slots) {
  for (const auto& [slot, value] : taken) {
    if (itself && itself->take(first + slot, slot, value, cells[slot])) continue;
    const bool converted = json_slots[slot] && !PyUnicode_CheckExact(value)
                               ? json_cell_to_json_quietly(value, rows, row, cells[slot])
                               : member_to_json(value, rows, row, cells[slot]);
    if (!converted) return false;
  }
  return true;
}

// The host's documents, one from the cells of each group's rows. A flat shape's document is built as
// a dict straight from its first row's members, a shape whose root level is flat level by level; any
// other is restored as a tree and then converted.
class DocumentMaker {
 public:
  explicit DocumentMaker(const ShapeRead& shape)
      : documents_(shape.documents()), by_levels_(!documents_.flat() && documents_.levels().front().flat),
        itself_(documents_), json_slots_(shape.json_slots()) {}

  const sql::RootDocuments& documents() const { return documents_; }

  // By slot: whether a JSON column reads the cell.
  const std::vector<bool>& json_slots() const { return json_slots_; }

  // What reads the `k`th row of a new group of `rows` rows, or null where no cell of it is placed
  // itself: a flat shape's document reads its first row alone, one made level by level every row.
  PlacedItself* itself_for(std::size_t k, std::size_t rows) {
    if (!documents_.flat() && !by_levels_) return nullptr;
    if (k == 0) itself_.clear((documents_.flat() ? 1 : rows) * documents_.slots().size());
    return documents_.flat() && k > 0 ? nullptr : &itself_;
  }

  // A new document of the cells of its group's rows, row after row, or NULL with the exception set;
  // nullopt (nothing set) where a JSON cell holds a number no double holds: the rows converted whole
  // are then restored, which refuses it after any error their conversion raises first.
  std::optional<PyObject*> make(std::span<const Json> cells) {
    if (by_levels_) {
      cells_ = cells;
      rows_.clear();
      const auto pointers = pointing_at(cells);
      const std::size_t width = documents_.slots().size();
      for (std::size_t at = 0; width > 0 && at + width <= pointers.size(); at += width) {
        rows_.push_back(pointers.subspan(at, width));
      }
      const sql::RootDocuments::Level& root = documents_.levels().front();
      const Row first = rows_.empty() ? Row() : rows_.front();
      return level_document(root, rows_, 0, documents_.root_present(first));
    }
    if (!documents_.flat()) {
      Result<Json> restored = documents_.restore(pointing_at(cells));
      if (!restored) return std::nullopt;
      return json_to_py(std::move(*restored), names_);  // a restored tree is freed as it is converted
    }
    if (!made_flat_keys()) return nullptr;
    Ref doc(PyDict_New());
    if (!doc) return nullptr;
    bool stored = true;
    bool beyond_double = false;
    const auto first_row = pointing_at(cells.first(documents_.slots().size()));
    const Status members = documents_.each_member(first_row, [&](std::size_t place, std::size_t slot, const Json& value) {
      if (!stored || beyond_double) return;
      std::optional<PyObject*> itself = itself_.member_for(slot, values_, beyond_double);
      if (beyond_double) return;
      Ref item(itself ? *itself : json_to_py(value, names_));
      stored = item && PyDict_SetItem(doc.get(), flat_keys_[place].get(), item.get()) == 0;
    });
    if (!stored) return nullptr;
    if (!members || beyond_double) return std::nullopt;
    return Py_NewRef(doc.get());
  }

 private:
  using Row = std::span<const Json* const>;
  using Level = sql::RootDocuments::Level;

  // A new document of a flat level from the rows of one group, as restoring it and converting the
  // tree would give it: its members in key order, each relation's documents built the same way. NULL
  // with the exception set; nullopt (nothing set) where a JSON cell holds a number no double holds.
  std::optional<PyObject*> level_document(const Level& level, std::span<const Row> rows, std::size_t depth,
                                          std::optional<std::string_view> present) {
    Ref doc(PyDict_New());
    if (!doc) return nullptr;
    const std::span<const sql::RootDocuments::Column> columns = documents_.columns_of(level);
    const Row first = rows.empty() ? Row() : rows.front();
    const std::span<Ref> keys = keys_of(level);
    for (std::size_t place = 0; place < level.members.size(); ++place) {
      const Level::Entry& entry = level.members[place];
      std::optional<PyObject*> made;
      if (entry.column) {
        const sql::RootDocuments::Member member = sql::RootDocuments::member_of(columns[*entry.column], first);
        if (member.beyond_double) return std::nullopt;
        if (!member.written(present, entry.key)) continue;
        made = member_to_py(member);
      } else {
        made = related(*entry.relation, rows, depth);
        if (made && *made == Py_None) {  // a "one" relation without a match is left out
          Py_DECREF(*made);
          continue;
        }
      }
      if (!made) return std::nullopt;
      Ref item(*made);
      if (!item) return nullptr;
      if (!keys[place]) keys[place].reset(names_.key(entry.key));
      if (!keys[place] || PyDict_SetItem(doc.get(), keys[place].get(), item.get()) != 0) return nullptr;
    }
    return Py_NewRef(doc.get());
  }

  // The host object of a member: the cell's own object where it was placed itself, else converted.
  // NULL with the exception set; nullopt where a JSON cell holds a number no double holds.
  std::optional<PyObject*> member_to_py(const sql::RootDocuments::Member& member) {
    const auto at = static_cast<std::size_t>(member.cell - cells_.data());
    if (!member.made && std::less_equal<>()(cells_.data(), member.cell) && at < cells_.size()) {
      bool beyond_double = false;
      std::optional<PyObject*> itself = itself_.member_for(at, values_, beyond_double);
      if (beyond_double) return std::nullopt;
      if (itself) return *itself;
    }
    return json_to_py(member.value(), names_);
  }

  // A relation's documents among `rows`: a list, or for a "one" relation its first document (None
  // where it has none).
  std::optional<PyObject*> related(const sql::RootDocuments::Relation& relation, std::span<const Row> rows,
                                   std::size_t depth) {
    const Level& level = documents_.levels()[relation.level];
    if (rows.size() == 1) {  // one row makes one document or none, whatever its child id
      const bool one = sql::RootDocuments::matched(level, rows.front());
      return documents_of(relation, level, std::span(&rows, one ? 1 : 0), depth);
    }
    sql::DocumentGroups groups = sql::RootDocuments::related_groups(level, rows);
    const auto documents_rows = groups.groups();
    std::vector<Row> child_rows;
    child_rows.reserve(rows.size());  // a row is in one document at most: never moves below
    std::vector<std::span<const Row>> children;
    children.reserve(documents_rows.size());
    for (const std::span<const std::size_t> group : documents_rows) {
      const std::size_t from = child_rows.size();
      for (const std::size_t i : group) child_rows.push_back(rows[i]);
      children.push_back(std::span(child_rows).subspan(from));
    }
    return documents_of(relation, level, children, depth);
  }

  // The documents of a relation from the rows of each: a list, or for a "one" relation its first
  // document (None where it has none).
  std::optional<PyObject*> documents_of(const sql::RootDocuments::Relation& relation, const Level& level,
                                        std::span<const std::span<const Row>> children, std::size_t depth) {
    if (relation.one && children.empty()) return Py_NewRef(Py_None);
    Ref list(relation.one ? nullptr : PyList_New(static_cast<Py_ssize_t>(children.size())));
    if (!relation.one && !list) return nullptr;
    for (std::size_t at = 0; at < children.size(); ++at) {
      const std::optional<PyObject*> child = level_document(
          level, children[at], depth + 1, sql::RootDocuments::related_present(level, children[at].front()));
      if (!child || !*child) return child;
      // A "one" relation keeps its first document: the others are not built.
      if (relation.one) return *child;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), *child);
    }
    return Py_NewRef(list.get());
  }

  // The key strs of a level's members, each made the first time it is placed.
  std::span<Ref> keys_of(const Level& level) {
    const auto at = static_cast<std::size_t>(&level - documents_.levels().data());
    if (level_keys_.empty()) level_keys_.resize(documents_.levels().size());  // empty lists
    std::vector<Ref>& keys = level_keys_[at];
    while (keys.size() < level.members.size()) keys.emplace_back(nullptr);
    return keys;
  }

  // Pointers to `cells`, as restoration reads them.
  std::span<const Json* const> pointing_at(std::span<const Json> cells) {
    pointers_.clear();
    for (const Json& cell : cells) pointers_.push_back(&cell);
    return pointers_;
  }

  // The members' key strs, made at the first document.
  bool made_flat_keys() {
    if (!flat_keys_.empty() || documents_.flat_keys().empty()) return true;
    for (std::string_view key : documents_.flat_keys()) {
      flat_keys_.emplace_back(str_to_py(key));
      if (!flat_keys_.back()) return false;
    }
    return true;
  }

  const sql::RootDocuments& documents_;
  const bool by_levels_;  // the root level is flat, the shape is not: documents are made level by level
  PlacedItself itself_;
  KeyMemo names_;
  HostValues values_{names_};
  std::vector<const Json*> pointers_;
  std::vector<Row> rows_;
  std::span<const Json> cells_;  // the group's cells, made level by level
  std::vector<Ref> flat_keys_;
  std::vector<std::vector<Ref>> level_keys_;  // by level, by member
  const std::vector<bool>& json_slots_;
};

std::optional<PyObject*> restore_held(const ShapeRead& shape, PyObject* rows) {
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows);
  // No row, no document: what restoration would read of the shape is not worked out.
  if (count == 0) return PyList_New(0);
  PyObject** items = PySequence_Fast_ITEMS(rows);
  DocumentMaker maker(shape);
  const sql::RootDocuments& documents = maker.documents();
  KeySlots keys(documents.slots());
  const sql::RowCol* id_col = sql::root_id_column(*shape.shape());
  const std::optional<std::size_t> id_slot = id_col ? documents.slots().slot(id_col->alias) : std::nullopt;
  TakenCells taken(static_cast<std::size_t>(count), documents.slots().size());
  sql::DocumentGroups groups(static_cast<std::size_t>(count));
  std::string key_text;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const RowKey key = taken.take(items[i], rows, keys, id_slot, key_text);
    if (!key) return std::nullopt;
    groups.add(static_cast<std::size_t>(i), *key, key_text);
  }
  const auto documents_rows = groups.groups();
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(documents_rows.size()));
  if (!out) return nullptr;
  const std::size_t width = documents.slots().size();
  std::vector<Json> cells;
  Py_ssize_t at = 0;
  for (std::span<const std::size_t> group : documents_rows) {
    cells.assign(group.size() * width, Json());
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::span<Json> row_cells = std::span(cells).subspan(k * width, width);
      PlacedItself* itself = maker.itself_for(k, group.size());
      if (!place_cells(taken.of(group[k]), items[group[k]], rows, row_cells, itself, k * width, maker.json_slots())) {
        Py_DECREF(out);
        return std::nullopt;
      }
    }
    const std::optional<PyObject*> doc = maker.make(cells);
    if (!doc || !*doc) {
      Py_DECREF(out);
      return doc ? std::optional<PyObject*>(nullptr) : std::nullopt;
    }
    PyList_SET_ITEM(out, at++, *doc);
  }
  return out;
}

// The rows are read through borrowed references throughout, and no host code runs meanwhile.
std::optional<PyObject*> restore(const ShapeRead& shape, PyObject* rows) {
  return while_held(rows, [&] { return restore_held(shape, rows); });
}

// Containers a row shape is read through at most: a shape, its columns, a column, its cut paths and a
// path, and again below each nested shape. Anything deeper is converted, which bounds it as it does.
constexpr int kShapeDepth = 48;

// Whether a value that is no container converts as it is read in place: None, a bool, an exact str
// with UTF-8 text (ASCII text is told without a call).
bool plain_scalar(PyObject* value) {
  if (value == Py_None || value == Py_True || value == Py_False) return true;
  if (!PyUnicode_CheckExact(value)) return false;
  return PyUnicode_IS_COMPACT_ASCII(value) || text_of(value).has_value();
}

// Whether `value` converts as it is read in place: a plain_scalar, or an exact list or dict (with
// plain_scalar str keys) of plain values, within `depth` containers. Converting any other value may
// fail or call into the host.
bool plain(PyObject* value, int depth) {
  if (plain_scalar(value)) return true;
  if (depth == 0) return false;
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyObject* element = PyList_GET_ITEM(value, i);
      if (!plain_scalar(element) && !plain(element, depth - 1)) return false;
    }
    return true;
  }
  if (!PyDict_CheckExact(value)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* member = nullptr;
  while (PyDict_Next(value, &pos, &key, &member)) {
    if (!PyUnicode_CheckExact(key) || !plain_scalar(key)) return false;
    if (!plain_scalar(member) && !plain(member, depth - 1)) return false;
  }
  return true;
}

// A row shape in the host's objects, read where it lies. A dict's members are found in one walk of
// it, kept until another dict is asked about (a shape's and a column's members are asked for in a
// row): a key is told by the interned str of its name, which the shapes the module hands out carry,
// else by its text; the columns of a shape mostly list the same keys in the same order, so a key is
// first compared with the one at its place in the dict walked before. The same walk tells whether the
// dict's keys and values are plain(), as the whole shape must be to be read so: once one is not, no
// member is found any more, so the reading fails and the shape is converted. A shape read whole was
// then wholly plain: the reading walks the shape and every column of its list, and each of their
// members is checked (but the shape's list of columns, whose columns are walked themselves). Nothing
// here runs host code.
class HostShape {
 public:
  using Value = PyObject*;

  explicit HostShape(PyObject* shape) : shape_(shape) {}

  // False (nothing raised) where a key's str cannot be made.
  bool keys_made() {
    for (std::size_t key = 0; key < keys_.size(); ++key) {
      keys_[key] = interned_key(static_cast<sql::FormKey>(key));
      if (!keys_[key]) {
        PyErr_Clear();
        return false;
      }
    }
    return true;
  }

  // Whether a dict walked held a key or a value that is not plain().
  bool met_unplain() const { return unplain_; }

  Value member(Value object, sql::FormKey key) const {
    if (!PyDict_CheckExact(object)) return nullptr;
    if (object != walked_) walk(object);
    return unplain_ ? nullptr : members_[static_cast<std::size_t>(key)];
  }
  static bool is_object(Value value) { return PyDict_CheckExact(value); }
  static bool is_array(Value value) { return PyList_CheckExact(value); }
  static bool is_string(Value value) { return PyUnicode_CheckExact(value); }
  static bool is_null(Value value) { return value == Py_None; }
  static bool is_true(Value value) { return value == Py_True; }
  static std::string_view text(Value value) { return *text_of(value); }
  static std::size_t size(Value list) { return static_cast<std::size_t>(PyList_GET_SIZE(list)); }
  template <typename Visit>
  static void each(Value list, Visit visit) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) visit(PyList_GET_ITEM(list, i));
  }

 private:
  // The containers plain() allows below a member of the shape, and below a member of one of its
  // columns (the shape, its list of columns and the column above it).
  static constexpr int kBelowShapeMember = kShapeDepth - 1;
  static constexpr int kBelowColumnMember = kShapeDepth - 3;
  static constexpr std::size_t kPlacesSeen = 32;

  // The place of a key among the form's keys, or keys_.size() for another key.
  std::size_t place_of(PyObject* key) const {
    for (std::size_t place = 0; place < keys_.size(); ++place) {
      if (keys_[place] == key) return place;
    }
    const std::string_view text = *text_of(key);
    for (std::size_t place = 0; place < keys_.size(); ++place) {
      if (sql::kFormKeyNames[place] == text) return place;
    }
    return keys_.size();
  }

  // The same for the `at`th key of a dict, or nullopt for a key that is not plain().
  std::optional<std::size_t> place_of(PyObject* key, std::size_t at) const {
    if (at < kPlacesSeen && seen_[at].key == key) return seen_[at].place;  // told plain when first seen
    if (!PyUnicode_CheckExact(key) || !plain_scalar(key)) return std::nullopt;
    const std::size_t place = place_of(key);
    if (at < kPlacesSeen) seen_[at] = {key, place};
    return place;
  }

  void walk(PyObject* dict) const {
    walked_ = dict;
    members_.fill(nullptr);
    const bool shape = dict == shape_;
    const int below = shape ? kBelowShapeMember : kBelowColumnMember;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (std::size_t at = 0; PyDict_Next(dict, &pos, &key, &value); ++at) {
      const std::optional<std::size_t> place = place_of(key, at);
      const bool columns = shape && place == static_cast<std::size_t>(sql::FormKey::Columns);
      if (!place || (!columns && !flag_or_text(value) && !plain(value, below))) {
        unplain_ = true;
        return;
      }
      if (*place < members_.size()) members_[*place] = value;
    }
  }

  // Whether a value is None, a bool or an ASCII str, told without a call: a plain_scalar the most of a
  // shape's values are.
  static bool flag_or_text(PyObject* value) {
    return value == Py_None || value == Py_True || value == Py_False ||
           (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value));
  }

  struct Seen {
    PyObject* key = nullptr;
    std::size_t place = 0;
  };
  PyObject* const shape_;
  std::array<PyObject*, sql::kFormKeys> keys_{};
  mutable PyObject* walked_ = nullptr;
  mutable std::array<PyObject*, sql::kFormKeys> members_{};
  mutable std::array<Seen, kPlacesSeen> seen_{};  // the keys of the dict walked before, by place
  mutable bool unplain_ = false;
};

}  // namespace

std::optional<Result<sql::RowShape>> read_shape_in_place(PyObject* shape) {
#ifdef Py_GIL_DISABLED
  // Another thread could change the shape between the check and the reading.
  return std::nullopt;
#endif
  if (!PyDict_CheckExact(shape)) return std::nullopt;
  HostShape source(shape);
  if (!source.keys_made()) return std::nullopt;
  Result<sql::RowShape> read = sql::read_row_shape(source, shape);
  // A reading that failed may have stopped before a value that is not plain: converting the shape
  // then raises first.
  if (source.met_unplain() || (!read && !plain(shape, kShapeDepth))) return std::nullopt;
  return read;
}

std::optional<PyObject*> restore_rows_in_place(const ShapeRead& shape, PyObject* rows) {
#ifdef Py_GIL_DISABLED
  // Rows are held by borrowed references from the grouping to the last read, and each row's section,
  // taken inside the list's, may suspend it while another thread changes the list; the converting
  // road holds every element it reads.
  return std::nullopt;
#endif
  if (!PyList_CheckExact(rows) && !PyTuple_CheckExact(rows)) return std::nullopt;
  // Nothing below runs host code (keys are read only when they are str, values convert without
  // calling into the host, no collection runs), so the sequence keeps its items and size throughout.
  const CollectorPaused paused;
  return restore(shape, rows);
}

}  // namespace quarnel::py
