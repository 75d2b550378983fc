#include "pipeline/group.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "bson.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "name_order.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"
#include "readable_names.hpp"
#include "sort_order.hpp"

namespace quarnel {

// Many keys are searched through their key order, a few where they are.
bool GroupSpec::is_key(std::string_view name) const {
  if (by_order.size() != by.size() || by.size() < kFewNames) return std::ranges::find(by, name) != by.end();
  auto key_at = [this](std::uint32_t at) -> std::string_view { return by[at]; };
  return std::ranges::binary_search(by_order, name, {}, key_at);
}

bool GroupSpec::is_alias(std::string_view name) const {
  return std::ranges::any_of(agg, [&](const auto& entry) { return entry.first == name; });
}

namespace group {
namespace {

namespace msg = ::quarnel::pipeline_msg::group;

constexpr std::string_view kOperators[] = {"$count", "$sum", "$avg", "$min", "$max"};

// The group keys taken so far, checked against a new key in one step whatever their number. Two keys
// overlap when one is a dotted-path prefix of the other ("a" and "a.b", "a.b" and "a.b.c"). Taken
// keys never overlap each other, so at most one of them is a prefix of a new key, and when none is,
// the keys the new key is a prefix of are the ones recorded under it, the first taken first.
class TakenKeys {
 public:
  enum class Clash { None, Repeated, Overlap };

  explicit TakenKeys(std::size_t expected) { keys_.reserve(expected); }

  // Takes `key` when it clashes with none of the keys taken; otherwise how it clashes, and the earlier
  // key it clashes with (the first taken). After a clash the keys are not checked against again.
  // `key` must stay alive while the keys are checked.
  std::pair<Clash, std::string_view> take(std::string_view key) {
    if (!keys_.insert(key).second) return {Clash::Repeated, key};
    std::optional<std::string_view> found;
    for_each_prefix(key, [&](std::string_view prefix) {
      if (!found && keys_.contains(prefix)) found = prefix;
    });
    if (!found) {
      if (auto under = first_under_.find(key); under != first_under_.end()) found = under->second;
    }
    if (found) return {Clash::Overlap, *found};
    for_each_prefix(key, [&](std::string_view prefix) { first_under_.emplace(prefix, key); });
    return {Clash::None, std::string_view()};
  }

 private:
  // Every text before a "." of the key: the keys it would lie under.
  template <typename Visit>
  static void for_each_prefix(std::string_view key, Visit visit) {
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      visit(key.substr(0, dot));
    }
  }

  std::unordered_set<std::string_view> keys_;
  std::unordered_map<std::string_view, std::string_view> first_under_;
};

// What the model declares of one group key: the field at its root, if any, and whether the key is a
// relation's name.
struct Declared {
  const FieldDef* root = nullptr;
  bool relation = false;
};

Declared declared_of(const Schema& schema, std::string_view key) {
  return {schema.field(path_root(key)), schema.relation(key) != nullptr};
}

// Checks one group key against what the model declares of it.
Status check_against_model(const Registry& registry, std::string_view key, const Declared& declared) {
  if (declared.relation) return fail(fill(msg::kByRelation, {key}));
  const FieldDef* root = declared.root;
  if (root == nullptr) return fail(fill(msg::kByUndeclared, {key, path_root(key)}));
  const std::string_view type = root->type;
  if (type == "array") return fail(fill(msg::kByArray, {key}));
  if (type == "object") {
    if (key.find('.') == std::string_view::npos) return fail(fill(msg::kByObject, {key, key}));
    if (auto refused = forbid_t2q(registry, msg::kByObjectPathFeature); !refused) return refused;
  }
  return {};
}

// Checks the keys one by one, each against the model and then against the keys taken before it: the
// first key refused names the failure.
Status check_in_turn(const Schema& schema, const Registry& registry, std::span<const std::string_view> keys) {
  TakenKeys taken(keys.size());
  for (std::string_view key : keys) {
    if (auto ok = check_against_model(registry, key, declared_of(schema, key)); !ok) return ok;
    auto [clash, earlier] = taken.take(key);
    if (clash == TakenKeys::Clash::Repeated) return fail(fill(msg::kByRepeated, {key}));
    if (clash == TakenKeys::Clash::Overlap) return fail(fill(msg::kByOverlap, {earlier, key}));
  }
  return {};
}

// Whether two keys are the same or one lies under the other, seen from the keys in key order: equal
// keys are neighbours, and a key lies under another when a text before one of its dots is a key.
bool any_clash(std::span<const std::string_view> keys, std::span<const std::uint32_t> order) {
  auto key_at = [&](std::uint32_t at) { return keys[at]; };
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i]] == keys[order[i - 1]]) return true;
  }
  for (std::string_view key : keys) {
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      if (std::ranges::binary_search(order, key.substr(0, dot), {}, key_at)) return true;
    }
  }
  return false;
}

// The entry at or after `from` whose name is not less than `name`, as `entries.lower_bound(name)`: a
// few steps along from the entry found last before a search of the whole map.
template <typename Map>
typename Map::const_iterator entry_from(const Map& entries, typename Map::const_iterator from, std::string_view name) {
  constexpr int kSteps = 4;
  for (int step = 0; step < kSteps && from != entries.end(); ++step, ++from) {
    const int order = from->first.compare(name);
    if (order == 0 || (order > 0 && step > 0)) return from;
    if (order > 0) break;  // `name` may lie before where the walk began
  }
  return entries.lower_bound(name);
}

// What the model declares of each key, looked up in key order: the next key's root is most often the
// next field or a few on (and its relation, if any, the next relation), so each lookup first steps
// along from the last.
std::vector<Declared> declared_in_order(const Schema& schema, std::span<const std::string_view> keys,
                                        std::span<const std::uint32_t> order) {
  std::vector<Declared> declared(keys.size());
  auto field = schema.fields.begin();
  auto relation = schema.relations.begin();
  for (std::uint32_t at : order) {
    const std::string_view root = path_root(keys[at]);
    field = entry_from(schema.fields, field, root);
    if (field != schema.fields.end() && field->first == root) declared[at].root = &field->second;
    if (schema.relations.empty()) continue;
    relation = entry_from(schema.relations, relation, keys[at]);
    declared[at].relation = relation != schema.relations.end() && relation->first == keys[at];
  }
  return declared;
}

// Checks the keys, in key order as `order` lists them, against the model and each other. Sorted, they
// show at once whether any two clash; only then are they taken one by one, to name the first key
// refused in the order given.
// Keys that pass have a declared field at their root: those fields, by the keys' positions.
Result<std::vector<const FieldDef*>> check_group_keys(const Schema& schema, const Registry& registry,
                                                      std::span<const std::string_view> keys,
                                                      std::span<const std::uint32_t> order) {
  if (any_clash(keys, order)) {
    if (auto ok = check_in_turn(schema, registry, keys); !ok) return failure_of(ok);
  }
  const std::vector<Declared> declared = declared_in_order(schema, keys, order);
  std::vector<const FieldDef*> roots;
  roots.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto ok = check_against_model(registry, keys[i], declared[i]); !ok) return failure_of(ok);
    roots.push_back(declared[i].root);
  }
  return roots;
}

// The group keys into `group_spec`: `by` and its key order.
Status parse_by(const Schema& schema, const Json& arg, const Registry& registry, GroupSpec& group_spec) {
  auto it = arg.find("by");
  if (it == arg.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string(msg::kByNotArray));
  std::vector<std::string_view> keys;  // the elements before the first that is not a string
  keys.reserve(it->size());
  for (const Json& element : *it) {
    if (!element.is_string()) break;
    keys.emplace_back(element.get_ref<const std::string&>());
  }
  std::vector<std::uint32_t> order = name_order(keys);
  auto roots = check_group_keys(schema, registry, keys, order);
  if (!roots) return failure_of(roots);
  if (keys.size() != it->size()) return fail(std::string(msg::kByElement));
  group_spec.by.assign(keys.begin(), keys.end());
  group_spec.by_order = std::move(order);
  group_spec.by_roots = std::move(*roots);
  return {};
}

// The field of an aggregate: "*" only for "$count" (no field); otherwise a declared scalar field
// without ".", its definition.
Result<const FieldDef*> parse_agg_field(const Schema& schema, std::string_view alias, std::string_view op,
                                        const std::string& field) {
  if (op == "$count" && field == "*") return nullptr;
  if (schema.relation(field) != nullptr) return fail(fill(msg::kAggRelation, {alias, op, field}));
  if (field.find('.') != std::string::npos) return fail(fill(msg::kAggDotted, {alias, op, field}));
  const FieldDef* def = schema.field(field);
  if (def == nullptr) return fail(fill(msg::kAggUndeclared, {alias, op, field}));
  if (def->type == "array" || def->type == "object") return fail(fill(msg::kAggNotScalar, {alias, op, field}));
  return def;
}

using NameSet = std::unordered_set<std::string_view>;

Result<AggDef> parse_agg_def(const Schema& schema, const std::string& alias, const Json& defn,
                             const GroupSpec& group_spec) {
  if (alias.empty()) return fail(std::string(msg::kAliasEmpty));
  if (group_spec.is_key(alias)) return fail(fill(msg::kAliasIsKey, {alias}));
  // The alias becomes an output field of $group: "_id" would overwrite the group key, and a dotted
  // or "$" name is refused by the server or read as a path.
  if (alias == "_id") return fail(fill(msg::kAliasId, {alias}));
  if (alias.find('.') != std::string::npos || alias.starts_with('$')) return fail(fill(msg::kAliasPath, {alias}));
  if (!defn.is_object()) return fail(fill(msg::kDefNotObject, {alias}));
  if (defn.size() != 1) return fail(fill(msg::kDefOneKey, {alias}));
  const std::string& op = defn.begin().key();
  if (std::ranges::find(kOperators, op) == std::end(kOperators)) return fail(fill(msg::kOpNotAllowed, {alias, op}));
  const Json& value = defn.begin().value();
  if (!value.is_string()) return fail(fill(msg::kOpNeedsField, {alias, op}));
  const std::string& field = value.get_ref<const std::string&>();
  auto declared = parse_agg_field(schema, alias, op, field);
  if (!declared) return failure_of(declared);
  if (*declared == nullptr) return AggDef{op, std::nullopt};
  return AggDef{op, field, *declared};
}

Result<AggList> parse_agg(const Schema& schema, const Json& arg, const GroupSpec& group_spec) {
  AggList agg;
  auto it = arg.find("agg");
  if (it == arg.end() || it->is_null()) return agg;
  if (!it->is_object()) return fail(std::string(msg::kAggNotObject));
  agg.reserve(it->size());
  for (auto member = it->begin(); member != it->end(); ++member) {
    auto def = parse_agg_def(schema, member.key(), member.value(), group_spec);
    if (!def) return failure_of(def);
    agg.emplace_back(member.key(), std::move(*def));
  }
  return agg;
}

// The name under which a group key or sort key reads the $group output.
std::string output_key(const GroupSpec& group_spec, const std::string& key) {
  if (!group_spec.is_key(key)) return key;
  return group_spec.by.size() == 1 ? std::string("_id") : "_id." + key;
}

// The group keys sorted once, for every step of the stage list that walks them in key order; a few
// keys are not sorted (both lists stay empty): each step searches them where they are.
struct SortedKeys {
  std::vector<std::string_view> keys;  // as given
  std::vector<std::uint32_t> order;    // their positions in key order
};

// The positions of the keys in key order: parse's, or sorted here for a group made otherwise.
std::vector<std::uint32_t> key_order(const GroupSpec& group_spec) {
  if (group_spec.by_order.size() == group_spec.by.size()) return group_spec.by_order;
  const std::vector<std::string_view> keys(group_spec.by.begin(), group_spec.by.end());
  return name_order(keys);
}

SortedKeys sorted_keys(const GroupSpec& group_spec) {
  if (group_spec.by.size() < kFewNames) return {};
  return {std::vector<std::string_view>(group_spec.by.begin(), group_spec.by.end()), key_order(group_spec)};
}

// The selected names, asked whether a key or alias is among them. Many are sorted once: an alias is
// then a search of them, and the keys one walk beside the keys in key order. A few are searched
// where they are.
class Selection {
 public:
  Selection(std::span<const std::string> fields, const SortedKeys& by) : fields_(fields) {
    if (fields.size() < kFewNames) return;
    if (sort_as_keys(by)) return;
    const std::vector<std::string_view> names(fields.begin(), fields.end());
    sorted_.reserve(names.size());
    for (std::uint32_t at : name_order(names)) {
      if (sorted_.empty() || sorted_.back() != names[at]) sorted_.push_back(names[at]);
    }
  }

  bool contains(std::string_view name) const {
    if (sorted_.empty()) return std::ranges::find(fields_, name) != fields_.end();
    return std::ranges::binary_search(sorted_, name);
  }

  // How many distinct names are selected.
  std::size_t distinct() const {
    if (!sorted_.empty()) return sorted_.size();
    std::size_t count = 0;
    for (auto name = fields_.begin(); name != fields_.end(); ++name) {
      count += std::find(fields_.begin(), name, *name) == name ? 1 : 0;
    }
    return count;
  }

  // Whether each key is selected, by its position.
  std::vector<char> of_keys(const GroupSpec& group_spec, const SortedKeys& by) const {
    if (every_key_) return std::vector<char>(group_spec.by.size(), 1);
    std::vector<char> selected(group_spec.by.size(), 0);
    if (sorted_.empty() || by.order.empty()) {
      for (std::size_t at = 0; at < selected.size(); ++at) selected[at] = contains(group_spec.by[at]) ? 1 : 0;
      return selected;
    }
    auto name = sorted_.begin();
    for (std::uint32_t at : by.order) {
      int order = -1;
      while (name != sorted_.end() && (order = name->compare(by.keys[at])) < 0) ++name;
      selected[at] = order == 0 ? 1 : 0;
    }
    return selected;
  }

 private:
  // Most selections list the group keys as given, then a few aliases: the keys' own order then
  // serves, and the few names after them are placed among them. Nothing is done otherwise.
  bool sort_as_keys(const SortedKeys& by) {
    const std::size_t keys = by.keys.size();
    if (by.order.empty() || fields_.size() < keys || fields_.size() - keys >= kFewNames ||
        !std::ranges::equal(fields_.first(keys), by.keys)) {
      return false;
    }
    sorted_.reserve(fields_.size());
    for (std::uint32_t at : by.order) sorted_.push_back(by.keys[at]);
    for (const std::string& name : fields_.subspan(keys)) {
      auto place = std::ranges::lower_bound(sorted_, name);
      if (place == sorted_.end() || *place != name) sorted_.insert(place, name);
    }
    every_key_ = true;
    return true;
  }

  std::span<const std::string> fields_;
  std::vector<std::string_view> sorted_;  // many selected names: the distinct ones in key order
  bool every_key_ = false;                // known to select every group key
};

// Which keys and aliases the selection names, by position, asked once for every step that needs them,
// and how many distinct names it has.
struct Selected {
  std::vector<char> keys;
  std::vector<char> aliases;
  std::size_t distinct = 0;
};

Selected selected_of(const GroupSpec& group_spec, const SortedKeys& by, std::span<const std::string> fields) {
  const Selection selection(fields, by);
  Selected selected{selection.of_keys(group_spec, by), {}, selection.distinct()};
  selected.aliases.reserve(group_spec.agg.size());
  for (const auto& [alias, def] : group_spec.agg) selected.aliases.push_back(selection.contains(alias) ? 1 : 0);
  return selected;
}

// The "_id" of several keys when one has a dot: each key's value placed under its path's segments, so
// that members nest by segment (and order by segment, not by the whole key's text).
Json nested_id(const GroupSpec& group_spec) {
  Json id = Json::object();
  std::vector<std::string_view> segments;
  for (const std::string& key : group_spec.by) {
    if (key.find('.') == std::string::npos) {  // a top-level key: its own member, no path to walk
      id[key] = "$" + key;
      continue;
    }
    segments.clear();
    std::string_view rest = key;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      segments.push_back(rest.substr(0, dot));
    }
    segments.push_back(rest);
    insert_nested(id, segments, "$" + key);
  }
  return id;
}

// The first selected name that is neither a group key nor an alias.
std::string_view first_unknown(const GroupSpec& group_spec, std::span<const std::string> fields) {
  NameSet known(group_spec.by.begin(), group_spec.by.end());
  for (const auto& entry : group_spec.agg) known.insert(entry.first);
  auto unknown = std::ranges::find_if(fields, [&](const std::string& name) { return !known.contains(name); });
  return unknown == fields.end() ? std::string_view() : std::string_view(*unknown);
}

// Keys and aliases are distinct names, so the selection names only them exactly when as many of them
// are selected as it names distinct names; only otherwise is the name to report looked for.
Status check_selection(const GroupSpec& group_spec, std::span<const std::string> fields, const Selected& selected,
                       bool no_relation) {
  if (!no_relation) return fail(std::string(msg::kSelectsRelation));
  if (fields.empty()) return fail(std::string(msg::kSelectsNothing));
  const auto named = std::ranges::count(selected.keys, 1) + std::ranges::count(selected.aliases, 1);
  if (static_cast<std::size_t>(named) == selected.distinct) return {};
  return fail(fill(msg::kSelectedUnknown, {first_unknown(group_spec, fields)}));
}

Status check_sort(const GroupSpec& group_spec, const Json& sort, const SortOrder& keys) {
  if (!sort.is_object()) return fail(std::string(msg::kSortNotObject));
  for (const auto& [key, direction] : keys) {
    if (!group_spec.is_key(key) && !group_spec.is_alias(key)) return fail(fill(msg::kSortUnknown, {key}));
  }
  return {};
}

// The aggregates the $group stage computes: those selected, named by the having condition, or
// sorted on (a sort on an alias that was not computed would sort on a missing field).
// The aggregates are pointed to where the group holds them, not copied.
using KeptAggregates = std::vector<const AggList::value_type*>;

KeptAggregates kept_aggregates(const GroupSpec& group_spec, std::span<const char> alias_selected, const Args& args) {
  std::set<std::string, std::less<>> named;  // by the having condition or the sort
  if (given(args.having)) {
    collect_having_agg_refs(*args.having, [&](std::string_view name) { return group_spec.is_alias(name); }, named);
  }
  if (given(args.sort)) {
    for (auto it = args.sort->begin(); it != args.sort->end(); ++it) named.insert(it.key());
  }
  KeptAggregates kept;
  kept.reserve(group_spec.agg.size());
  for (std::size_t at = 0; at < group_spec.agg.size(); ++at) {
    if (alias_selected[at] || named.contains(group_spec.agg[at].first)) kept.push_back(&group_spec.agg[at]);
  }
  return kept;
}

// Without group keys an empty input would give no row at all; the facet keeps one row of defaults.
// The sub-pipeline passes every document: the server refuses an empty one.
void append_empty_table_row(Json& stages, const KeptAggregates& kept) {
  Json defaults = Json::object();
  defaults["_id"] = nullptr;
  for (const auto* aggregate : kept) {
    defaults[aggregate->first] = aggregate->second.op == "$count" ? Json(0) : Json(nullptr);
  }
  stages.push_back(Json{{"$facet", plan_name::empty_table_facet()}});
  stages.push_back(Json{{"$replaceRoot", plan_name::empty_table_first_row(std::move(defaults))}});
}

// The caller's sort on the group's output keys, its keys in the caller's order.
SortOrder rewrite_sort(const GroupSpec& group_spec, const SortOrder& sort) {
  SortOrder order = sort;
  for (SortKey& key : order.keys) key.path = output_key(group_spec, key.path);
  return order;
}

// The positions of several keys in key order: the order sorted for the stage list, or parse's, or
// sorted here for a group made otherwise.
std::vector<std::uint32_t> key_order_of(const GroupSpec& group_spec, SortedKeys&& by) {
  if (group_spec.by.size() < 2) return {};
  if (!by.order.empty()) return std::move(by.order);
  return key_order(group_spec);
}

// Positions in the aggregates (a negative one standing for "_id"), put in the order of the names they
// stand for; parse lists the aggregates in that order already.
template <typename Position>
void order_by_alias(const AggList& aggs, std::vector<Position>& positions) {
  auto name_of = [&aggs](Position at) -> std::string_view {
    if constexpr (std::is_signed_v<Position>) {
      if (at < 0) return "_id";
    }
    return aggs[static_cast<std::size_t>(at)].first;
  };
  if (!std::ranges::is_sorted(positions, {}, name_of)) std::ranges::stable_sort(positions, {}, name_of);
}

// The kept aggregates by their positions in the group's list, in alias order.
std::vector<std::uint32_t> kept_positions(const GroupSpec& group_spec, const KeptAggregates& kept) {
  std::vector<std::uint32_t> positions;
  positions.reserve(kept.size());
  for (const auto* aggregate : kept) positions.push_back(static_cast<std::uint32_t>(aggregate - group_spec.agg.data()));
  order_by_alias(group_spec.agg, positions);
  return positions;
}

// What the projection writes besides the keys: "_id": 0 when no key is "_id" (-1), and the selected
// aliases, in key order.
std::vector<std::int32_t> projected_others(const GroupSpec& group_spec, const Selected& selected) {
  std::vector<std::int32_t> others;
  bool id_selected = false;
  for (std::size_t at = 0; at < group_spec.by.size() && !id_selected; ++at) {
    id_selected = selected.keys[at] && group_spec.by[at] == "_id";
  }
  if (!id_selected) others.push_back(-1);
  for (std::size_t at = 0; at < group_spec.agg.size(); ++at) {
    if (selected.aliases[at]) others.push_back(static_cast<std::int32_t>(at));
  }
  order_by_alias(group_spec.agg, others);
  return others;
}

}  // namespace

Result<GroupSpec> parse(const Schema& schema, const Json& arg, const Registry& registry) {
  if (!arg.is_object()) return fail(std::string(msg::kNotObject));
  if (arg.empty()) return fail(std::string(msg::kEmpty));
  GroupSpec group_spec;
  if (auto ok = parse_by(schema, arg, registry, group_spec); !ok) return failure_of(ok);
  auto agg = parse_agg(schema, arg, group_spec);
  if (!agg) return failure_of(agg);
  if (group_spec.by.empty() && agg->empty()) return fail(std::string(msg::kEmpty));
  group_spec.agg = std::move(*agg);
  return group_spec;
}

Status validate_read_permission(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                                const GroupSpec& group_spec) {
  if (!ctx) return {};
  NameCheck names(registry, schema, ctx);
  // A field found by parse is not looked up again: a key is judged by the field at its root.
  const bool roots_known = group_spec.by_roots.size() == group_spec.by.size();
  for (std::size_t at = 0; at < group_spec.by.size(); ++at) {
    const bool may = roots_known ? names.may_field(*group_spec.by_roots[at]) : names.may(group_spec.by[at]);
    if (!may) return fail(std::string(kNoReadAccess));
  }
  for (const auto& [alias, def] : group_spec.agg) {
    if (!def.field) continue;
    const bool may = def.declared ? names.may_field(*def.declared) : names.may(*def.field);
    if (!may) return fail(std::string(kNoReadAccess));
  }
  return {};
}

Result<GroupedStages> stage_list(GroupSpec group_spec, std::span<const std::string> fields, bool no_relation,
                                 const Args& args) {
  SortedKeys by = sorted_keys(group_spec);
  Selected selected = selected_of(group_spec, by, fields);
  if (auto ok = check_selection(group_spec, fields, selected, no_relation); !ok) return failure_of(ok);
  if (given(args.having)) {
    if (auto ok = validate_having(group_spec, *args.having); !ok) return failure_of(ok);
    if (auto ok = validate_condition(*args.having); !ok) return failure_of(ok);
  }
  if (given(args.sort)) {
    if (auto ok = check_sort(group_spec, *args.sort, *args.sort_keys); !ok) return failure_of(ok);
  }
  const KeptAggregates kept = kept_aggregates(group_spec, selected.aliases, args);
  GroupedStages stages;
  if (given(args.condition)) {
    if (!args.condition_checked) {
      if (auto ok = validate_condition(*args.condition); !ok) return failure_of(ok);
    }
    stages.leading.push_back(make_object("$match", *args.condition));
  }
  // After $group: the empty-table row (two stages), having, order and paging.
  if (group_spec.by.empty()) append_empty_table_row(stages.trailing, kept);
  if (given(args.having)) stages.trailing.push_back(make_object("$match", rewrite_having(group_spec, *args.having)));
  // `check_sort` has refused a sort that is no object, so the stage is written from the rewritten keys.
  const SortOrder sort_keys = given(args.sort) ? rewrite_sort(group_spec, *args.sort_keys) : SortOrder{};
  append_order(stages.trailing, args.sort, sort_keys, args.skip, args.limit);
  stages.kept = kept_positions(group_spec, kept);
  stages.projected_others = projected_others(group_spec, selected);
  const bool dotted = std::ranges::any_of(group_spec.by, [](const std::string& key) { return key.contains('.'); });
  if (group_spec.by.size() > 1 && dotted) stages.nested_id = nested_id(group_spec);
  stages.key_order = key_order_of(group_spec, std::move(by));
  stages.key_selected = std::move(selected.keys);
  stages.group = std::move(group_spec);
  return stages;
}

std::vector<std::uint32_t> projected_ranks(const GroupedStages& stages) {
  std::vector<std::uint32_t> key_rank(stages.key_selected.size());  // among the selected keys
  std::uint32_t keys = 0;
  for (std::size_t at = 0; at < key_rank.size(); ++at) {
    key_rank[at] = keys;
    keys += stages.key_selected[at] ? 1 : 0;
  }
  const std::vector<std::int32_t>& others = stages.projected_others;
  const std::uint32_t id_after_keys = std::ranges::find(others, -1) != others.end() ? 1 : 0;
  std::vector<std::uint32_t> aliases;  // the kept aliases' positions in group.agg, in their order
  aliases.reserve(others.size());
  for (const std::int32_t other : others) {
    if (other >= 0) aliases.push_back(static_cast<std::uint32_t>(other));
  }
  std::ranges::sort(aliases);
  std::vector<std::uint32_t> ranks;
  ranks.reserve(keys + others.size());
  for_each_projected(stages, [&](bool key, std::size_t at) {
    if (key) return ranks.push_back(key_rank[at]);
    const std::int32_t other = others[at];
    if (other < 0) return ranks.push_back(keys);
    ranks.push_back(keys + id_after_keys + rank_among(aliases, static_cast<std::uint32_t>(other)));
  });
  return ranks;
}

Json GroupedStages::to_value() && {
  JsonList list;
  write_stages(std::move(*this), list);
  return std::move(list).take();
}

Result<Json> build_stages(const GroupSpec& group_spec, std::span<const std::string> fields, bool no_relation,
                          const Args& args) {
  auto stages = stage_list(group_spec, fields, no_relation, args);
  if (!stages) return failure_of(stages);
  return std::move(*stages).to_value();
}

Status validate_having(const GroupSpec& group_spec, const Json& having) {
  if (!having.is_object()) return fail(std::string(msg::kHavingNotObject));
  return validate_having_walk(group_spec, having);
}

Status validate_having_walk(const GroupSpec& group_spec, const Json& value) {
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (is_logical(key)) {
      if (!it->is_array()) return fail(fill(msg::kHavingNeedsArray, {key}));
      for (const Json& element : *it) {
        if (auto ok = validate_having_walk(group_spec, element); !ok) return ok;
      }
    } else if (key.starts_with('$')) {
      return fail(fill(msg::kHavingOperator, {key}));
    } else if (!group_spec.is_key(key) && !group_spec.is_alias(key)) {
      return fail(fill(msg::kHavingUnknown, {key}));
    }
  }
  return {};
}

Json rewrite_having(const GroupSpec& group_spec, const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (is_logical(it.key())) {
      Json list = Json::array();
      if (it->is_array()) {
        for (const Json& element : *it) list.push_back(rewrite_having(group_spec, element));
      }
      out[it.key()] = std::move(list);
    } else {
      out[output_key(group_spec, it.key())] = it.value();
    }
  }
  return out;
}

Json acc_expr(const AggDef& def) {
  const bool count = def.op == "$count";
  if (count && !def.field) return make_object("$sum", 1);
  Json ref(std::string(FieldReference()("", def.field.value_or(""))));
  if (!count) return make_object(def.op, std::move(ref));
  Json missing = make_object("$eq", Json::array({make_object("$ifNull", Json::array({std::move(ref), nullptr})), nullptr}));
  return make_object("$sum", make_object("$cond", Json::array({std::move(missing), 0, 1})));
}

void insert_nested(Json& object, std::span<const std::string_view> segments, Json value) {
  if (segments.empty() || !object.is_object()) return;
  std::string head(segments.front());
  if (segments.size() == 1) {
    object[head] = std::move(value);
    return;
  }
  auto it = object.find(head);
  if (it == object.end()) it = object.emplace(head, Json::object()).first;
  if (it->is_object()) insert_nested(*it, segments.subspan(1), std::move(value));
}

AggList filter_aliases(const AggList& aggs, const std::set<std::string, std::less<>>& names) {
  AggList out;
  for (const auto& entry : aggs) {
    if (names.contains(entry.first)) out.push_back(entry);
  }
  return out;
}

}  // namespace group
}  // namespace quarnel
