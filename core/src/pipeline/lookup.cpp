#include "pipeline/lookup.hpp"

#include <algorithm>
#include <forward_list>
#include <unordered_map>
#include <unordered_set>

#include "bson.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/compute_agg.hpp"
#include "pipeline/depends.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/pipeline_utils.hpp"
#include "pipeline/projection.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::lookup;

const SortOrder kNoSortKeys;

// The four query arguments a relation reads, as bound (null included).
struct RelationArgs {
  const Json* condition = nullptr;
  const Json* sort = nullptr;
  const SortOrder* sort_keys = &kNoSortKeys;  // the sort's keys in the order they apply
  const Json* skip = nullptr;
  std::optional<Json> limit;  // after the text2query clamp

  bool pages() const { return (skip && !skip->is_null()) || (limit && !limit->is_null()); }
};

RelationArgs read_args(const RelAst& rel, const Registry& registry) {
  RelationArgs args;
  if (rel.params.empty()) return args;
  args.condition = rel.args->condition.get();
  args.sort = rel.args->sort.get();
  args.sort_keys = &rel.args->sort_keys;
  args.skip = rel.args->skip.get();
  args.limit = clamp_t2q_limit(registry, rel.args->limit.get());
  return args;
}

Status check_nesting(unsigned depth, unsigned paging_depth, bool pages, const Registry& registry) {
  const bool t2q = registry.profile.is_text2query();
  const unsigned max_depth = t2q ? kMaxRelationDepthText2Query : kMaxRelationDepth;
  if (depth < max_depth && !(pages && paging_depth >= kMaxPagingDepth)) return {};
  const std::string a = std::to_string(depth), b = std::to_string(max_depth), c = std::to_string(paging_depth),
                    d = std::to_string(kMaxPagingDepth);
  if (t2q) return fail(std::string(kErrText2Query) + fill(msg::kTooDeepText2Query, {a, b, c, d}));
  return fail(fill(msg::kTooDeepStandard, {a, b, c, d}));
}

// The first stage of the sub-pipeline: join test, the relation's condition, the owner condition.
Result<Json> match_stage(const RelationArgs& args, const RelationDef& def, const Schema& target,
                         const Schema& parent, std::string_view variable, const Registry& registry,
                         const MaybeContext& ctx) {
  Json clauses = Json::array();
  clauses.push_back(rel_match_expr(def.foreignField, variable, is_array_local_field(parent, def.localField)));
  if (args.condition && !args.condition->is_null()) {
    if (auto ok = validate_condition(*args.condition); !ok) return failure_of(ok);
    if (auto ok = validate_condition_shape(target, *args.condition, registry.profile.is_text2query()); !ok) {
      return failure_of(ok);
    }
    clauses.push_back(*args.condition);
  }
  if (auto owner = merge_owner_condition(target, ctx, nullptr)) clauses.push_back(std::move(*owner));
  if (clauses.size() == 1) return make_object("$match", std::move(clauses[0]));
  return make_object("$match", make_object("$and", std::move(clauses)));
}

bool has_dotted_key(const Json& sort) {
  if (!sort.is_object()) return false;
  for (const auto& [key, value] : sort.items()) {
    if (key.find('.') != std::string::npos) return true;
  }
  return false;
}

Status append_nested(Json& stages, const RelAst& rel, const Schema& target, unsigned depth,
                     unsigned paging_depth, const Registry& registry, const MaybeContext& ctx) {
  for (const auto& [name, child] : rel.relations) {
    const RelationDef* def = target.relation(name);
    if (!def) return fail(relation_not_declared(name, target.name));
    auto nested_target = registry.get(def->model);
    if (!nested_target) return failure_of(nested_target);
    auto stage = build_lookup(name, child, *def, **nested_target, target, depth, paging_depth, registry, ctx);
    if (!stage) return failure_of(stage);
    stages.push_back(std::move(*stage));
    if (def->type == "one") stages.push_back(unwind_stage(name));
  }
  return {};
}

// "_id", the selected fields, the nested relations and the dependencies of selected Host-function
// computed fields: a relation's name for one through a relation, else its field paths.
Json relation_projection(const RelAst& rel, const Schema& target) {
  std::vector<std::string_view> names{"_id"};
  names.insert(names.end(), rel.fields.begin(), rel.fields.end());
  for (const auto& [name, child] : rel.relations) names.push_back(name);
  std::forward_list<std::string> owned;  // names a dependency fragment builds
  for (const auto& field : rel.fields) {
    const ComputeDef* compute = target.compute(field);
    if (!compute || !compute->fn) continue;
    for (const auto& text : compute->depends) add_projected_names(text, target, names, owned);
  }
  return make_object("$project", inclusion_projection(names));
}

// An argument counts as the same in two selections when both are bound to equal values (a missing
// reference and null both mean not given).
bool same_argument(const BoundArgs& a, const BoundArgs& b, std::string_view name) {
  const Json* x = a.value(name);
  const Json* y = b.value(name);
  const bool x_given = x && !x->is_null(), y_given = y && !y->is_null();
  return x_given == y_given && (!x_given || *x == *y);
}

// The fields `into` selects, to find a repeated one without a scan of them all per field.
using FieldSet = std::unordered_set<std::string>;

Status merge_into(std::string_view name, RelAst& into, FieldSet& selected, RelAst&& from) {
  for (const ParamMap* side : {&into.params, &from.params}) {
    for (const auto& [arg, _] : *side) {
      if (!same_argument(*into.args, *from.args, arg)) return fail(fill(msg::kRepeatedArguments, {name, arg}));
    }
  }
  for (auto& field : from.fields) {
    if (selected.insert(field).second) into.fields.push_back(std::move(field));
  }
  for (auto& child : from.relations) into.relations.push_back(std::move(child));
  for (auto& [arg, reference] : from.params) {
    if (into.params.try_emplace(arg, std::move(reference)).second) into.args.edit().adopt(arg, *from.args);
  }
  return {};
}

constexpr std::size_t kNoMore = static_cast<std::size_t>(-1);

// Whether a short list selects a name twice; a longer one counts as if it did, and is grouped.
bool may_repeat(const RelList& relations) {
  constexpr std::size_t kCompared = 8;
  if (relations.size() > kCompared) return true;
  for (std::size_t i = 1; i < relations.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (relations[j].first == relations[i].first) return true;
    }
  }
  return false;
}

// The selections of one list grouped by name: each name's first selection, in list order, and from
// each selection the index of the next one of its name.
struct RepeatChains {
  std::vector<std::size_t> firsts;
  std::vector<std::size_t> next;
};

RepeatChains repeat_chains(const RelList& relations) {
  RepeatChains chains;
  chains.next.assign(relations.size(), kNoMore);
  chains.firsts.reserve(relations.size());
  std::unordered_map<std::string_view, std::size_t> last_of;
  last_of.reserve(relations.size());
  for (std::size_t i = 0; i < relations.size(); ++i) {
    auto [last, fresh] = last_of.try_emplace(relations[i].first, i);
    if (fresh) {
      chains.firsts.push_back(i);
    } else {
      chains.next[last->second] = i;
      last->second = i;
    }
  }
  return chains;
}

bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// {"$expr": {"$eq"|"$in": ["$<field>", "$$<variable>"]}}: the test that correlates a related
// document with its parent. Any other "$expr" is a condition of its own (which the filter refuses).
bool is_join_test(const Json& candidate) {
  const Json* expr = candidate.is_object() && candidate.size() == 1 ? member(candidate, "$expr") : nullptr;
  if (!expr || !expr->is_object() || expr->size() != 1) return false;
  const std::string& op = expr->begin().key();
  const Json& args = expr->begin().value();
  if ((op != "$eq" && op != "$in") || !args.is_array() || args.size() != 2) return false;
  const std::string* field = text_of(&args[0]);
  const std::string* variable = text_of(&args[1]);
  return field && variable && field->starts_with('$') && !field->starts_with("$$") && variable->starts_with("$$");
}

}  // namespace

std::string relation_not_declared(std::string_view relation, std::string_view model) {
  return fill(msg::kRelationNotDeclared, {relation, model});
}

// A name's selections are merged in list order, and the merged selection's own relations folded,
// before the next name's: the first disagreement met is the one reported.
Status merge_repeated_relations(RelList& relations) {
  if (!may_repeat(relations)) {
    for (auto& [name, rel] : relations) {
      if (auto ok = merge_repeated_relations(rel.relations); !ok) return ok;
    }
    return {};
  }
  const RepeatChains chains = repeat_chains(relations);
  for (std::size_t first : chains.firsts) {
    auto& [name, into] = relations[first];
    if (chains.next[first] != kNoMore) {
      FieldSet selected(into.fields.begin(), into.fields.end());
      for (std::size_t later = chains.next[first]; later != kNoMore; later = chains.next[later]) {
        if (auto ok = merge_into(name, into, selected, std::move(relations[later].second)); !ok) return ok;
      }
    }
    if (auto ok = merge_repeated_relations(into.relations); !ok) return ok;
  }
  if (chains.firsts.size() == relations.size()) return {};
  RelList kept;
  kept.reserve(chains.firsts.size());
  for (std::size_t first : chains.firsts) kept.push_back(std::move(relations[first]));
  relations = std::move(kept);
  return {};
}

Json unwind_stage(std::string_view relation) {
  return make_object("$unwind", make_object("path", "$" + std::string(relation), "preserveNullAndEmptyArrays", true));
}

std::string let_var_name(std::string_view prefix, std::string_view local_field) {
  std::string name(prefix);
  bool plain = true;
  for (char c : local_field) plain = plain && is_name_byte(static_cast<unsigned char>(c));
  if (plain) return name.append(local_field);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : local_field) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '_') {
      name.append("__");
    } else if (is_name_byte(b)) {
      name.push_back(c);
    } else {
      name.push_back('_');
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 0xF]);
    }
  }
  return name;
}

Json rel_let_expr(std::string_view local_field, bool is_array) {
  std::string ref = "$" + std::string(local_field);
  if (is_array) return make_object("$cond", make_array(make_object("$isArray", ref), std::move(ref), Json::array()));
  return make_object("$ifNull", make_array(std::move(ref), nullptr));
}

Json rel_match_expr(std::string_view foreign_field, std::string_view variable, bool is_array) {
  Json operands = make_array("$" + std::string(foreign_field), "$$" + std::string(variable));
  return make_object("$expr", make_object(is_array ? "$in" : "$eq", std::move(operands)));
}

bool is_array_local_field(const Schema& schema, std::string_view field) {
  const FieldDef* def = schema.field(field);
  return def && def->type == "array";
}

Result<Json> build_lookup(std::string_view name, const RelAst& rel, const RelationDef& def,
                          const Schema& target, const Schema& parent, unsigned depth, unsigned paging_depth,
                          const Registry& registry, const MaybeContext& ctx) {
  const std::string variable = let_var_name("rel_", def.localField);
  const RelationArgs args = read_args(rel, registry);
  if (auto ok = check_nesting(depth, paging_depth, args.pages(), registry); !ok) {
    return failure_of(ok);
  }
  // The $match, the order and paging, a lookup and an $unwind per nested relation, the $project.
  Json stages = array_with_room(1 + 3 + 2 * rel.relations.size() + 1);
  auto match = match_stage(args, def, target, parent, variable, registry, ctx);
  if (!match) return failure_of(match);
  stages.push_back(std::move(*match));

  const bool sorted = args.sort && !args.sort->is_null();
  if (sorted) {
    if (auto ok = validate_sort_shape(target, *args.sort, registry.profile.is_text2query()); !ok) {
      return failure_of(ok);
    }
  }
  // A dotted sort key may name a field of a nested relation, so its order stages (with skip and
  // limit, which must follow the sort) come after the nested lookups.
  const bool dotted = sorted && has_dotted_key(*args.sort);
  const Json* limit = args.limit ? &*args.limit : nullptr;
  if (!dotted) append_order(stages, args.sort, *args.sort_keys, args.skip, limit);
  const unsigned nested_paging = args.pages() ? paging_depth + 1 : paging_depth;
  if (auto ok = append_nested(stages, rel, target, depth + 1, nested_paging, registry, ctx); !ok) {
    return failure_of(ok);
  }
  if (dotted) append_order(stages, args.sort, *args.sort_keys, args.skip, limit);
  // Relation-aggregate computed fields selected here are computed here, as at the root.
  auto computed = build_agg_stages(target, registry, ctx, selected_computes(target, rel.fields));
  if (!computed) return failure_of(computed);
  stages.insert(stages.end(), computed->begin(), computed->end());
  if (!rel.fields.empty()) stages.push_back(relation_projection(rel, target));

  Json let = make_object(variable, rel_let_expr(def.localField, is_array_local_field(parent, def.localField)));
  return make_object("$lookup", make_object("as", name, "from", target.collection, "let", std::move(let), "pipeline",
                                            std::move(stages)));
}

std::vector<Json> lookup_conditions(std::span<const Json> stages, std::size_t* join_tests) {
  std::vector<Json> kept;
  auto keep = [&](const Json& candidate) {
    if (!is_join_test(candidate)) {
      kept.push_back(candidate);
    } else if (join_tests) {
      ++*join_tests;
    }
  };
  for (const Json& stage : stages) {
    const Json* match = member(stage, "$match");
    if (!match) continue;
    const Json* all = member(*match, "$and");
    if (!all || !all->is_array()) {
      keep(*match);
      continue;
    }
    for (const Json& candidate : *all) keep(candidate);
    // Keys beside "$and" are conditions too.
    if (match->size() == 1) continue;
    Json rest = *match;
    rest.erase("$and");
    keep(rest);
  }
  return kept;
}

std::optional<Json> all_of(std::vector<Json> conditions) {
  if (conditions.empty()) return std::nullopt;
  if (conditions.size() == 1) return std::move(conditions.front());
  return Json{{"$and", std::move(conditions)}};
}

std::optional<Json> lookup_extra_condition(std::span<const Json> stages) { return all_of(lookup_conditions(stages)); }

}  // namespace quarnel
