#include "command/mutation.hpp"

#include <utility>

#include "command/command_docs.hpp"
#include "command/returned_fields.hpp"
#include "command/context_gate.hpp"
#include "command/count_exists_insert.hpp"
#include "command/upsert.hpp"
#include "command/write_messages.hpp"
#include "command/write_perm.hpp"
#include "error.hpp"

namespace quarnel {

namespace {

struct RelationEntry {
  std::string name;
  const RelationDef* def;
  const Json* value;
};

struct NodeData {
  Json own = Json::object();
  std::vector<RelationEntry> relations;  // in key order
};

Json nested_upsert_options(const Schema& schema, const MaybeContext& ctx) {
  return with_returned_projection(Json{{"returnDocument", "after"}, {"upsert", true}}, schema, ctx);
}

void degrade(PlanOut& out, std::string_view code, std::string message, std::string_view hint) {
  out.degraded.push_back(Json{{"code", code},
                              {"hint", hint},
                              {"layer", write_msg::kLayerMutation},
                              {"message", std::move(message)}});
}

// Splits the data into the node's own fields and its relation entries; a relation the context may
// not read is reported and its data written nowhere.
NodeData split_node(std::string_view model, const Schema& schema, const MaybeContext& ctx, const Json& data,
                    PlanOut& out) {
  NodeData node;
  for (const auto& [key, value] : data.items()) {
    const RelationDef* relation = schema.relation(key);
    if (!relation) {
      node.own[key] = value;
    } else if (ctx && relation->read && !evaluate(ctx, relation->read, CreatorMode::Pass)) {
      degrade(out, write_msg::kSkippedCode, fill(write_msg::kSkippedMessage, {model, key}), write_msg::kSkippedHint);
    } else {
      node.relations.push_back({key, relation, &value});
    }
  }
  return node;
}

// The node's own write: an upsert keyed by its "_id" or unique keys when the data has them, else an
// insert. The id is drawn before that choice.
Result<Json> own_command(const Schema& schema, const MaybeContext& ctx, const Json& own, std::int64_t now,
                         IdCursor& ids) {
  auto conditions = build_upsert_conditions(schema, own);
  if (!conditions) return failure_of(conditions);
  auto id = ids.next_for(schema, own);
  if (!id) return failure_of(id);
  if (conditions->empty()) {
    auto doc = build_insert_doc(schema, ctx, own, now, *id);
    if (!doc) return doc;
    return cmd_insert_one(schema, std::move(*doc));
  }
  auto update = build_upsert_update(schema, own, *id, now, ctx);
  if (!update) return update;
  Json filter =
      owner_scoped_filter(schema, ctx, Json{{"$or", Json(std::move(*conditions))}}, upsert_written_fields(own));
  return cmd_find_one_and_update(schema, std::move(filter), std::move(*update), nested_upsert_options(schema, ctx));
}

// A "one" child: one upsert keyed by its link, not split further (relations named inside it are part
// of the document). The link stands in the filter even where the context may not write it. A child
// inserted for a user gets its creator as the root's upsert does; without one it gets none.
Result<Json> one_child_command(const Schema& target, const RelationDef& relation, const Json& value,
                               const std::string& placeholder, const MaybeContext& ctx, std::int64_t now,
                               IdCursor& ids) {
  if (!can_write_schema(target, ctx)) return fail(std::string(write_msg::kNoWrite));
  if (auto form = check_document_data(value); !form) return failure_of(form);
  Json child = object_of(value);
  if (auto own = refuse_foreign_creator(ctx, child, FalsyCreator::Replaced); !own) return failure_of(own);
  child[relation.foreignField] = placeholder;
  child = filter_writable_data(target, ctx, child);
  auto id = ids.next_for(target, child);
  if (!id) return failure_of(id);
  auto update = ctx && ctx->userId ? build_upsert_update(target, child, *id, now, ctx)
                                    : upsert_one_update(target, child, *id, now);
  if (!update) return update;
  Json filter =
      owner_scoped_filter(target, ctx, Json{{relation.foreignField, placeholder}}, upsert_written_fields(child));
  return cmd_find_one_and_update(target, std::move(filter), std::move(*update), nested_upsert_options(target, ctx));
}

// Children find their parent only through their foreign field holding the parent's "_id": a relation
// joined on another local field, or a "many" link the context may not write, would write children
// linked wrongly or not at all. Such a relation is reported instead of planned.
bool link_degraded(std::string_view model, const std::string& name, const RelationDef& relation,
                   const Schema& target, const MaybeContext& ctx, PlanOut& out) {
  if (relation.localField != "_id") {
    degrade(out, write_msg::kLinkCode, fill(write_msg::kLinkMessage, {model, name, relation.localField}),
            write_msg::kLinkHint);
    return true;
  }
  if (relation.type == "many" && ctx && can_write_schema(target, ctx) &&
      !key_is_writable(get_writable_fields(target, ctx), relation.foreignField)) {
    degrade(out, write_msg::kLinkDeniedCode,
            fill(write_msg::kLinkDeniedMessage, {model, name, relation.foreignField}), write_msg::kLinkDeniedHint);
    return true;
  }
  return false;
}

Status plan_many_children(const RelationDef& relation, const Json& value, const std::string& placeholder,
                          const Registry& registry, const MaybeContext& ctx, std::int64_t now, IdCursor& ids,
                          PlanOut& out) {
  auto plan_item = [&](const Json& item) -> Status {
    if (item.is_null()) return {};
    Json child = object_of(item);
    child[relation.foreignField] = placeholder;
    return plan_mutation_node(relation.model, registry, ctx, child, now, ids, out);
  };
  if (!value.is_array()) return plan_item(value);
  for (const Json& item : value)
    if (auto ok = plan_item(item); !ok) return ok;
  return {};
}

Status plan_relation(std::string_view model, const RelationEntry& entry, const std::string& placeholder,
                     const Registry& registry, const MaybeContext& ctx, std::int64_t now, IdCursor& ids,
                     PlanOut& out) {
  const RelationDef& relation = *entry.def;
  if (entry.value->is_null()) return {};
  auto target = registry.get(relation.model);
  if (!target) return failure_of(target);
  if (relation.type != "one" && relation.type != "many")
    return fail(fill(write_msg::kRelTypeUnsupported, {entry.name, relation.type}));
  if (link_degraded(model, entry.name, relation, **target, ctx, out)) return {};
  if (relation.type == "many")
    return plan_many_children(relation, *entry.value, placeholder, registry, ctx, now, ids, out);
  auto command = one_child_command(**target, relation, *entry.value, placeholder, ctx, now, ids);
  if (!command) return failure_of(command);
  out.steps.push_back(Json{{"command", std::move(*command)}, {"model", relation.model}});
  return {};
}

}  // namespace

Status plan_mutation_node(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                          const Json& data, std::int64_t now, IdCursor& ids, PlanOut& out) {
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  if (!can_write_schema(**schema, ctx)) return fail(std::string(write_msg::kNoWrite));
  if (!data.is_object()) return fail(std::string(write_msg::kMutationNotObject));
  if (auto form = check_document_data(data); !form) return failure_of(form);
  NodeData node = split_node(model, **schema, ctx, data, out);
  if (auto own = refuse_foreign_creator(ctx, node.own, FalsyCreator::Replaced); !own)
    return failure_of(own);
  Json own = ctx ? filter_writable_data(**schema, ctx, node.own) : std::move(node.own);
  const std::string placeholder = fill(write_msg::kStepPlaceholder, {std::to_string(out.steps.size())});
  auto command = own_command(**schema, ctx, own, now, ids);
  if (!command) return failure_of(command);
  out.steps.push_back(Json{{"command", std::move(*command)}, {"model", model}});
  for (const RelationEntry& entry : node.relations)
    if (auto ok = plan_relation(model, entry, placeholder, registry, ctx, now, ids, out); !ok) return ok;
  return {};
}

Result<Json> plan_mutation(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                           const Json& data, std::int64_t now, const std::vector<std::string>& new_ids) {
  if (auto ok = context_gate(registry, ctx); !ok) return failure_of(ok);
  PlanOut out;
  IdCursor ids(new_ids);
  if (auto ok = plan_mutation_node(model, registry, ctx, data, now, ids, out); !ok)
    return failure_of(ok);
  return Json{{"degraded", std::move(out.degraded)}, {"steps", std::move(out.steps)}};
}

}  // namespace quarnel
