#include "pipeline/compute_agg.hpp"

#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/messages.hpp"
#include "pipeline/plan_names.hpp"
#include "readable_names.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::compute_agg;
constexpr std::string_view kVariable = plan_name::kAggregateVariable;

// A relation aggregate as registration accepted it: operator, relation, and the related field.
struct AggPath {
  std::string_view op;
  std::string_view relation;
  std::optional<std::string_view> field;
};

Result<AggPath> read_agg(std::string_view name, const Json& agg) {
  if (!agg.is_object() || agg.size() != 1 || !agg.begin()->is_string()) {
    return fail(fill(msg::kAggMalformed, {name}));
  }
  AggPath out{agg.begin().key(), agg.begin()->get_ref<const std::string&>(), std::nullopt};
  if (std::size_t dot = out.relation.find('.'); dot != std::string_view::npos) {
    out.field = out.relation.substr(dot + 1);
    out.relation = out.relation.substr(0, dot);
  }
  return out;
}

// What the aggregate reads, judged as any name a reader gives is: the relation, its model, and the
// aggregated field in the documents the lookup fetches (a field only its creator may read counts only
// where the owner condition limits them to the reader's own).
bool may_read(const Registry& registry, const Schema& schema, const MaybeContext& ctx, const AggPath& path) {
  std::string read = std::string(path.relation);
  if (path.field) read.append(".").append(*path.field);
  return may_name(registry, schema, ctx, read, read_scope(schema, ctx));
}

Json lookup_stage(const std::string& alias, const Schema& schema, const Schema& target, const RelationDef& def,
                  const MaybeContext& ctx) {
  bool is_array = is_array_local_field(schema, def.localField);
  Json match = rel_match_expr(def.foreignField, kVariable, is_array);
  if (auto owner = merge_owner_condition(target, ctx, nullptr)) {
    match = Json{{"$and", Json::array({std::move(match), std::move(*owner)})}};
  }
  Json let = Json::object();
  let[std::string(kVariable)] = rel_let_expr(def.localField, is_array);
  return Json{{"$lookup", Json{{"as", alias},
                               {"from", target.collection},
                               {"let", std::move(let)},
                               {"pipeline", Json::array({Json{{"$match", std::move(match)}}})}}}};
}

// The value from the fetched related documents; a sum over none is null, not 0.
Json aggregate_expr(const std::string& alias, const AggPath& path) {
  Json size = Json{{"$size", Json{{"$ifNull", Json::array({"$" + alias, Json::array()})}}}};
  if (path.op == "$count") return size;
  std::string ref = "$" + alias + "." + std::string(path.field.value_or(""));
  if (path.op != "$sum") return Json{{std::string(path.op), std::move(ref)}};
  Json none = Json{{"$eq", Json::array({std::move(size), 0})}};
  return Json{{"$cond", Json::array({std::move(none), nullptr, Json{{"$sum", std::move(ref)}}})}};
}

}  // namespace

Result<Json> build_agg_stages(const Schema& schema, const Registry& registry, const MaybeContext& ctx,
                              const std::set<std::string, std::less<>>& selected) {
  Json stages = Json::array();
  if (selected.empty()) return stages;  // most queries: no readable set to derive
  NameSet readable = get_readable_computes(schema, ctx);
  Json values = Json::object();
  for (const auto& [name, def] : schema.computes) {
    if (!def.agg || !selected.contains(name) || (readable && !readable->contains(name))) continue;
    auto path = read_agg(name, *def.agg);
    if (!path) return failure_of(path);
    const RelationDef* relation = schema.relation(path->relation);
    if (relation == nullptr) return fail(relation_not_declared(path->relation, schema.name));
    auto target = registry.get(relation->model);
    if (!target) return failure_of(target);
    if (!may_read(registry, schema, ctx, *path)) return fail(std::string(kNoReadAccess));
    std::string alias = "_" + name;
    stages.push_back(lookup_stage(alias, schema, **target, *relation, ctx));
    values[name] = aggregate_expr(alias, *path);
  }
  if (!values.empty()) stages.push_back(Json{{"$addFields", std::move(values)}});
  return stages;
}

}  // namespace quarnel
