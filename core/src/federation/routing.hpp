// Splitting a query's relation tree by location: a relation whose target lives where its declaring
// model lives stays in the query (a $lookup later); one that leads elsewhere becomes a fetch unit of
// its own, tied back to its parents by a hash-join edge. Also the degradations found on the way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/plan_form.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::federation {

// Where a model's rows live: its data-source name ("default" when it names none) and namespace.
struct Loc {
  std::string source;
  std::optional<std::string> namespace_;
};

Loc loc_of(const Schema& schema);

// Same data-source name, and either that source is SQL under `config` (namespaces are then schemas
// of one database, joinable in one statement) or the namespaces are equal.
bool same_database(const Schema& a, const Schema& b, const DataSourceConfig& config);

// One fetch unit other than the root.
struct UnitSpec {
  std::string key;  // "1", "2", ... in creation order (deepest first)
  Loc loc;
  std::string model;
  Ast ast;
  std::size_t depth = 0;  // relation names from the root query to the declaring model
  // Fields the unit's own rows must carry for the join: its foreign key and the local keys of the
  // relations cut from its top level.
  std::vector<std::string> keys;
};

// One hash-join edge: the rows of unit `key` placed under `rel` on the objects that `path` reaches.
struct EdgeSpec {
  std::string parent;
  std::string rel;
  std::string local;
  std::string foreign;
  std::string cardinality;  // "one" or "many"
  std::vector<std::string> path;
  std::string key;

  Json to_value() const;  // `write_edge`
};

// The form of pipeline/plan_form.hpp: {"cardinality", "foreign", "key", "local", "parent", "path", "rel"}.
template <typename Form>
void write_edge(const EdgeSpec& edge, Form& out) {
  out.text(PlanKey::Cardinality, edge.cardinality);
  out.text(PlanKey::Foreign, edge.foreign);
  out.text(PlanKey::Key, edge.key);
  out.text(PlanKey::Local, edge.local);
  out.text(PlanKey::Parent, edge.parent);
  out.texts(PlanKey::Path, edge.path);
  out.text(PlanKey::Rel, edge.rel);
}

// What the split produces, appended to as the walk goes.
struct Split {
  std::vector<UnitSpec> units;
  std::vector<EdgeSpec> edges;
  Json degraded = Json::array();
};

// What stays fixed during one walk.
struct WalkScope {
  const DataSourceConfig& config;
  const Registry& registry;
};

// Splits the selections `fields`/`relations` of `model`, found at `path` from the root query, in
// place: cross-location relations leave the list (their sub-trees split first), the local join key
// joins `fields` and `keys`. Fails with "Schema 未注册: {}" or the cardinality refusal of a
// cross-location relation whose type is neither "one" nor "many".
Status walk(std::string_view model, std::vector<std::string>& fields, RelList& relations,
            std::vector<std::string>& path, const WalkScope& scope, Split& out, std::vector<std::string>& keys);

// Appends `name` unless it is empty, "_id" or already listed (also to the join key lists). An empty list gains it too: a model that
// selected no plain field gives the caller only "_id" and its relations, so it fetches only the keys.
void ensure_field(std::vector<std::string>& fields, std::string_view name);

// One "crossSourceSort" entry per key of the bound root's sort object whose head is a cross-location
// relation of the root model. A missing or malformed sort adds nothing.
void detect_cross_source_sort(const Ast& root, const std::vector<EdgeSpec>& edges, Json& degraded);

}  // namespace quarnel::federation
