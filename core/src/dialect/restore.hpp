// Row restoration: the flat rows of a translated read folded back into nested documents by the
// statement's row shape. Groups rows by the root id, places each cell along its path, turns numeric
// booleans and JSON text back into values, rebuilds joined relations grouped by the child id, and
// tells a null value from a missing key by the present list. Reads no schema: the shape decides.
// A JSON column's cell holding a number no double holds is refused, whether it comes as JSON text
// (1e400, 400 digits) or parsed (an infinity): no document could give that number back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dialect/statement.hpp"
#include "key_index.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The shape's JSON form and the host's rows (an array of objects from alias to cell; anything else
// counts as no rows). Fails when the shape cannot be read, or as restore_rows fails.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

// Fails only where a JSON column's cell holds a number no double holds.
Result<Json> restore_rows(const RowShape& shape, const Json& rows);

// Restoration a document at a time, for hosts that read their rows in place and take each document
// as it is made (so no tree of all rows or all documents is ever held): group the rows with
// DocumentGroups by the key of each row's root id (root_id_column), then hand each group's cells to
// RootDocuments.

// The column carrying the root id, or null when the shape has none (every row is a document).
const RowCol* root_id_column(const RowShape& shape);

// The grouping key of a row id: its compact JSON text, so 1, 1.0 and "1" stay three documents. A
// string id keys as "s" and its bytes (string_group_key), which no other kind's text starts with. The
// key is written into `into` and viewed there, so a caller reusing one buffer allocates nothing for
// keys that fit it.
std::string_view group_key(const Json& id, std::string& into);
std::string_view string_group_key(std::string_view id, std::string& into);

// The rows of each document, in the order documents first appear: the root documents of a result by
// root id, and the related documents of one relation level by child id. Kept flat (a document per row
// is the common case), so grouping costs no allocation per row, document or key that fits KeyIndex's
// inline text.
class DocumentGroups {
 public:
  // Rows are numbered below `rows` and added in ascending order, each at most once.
  explicit DocumentGroups(std::size_t rows) : index_(rows) { starts_.reserve(rows); }
  // Row `row` belongs to the document of `key`; without a key (no id column, a row that is no
  // object or has no id cell, a null id) it is a document of its own. A key text in `spill` is taken over when
  // kept; one elsewhere must stay where it is until groups() is read.
  void add(std::size_t row, std::optional<std::string_view> key, std::string& spill);
  // The rows of each document, each in the order they were added; valid until the next groups().
  RowList<std::span<const std::size_t>> groups();

 private:
  KeyIndex index_;
  RowList<std::size_t> starts_;   // the first row of each document, in the order added
  std::size_t added_ = 0;         // the number of rows added
  RowList<std::size_t> grouped_;  // the rows ordered by document, as groups() hands them out
};

// The cells restoration reads: every alias the shape names (a column's, a column's present_by, the
// present list's) has a slot, and a row is handed over as one cell per slot, so restoration never
// looks a cell up by name and a host reads each of its rows once. A row that lacks a cell, or is no
// object, gives null there: restoration reads a missing cell and a null one alike. The aliases are
// viewed in the shape, which must outlive the slots, and found by hash without an allocation per alias.
class CellSlots {
 public:
  explicit CellSlots(const RowShape& shape);
  std::size_t size() const { return aliases_.size(); }
  // The aliases by slot.
  std::span<const std::string_view> aliases() const { return aliases_; }
  // The slot of `alias`, or nullopt for a cell restoration never reads.
  std::optional<std::size_t> slot(std::string_view alias) const;
  // The same, trying the slot `likely` first: a row mostly lists its cells in the order of the shape's
  // columns, whose aliases' slots come in that order.
  std::optional<std::size_t> slot(std::string_view alias, std::size_t likely) const {
    if (likely < aliases_.size() && aliases_[likely] == alias) return likely;
    return slot(alias);
  }

 private:
  std::size_t add(std::string_view alias);

  TextNumbers slots_;  // an alias's number is its slot
  RowList<std::string_view> aliases_;
};

class RootDocuments {
 public:
  explicit RootDocuments(const RowShape& shape);  // the shape must outlive it
  RootDocuments(const RootDocuments&) = delete;  // its levels point into themselves
  RootDocuments& operator=(const RootDocuments&) = delete;
  const CellSlots& slots() const { return slots_; }
  // One document from the rows of one group: `cells` holds slots().size() cells of each row, row
  // after row (null pointers read as null cells); its present list is read from the first row.
  // Fails where a JSON column's cell holds a number no double holds.
  Result<Json> restore(std::span<const Json* const> cells) const;

  // Whether every column places one member of the document itself from its own cell, each its own
  // key (no nested path, relation, present list of a relation, or projection kept inside or cut out
  // of a JSON column): a document is then its members in key order, made from its group's first row
  // alone.
  bool flat() const { return flat_; }
  // The members' keys of a flat shape's documents, in key order.
  const std::vector<std::string_view>& flat_keys() const { return flat_keys_; }
  // How restoration reads the cell of `slot` in a flat shape, or one whose root level is flat (see
  // Level::flat). AsIs: it only places it as it is (by columns that neither parse it nor read it as a
  // flag; never a present list, a presentBy flag or a relation's child id), asking nothing but whether
  // it is null. Parsed: only JSON columns place it, none as a flag, never a present list, a presentBy
  // flag or a child id; a text cell is then always placed, as parse_json_text reads it or as the text
  // where that reads nothing. Read: anything else. each_member() and member_of() hand an AsIs cell, and
  // a Parsed one they do not parse (one that is no text), as that very cell.
  enum class CellUse : std::uint8_t { Read, AsIs, Parsed };
  CellUse cell_use(std::size_t slot) const { return slot < uses_.size() ? uses_[slot] : CellUse::Read; }
  // Each member of a flat shape's document from its group's first row (`first`, one cell per slot;
  // null pointers read as null cells) as restore() would place it: `visit(place, value)` with the
  // member's place among flat_keys(), in key order, leaving out a null the document does not hold; or
  // `visit(place, slot, value)`, also told the slot of the cell the member is placed from. Fails, as
  // restore() does, at a member holding a number no double holds.
  template <typename Visit>
  Status each_member(std::span<const Json* const> first, Visit visit) const {
    const std::optional<std::string_view> present = present_list(first);
    for (std::size_t place = 0; place < flat_order_.size(); ++place) {
      const Column& column = columns_[flat_order_[place]];
      const Member member = member_of(column, first);
      if (member.beyond_double) return refused(*column.col);
      if (!member.written(present, flat_keys_[place])) continue;
      if constexpr (std::is_invocable_v<Visit&, std::size_t, std::size_t, const Json&>) {
        visit(place, column.cell, member.value());
      } else {
        visit(place, member.value());
      }
    }
    return {};
  }

  // A column with the slots of the cells it reads.
  // The flags member_of() reads are kept beside the slots, so that placing a member reads no RowCol
  // (a wide shape's columns lie far apart).
  struct Column {
    const RowCol* col;
    std::size_t cell;                       // the slot of col->alias
    std::optional<std::size_t> present_by;  // the slot of col->present_by, where it names one
    bool json = false;                      // col->json
    bool always = false;                    // col->always
    bool flag = false;                      // col->bool_
  };

  // What a column places from a group's first row: its cell as it is, or a value made of it (JSON
  // text parsed, 1 / 0 made a boolean), and whether a null of it is written; or, for a JSON column,
  // that it holds a number no double holds (then nothing is placed).
  struct Member {
    const Json* cell;
    std::optional<Json> made;
    bool always = false;
    bool beyond_double = false;

    const Json& value() const { return made ? *made : *cell; }
    Json take() { return made ? std::move(*made) : *cell; }
    // Whether the document holds it as its member `key`, which the present list may name.
    bool written(std::optional<std::string_view> present, std::string_view key) const;
  };
  // A relation of a level's documents: its documents are built from the rows of their group as a
  // level of their own.
  struct Relation {
    const RowCol* named;  // the first column of the relation, whose path names it
    std::size_t depth;    // the place of the name in that path
    bool one;             // it gives its first document alone, not an array
    std::size_t level;    // the level of its documents, by place among the levels

    const std::string& name() const { return named->path[depth]; }
  };

  // What one level of a document reads, found once per shape so that restoring reads no column it
  // does not place: the root (whose columns are columns_), or the documents of a relation, which
  // read the relation's columns at every depth below it.
  struct Level {
    // A member of the level's documents: placed from a direct column (its place among the level's
    // columns), or a relation's documents.
    struct Entry {
      std::string_view key;
      std::optional<std::size_t> column;
      const Relation* relation = nullptr;
    };
    RowList<Column> columns;             // a relation's (the root's stay in columns_)
    RowList<std::size_t> direct;         // the columns placed as members or along a nested path
    RowList<Relation> relations;         // in the order their names first appear among the columns
    std::optional<std::size_t> id;       // a relation's column of the child id, which groups its rows
    RowList<std::size_t> present_lists;  // a relation's columns that may carry its present list
    // Whether each of its members is placed whole under a key of its own, from one direct column's
    // cell (no nested path, kept or cut path) or as a relation whose level is flat too: its documents
    // are then their `members` in key order.
    bool flat = false;
    RowList<Entry> members;  // in key order, where flat
  };

  // The levels, the root first; a level's columns are columns_of() it.
  const RowList<Level>& levels() const { return levels_; }
  std::span<const Column> columns_of(const Level& level) const {
    return &level == &levels_.front() ? std::span<const Column>(columns_) : std::span<const Column>(level.columns);
  }
  // The rows of a relation's documents (each row one cell per slot), grouped as restore() groups
  // them, and the present list of one of them from its first row.
  static DocumentGroups related_groups(const Level& level, std::span<const std::span<const Json* const>> rows);
  // Whether a row holds a related document of the level: some cell of its columns is not null (a row
  // of one document then makes it, whatever its child id).
  static bool matched(const Level& level, std::span<const Json* const> row);
  static std::optional<std::string_view> related_present(const Level& level, std::span<const Json* const> first);
  // The present list of a root document, from its first row (empty for none).
  std::optional<std::string_view> root_present(std::span<const Json* const> first) const { return present_list(first); }

  // `first` is the group's first row, or empty for none.
  static Member member_of(const Column& column, std::span<const Json* const> first);
  // The refusal of a JSON column's cell that holds a number no double holds.
  static std::unexpected<std::string> refused(const RowCol& col);

 private:
  void find_flat_order();
  void find_cell_uses();
  std::optional<std::string_view> present_list(std::span<const Json* const> first) const;

  const RowShape& shape_;
  CellSlots slots_;
  std::vector<Column> columns_;
  std::optional<std::size_t> present_;  // the slot of the shape's present list
  RowList<Level> levels_;           // the root first
  bool flat_ = false;
  std::vector<std::size_t> flat_order_;  // a flat shape's columns (by place in columns_) in key order
  std::vector<std::string_view> flat_keys_;
  std::vector<CellUse> uses_;  // by slot, in a flat shape
};

}  // namespace quarnel::sql
