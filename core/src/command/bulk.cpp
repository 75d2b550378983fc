/*
 * Plans bulk writes. The insert path checks the context gate, then returns an empty plan for an
 * empty or non-array list, looks up the model and checks write permission. It then builds every
 * document before completing any for the reply, so one refused document fails the whole batch. The
 * update path opens a conditional write, checks the data and bulk permission, refuses a foreign
 * creator and scopes the filter to the owner. Both insert overloads share one template, which
 * moves members out only when it is handed the array.
 */
#include "command/bulk.hpp"

#include "command/command_docs.hpp"
#include "command/context_gate.hpp"
#include "command/count_exists_insert.hpp"
#include "command/update_docs.hpp"
#include "command/write_messages.hpp"
#include "command/write_perm.hpp"
#include "error.hpp"

namespace quarnel {

namespace {

// `Docs` is const Json, or Json handed over, whose documents' writable members the written documents
// take.
template <typename Docs>
Result<Json> insert_many_of(std::string_view model, const Registry& registry, const MaybeContext& ctx, Docs& docs,
                            std::int64_t now, const std::vector<std::string>& new_ids, FnRegistry* fns) {
  if (auto ok = context_gate(registry, ctx); !ok) return failure_of(ok);
  // This test comes before the model lookup, so an unknown model with an empty list still plans
  // nothing.
  if (!docs.is_array() || docs.empty()) return Json{{"command", nullptr}, {"returns", Json::array()}};
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  if (!can_write_schema(**schema, ctx)) return fail(std::string(write_msg::kNoWrite));
  IdCursor ids(new_ids);
  Json built = Json::array();
  // For the copying overload Docs is const Json, so std::move(doc) yields a const rvalue and picks
  // the const Json& overload of build_insert_doc; only a handed-over array is moved from.
  for (auto& doc : docs) {
    // Judged on the caller's document, before any filtering; a model without idPrefix takes no id
    // and `build_insert_doc` refuses the document.
    auto id = ids.next_for(**schema, doc);
    if (!id) return failure_of(id);
    auto one = build_insert_doc(**schema, ctx, std::move(doc), now, *id);
    if (!one) return one;
    built.push_back(std::move(*one));
  }
  // Each return is completed from `built` before `built` is moved into the command.
  Json returns = Json::array();
  for (const Json& doc : built) {
    auto completed = returned_insert_doc(doc, **schema, ctx, fns);
    if (!completed) return completed;
    returns.push_back(std::move(*completed));
  }
  return Json{{"command", cmd_insert_many(**schema, std::move(built))}, {"returns", std::move(returns)}};
}

}  // namespace

Result<Json> plan_insert_many(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                              const Json& docs, std::int64_t now, const std::vector<std::string>& new_ids,
                              FnRegistry* fns) {
  return insert_many_of(model, registry, ctx, docs, now, new_ids, fns);
}

Result<Json> plan_insert_many(std::string_view model, const Registry& registry, const MaybeContext& ctx, Json&& docs,
                              std::int64_t now, const std::vector<std::string>& new_ids, FnRegistry* fns) {
  return insert_many_of(model, registry, ctx, docs, now, new_ids, fns);
}

Result<Json> plan_update_many(std::string_view model, const Registry& registry, const MaybeContext& ctx,
                              const Json& condition, const Json& data, std::int64_t now) {
  auto schema = open_conditional_write(model, registry, ctx, condition);
  if (!schema) return failure_of(schema);
  if (auto form = check_update_data(data); !form) return failure_of(form);
  // Without a context this test is skipped; with one, a guest is refused even where the schema is
  // writable.
  if (ctx && (ctx->is_guest() || !can_write_schema(**schema, ctx)))
    return fail(std::string(write_msg::kNoBulkWrite));
  if (auto own = refuse_foreign_creator(ctx, data, FalsyCreator::Written); !own) return failure_of(own);
  auto update = build_update_doc(**schema, ctx, data, now, false);
  if (!update) return update;
  Json filter = owner_scoped_filter(**schema, ctx, condition, data);
  return Json{{"command", cmd_update_many(**schema, std::move(filter), std::move(*update))}};
}

}  // namespace quarnel
