#include "computes/compute_run.hpp"

#include "computes/defaults.hpp"
#include "computes/messages.hpp"
#include "error.hpp"
#include "pipeline/depends.hpp"

namespace quarnel {

namespace {

// `value` under `name` of the object `doc`. The member is placed empty in one search (try_emplace
// searches, then checks its place again) and the value moved in.
void write_member(Json& doc, const std::string& name, Json&& value) {
  doc.get_ref<Json::object_t&>().emplace(name, nullptr).first->second = std::move(value);
}

// The synchronous computed fields of a cache, or of a schema read in place, in name order: `visit`
// takes each one's name and fn ref, and stops the walk by returning false.
template <typename Visit>
void each_sync(const Cache& cache, Visit&& visit) {
  for (const auto& entry : cache.sync_computes) {
    if (!visit(entry.name, entry.fn_ref)) return;
  }
}
template <typename Visit>
void each_sync(const Schema& schema, Visit&& visit) {
  for (const auto& [name, def] : schema.computes) {
    if (def.fn && !visit(name, fn_ref_of(name, def))) return;
  }
}

// Calls every synchronous computed field in name order and writes each result under the field's
// name; tells whether any result written was null. A non-object document has its results dropped.
template <typename Computes>
Result<bool> call_each(Json& doc, const Computes& computes, FnRegistry* fns) {
  if (fns == nullptr) {
    Status refused;
    each_sync(computes, [&](const std::string& name, std::string_view) {
      refused = fail(fill(computes_msg::kNoSyncFn, {name}));
      return false;
    });
    if (!refused) return failure_of(refused);
    return false;
  }
  bool wrote_null = false;
  Status failed;
  each_sync(computes, [&](const std::string& name, std::string_view fn_ref) {
    auto result = fns->call_sync(fn_ref, doc);
    if (!result) {
      failed = failure_of(result);
      return false;
    }
    if (!doc.is_object()) return true;
    wrote_null = wrote_null || result->is_null();
    write_member(doc, name, std::move(*result));
    return true;
  });
  if (!failed) return failure_of(failed);
  return wrote_null;
}

void fill_compute_defaults(Json& doc, const Cache& cache) {
  for (const auto& entry : cache.sync_computes) {
    if (!lacks_value(doc, entry.name)) continue;
    auto def = cache.compute_defaults.find(entry.name);
    if (def != cache.compute_defaults.end() && !def->second.is_null()) doc[entry.name] = def->second;
  }
}

}  // namespace

Status call_sync_computes(Json& doc, const Schema& schema, FnRegistry* fns) {
  if (auto called = call_each(doc, schema, fns); !called) return failure_of(called);
  return {};
}

// Every synchronous field has just been written, so only a null result can lack a value.
Status run_computes(Json& doc, const Cache& cache, FnRegistry* fns) {
  auto called = call_each(doc, cache, fns);
  if (!called) return failure_of(called);
  if (*called) fill_compute_defaults(doc, cache);
  return {};
}

// Read straight from the schema rather than through ensure_cache: finalizing runs this on every
// request, and the whole view would copy every default for nothing.
std::vector<ComputeEntry> select_async_fns(const Schema& schema, const MaybeContext& ctx) {
  std::vector<ComputeEntry> kept;
  for (const auto& [name, def] : schema.computes) {
    if (!def.asyncFn) continue;
    if (async_runs_for(def, ctx)) kept.push_back(compute_entry(name, def));
  }
  return kept;
}

}  // namespace quarnel
