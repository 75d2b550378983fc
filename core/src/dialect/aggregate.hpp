// The "aggregate" command: its stage list walked in order and turned into one SELECT over the root
// table (alias t) with a LEFT JOIN per relation lookup, a grouped subquery per relation-aggregate
// computed field, WHERE, ORDER BY and the page, plus the row shape that rebuilds nested documents.
// Owns `PredResolver`, through which the WHERE meets the proxy keys of relation predicates.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "dialect/statement.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The command's "pipeline" (missing or null: no stages) as one statement. An unmappable root sort key
// is left to the host: a warning and an "unsupported" entry {"code": "sortField", "field", "reason"};
// a root $skip or $limit after it is refused, since the host cannot sort rows already cut.
Result<std::vector<SqlStmt>> translate_aggregate(Backend backend, const Table& table, const Json& command,
                                                 const Registry& registry, std::vector<std::string>& warnings,
                                                 std::vector<Json>& unsupported);

// Resolves the proxy keys "<as>.0" of relation predicates, {"$exists": bool}, into the predicate's
// subquery (negated for false); answers nothing for keys that do not start with "__rp".
class PredResolver : public RelPredResolver {
 public:
  // The subquery of predicate number `index`.
  using Build = std::function<Result<WhereClause>(std::size_t index, bool negated, Binder& binder,
                                                  std::vector<std::string>* warnings)>;

  // `aliases`: the "as" of each predicate, by number.
  PredResolver(std::vector<std::string> aliases, Build build);

  Result<std::optional<WhereClause>> resolve(std::string_view key, const Json& value, Binder& binder,
                                             std::vector<std::string>* warnings) override;

 private:
  std::vector<std::string> aliases_;
  Build build_;
};

}  // namespace quarnel::sql
