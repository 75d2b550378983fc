#include "dialect/group.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "dialect/columns.hpp"
#include "dialect/messages.hpp"
#include "dialect/path_tree.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

using group_agg::AggKind;
using group_agg::GroupKey;
using group_agg::SqlGroup;

constexpr AccumulatorRules kGroupRules{
    .not_object = msg::kGroupAccOneKey,
    .not_one_key = msg::kGroupAccOneKey,
    .needs_ref = msg::kGroupAccRef,
    .needs_field = msg::kGroupAccField,
    .bad_sum = msg::kGroupSum,
    .not_allowed = msg::kGroupAccOperator,
};

bool is_integer_one(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// The field a reference names: one leading "$" off under strict rules (a text without it is refused),
// every leading "$" off otherwise.
Result<std::string> field_of_ref(std::string_view text, const AccumulatorRules& rules) {
  if (rules.needs_ref.empty()) {
    std::size_t start = text.find_first_not_of('$');
    return std::string(start == std::string_view::npos ? std::string_view() : text.substr(start));
  }
  if (!text.starts_with('$')) return fail(fill(rules.needs_ref, {text}));
  return std::string(text.substr(1));
}

Result<Accumulator> read_sum(const Json& arg, const AccumulatorRules& rules) {
  if (is_integer_one(arg)) return Accumulator{AggKind::CountRows, std::nullopt};
  if (arg.is_string()) {
    auto field = field_of_ref(arg.get_ref<const std::string&>(), rules);
    if (!field) return failure_of(field);
    return Accumulator{AggKind::Sum, std::move(*field)};
  }
  if (auto counted = count_field_pattern(arg)) {
    auto field = rules.needs_ref.empty() ? field_of_ref(*counted, rules) : Result<std::string>(*counted);
    return Accumulator{AggKind::CountValues, std::move(*field)};
  }
  return fail(fill(rules.bad_sum, {compact(arg)}));
}

bool is_numeric_type(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return !def || (def->type != "string" && !field_is_bool(schema, field));
}

bool is_integer_type(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return def && (def->type == "int" || def->type == "long");
}

// The sum of a group without numbers: 0.0 over a floating-point column, so that SQLite gives the type
// the other backends give (and its own sums of that column have).
std::string_view sum_zero(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return def && (def->type == "number" || def->type == "double" || def->type == "float") ? "0.0" : "0";
}

// ---- Outputs and where the projection puts them ------------------------------------------------

struct Output {
  std::string stage_path;  // the name under which the `$group` stage writes it
  std::string expr;
  std::string alias;       // the result column's wanted alias
  bool as_bool = false;
  bool unique_id = false;  // a value no two result rows share
  std::string presence;    // a key inside an "_id" object: 1 when the grouped field is there, else 0
};

struct Placed {
  const Output* out;
  std::string path;  // dotted path in the result document
};

// `path` is `parent` or lies below it.
bool covers(std::string_view parent, std::string_view path) {
  if (!path.starts_with(parent)) return false;
  return path.size() == parent.size() || path[parent.size()] == '.';
}

// Up to this many pairs of paths are compared one by one; past it the paths go into a PathTree, so
// that thousands of outputs, or of projection entries, cost each the length of its path and no more.
constexpr std::size_t kPairsCompared = 256;

enum class Entry { Include, Exclude, Ref };

// Views into the projection, which outlives its entries.
struct ProjectEntry {
  std::string_view key;
  Entry kind;
  std::string_view ref;  // Ref: the referenced name, without "$"
};

Result<ProjectEntry> classify(std::string_view key, const Json& value) {
  if (value.is_boolean()) return ProjectEntry{key, value.get<bool>() ? Entry::Include : Entry::Exclude, {}};
  if (value.is_number()) return ProjectEntry{key, value.get<double>() != 0 ? Entry::Include : Entry::Exclude, {}};
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    if (text.size() > 1 && text[0] == '$' && text[1] != '$') return ProjectEntry{key, Entry::Ref, text.substr(1)};
  }
  return fail(fill(msg::kGroupProjectValue, {key, compact(value)}));
}

Result<std::vector<ProjectEntry>> read_projection(const Json& projection) {
  std::vector<ProjectEntry> entries;
  entries.reserve(projection.size());
  std::optional<std::string_view> included, excluded;
  for (const auto& [key, value] : projection.get_ref<const Json::object_t&>()) {
    auto entry = classify(key, value);
    if (!entry) return failure_of(entry);
    if (key != "_id") (entry->kind == Entry::Exclude ? excluded : included) = key;
    entries.push_back(std::move(*entry));
  }
  if (included && excluded) return fail(fill(msg::kGroupProjectMixed, {*excluded}));
  return entries;
}

// The projection's entries by the paths they name: an entry's key under its kind, a reference's
// name for the references.
class EntryIndex {
 public:
  explicit EntryIndex(std::span<const ProjectEntry> entries) : tree_(entries.size()) {
    std::vector<PathTree::Node> nodes;
    nodes.reserve(entries.size());
    for (const auto& entry : entries) nodes.push_back(tree_.add(entry.kind == Entry::Ref ? entry.ref : entry.key));
    kinds_.assign(tree_.size(), 0);
    first_ref_.assign(tree_.size(), kNoRef);
    next_ref_.assign(entries.size(), kNoRef);
    // From the last entry back, so that each node lists its references in entry order.
    for (std::size_t at = entries.size(); at-- > 0;) {
      const PathTree::Node node = nodes[at];
      if (entries[at].kind != Entry::Ref) {
        kinds_[node] |= bit(entries[at].kind);
        continue;
      }
      next_ref_[at] = first_ref_[node];
      first_ref_[node] = static_cast<std::uint32_t>(at);
    }
  }

  // Whether an entry of `kind` names `path` or a path above it.
  bool covered(std::string_view path, Entry kind) const {
    return std::ranges::any_of(tree_.covering(path), [&](PathTree::Node node) { return (kinds_[node] & bit(kind)) != 0; });
  }

  // The references to `path` or to a path above it, by their place among the entries, in entry order.
  std::span<const std::uint32_t> refs_covering(std::string_view path) const {
    refs_.clear();
    std::size_t nodes_with_refs = 0;
    for (PathTree::Node node : tree_.covering(path)) {
      if (first_ref_[node] == kNoRef) continue;
      ++nodes_with_refs;
      for (std::uint32_t at = first_ref_[node]; at != kNoRef; at = next_ref_[at]) refs_.push_back(at);
    }
    if (nodes_with_refs > 1) std::ranges::sort(refs_);
    return refs_;
  }

 private:
  static constexpr std::uint32_t kNoRef = UINT32_MAX;
  static std::uint8_t bit(Entry kind) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(kind)); }

  PathTree tree_;
  std::vector<std::uint8_t> kinds_;         // by node: the kinds of the entries whose key it is
  std::vector<std::uint32_t> first_ref_;    // by node: the first reference to it
  std::vector<std::uint32_t> next_ref_;     // by entry: the next reference to the same node
  mutable std::vector<std::uint32_t> refs_;  // what refs_covering last found
};

// The place of `out` under a reference that reaches it: the entry's name, with the rest of the path.
void place_renamed(const Output& out, const ProjectEntry& ref, std::vector<Placed>& placed) {
  std::string path(ref.key);
  path.append(out.stage_path, ref.ref.size());
  placed.push_back({&out, std::move(path)});
}

// The places of one output under an inclusion projection: its own name when an included entry
// covers it, and the renamed place of every reference that reaches it, in entry order.
void place_included(const Output& out, std::span<const ProjectEntry> entries, bool id_implied, const EntryIndex* index,
                    std::vector<Placed>& placed) {
  bool kept = id_implied && covers("_id", out.stage_path);
  if (index) {
    if (kept || index->covered(out.stage_path, Entry::Include)) placed.push_back({&out, out.stage_path});
    for (std::uint32_t at : index->refs_covering(out.stage_path)) place_renamed(out, entries[at], placed);
    return;
  }
  for (const auto& entry : entries) {
    if (entry.kind == Entry::Include && covers(entry.key, out.stage_path)) kept = true;
  }
  if (kept) placed.push_back({&out, out.stage_path});
  for (const auto& entry : entries) {
    if (entry.kind == Entry::Ref && covers(entry.ref, out.stage_path)) place_renamed(out, entry, placed);
  }
}

// Where each output goes, as the document store's `$project` after the `$group` would put it:
// without a projection every output keeps the name the `$group` gave it (keys under "_id").
Result<std::vector<Placed>> place_outputs(std::span<const Output> outputs, const Json* projection) {
  std::vector<Placed> placed;
  placed.reserve(outputs.size());
  if (!projection || !projection->is_object()) {
    for (const auto& out : outputs) placed.push_back({&out, out.stage_path});
    return placed;
  }
  if (projection->empty()) return placed;
  auto entries = read_projection(*projection);
  if (!entries) return failure_of(entries);
  std::optional<EntryIndex> index;
  if (outputs.size() * entries->size() > kPairsCompared) index.emplace(*entries);
  bool inclusion = std::ranges::any_of(*entries, [](const auto& e) { return e.key != "_id" && e.kind != Entry::Exclude; });
  auto id_entry = std::ranges::find(*entries, "_id", &ProjectEntry::key);
  if (!inclusion && (id_entry == entries->end() || id_entry->kind == Entry::Exclude)) {
    // Every entry excludes here.
    for (const auto& out : outputs) {
      bool dropped = index ? index->covered(out.stage_path, Entry::Exclude)
                           : std::ranges::any_of(*entries, [&](const auto& e) { return covers(e.key, out.stage_path); });
      if (!dropped) placed.push_back({&out, out.stage_path});
    }
    return placed;
  }
  for (const auto& out : outputs) place_included(out, *entries, id_entry == entries->end(), index ? &*index : nullptr, placed);
  return placed;
}

// The first place after `i` whose path covers, or is covered by, the path of `i`.
std::optional<std::size_t> first_clash_after(std::span<const Placed> placed, std::size_t i) {
  const std::string& a = placed[i].path;
  for (std::size_t j = i + 1; j < placed.size(); ++j) {
    const std::string& b = placed[j].path;
    if (covers(a, b) || covers(b, a)) return j;
  }
  return std::nullopt;
}

// Which places clash with a later one, from the tree of all their paths: the last place at or below
// each node, and the last one exactly at it.
class LaterClashes {
 public:
  explicit LaterClashes(std::span<const Placed> placed) : tree_(placed.size()) {
    nodes_.reserve(placed.size());
    for (const auto& place : placed) nodes_.push_back(tree_.add(place.path));
    last_at_.assign(tree_.size(), 0);
    for (std::size_t i = 0; i < placed.size(); ++i) last_at_[nodes_[i]] = i + 1;
    last_within_ = last_at_;
    // A node comes after the one above it: from the last up, each hands its last to its parent.
    for (std::size_t node = tree_.size(); node-- > 1;) {
      std::size_t& above = last_within_[tree_.parent(static_cast<PathTree::Node>(node))];
      above = std::max(above, last_within_[node]);
    }
  }

  // Whether a place after `i` is at or below its path, or above it.
  bool any_after(std::size_t i) const {
    const std::size_t after = i + 1;  // the counts are 1 + the index of a place, 0 for none
    if (last_within_[nodes_[i]] > after) return true;
    for (PathTree::Node node = tree_.parent(nodes_[i]); node != PathTree::kRoot; node = tree_.parent(node)) {
      if (last_at_[node] > after) return true;
    }
    return false;
  }

 private:
  PathTree tree_;
  std::vector<PathTree::Node> nodes_;      // by place
  std::vector<std::size_t> last_at_;       // by node: 1 + the last place exactly there, or 0
  std::vector<std::size_t> last_within_;   // by node: 1 + the last place there or below, or 0
};

// Row restoration nests by path and merges the rows that share an "_id": two outputs on overlapping
// paths, or an "_id" that several rows may share, would silently lose values. The first place in
// order that fails is named, with its "_id" checked before its clash with the first later place.
Status check_places(std::span<const Placed> placed) {
  std::optional<LaterClashes> later;
  if (placed.size() * placed.size() / 2 > kPairsCompared) later.emplace(placed);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const std::string& a = placed[i].path;
    if (a == "_id" && !placed[i].out->unique_id) return fail(fill(msg::kGroupIdNotUnique, {placed[i].out->stage_path}));
    if (later && !later->any_after(i)) continue;
    if (auto j = first_clash_after(placed, i)) return fail(fill(msg::kGroupOutputClash, {a, placed[*j].path}));
  }
  return {};
}

// ---- Statement parts ---------------------------------------------------------------------------

// Each key and accumulator is a plain column whose name is its expression and whose JSON type is that
// of its values (a key's declared type, an accumulator's AccumulatorSql::holds): HAVING compares within
// that type, as a condition on a column does.
struct Exprs {
  std::vector<ColumnRef> keys;        // per grouping key
  std::vector<ColumnRef> aggs;        // per accumulator
  std::vector<std::string> presence;  // what else the rows are grouped by: whether a key field is there
  std::vector<std::string> present_tests;  // the text of the keys' ColumnRef::present
};

// Whether the document has the field: a value, or null listed in its present list. Inside an "_id"
// object a missing field is left out and a null one kept, so the two make different groups.
Result<std::string> presence_expr(const Dialect& d, const std::string& column, std::string_view field) {
  auto listed = d.present_test("t", field);
  if (!listed) return failure_of(listed);
  return "CASE WHEN " + column + " IS NOT NULL OR " + *listed + " THEN 1 ELSE 0 END";
}

Result<std::vector<Output>> outputs_of(Backend backend, const Schema& schema, const SqlGroup& group_spec, Exprs& exprs) {
  const Dialect& d = dialect_of(backend);
  std::vector<Output> outputs;
  outputs.reserve((group_spec.null_id ? 1 : 0) + group_spec.keys.size() + group_spec.aggregates.size());
  exprs.keys.reserve(group_spec.keys.size());
  exprs.presence.reserve(group_spec.keys.size());
  exprs.aggs.reserve(group_spec.aggregates.size());
  if (group_spec.null_id) outputs.push_back({"_id", "NULL", "k", false, true});
  for (std::size_t i = 0; i < group_spec.keys.size(); ++i) {
    const GroupKey& key = group_spec.keys[i];
    if (auto ok = require_column(schema, key.source_field); !ok) return failure_of(ok);
    auto column = scalar_column(schema, key.source_field);
    if (!column) return fail(fill(msg::kGroupKeyColumn, {key.source_field}));
    ColumnRef& key_ref = exprs.keys.emplace_back(ColumnRef::plain("t.", column_kind(schema, key.source_field)));
    d.append_quoted_ident(key_ref.column, *column);
    bool unique = group_spec.keys.size() == 1 || key.source_field == "_id";
    outputs.push_back({key.stage_path, key_ref.column, "b" + std::to_string(i), key_ref.holds == JsonKind::Boolean, unique});
    if (key.stage_path != "_id" && key.source_field != "_id") {
      auto presence = presence_expr(d, key_ref.column, *column);
      if (!presence) return failure_of(presence);
      // Room for every key at once, so that the views stay valid. An aggregate: MariaDB reads no
      // column in HAVING.
      if (exprs.present_tests.empty()) exprs.present_tests.reserve(group_spec.keys.size());
      key_ref.present = exprs.present_tests.emplace_back("MAX(" + *presence + ") = 1");
      exprs.presence.push_back(*presence);
      outputs.back().presence = std::move(*presence);
    }
  }
  for (std::size_t j = 0; j < group_spec.aggregates.size(); ++j) {
    const auto& agg = group_spec.aggregates[j];
    auto sql = agg_expr(backend, schema, agg);
    if (!sql) return failure_of(sql);
    exprs.aggs.push_back(ColumnRef::plain(sql->expr, sql->holds));
    outputs.push_back({agg.output_name, std::move(sql->expr), "a" + std::to_string(j), sql->is_bool(), false});
  }
  return outputs;
}

// What a name read after the `$group` reaches in the grouped documents, which hold "_id" (the keys)
// and the accumulated outputs alone.
enum class Reach {
  Output,   // a key by its place under "_id", or an accumulator by its name
  Missing,  // in no grouped document: another root name, or a path below a key or an accumulator
  Object,   // "_id" or a path under it with keys below it, or "_id" of no key: refused
};

struct Reached {
  Reach reach = Reach::Missing;
  const ColumnRef* ref = nullptr;  // Output only
};

// HAVING and ORDER BY read the `$group` outputs: a key by its place under "_id", an accumulator by
// its name (the two cannot share a place, `check_places`). A name the table has but the group did not
// write (the key's source field among them) is missing, as in the document store, and never reads the
// column. A group of a few outputs is searched name by name; past that its outputs are indexed once,
// so that thousands of names over thousands of outputs are not compared pairwise.
class OutputFinder {
 public:
  static constexpr std::size_t kSearchedUpTo = 16;

  OutputFinder(const SqlGroup& group_spec, const Exprs& exprs) : group_spec_(group_spec), exprs_(exprs) {
    if (group_spec.keys.size() + group_spec.aggregates.size() <= kSearchedUpTo) return;
    indexed_ = true;
    keys_.reserve(group_spec.keys.size());
    for (std::size_t i = 0; i < group_spec.keys.size(); ++i) {
      keys_.emplace(group_spec.keys[i].stage_path, i);  // the first of equal places, as the search finds
      key_paths_.add(group_spec.keys[i].stage_path);
    }
    aggregates_.reserve(group_spec.aggregates.size());
    for (std::size_t j = 0; j < group_spec.aggregates.size(); ++j) aggregates_.emplace(group_spec.aggregates[j].output_name, j);
  }

  Reached reach(std::string_view name) const {
    if (auto key = find(keys_, name, [](const GroupKey& key) -> std::string_view { return key.stage_path; }, group_spec_.keys)) {
      return {Reach::Output, &exprs_.keys[*key]};
    }
    if (auto agg = find(aggregates_, name, [](const group_agg::GroupAggCol& agg) -> std::string_view { return agg.output_name; },
                        group_spec_.aggregates)) {
      return {Reach::Output, &exprs_.aggs[*agg]};
    }
    // Keys and accumulators hold scalars: nothing lies below them. A place above a key is an object;
    // "_id" of no key is null, or not written at all.
    if (above_a_key(name) || name == "_id") return {Reach::Object};
    return {};
  }

 private:
  using Places = std::unordered_map<std::string_view, std::size_t>;

  template <typename Named, typename Outputs>
  std::optional<std::size_t> find(const Places& places, std::string_view name, Named named, const Outputs& outputs) const {
    if (indexed_) {
      auto at = places.find(name);
      return at == places.end() ? std::nullopt : std::optional<std::size_t>(at->second);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (named(outputs[i]) == name) return i;
    }
    return std::nullopt;
  }
  // Whether `name` is a key's place or lies above one: in the tree of the keys' places, every node is
  // a place or lies above one, and `name` has a node there when every one of its segments does.
  bool above_a_key(std::string_view name) const {
    if (!indexed_) return std::ranges::any_of(group_spec_.keys, [&](const GroupKey& key) { return covers(name, key.stage_path); });
    return key_paths_.covering(name).size() == static_cast<std::size_t>(std::ranges::count(name, '.')) + 1;
  }

  const SqlGroup& group_spec_;
  const Exprs& exprs_;
  bool indexed_ = false;
  Places keys_;
  Places aggregates_;
  PathTree key_paths_{0};
};

ColumnMapper output_columns(const OutputFinder& outputs) {
  return [&outputs](std::string_view name) -> std::optional<ColumnRef> {
    const Reached reached = outputs.reach(name);
    if (reached.reach == Reach::Object) return std::nullopt;
    return reached.ref ? *reached.ref : ColumnRef::absent();
  };
}

Result<std::string> where_text(Binder& binder, const Schema& schema, std::span<const Json> conditions,
                               std::vector<std::string>& warnings) {
  FilterScope scope{.alias = "t", .col = col_fn(schema), .binder = binder, .warnings = &warnings};
  std::string text;
  for (const Json& condition : conditions) {
    auto clause = scope.root(condition);
    if (!clause) return failure_of(clause);
    if (clause->empty()) continue;
    text += (text.empty() ? " WHERE " : " AND ") + clause->sql;
  }
  return text;
}

Result<std::string> having_text(Binder& binder, const OutputFinder& outputs, const Json* having,
                                std::vector<std::string>& warnings) {
  if (!having || having->is_null()) return std::string();
  FilterScope scope{.alias = "", .col = output_columns(outputs), .binder = binder, .warnings = &warnings};
  auto clause = scope.root(*having);
  if (!clause) return failure_of(clause);
  if (clause->empty()) return std::string();
  return " HAVING " + clause->sql;
}

// A key missing from every grouped document orders nothing. "_id" of one key inside an object orders
// by that key.
Result<std::string> order_text(const Dialect& d, const SqlGroup& group_spec, const Exprs& exprs,
                               const OutputFinder& outputs, std::span<const SortEntry> sort) {
  std::string text;
  for (const auto& [key, direction] : sort) {
    Reached reached = outputs.reach(key);
    if (reached.reach == Reach::Missing) continue;
    if (reached.reach == Reach::Object) {
      if (key != "_id" || group_spec.keys.size() != 1) return fail(fill(msg::kGroupSortKey, {key}));
      reached.ref = &exprs.keys[0];
    }
    text += (text.empty() ? " ORDER BY " : ", ") + d.order_item(reached.ref->column, direction < 0);
  }
  return text;
}

}  // namespace

Result<group_agg::SqlGroup> parse_group(const Json& value) {
  if (!value.is_object()) return fail(std::string(msg::kGroupNotObject));
  SqlGroup group_spec;
  for (const auto& [name, arg] : value.get_ref<const Json::object_t&>()) {
    if (name == "_id") {
      group_spec.null_id = arg.is_null();
      if (arg.is_null()) continue;
      if (auto ok = flatten_id(arg, "", group_spec.keys); !ok) return failure_of(ok);
      continue;
    }
    auto acc = read_accumulator(arg, kGroupRules);
    if (!acc) return failure_of(acc);
    group_spec.aggregates.push_back({name, acc->kind, std::move(acc->field)});
  }
  return group_spec;
}

Status flatten_id(const Json& value, std::string_view prefix, std::vector<group_agg::GroupKey>& keys) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with('$')) return fail(fill(msg::kGroupIdRef, {text}));
    std::string source = text.substr(1);
    std::string output = prefix.empty() ? source : std::string(prefix);
    std::string stage = prefix.empty() ? std::string("_id") : "_id." + std::string(prefix);
    keys.push_back({std::move(output), std::move(source), std::move(stage)});
    return {};
  }
  if (!value.is_object()) return fail(fill(msg::kGroupIdShape, {compact(value)}));
  for (const auto& [key, part] : value.get_ref<const Json::object_t&>()) {
    std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
    if (auto ok = flatten_id(part, path, keys); !ok) return ok;
  }
  return {};
}

Result<SqlStmt> translate_group(const Table& table, const group_agg::SqlGroup& group_spec,
                                std::span<const Json> conditions, const Json* having,
                                std::span<const SortEntry> sort, std::int64_t skip,
                                std::optional<std::int64_t> limit, const Json* projection, Binder& binder,
                                std::vector<std::string>& warnings) {
  const Backend backend = binder.backend;
  const Dialect& d = dialect_of(backend);
  const Schema& schema = table.schema;
  Exprs exprs;
  auto outputs = outputs_of(backend, schema, group_spec, exprs);
  if (!outputs) return failure_of(outputs);
  auto placed = place_outputs(*outputs, projection);
  if (!placed) return failure_of(placed);
  if (placed->empty()) return fail(std::string(msg::kGroupNoOutput));
  if (auto ok = check_places(*placed); !ok) return failure_of(ok);

  // The text is written in one piece, in statement order; the select list binds no values, so the
  // values are still bound in the order they appear.
  SqlStmt stmt;
  std::string& text = stmt.text;
  text.reserve(256);
  text += "SELECT ";
  AliasSet aliases({});
  RowShape shape;
  shape.columns.reserve(placed->size());
  std::vector<std::string> presence_aliases;  // by output: the alias of its one presence column, once taken
  for (const auto& [out, path] : *placed) {
    RowCol col = RowCol::scalar(aliases.take(out->alias), split_dots(path));
    col.always = true;
    col.bool_ = out->as_bool;
    if (!shape.columns.empty()) text += ", ";
    d.append_aliased(text, out->expr, col.alias);
    if (!out->presence.empty()) {
      presence_aliases.resize(outputs->size());
      std::string& known = presence_aliases[static_cast<std::size_t>(out - outputs->data())];
      if (known.empty()) {
        known = aliases.take("p" + out->alias);
        text += ", ";
        d.append_aliased(text, out->presence, known);
      }
      col.present_by = known;
    }
    shape.columns.push_back(std::move(col));
  }
  text.append(" FROM ").append(table.qualified(d)).append(" t");

  auto where = where_text(binder, schema, conditions, warnings);
  if (!where) return failure_of(where);
  text += *where;
  for (const auto& key : exprs.keys) text.append(&key == &exprs.keys.front() ? " GROUP BY " : ", ").append(key.column);
  for (const auto& expr : exprs.presence) text.append(", ").append(expr);
  const OutputFinder outputs_named(group_spec, exprs);
  auto having_sql = having_text(binder, outputs_named, having, warnings);
  if (!having_sql) return failure_of(having_sql);
  text += *having_sql;
  if (group_spec.keys.empty() && !group_spec.row_when_empty) {
    // Without GROUP BY the servers give one row even for no input; the document store gives none.
    text.append(having_sql->empty() ? " HAVING " : " AND ").append("COUNT(*) > 0");
  }
  auto order = order_text(d, group_spec, exprs, outputs_named, sort);
  if (!order) return failure_of(order);
  text += *order;
  auto paging = limit_offset_sql(binder, limit, skip);
  if (!paging) return failure_of(paging);
  text += *paging;
  stmt.row_shape = std::move(shape);
  return stmt;
}

Result<AccumulatorSql> agg_expr(Backend backend, const Schema& schema, const group_agg::GroupAggCol& agg) {
  std::string column;
  if (agg.source_field) {
    if (auto ok = require_column(schema, *agg.source_field); !ok) return failure_of(ok);
    auto name = scalar_column(schema, *agg.source_field);
    if (!name) return fail(fill(msg::kGroupAggColumn, {*agg.source_field, agg.output_name}));
    column = "t." + dialect_of(backend).quote_ident(*name);
  }
  return accumulator_sql(backend, schema, {agg.kind, agg.source_field}, column);
}

Result<Accumulator> read_accumulator(const Json& value, const AccumulatorRules& rules) {
  if (!value.is_object()) return fail(std::string(rules.not_object));
  if (value.size() != 1) return fail(std::string(rules.not_one_key));
  const std::string& op = value.begin().key();
  const Json& arg = value.begin().value();
  if (op == "$sum") return read_sum(arg, rules);
  AggKind kind;
  if (op == "$avg") {
    kind = AggKind::Avg;
  } else if (op == "$min") {
    kind = AggKind::Min;
  } else if (op == "$max") {
    kind = AggKind::Max;
  } else {
    return fail(fill(rules.not_allowed, {op}));
  }
  if (!arg.is_string()) return fail(fill(rules.needs_field, {op}));
  auto field = field_of_ref(arg.get_ref<const std::string&>(), rules);
  if (!field) return failure_of(field);
  return Accumulator{kind, std::move(*field)};
}

Result<AccumulatorSql> accumulator_sql(Backend backend, const Schema& schema, const Accumulator& acc,
                                       std::string_view column) {
  const Dialect& d = dialect_of(backend);
  std::string col(column);
  const std::string field = acc.field.value_or("");
  auto numeric = [&](std::string_view op) -> Status {
    if (is_numeric_type(schema, field)) return {};
    return fail(fill(msg::kNotNumeric, {field, schema.field(field)->type, op}));
  };
  switch (acc.kind) {
    case AggKind::CountRows:
      return AccumulatorSql{"COUNT(*)", JsonKind::Number};
    case AggKind::CountValues:
      return AccumulatorSql{"COUNT(" + col + ")", JsonKind::Number};
    case AggKind::Sum: {
      if (auto ok = numeric("$sum"); !ok) return failure_of(ok);
      std::string sum = "SUM(" + col + ")";
      if (is_integer_type(schema, field) && !d.integer_sum_tpl.empty()) sum = fill(d.integer_sum_tpl, {sum});
      // The document store sums a group without numbers to 0; a table without rows has no group.
      return AccumulatorSql{"COALESCE(" + sum + ", CASE WHEN COUNT(*) > 0 THEN " + std::string(sum_zero(schema, field)) + " END)",
                            JsonKind::Number};
    }
    case AggKind::Avg:
      if (auto ok = numeric("$avg"); !ok) return failure_of(ok);
      return AccumulatorSql{"AVG(CAST(" + col + " AS " + std::string(d.average_type) + "))", JsonKind::Number};
    case AggKind::Min:
    case AggKind::Max:
      break;
  }
  bool is_min = acc.kind == AggKind::Min;
  const std::optional<JsonKind> holds = column_kind(schema, field);
  std::string_view bool_tpl = is_min ? d.bool_min_tpl : d.bool_max_tpl;
  if (holds == JsonKind::Boolean && !bool_tpl.empty()) return AccumulatorSql{fill(bool_tpl, {col}), holds};
  return AccumulatorSql{std::string(is_min ? "MIN(" : "MAX(") + col + ")", holds};
}

}  // namespace quarnel::sql
