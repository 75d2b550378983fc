// find and findOne: one SELECT over one table with the row shape that rebuilds the documents. The
// planner's finds carry a filter and a projection only (ordering, paging and relations make an
// aggregate); a host's own find may also order and page its documents ("sort", "skip", "limit"),
// which the statement answers as the document store's cursor does: sorted, then skipped, then cut.
// A findOne is the same find: it yields every row the find would, the first being its document.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "dialect/projection.hpp"
#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "dialect/stages.hpp"
#include "types.hpp"

namespace quarnel::sql {

// One result column of a table for the field `name`, with its row-shape entry: the column itself, or
// the JSON value at a path below a JSON column, selected as JSON text so that 5 stays 5 and true stays
// true. `table` is the table's alias in the statement (the root's is "t"); the result column's alias
// is taken from `aliases`, after `prefix`.
struct Selected {
  std::string sql;
  RowCol col;
};
Result<Selected> select_field(const Dialect& d, const Schema& schema, const std::string& name, AliasSet& aliases,
                              std::string_view table = "t", std::string_view prefix = "");

// Where select_kept hands each column as it selects it, in order, so that no list of them is built:
// a callable taking a Selected&&, which must outlive the sink (a lambda given as the argument does).
class SelectedSink {
 public:
  template <typename Place>
    requires(!std::same_as<std::remove_cvref_t<Place>, SelectedSink> && std::invocable<Place&, Selected &&>)
  SelectedSink(Place&& place)  // NOLINT(google-explicit-constructor): a lambda is passed as the sink
      : place_(&place), call_([](void* place, Selected&& selected) {
          (*static_cast<std::remove_reference_t<Place>*>(place))(std::move(selected));
        }) {}
  void operator()(Selected&& selected) const { call_(place_, std::move(selected)); }

 private:
  void* place_;
  void (*call_)(void*, Selected&&);
};

// The columns of what `kept` holds of the table's declared fields ("_id" is the caller's to select),
// each handed to `place`: a name whole; the paths an inclusion keeps below a JSON field (restoration
// cuts the rest out); a JSON field with the paths an exclusion cuts out of it (row-shape "cut"). A
// path below a field that holds no JSON keeps nothing of it and cuts nothing from it. Unprojected,
// every declared field.
Status select_kept(const Dialect& d, const Schema& schema, const Kept& kept, AliasSet& aliases, SelectedSink place,
                   std::string_view table = "t", std::string_view prefix = "");

// Appends the order items of one sort key over the table's own columns (alias "t") to `items`; false
// when no column carries the key in an order the server can give (a whole JSON field, a path through a
// relation or a computed field), true and no items for a name no row has (it orders nothing).
Result<bool> append_table_order_items(Backend backend, const Schema& schema, const SortKey& key,
                                      std::vector<std::string>& items);

// The warning and the "unsupported" entry of a sort key no column carries: the host sorts by it.
void report_unmapped_sort(const std::string& key, std::vector<std::string>& warnings, std::vector<Json>& unsupported);

// A find or findOne command (`kind` names which, for messages): its "filter" ({} when missing),
// "projection", "sort", "skip" and "limit". A member that would change the documents and is not translated is refused by name. The
// filter's error comes first. A sort key no column carries is reported (a warning and an
// "unsupported" entry, as an aggregate's) when the find takes every row, and refused when it pages
// them: the host could not sort rows the statement already cut. `taken` is the filter itself when
// it was handed over: its long groups are then taken apart as they are translated
// (FilterScope::taken). `reader` reads a group of the filter one element at a time (ElementReader).
Result<std::vector<SqlStmt>> translate_find(Backend backend, const Table& table, std::string_view kind,
                                            const Json& command, std::vector<std::string>& warnings,
                                            std::vector<Json>& unsupported, Json* taken = nullptr,
                                            ElementReader* reader = nullptr);

}  // namespace quarnel::sql
