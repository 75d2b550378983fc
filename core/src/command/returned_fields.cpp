#include "command/returned_fields.hpp"

#include <string>
#include <vector>

#include "command/write_perm.hpp"
#include "computes/defaults.hpp"

namespace quarnel {

namespace {

bool hidden_by(const MaybeContext& ctx, const RuleList& read, CreatorMode mode) {
  return read && !evaluate(ctx, read, mode);
}

// The declared fields ("_id" aside) and, with `computes`, the computed fields the context may not
// read: the one list both the projection and the completion leave out.
std::vector<std::string> hidden_names(const Schema& schema, const MaybeContext& ctx, CreatorMode mode,
                                      bool computes) {
  std::vector<std::string> hidden;
  for (const auto& [name, field] : schema.fields) {
    if (name != "_id" && hidden_by(ctx, field.read, mode)) hidden.push_back(name);
  }
  if (!computes) return hidden;
  for (const auto& [name, compute] : schema.computes) {
    if (hidden_by(ctx, compute.read, mode)) hidden.push_back(name);
  }
  return hidden;
}

void erase_all(Json& doc, const std::vector<std::string>& names) {
  for (const auto& name : names) doc.erase(name);
}

Json id_only(const Json& doc) {
  Json out = Json::object();
  if (auto id = doc.find("_id"); id != doc.end()) out["_id"] = *id;
  return out;
}

}  // namespace

CreatorMode returned_creator_mode(const Schema& schema, const MaybeContext& ctx) {
  return writes_only_as_creator(schema, ctx) ? CreatorMode::Pass : CreatorMode::Deny;
}

std::optional<Json> returned_projection(const Schema& schema, const MaybeContext& ctx, CreatorMode mode) {
  if (!ctx) return std::nullopt;
  if (hidden_by(ctx, schema.read, mode)) return Json{{"_id", 1}};
  Json hidden = Json::object();
  for (auto& name : hidden_names(schema, ctx, mode, false)) hidden[std::move(name)] = 0;
  if (hidden.empty()) return std::nullopt;
  return hidden;
}

Json with_returned_projection(Json options, const Schema& schema, const MaybeContext& ctx) {
  auto projection = returned_projection(schema, ctx, returned_creator_mode(schema, ctx));
  if (projection) options["projection"] = std::move(*projection);
  return options;
}

namespace {

// `readable`, a copy of the document or the document itself, without `hidden`, completed, and without
// `hidden` again (a computed field may not be read either).
Result<Json> completed_without(Json readable, const std::vector<std::string>& hidden, const Schema& schema,
                               FnRegistry* fns) {
  erase_all(readable, hidden);
  auto completed = apply_defaults_and_computes(std::move(readable), schema, fns);
  if (completed) erase_all(*completed, hidden);
  return completed;
}

}  // namespace

Result<Json> returned_document(const Json& doc, const Schema& schema, const MaybeContext& ctx, CreatorMode mode,
                               FnRegistry* fns) {
  if (!ctx || !doc.is_object()) return apply_defaults_and_computes(doc, schema, fns);
  if (hidden_by(ctx, schema.read, mode)) return id_only(doc);
  // Judged before anything is taken out: a CheckDoc mode reads the document's own "createdBy".
  const std::vector<std::string> hidden = hidden_names(schema, ctx, mode, true);
  return completed_without(doc, hidden, schema, fns);
}

Result<Json> returned_document(Json&& doc, const Schema& schema, const MaybeContext& ctx, CreatorMode mode,
                               FnRegistry* fns) {
  if (!ctx || !doc.is_object()) return apply_defaults_and_computes(std::move(doc), schema, fns);
  if (hidden_by(ctx, schema.read, mode)) return id_only(doc);
  const std::vector<std::string> hidden = hidden_names(schema, ctx, mode, true);
  return completed_without(std::move(doc), hidden, schema, fns);
}

}  // namespace quarnel
