#include "pipeline/group.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "bson.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/plan_names.hpp"
#include "readable_names.hpp"

namespace quarnel {

bool GroupSpec::is_key(std::string_view name) const { return std::ranges::find(by, name) != by.end(); }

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

// Checks one group key against the model and the keys taken before it, taking it when it passes.
Status check_group_key(const Schema& schema, const Registry& registry, std::string_view key,
                       TakenKeys& taken) {
  if (schema.relation(key) != nullptr) return fail(fill(msg::kByRelation, {key}));
  std::string_view root = path_root(key);
  const FieldDef* def = schema.field(root);
  if (def == nullptr) return fail(fill(msg::kByUndeclared, {key, root}));
  if (def->type == "array") return fail(fill(msg::kByArray, {key}));
  if (def->type == "object") {
    if (root.size() == key.size()) return fail(fill(msg::kByObject, {key, key}));
    if (auto refused = forbid_t2q(registry, msg::kByObjectPathFeature); !refused) return refused;
  }
  auto [clash, earlier] = taken.take(key);
  if (clash == TakenKeys::Clash::Repeated) return fail(fill(msg::kByRepeated, {key}));
  if (clash == TakenKeys::Clash::Overlap) return fail(fill(msg::kByOverlap, {earlier, key}));
  return {};
}

Result<std::vector<std::string>> parse_by(const Schema& schema, const Json& arg, const Registry& registry) {
  std::vector<std::string> by;
  auto it = arg.find("by");
  if (it == arg.end() || it->is_null()) return by;
  if (!it->is_array()) return fail(std::string(msg::kByNotArray));
  TakenKeys taken(it->size());
  by.reserve(it->size());
  for (const Json& element : *it) {
    if (!element.is_string()) return fail(std::string(msg::kByElement));
    const std::string& key = element.get_ref<const std::string&>();
    if (auto ok = check_group_key(schema, registry, key, taken); !ok) return failure_of(ok);
    by.push_back(key);
  }
  return by;
}

// The field of an aggregate: "*" only for "$count"; otherwise a declared scalar field without ".".
Result<std::optional<std::string>> parse_agg_field(const Schema& schema, std::string_view alias,
                                                   std::string_view op, const std::string& field) {
  if (op == "$count" && field == "*") return std::optional<std::string>{};
  if (schema.relation(field) != nullptr) return fail(fill(msg::kAggRelation, {alias, op, field}));
  if (field.find('.') != std::string::npos) return fail(fill(msg::kAggDotted, {alias, op, field}));
  const FieldDef* def = schema.field(field);
  if (def == nullptr) return fail(fill(msg::kAggUndeclared, {alias, op, field}));
  if (def->type == "array" || def->type == "object") return fail(fill(msg::kAggNotScalar, {alias, op, field}));
  return std::optional<std::string>{field};
}

using NameSet = std::unordered_set<std::string_view>;

Result<AggDef> parse_agg_def(const Schema& schema, const std::string& alias, const Json& defn, const NameSet& keys) {
  if (alias.empty()) return fail(std::string(msg::kAliasEmpty));
  if (keys.contains(alias)) return fail(fill(msg::kAliasIsKey, {alias}));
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
  auto field = parse_agg_field(schema, alias, op, value.get_ref<const std::string&>());
  if (!field) return failure_of(field);
  return AggDef{op, std::move(*field)};
}

Result<AggList> parse_agg(const Schema& schema, const Json& arg, const std::vector<std::string>& by) {
  AggList agg;
  auto it = arg.find("agg");
  if (it == arg.end() || it->is_null()) return agg;
  if (!it->is_object()) return fail(std::string(msg::kAggNotObject));
  const NameSet keys(by.begin(), by.end());
  agg.reserve(it->size());
  for (auto member = it->begin(); member != it->end(); ++member) {
    auto def = parse_agg_def(schema, member.key(), member.value(), keys);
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

Json group_id(const GroupSpec& group_spec) {
  if (group_spec.by.empty()) return nullptr;
  if (group_spec.by.size() == 1) return "$" + group_spec.by.front();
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

// The selected names, built once and shared by the steps that ask whether a key or alias is selected.
NameSet selected_names(std::span<const std::string> fields) {
  NameSet selected;
  selected.reserve(fields.size());
  selected.insert(fields.begin(), fields.end());
  return selected;
}

// The first selected name that is neither a group key nor an alias.
std::string_view first_unknown(const GroupSpec& group_spec, std::span<const std::string> fields) {
  NameSet known(group_spec.by.begin(), group_spec.by.end());
  for (const auto& entry : group_spec.agg) known.insert(entry.first);
  auto unknown = std::ranges::find_if(fields, [&](const std::string& name) { return !known.contains(name); });
  return unknown == fields.end() ? std::string_view() : std::string_view(*unknown);
}

// How many group keys are selected; when all are, the projection need not ask about each again.
std::size_t selected_keys(const GroupSpec& group_spec, const NameSet& selected) {
  return std::ranges::count_if(group_spec.by, [&](const std::string& key) { return selected.contains(key); });
}

// Keys and aliases are distinct names, so the selection names only them exactly when as many of them
// are selected as it names distinct names; only otherwise is the name to report looked for.
Status check_selection(const GroupSpec& group_spec, std::span<const std::string> fields, const NameSet& selected,
                       std::size_t keys_selected, bool no_relation) {
  if (!no_relation) return fail(std::string(msg::kSelectsRelation));
  if (fields.empty()) return fail(std::string(msg::kSelectsNothing));
  std::size_t named = keys_selected;
  for (const auto& entry : group_spec.agg) named += selected.contains(entry.first) ? 1 : 0;
  if (named == selected.size()) return {};
  return fail(fill(msg::kSelectedUnknown, {first_unknown(group_spec, fields)}));
}

Status check_sort(const GroupSpec& group_spec, const Json& sort) {
  if (!sort.is_object()) return fail(std::string(msg::kSortNotObject));
  for (const auto& [key, direction] : given_order(sort)) {
    if (!group_spec.is_key(key) && !group_spec.is_alias(key)) return fail(fill(msg::kSortUnknown, {key}));
  }
  return {};
}

// The aggregates the $group stage computes: those selected, named by the having condition, or
// sorted on (a sort on an alias that was not computed would sort on a missing field).
AggList kept_aggregates(const GroupSpec& group_spec, const NameSet& selected, const Args& args) {
  std::set<std::string, std::less<>> named;  // by the having condition or the sort
  if (given(args.having)) {
    collect_having_agg_refs(*args.having, [&](std::string_view name) { return group_spec.is_alias(name); }, named);
  }
  if (given(args.sort)) {
    for (auto it = args.sort->begin(); it != args.sort->end(); ++it) named.insert(it.key());
  }
  AggList kept;
  kept.reserve(group_spec.agg.size());
  for (const auto& entry : group_spec.agg) {
    if (selected.contains(entry.first) || named.contains(entry.first)) kept.push_back(entry);
  }
  return kept;
}

Json group_stage(const GroupSpec& group_spec, const AggList& kept) {
  Json body = Json::object();
  body["_id"] = group_id(group_spec);
  for (const auto& [alias, def] : kept) body[alias] = acc_expr(def);
  return make_object("$group", std::move(body));
}

// Without group keys an empty input would give no row at all; the facet keeps one row of defaults.
// The sub-pipeline passes every document: the server refuses an empty one.
void append_empty_table_row(Json& stages, const AggList& kept) {
  Json defaults = Json::object();
  defaults["_id"] = nullptr;
  for (const auto& [alias, def] : kept) defaults[alias] = def.op == "$count" ? Json(0) : Json(nullptr);
  stages.push_back(Json{{"$facet", plan_name::empty_table_facet()}});
  stages.push_back(Json{{"$replaceRoot", plan_name::empty_table_first_row(std::move(defaults))}});
}

// The caller's sort on the group's output keys, its keys in the caller's order.
Json rewrite_sort(const GroupSpec& group_spec, const Json& sort) {
  Json out = Json::object();
  for (const auto& [key, direction] : given_order(sort)) out[output_key(group_spec, key)] = direction;
  return out;
}

Json projection(const GroupSpec& group_spec, const NameSet& selected, bool every_key_selected) {
  Json out = Json::object();
  bool id_selected = false;
  for (const std::string& key : group_spec.by) {
    if (!every_key_selected && !selected.contains(key)) continue;
    if (key == "_id") {
      id_selected = true;
      out["_id"] = group_spec.by.size() == 1 ? Json(1) : Json("$_id._id");
    } else {
      out[key] = group_spec.by.size() == 1 ? std::string("$_id") : "$_id." + key;
    }
  }
  if (!id_selected) out["_id"] = 0;
  for (const auto& [alias, def] : group_spec.agg) {
    if (selected.contains(alias)) out[alias] = 1;
  }
  return make_object("$project", std::move(out));
}

}  // namespace

Result<GroupSpec> parse(const Schema& schema, const Json& arg, const Registry& registry) {
  if (!arg.is_object()) return fail(std::string(msg::kNotObject));
  if (arg.empty()) return fail(std::string(msg::kEmpty));
  auto by = parse_by(schema, arg, registry);
  if (!by) return failure_of(by);
  auto agg = parse_agg(schema, arg, *by);
  if (!agg) return failure_of(agg);
  if (by->empty() && agg->empty()) return fail(std::string(msg::kEmpty));
  return GroupSpec{std::move(*by), std::move(*agg)};
}

Status validate_read_permission(const Registry& registry, const Schema& schema, const MaybeContext& ctx,
                                const GroupSpec& group_spec) {
  if (!ctx) return {};
  const Scope scope = read_scope(schema, ctx);
  for (const std::string& key : group_spec.by) {
    if (!may_name(registry, schema, ctx, key, scope)) return fail(std::string(kNoReadAccess));
  }
  for (const auto& [alias, def] : group_spec.agg) {
    if (def.field && !may_name(registry, schema, ctx, *def.field, scope)) return fail(std::string(kNoReadAccess));
  }
  return {};
}

Result<Json> build_stages(const GroupSpec& group_spec, std::span<const std::string> fields, bool no_relation,
                          const Args& args) {
  const NameSet selected = selected_names(fields);
  const std::size_t keys_selected = selected_keys(group_spec, selected);
  if (auto ok = check_selection(group_spec, fields, selected, keys_selected, no_relation); !ok) return failure_of(ok);
  if (given(args.having)) {
    if (auto ok = validate_having(group_spec, *args.having); !ok) return failure_of(ok);
    if (auto ok = validate_condition(*args.having); !ok) return failure_of(ok);
  }
  if (given(args.sort)) {
    if (auto ok = check_sort(group_spec, *args.sort); !ok) return failure_of(ok);
  }
  AggList kept = kept_aggregates(group_spec, selected, args);
  Json stages = Json::array();
  if (given(args.condition)) {
    if (auto ok = validate_condition(*args.condition); !ok) return failure_of(ok);
    stages.push_back(make_object("$match", *args.condition));
  }
  stages.push_back(group_stage(group_spec, kept));
  if (group_spec.by.empty()) append_empty_table_row(stages, kept);
  if (given(args.having)) stages.push_back(make_object("$match", rewrite_having(group_spec, *args.having)));
  Json sort = given(args.sort) ? rewrite_sort(group_spec, *args.sort) : Json();
  append_order(stages, given(args.sort) ? &sort : nullptr, args.skip, args.limit);
  stages.push_back(projection(group_spec, selected, keys_selected == group_spec.by.size()));
  return stages;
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
  std::string ref = "$" + def.field.value_or("");
  if (def.op != "$count") return make_object(def.op, std::move(ref));
  if (!def.field) return make_object("$sum", 1);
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
