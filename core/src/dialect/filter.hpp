// Filter translation: a MongoDB-style condition document becomes one parameterised SQL condition.
// Owns `FilterScope` (what the conditions of one part of a statement are translated against), the
// logical operators, the dispatch of each field key (relation predicate, plain column, JSON path, whole
// JSON column) and the conditions on whole JSON columns. The operators on one column or JSON path live
// in conditions.hpp; the bound values are the statement's `Binder`'s.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/binder.hpp"
#include "dialect/columns.hpp"
#include "dialect/dialect.hpp"
#include "text.hpp"
#include "types.hpp"

namespace quarnel::sql {

struct WhereClause {
  std::string sql;  // empty: no condition, every row matches; its values are in the scope's binder
  // The condition can evaluate to SQL NULL (a comparison with a missing value); a negation must
  // then still select those rows, as the document store does.
  bool nullable = false;

  bool empty() const { return sql.empty(); }
  // Appends `other`'s text to this clause's (the caller writes whatever joins them).
  void append(const WhereClause& other) {
    sql += other.sql;
    nullable = nullable || other.nullable;
  }
};

// Resolves the keys that stand for relation predicates; answers nothing for any other key.
class RelPredResolver {
 public:
  virtual ~RelPredResolver() = default;
  virtual Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& value, Binder& binder,
                                                     std::vector<std::string>* warnings) = 0;
};

using ColumnMapper = std::function<std::optional<ColumnRef>(std::string_view path)>;

// A field key's column as a scope sees it: where the key leads, and the SQL identifier of its column.
struct ScopedColumn {
  ColumnRef ref;
  std::string ident;  // `FilterScope::ident_of(ref.column)`; empty for an Absent ref, which has no column
};

// The columns of the field keys a scope has met, found again by the key's text: a long "$or" names the
// same few fields again and again. Every key met stays in the map; a small table indexed by the key's
// length and bytes finds the recent ones with one comparison, where the map would compare it with
// several keys.
class ColumnsMet {
 public:
  const ScopedColumn* find(std::string_view key) {
    const Recent& recent = recent_[slot_of(key)];
    if (recent.column && same_text(recent.key, key)) return recent.column;
    return find_in_all(key);
  }
  const ScopedColumn* add(std::string_view key, ScopedColumn column);

 private:
  struct Recent {
    std::string_view key;  // the map's own copy of the key
    const ScopedColumn* column = nullptr;
  };
  static std::size_t slot_of(std::string_view key) {
    if (key.empty()) return 0;
    const auto byte = [&key](std::size_t at) { return static_cast<unsigned char>(key[at]); };
    return (key.size() * 7 + byte(key.size() / 2) * 3 + byte(key.size() - 1)) % kRecent;
  }
  const ScopedColumn* find_in_all(std::string_view key);
  const ScopedColumn* remember(std::string_view key, const ScopedColumn& column);

  static constexpr std::size_t kRecent = 16;

  std::map<std::string, ScopedColumn, std::less<>> all_;
  std::array<Recent, kRecent> recent_{};
};

// A long "$or" or "$nor" of a filter read one element at a time, each just before it is translated,
// rather than all held in the filter first: the filter holds an empty array in its place
// (`in_place_of`), and nothing else reads it. Each element is asked for once, in order. An element
// that cannot be read as the filter would have held it (an object) ends the translation, failed; the
// reader then knows why, and the caller does not take that failure for the translation's.
class ElementReader {
 public:
  // An element of one field whose key does not start with "$" may be read as that field and its
  // value, any element as the whole object. Either is the reader's own until the next element is
  // read, and the translation may take it apart. A field's value may come with a stand-in, which the
  // statement binds in its place (Binder::offer) and the reader's caller reads back as the value.
  struct Element {
    std::string_view field;
    Json* value = nullptr;  // null: the element is `whole`
    Json* whole = nullptr;
    Json* stand_in = nullptr;
  };
  virtual ~ElementReader() = default;
  virtual const Json& in_place_of() const = 0;
  virtual std::size_t size() const = 0;
  virtual Result<Element> read(std::size_t i) = 0;
};

// What the conditions of one part of a statement are translated against: the table alias, the column
// of each field, the relation predicates. The binder and the warnings belong to the statement: its
// placeholder numbers run on across every part of it.
struct FilterScope {
  std::string alias;  // "t", "c", "r1" ...; empty in HAVING contexts, whose columns are expressions
  ColumnMapper col;
  RelPredResolver* rel = nullptr;
  Binder& binder;
  // Present on reads: conditions translated with a caveat add their text here. Absent on writes:
  // the same text is the error.
  std::vector<std::string>* warnings = nullptr;
  ColumnsMet columns_met = {};
  // The filter being translated when it was handed over to the translation: the elements of its
  // "$or" and "$nor" are taken apart as they are translated (each compared value moved into the
  // bound values, the members freed while still in the cache), so little is left to free afterwards.
  Json* taken = nullptr;
  // The filter's group whose elements are read one at a time, when it has one.
  ElementReader* reader = nullptr;

  const Dialect& dialect() const { return binder.dialect(); }

  // The column of a field key; none when `col` maps no column to it.
  const ScopedColumn* column_of(std::string_view key) {
    const ScopedColumn* met = columns_met.find(key);
    return met ? met : first_column_of(key);
  }

  Result<WhereClause> root(const Json& filter);

  // `value` as the filter handed over holds it, when it is one of that filter's members; else none.
  Json* taken_member(const Json& value);

  // alias.quoted(column), or the column text itself in a HAVING context.
  std::string ident_of(std::string_view column) const;

  // Records a caveat as a warning, or fails with it when there is no warnings list.
  Status caveat(std::string text);

 private:
  const ScopedColumn* first_column_of(std::string_view key);
};

// Drops empty clauses; one clause stands alone; more stand side by side in one pair of parentheses,
// (a AND b AND c), a long list split into balanced parts of such lists. The clauses are taken: their
// texts are moved or copied out, and the list is left to be cleared or dropped.
WhereClause and_group(std::span<WhereClause> clauses, std::string_view joiner);

// What a statement usually writes in front of its condition: room a long condition's text leaves
// for it (see with_where).
inline constexpr std::size_t kStatementHeadRoom = 512;

// The text of a statement whose condition is `where`: `head`, then " WHERE " and the condition when
// there is one. A long condition's text is not copied: the head is written in front of it when its
// buffer has room (a long group's text leaves some).
std::string with_where(std::string head, WhereClause&& where);

// The negation as the document store means it: rows whose value is missing or null are selected too.
WhereClause negate(WhereClause clause);

// "(clause OR x IS NULL)": a comparison that also selects the rows where `x` is missing or null.
WhereClause or_missing(WhereClause clause, std::string_view x);

// The name messages give a value's type: "bool", "number", "string", "array", "object" or "null".
std::string_view json_type_name(const Json& value);

// Compact JSON text with sorted keys: the form in which JSON values are bound for JSON columns.
Result<std::string> json_text(const Json& value);

}  // namespace quarnel::sql
