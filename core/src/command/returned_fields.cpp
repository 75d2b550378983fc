#include "command/returned_fields.hpp"

#include "command/write_perm.hpp"

namespace quarnel {

std::optional<Json> returned_projection(const Schema& schema, const MaybeContext& ctx, bool own_documents) {
  if (!ctx) return std::nullopt;
  const CreatorMode mode = own_documents ? CreatorMode::Pass : CreatorMode::Deny;
  if (!evaluate(ctx, schema.read, mode)) return Json{{"_id", 1}};
  Json hidden = Json::object();
  for (const auto& [name, field] : schema.fields) {
    if (name != "_id" && field.read && !evaluate(ctx, field.read, mode)) hidden[name] = 0;
  }
  if (hidden.empty()) return std::nullopt;
  return hidden;
}

Json with_returned_projection(Json options, const Schema& schema, const MaybeContext& ctx) {
  auto projection = returned_projection(schema, ctx, writes_only_as_creator(schema, ctx));
  if (projection) options["projection"] = std::move(*projection);
  return options;
}

}  // namespace quarnel
