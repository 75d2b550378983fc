// Row restoration: the flat rows of a translated read folded back into nested documents by the
// statement's row shape. Groups rows by the root id, places each cell along its path, turns numeric
// booleans and JSON text back into values, rebuilds joined relations grouped by the child id, and
// tells a null value from a missing key by the present list. Reads no schema: the shape decides.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dialect/statement.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The shape's JSON form and the host's rows (an array of objects from alias to cell; anything else
// counts as no rows). Fails only when the shape cannot be read.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

Json restore_rows(const RowShape& shape, const Json& rows);

// Restoration a document at a time, for hosts that read their rows in place and take each document
// as it is made (so no tree of all rows or all documents is ever held): group the rows with
// RootGroups by the key of each row's root id (root_id_column), then restore each group.

// The column carrying the root id, or null when the shape has none (every row is a document).
const RowCol* root_id_column(const RowShape& shape);

// The grouping key of a row id: its compact JSON text, so 1, 1.0 and "1" stay three documents. A
// string id keys as "s" and its bytes (string_group_key), which no other kind's text starts with.
std::string group_key(const Json& id);
std::string string_group_key(std::string_view id);

// The rows of each document, in the order documents first appear.
class RootGroups {
 public:
  // Row `row` belongs to the document of `key`; without a key (no id column, a row that is no
  // object or has no id cell) it is a document of its own.
  void add(std::size_t row, std::optional<std::string> key);
  const std::vector<std::vector<std::size_t>>& groups() const { return groups_; }

 private:
  std::vector<std::vector<std::size_t>> groups_;
  std::unordered_map<std::string, std::size_t> index_;
};

class RootDocuments {
 public:
  explicit RootDocuments(const RowShape& shape);  // the shape must outlive it
  // One document from the rows of one group, its present list read from the first row.
  Json restore(std::span<const Json* const> rows) const;

 private:
  const RowShape& shape_;
  std::vector<const RowCol*> columns_;
};

// One document from the rows of one group at `depth` (segments already consumed).
Json build_object(std::span<const RowCol* const> columns, std::span<const Json* const> rows, std::size_t depth,
                  const std::optional<std::string>& present);

// Places one value along `path` into `doc` (an object): nested objects are created as needed, a null
// is written only with `always` or when the present list lists the key being set.
void merge_path(Json& doc, std::span<const std::string> path, Json value, const std::optional<std::string>& present,
                bool always, bool as_bool);

}  // namespace quarnel::sql
