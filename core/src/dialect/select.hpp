// The read half of SQL translation: finds the table a read command addresses, hands find and findOne
// to find.hpp, builds the count statement itself, and holds what the SELECT builders share (paging,
// result-column aliases, the counting pattern, the column mapper of a table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "datasource.hpp"
#include "dialect/dialect.hpp"
#include "dialect/filter.hpp"
#include "dialect/statement.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The table a command reads: the located schema and the namespace that qualifies its table (the
// command's own "namespace" text when it gives one, else the schema's).
struct Table {
  const Schema& schema;
  std::optional<std::string> ns;

  std::string qualified(const Dialect& d) const { return d.qualified_table(ns, schema.collection); }
};

// The table of a command's location ("collection", "source" or "default", "namespace" when text):
// the registry's schema for it, qualified by the command's namespace when the command names one.
Result<Table> locate_table(const Json& command, const Registry& registry);

// `taken` is the command itself when it was handed over: a find's filter is then taken apart as it is
// translated (translate_find), and `reader` reads a group of the filter one element at a time.
Result<std::vector<SqlStmt>> translate_select(Backend backend, const Json& command, const Registry& registry,
                                              std::vector<std::string>& warnings, std::vector<Json>& unsupported,
                                              Json* taken = nullptr, ElementReader* reader = nullptr);

// The paging clause, always the last placeholders of a statement: " LIMIT ..." / " OFFSET ...", its
// values bound. A skip counts only above 0; a negative limit or skip is refused (PostgreSQL and
// MariaDB refuse it, SQLite would read it as "no limit").
Result<std::string> limit_offset_sql(Binder& binder, std::optional<std::int64_t> limit, std::int64_t skip);

// The field of {"$cond": [{"$eq": [{"$ifNull": ["$f", null]}, null]}, 0, 1]}, the counting `$sum`
// argument of the pipeline builders; none for anything else.
std::optional<std::string> count_field_pattern(const Json& value);

// Maps a field path to its column over the schema's table. The schema must outlive the mapper.
ColumnMapper col_fn(const Schema& schema);

// Result-column aliases of one statement: unique, and at most 63 bytes (PostgreSQL cuts longer
// names, which would part a cell from its alias).
//
// Most statements take a handful of aliases: those are kept in a list and compared one by one, which
// costs no allocation per alias; past `scanned_up_to` of them they move to a hash set, so that a
// statement of thousands of columns still takes each in constant time. Either way an alias is taken
// exactly when its folded form is not yet used.
class AliasSet {
 public:
  static constexpr std::size_t kScannedUpTo = 16;

  explicit AliasSet(std::initializer_list<std::string_view> reserved, std::size_t scanned_up_to = kScannedUpTo);
  // `wanted` when it is free and short enough, else a shortened or numbered variant.
  std::string take(std::string_view wanted);

 private:
  // Whether `folded` was free; it is used from now on.
  bool use(std::string&& folded);

  std::size_t scanned_up_to_;
  std::vector<std::string> few_;            // the folded aliases while there are at most scanned_up_to_
  std::unordered_set<std::string> many_;  // all of them, once there are more
};

}  // namespace quarnel::sql
