// What a translation hands the host: SQL statements with their bound values, and for each statement
// that yields rows the row shape by which row restoration rebuilds documents. Owns the two value
// types and their JSON forms; what goes into them is the translators' business.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel::sql {

struct RowShape;

// One result column and where its cell goes in the rebuilt document.
struct RowCol {
  std::string alias;
  std::vector<std::string> path;
  bool is_array = false;      // below relation levels whose rows are grouped by the child's id
  bool one = false;           // a relation level gives one object (when `ones` has no entry for it)
  std::vector<bool> ones;     // per relation level: one object instead of an array
  std::vector<RowShape> sub_shape;  // at most one; carried unchanged, restoration does not read it
  bool always = false;        // a null cell is written even when the present list lacks the key
  bool bool_ = false;         // 1/0 (numbers or numeric text) become true/false
  bool json = false;          // text cells hold JSON and are parsed
  // The cell is the present list (",k1,k2,") of the related document this column's path leads into;
  // it is read to tell a null value from a missing key there, never placed as a value.
  bool present_list = false;
  // The alias of a cell saying whether the key is there (1 / true): a null value is written only
  // then. Empty: `always` and the present list decide.
  std::string present_by;
  // A path below the cell's JSON value: the cell holds a whole JSON column and only what an inclusion
  // projection of this path keeps of it is placed. Empty: the value is placed whole.
  std::vector<std::string> keep;
  // Paths below the cell's JSON value that an exclusion projection removes before it is placed, as
  // the document store removes them (through objects, and along the objects of an array).
  std::vector<std::vector<std::string>> cut;

  // A plain column: the alias and path, every flag false, no levels, no nested shape.
  static RowCol scalar(std::string alias, std::vector<std::string> path);
};

struct RowShape {
  std::vector<RowCol> columns;
  std::optional<std::string> present;  // the column carrying each row's present list

  // {"columns": [...], "present": name or ""}.
  Json to_value() const;
  // Lenient about flags, strict about "columns" ("rowShape 缺少 columns") and each column's string
  // "alias" ("列缺 alias"); a nested "subShape" error fails the whole shape.
  static Result<RowShape> from_value(const Json& value);
};

// "presentList" and "presentBy" appear only where set.
Json to_value(const RowCol& col);

inline RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol col;
  col.alias = std::move(alias);
  col.path = std::move(path);
  return col;
}

struct SqlStmt {
  std::string text;
  std::vector<Json> params;
  bool is_write = false;
  std::optional<RowShape> row_shape;
  std::vector<std::string> returning;

  // {"isWrite", "params", "returning", "rowShape" (null when none), "text"}.
  Json to_value() const&;
  // The same, with the text and the bound values moved out rather than copied.
  Json to_value() &&;
};

// A statement that writes (rows, or the session's own tables) and hands back none.
inline SqlStmt write_stmt(std::string text, std::vector<Json> params = {}) {
  return SqlStmt{std::move(text), std::move(params), true, std::nullopt, {}};
}

// The statements of a translation, moved into the list: a braced list would copy each one, its text
// and bound values included.
template <typename... Stmts>
std::vector<SqlStmt> statements(Stmts&&... stmts) {
  std::vector<SqlStmt> out;
  out.reserve(sizeof...(Stmts));
  (out.push_back(std::forward<Stmts>(stmts)), ...);
  return out;
}

}  // namespace quarnel::sql
