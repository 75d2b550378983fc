// The write planners with any documents, conditions, options and context, and each planned command
// through the SQL translation. Input: {"op", "model", "data", "docs", "condition", "options", "now",
// "newId", "newIds", "probeFound", "probeDoc", "ctx"}; "op" names the planner.
#include <string>
#include <vector>

#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/mutation.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "computes/fn_registry.hpp"
#include "support.hpp"

using namespace quarnel;

namespace {

// Host functions as a host would answer them: a value for "label", a refusal for anything else.
class Fns : public FnRegistry {
 public:
  // Returns the input's JSON text as a string value, so a "label" compute sees exactly what it was
  // given; any other function reference is refused.
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    if (fn_ref != "label") return std::unexpected("no function " + std::string(fn_ref));
    return Json(input.dump());
  }
  // Every asynchronous call is refused, whatever the reference.
  Result<Json> call_async(std::string_view fn_ref, const Json&) override {
    return std::unexpected("no function " + std::string(fn_ref));
  }
};

// Keeps only the string items of an array; other items are skipped and a non-array gives an empty
// list, so a malformed "newIds" never stops planning.
std::vector<std::string> strings(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads every member the planners may use up front, then dispatches on "op"; absent members come
// back as null or empty from the fuzz accessors, so each planner sees the raw shapes.
Result<Json> plan(const Json& in, const Registry& registry) {
  const std::string_view op = fuzz::text_member(in, "op");
  const std::string_view model = fuzz::text_member(in, "model");
  const MaybeContext ctx = fuzz::context_member(in);
  const Json& data = fuzz::member(in, "data");
  const Json& condition = fuzz::member(in, "condition");
  const Json& options = fuzz::member(in, "options");
  const Json& now_value = fuzz::member(in, "now");
  // A fixed default is used when "now" is absent or not an integer, so the same input always plans
  // with the same time.
  const std::int64_t now = now_value.is_number_integer() ? now_value.get<std::int64_t>() : 1700000000000;
  const std::string_view new_id = fuzz::text_member(in, "newId");
  const std::vector<std::string> new_ids = strings(fuzz::member(in, "newIds"));
  const Json& found = fuzz::member(in, "probeFound");
  const bool doc_given = fuzz::member(in, "probeDoc").is_object();
  // "probeFound" is passed on only when it is a boolean; otherwise the probe state rests on
  // whether "probeDoc" is an object.
  const ProbeState probe = probe_state_of(found.is_boolean() ? std::optional<bool>(found.get<bool>()) : std::nullopt,
                                          doc_given);
  // Points into the input, which outlives the planner call, so the probe document is read without
  // a copy.
  const Json* probe_doc = doc_given ? &fuzz::member(in, "probeDoc") : nullptr;
  Fns fns;
  if (op == "insert") return plan_insert(model, registry, ctx, data, now, new_id, &fns);
  if (op == "insertMany") return plan_insert_many(model, registry, ctx, fuzz::member(in, "docs"), now, new_ids, &fns);
  if (op == "update") return plan_update(model, registry, ctx, condition, data, options, now, probe, probe_doc);
  if (op == "updateMany") return plan_update_many(model, registry, ctx, condition, data, now);
  if (op == "upsert") return plan_upsert(model, registry, ctx, condition, data, options, now, new_id);
  if (op == "remove") return plan_remove(model, registry, ctx, condition, probe, probe_doc);
  if (op == "archive") return plan_archive_docs(model, registry, fuzz::member(in, "docs"), now);
  if (op == "mutation") return plan_mutation(model, registry, ctx, data, now, new_ids);
  if (op == "count") return plan_count(model, registry, condition, ctx);
  if (op == "exists") return plan_exists(model, registry, condition);
  // An unknown or missing "op" yields a refusal, which the caller skips.
  return std::unexpected("unknown op");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> input = fuzz::json_input(data, size);
  if (!input) return 0;
  const Registry& registry = fuzz::models();
  // Only a plan that succeeded is translated; a refusal ends the run quietly.
  if (auto planned = plan(*input, registry)) fuzz::translate_commands(*planned, registry);
  return 0;
}
