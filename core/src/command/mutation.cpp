#include "command/mutation.hpp"

#include <algorithm>
#include <initializer_list>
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

// Whether a relation's value carries anything to write: null, [] and a list of nulls carry nothing.
bool holds_data(const Json& value) {
  if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json& item) { return !item.is_null(); });
  return !value.is_null();
}

// A relation the mutation cannot write. Leaving out a value that carries nothing loses nothing, so it is
// only reported; a value that carries a document is refused, since the caller's data would be lost.
// `names` fill both the refusal and the message.
Status set_aside(PlanOut& out, const Json& value, std::string_view refusal, std::string_view code,
                 std::string_view message, std::string_view hint, std::initializer_list<std::string_view> names) {
  if (holds_data(value)) return fail(fill(refusal, names));
  degrade(out, code, fill(message, names), hint);
  return {};
}

// Splits the data into the node's own fields and its relation entries; a relation the context may
// not read is set aside.
Result<NodeData> split_node(std::string_view model, const Schema& schema, const MaybeContext& ctx, const Json& data,
                            PlanOut& out) {
  NodeData node;
  for (const auto& [key, value] : data.items()) {
    const RelationDef* relation = schema.relation(key);
    if (!relation) {
      node.own[key] = value;
    } else if (ctx && relation->read && !evaluate(ctx, relation->read, CreatorMode::Pass)) {
      if (auto ok = set_aside(out, value, write_msg::kSkippedRefused, write_msg::kSkippedCode, write_msg::kSkippedMessage,
                              write_msg::kSkippedHint, {model, key});
          !ok)
        return failure_of(ok);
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

// A "one" child: one upsert keyed by its link, not split further (a relation named inside it that
// holds nothing stays part of the document; one that holds a document was refused before). The link
// stands in the filter even where the context may not write it. A child inserted for a user gets its
// creator as the root's upsert does; without one it gets none.
Result<Json> one_child_command(const Schema& target, const RelationDef& relation, const Json& value,
                               const std::string& placeholder, const MaybeContext& ctx, std::int64_t now,
                               IdCursor& ids) {
  if (!can_write_schema(target, ctx)) return fail(std::string(write_msg::kNoWrite));
  if (auto form = check_document_data(value); !form) return failure_of(form);
  Json child = value;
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
// linked wrongly or not at all. Such a relation is set aside instead of planned (true).
Result<bool> link_set_aside(std::string_view model, const RelationEntry& entry, const Schema& target,
                            const MaybeContext& ctx, PlanOut& out) {
  const RelationDef& relation = *entry.def;
  Status set = {};
  if (relation.localField != "_id") {
    set = set_aside(out, *entry.value, write_msg::kLinkRefused, write_msg::kLinkCode, write_msg::kLinkMessage,
                    write_msg::kLinkHint, {model, entry.name, relation.localField});
  } else if (relation.type == "many" && ctx && can_write_schema(target, ctx) &&
             !key_is_writable(get_writable_fields(target, ctx), relation.foreignField)) {
    set = set_aside(out, *entry.value, write_msg::kLinkDeniedRefused, write_msg::kLinkDeniedCode,
                    write_msg::kLinkDeniedMessage, write_msg::kLinkDeniedHint, {model, entry.name, relation.foreignField});
  } else {
    return false;
  }
  if (!set) return failure_of(set);
  return true;
}

// A related document is an object: any other value would be written as a bare link.
Status check_related_object(std::string_view model, const RelationEntry& entry, const Json& item) {
  if (item.is_object()) return {};
  return fail(fill(write_msg::kRelatedNotObject, {model, entry.name, compact(item)}));
}

// A "one" child is written as one document and its own relations are not planned: a document under
// one of them would be lost (dropped with the fields the context may not write, or kept as a field no
// relation reads), so it is refused.
Status check_one_child_relations(std::string_view model, const RelationEntry& entry, const Schema& target) {
  for (const auto& [key, value] : entry.value->items())
    if (target.relation(key) && holds_data(value)) return fail(fill(write_msg::kOneChildRelation, {model, entry.name, key}));
  return {};
}

Status plan_many_children(std::string_view model, const RelationEntry& entry, const std::string& placeholder,
                          const Registry& registry, const MaybeContext& ctx, std::int64_t now, IdCursor& ids,
                          PlanOut& out) {
  const RelationDef& relation = *entry.def;
  auto plan_item = [&](const Json& item) -> Status {
    if (item.is_null()) return {};
    if (auto ok = check_related_object(model, entry, item); !ok) return ok;
    Json child = item;
    child[relation.foreignField] = placeholder;
    return plan_mutation_node(relation.model, registry, ctx, child, now, ids, out);
  };
  if (!entry.value->is_array()) return plan_item(*entry.value);
  for (const Json& item : *entry.value)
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
  auto aside = link_set_aside(model, entry, **target, ctx, out);
  if (!aside) return failure_of(aside);
  if (*aside) return {};
  if (relation.type == "many") return plan_many_children(model, entry, placeholder, registry, ctx, now, ids, out);
  if (auto ok = check_related_object(model, entry, *entry.value); !ok) return ok;
  if (auto ok = check_one_child_relations(model, entry, **target); !ok) return ok;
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
  auto node = split_node(model, **schema, ctx, data, out);
  if (!node) return failure_of(node);
  if (auto own = refuse_foreign_creator(ctx, node->own, FalsyCreator::Replaced); !own)
    return failure_of(own);
  Json own = ctx ? filter_writable_data(**schema, ctx, node->own) : std::move(node->own);
  const std::string placeholder = fill(write_msg::kStepPlaceholder, {std::to_string(out.steps.size())});
  auto command = own_command(**schema, ctx, own, now, ids);
  if (!command) return failure_of(command);
  out.steps.push_back(Json{{"command", std::move(*command)}, {"model", model}});
  for (const RelationEntry& entry : node->relations)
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
