// The planning road, one benchmark per entry point a host request passes through: GQL parse, query
// planning of four query kinds, SQL translation of find and aggregate commands for every SQL backend,
// row restoration (0, 1, 50 and a thousand rows of a find, 0, 1 and 50 joined rows of a find with two
// relations) and post-processing of a thousand documents (with a computed field, and as restored), a
// permission question, federated planning. The scaled roads (federated merge, long $or and $in
// filters, $in and one-column $or over strings and integers on every SQL backend, registration, row
// restoration of plain and joined rows, a shape naming many relations, group keys) run at two sizes
// 10x apart and report their fitted growth. Inputs and sizes come from road.json. Whole host requests
// and the plain-Python translator are timed by host_road.py only: they are the host's road.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/query_plan.hpp"
#include "computes/finalize.hpp"
#include "datasource.hpp"
#include "dialect/restore.hpp"
#include "dialect/translate.hpp"
#include "federation/federated_plan.hpp"
#include "federation/merge.hpp"
#include "permission.hpp"
#include "pipeline/gql.hpp"
#include "road.hpp"

namespace quarnel::bench {
namespace {

// Stands in for the host's functions: the computed label is built from the document, as a host
// callable would, without any host behind it.
class TrivialFns final : public FnRegistry {
 public:
  Result<Json> call_sync(std::string_view, const Json& input) override {
    auto title = input.find("title");
    return Json(title != input.end() && title->is_string() ? title->get<std::string>() + " (label)" : "");
  }
  Result<Json> call_async(std::string_view, const Json&) override { return Json(nullptr); }
};

// Keeps the result alive for the optimiser, or ends the benchmark with the core's refusal.
template <typename R>
bool kept(benchmark::State& state, R& result) {
  if (!result) {
    state.SkipWithError(result.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(result);
  return true;
}

// Reports the size: for the fitted growth, and as items per second (the per-element cost).
void sized(benchmark::State& state, int n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}

// The plan with every command in `commands`.
QueryPlan plan_of(const char* name) {
  const Road& r = road();
  Query q = r.query(name);
  auto plan = plan_query(q.gql, q.params, r.registry, r.ctx);
  if (!plan) {
    std::fprintf(stderr, "planning %s: %s\n", name, plan.error().c_str());
    std::exit(2);
  }
  plan->settle();
  return std::move(*plan);
}

// The first command of a query's plan: the find of the plain query, the aggregate of the grouped one.
Json command_of(const char* query) { return plan_of(query).commands.front(); }

// The keys a command's projection keeps: its "projection", or the last stage's "$project".
std::vector<std::string> projected_keys(const Json& command) {
  const Json* projection = nullptr;
  if (auto it = command.find("projection"); it != command.end()) projection = &*it;
  if (auto it = command.find("pipeline"); it != command.end() && it->is_array() && !it->empty()) {
    if (auto p = it->back().find("$project"); p != it->back().end()) projection = &*p;
  }
  std::vector<std::string> keys;
  if (projection && projection->is_object()) {
    for (const auto& [key, keep] : projection->items()) {
      if (is_truthy(keep)) keys.push_back(key);
    }
  }
  return keys;
}

void BM_GqlParse(benchmark::State& state) {
  const std::string text = road().parse_text();
  for (auto _ : state) {
    auto ast = parse_gql(text);
    benchmark::DoNotOptimize(ast);
  }
}
BENCHMARK(BM_GqlParse);

void BM_PlanQuery(benchmark::State& state, const char* name) {
  const Road& r = road();
  const Query q = r.query(name);
  for (auto _ : state) {
    auto plan = plan_query(q.gql, q.params, r.registry, r.ctx);
    if (!kept(state, plan)) break;
  }
}
BENCHMARK_CAPTURE(BM_PlanQuery, plain, "plain");
BENCHMARK_CAPTURE(BM_PlanQuery, relations_paging, "relations_paging");
BENCHMARK_CAPTURE(BM_PlanQuery, relation_predicate, "relation_predicate");
BENCHMARK_CAPTURE(BM_PlanQuery, grouped, "grouped");

// The plan as the host receives it: planning plus the plan's JSON form.
void BM_PlanQueryValue(benchmark::State& state, const char* name) {
  const Road& r = road();
  const Query q = r.query(name);
  for (auto _ : state) {
    auto plan = plan_query(q.gql, q.params, r.registry, r.ctx);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      break;
    }
    Json value = std::move(*plan).to_value();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK_CAPTURE(BM_PlanQueryValue, relations_paging, "relations_paging");

void BM_Translate(benchmark::State& state, const char* query, const char* backend_name) {
  const Road& r = road();
  const Json command = command_of(query);
  const Backend backend = *Backend::parse(backend_name);
  for (auto _ : state) {
    auto translated = sql::translate(backend, command, r.registry);
    if (!kept(state, translated)) break;
  }
}
BENCHMARK_CAPTURE(BM_Translate, find_sqlite, "plain", "sqlite");
BENCHMARK_CAPTURE(BM_Translate, find_postgres, "plain", "postgres");
BENCHMARK_CAPTURE(BM_Translate, find_mysql, "plain", "mysql");
BENCHMARK_CAPTURE(BM_Translate, aggregate_sqlite, "grouped", "sqlite");
BENCHMARK_CAPTURE(BM_Translate, aggregate_postgres, "grouped", "postgres");
BENCHMARK_CAPTURE(BM_Translate, aggregate_mysql, "grouped", "mysql");
BENCHMARK_CAPTURE(BM_Translate, predicate_sqlite, "relation_predicate", "sqlite");
BENCHMARK_CAPTURE(BM_Translate, predicate_postgres, "relation_predicate", "postgres");
BENCHMARK_CAPTURE(BM_Translate, predicate_mysql, "relation_predicate", "mysql");

// The SQLite row shape of a query's find; none, the benchmark ended, where it does not translate.
std::optional<Json> row_shape_of(benchmark::State& state, const char* query) {
  auto translated = sql::translate(*Backend::parse("sqlite"), command_of(query), road().registry);
  if (!translated) {
    state.SkipWithError(translated.error().c_str());
    return std::nullopt;
  }
  return translated->find("stmts")->front().find("rowShape").value();
}

Json book_rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) rows.push_back(book_row(i));
  return rows;
}

// Restores `rows` with `shape` per iteration, `n` rows or elements in all.
void time_restore(benchmark::State& state, const Json& shape, const Json& rows, int n) {
  for (auto _ : state) {
    auto docs = sql::restore_rows_json(shape, rows);
    if (!kept(state, docs)) break;
  }
  sized(state, n);
}

// The rows of the plain query's find, `state.range(0)` of them.
void BM_RestoreRows(benchmark::State& state) {
  const std::optional<Json> shape = row_shape_of(state, "plain");
  if (!shape) return;
  const auto n = static_cast<int>(state.range(0));
  time_restore(state, *shape, book_rows(n), n);
}

// The joined rows of a find with a "one" and a "many" relation, `state.range(0)` of them.
void BM_RestoreJoined(benchmark::State& state) {
  const std::optional<Json> shape = row_shape_of(state, "joined");
  if (!shape) return;
  const auto n = static_cast<int>(state.range(0));
  time_restore(state, *shape, joined_rows(*shape, n), n);
}

// Four rows of a shape naming `state.range(0)` relations (a model with that many "one" relations, all
// selected). The rows are made for the shape: no SQL backend joins that many tables in one statement.
void BM_RestoreWideShape(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Registry registry;
  const Json& models = road().doc.at("models");
  const auto author = std::ranges::find_if(models, [](const Json& model) { return model.at("name") == "Author"; });
  for (const Json& model : {*author, related_model(n)}) {
    if (auto done = registry.register_(model); !done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  auto plan = plan_query(related_gql(n), Json::object(), registry, std::nullopt);
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  plan->settle();
  auto translated = sql::translate(*Backend::parse("sqlite"), plan->commands.front(), registry);
  if (!translated) {
    state.SkipWithError(translated.error().c_str());
    return;
  }
  const Json shape = translated->find("stmts")->front().at("rowShape");
  time_restore(state, shape, related_rows(shape, 4), n);
}

// Post-processing of a fresh copy of `fetched` per iteration, for the road's reader.
void time_prepare(benchmark::State& state, const Json& postprocess, const std::vector<Json>& fetched) {
  const Road& r = road();
  TrivialFns fns;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> items = fetched;
    state.ResumeTiming();
    auto refs = prepare_query(postprocess, items, r.registry, &fns, r.ctx);
    if (!kept(state, refs)) break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fetched.size()));
}

void BM_PrepareQuery(benchmark::State& state) {
  const Road& r = road();
  const QueryPlan plan = plan_of("computed");
  Json planned = plan.to_value();
  const Json postprocess = std::move(planned["postprocess"]);
  const std::vector<std::string> keys = projected_keys(plan.commands.front());
  std::vector<Json> fetched;
  for (int i = 0; i < r.rows; ++i) {
    Json doc = book(i);
    Json projected = Json::object();
    for (const auto& key : keys) {
      if (auto it = doc.find(key); it != doc.end()) projected[key] = *it;
    }
    fetched.push_back(std::move(projected));
  }
  time_prepare(state, postprocess, fetched);
}
BENCHMARK(BM_PrepareQuery)->Unit(benchmark::kMicrosecond);

// The documents restored from rows for a query of scalar fields, post-processed for that query:
// nothing to compute, the documents as restoration made them.
void BM_PrepareRestored(benchmark::State& state) {
  const std::optional<Json> shape = row_shape_of(state, "scalars");
  if (!shape) return;
  auto restored = sql::restore_rows_json(*shape, book_rows(road().rows));
  if (!kept(state, restored)) return;
  time_prepare(state, plan_of("scalars").to_value()["postprocess"], restored->get_ref<const Json::array_t&>());
}
BENCHMARK(BM_PrepareRestored)->Unit(benchmark::kMicrosecond);

// A permission question with the road's request context.
void BM_CanRead(benchmark::State& state) {
  const Road& r = road();
  auto schema = r.registry.get("Book");
  if (!kept(state, schema)) return;
  for (auto _ : state) {
    bool readable = can_read_schema(**schema, r.ctx);
    benchmark::DoNotOptimize(readable);
  }
}
BENCHMARK(BM_CanRead);

Result<Json> federated_plan(const char* gql_key, const Json& params) {
  const Road& r = road();
  const Json& gql = r.federated_member(gql_key);
  return federation::plan_federated(r.federated, gql.get_ref<const std::string&>(), params, r.ctx,
                                    r.federated_member("dsConfig"));
}

void BM_PlanFederated(benchmark::State& state) {
  const Json& params = road().federated_member("params");
  for (auto _ : state) {
    auto plan = federated_plan("gql", params);
    if (!kept(state, plan)) break;
  }
}
BENCHMARK(BM_PlanFederated);

// --- The scaled roads: `state.range(0)` is the size. ---------------------------------------------------

// `n` rows for every unit of the plan. On one key only the one edge is planned.
void BM_MergeFederated(benchmark::State& state, bool one_key) {
  const auto n = static_cast<int>(state.range(0));
  auto plan = one_key ? federated_plan("oneEdgeGql", Json::object())
                      : federated_plan("gql", road().federated_member("params"));
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  Json results = Json::array();
  for (const Json& source : plan->at("sources")) {
    results.push_back(federated_rows(source.at("model").get_ref<const std::string&>(), n, one_key));
  }
  for (auto _ : state) {
    state.PauseTiming();
    Json fetched = results;  // the merge consumes what the host fetched
    state.ResumeTiming();
    auto merged = federation::merge_federated(*plan, std::move(fetched));
    if (!kept(state, merged)) break;
  }
  sized(state, n);
}

// The plain query's find with the filter of size `n` in place of its own, for `backend_name`.
void BM_TranslateFilter(benchmark::State& state, Json (*filter)(int), const char* backend_name = "sqlite") {
  const auto n = static_cast<int>(state.range(0));
  Json command = command_of("plain");
  command["filter"] = filter(n);
  const Backend backend = *Backend::parse(backend_name);
  for (auto _ : state) {
    auto translated = sql::translate(backend, command, road().registry);
    if (!kept(state, translated)) break;
  }
  sized(state, n);
}

// A fresh registry takes `n` models, then translates a find of the last one.
void BM_RegisterThenTranslate(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<Json> models;
  for (int i = 0; i < n; ++i) models.push_back(small_model(i));
  Registry probe;
  if (auto done = probe.register_(models.back()); !done) {
    state.SkipWithError(done.error().c_str());
    return;
  }
  const std::string last = models.back().at("name").get<std::string>();
  auto plan = plan_query(last + "(condition: @c) { name, rank }", Json{{"c", Json{{"rank", Json{{"$gte", 1}}}}}},
                         probe, std::nullopt);
  if (!plan) {
    state.SkipWithError(plan.error().c_str());
    return;
  }
  const Json command = plan->commands.front();
  const Backend backend = *Backend::parse("sqlite");
  for (auto _ : state) {
    Registry registry;
    for (const Json& model : models) {
      if (auto done = registry.register_(model); !done) {
        state.SkipWithError(done.error().c_str());
        return;
      }
    }
    auto translated = sql::translate(backend, command, registry);
    if (!kept(state, translated)) break;
  }
  sized(state, n);
}

// A grouped query over `n` keys, every key selected.
void BM_GroupKeys(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Registry registry;
  if (auto done = registry.register_(wide_model(n)); !done) {
    state.SkipWithError(done.error().c_str());
    return;
  }
  Json keys = Json::array();
  std::string selection;
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    selection += (i ? ", " : "") + key;
    keys.push_back(std::move(key));
  }
  const std::string gql = "Wide(group: @g) { " + selection + " }";
  const Json params = Json{{"g", Json{{"by", std::move(keys)}}}};
  for (auto _ : state) {
    auto plan = plan_query(gql, params, registry, std::nullopt);
    if (!kept(state, plan)) break;
  }
  sized(state, n);
}

// Each scaled road at its two sizes from road.json. Google Benchmark picks the growth that fits best
// (the "_BigO" line: N for a linear road); items per second is the per-element rate at each size.
void register_scaled() {
  const Road& r = road();
  auto scaled = [&](const std::string& name, const char* sizes,
                    std::function<void(benchmark::State&)> run) {
    const Sizes s = r.sizes(sizes);
    benchmark::RegisterBenchmark(name.c_str(), std::move(run))
        ->Arg(s.small)
        ->Arg(s.large)
        ->Complexity(benchmark::oAuto)
        ->Unit(benchmark::kMicrosecond);
  };
  auto* restore_rows = benchmark::RegisterBenchmark("BM_RestoreRows", BM_RestoreRows);
  auto* restore_joined = benchmark::RegisterBenchmark("BM_RestoreJoined", BM_RestoreJoined);
  for (const Json& count : r.doc.at("restoredRowCounts")) {
    restore_rows->Arg(count.get<int>());
    restore_joined->Arg(count.get<int>());
  }
  restore_rows->Arg(r.rows)->Unit(benchmark::kMicrosecond);
  restore_joined->Unit(benchmark::kMicrosecond);
  scaled("Scaled_MergeFederated/rows_per_side", "mergeRowsPerSide", [](auto& st) { BM_MergeFederated(st, false); });
  scaled("Scaled_MergeFederated/one_key", "mergeOneKey", [](auto& st) { BM_MergeFederated(st, true); });
  scaled("Scaled_Translate/or_branches", "orBranches", [](auto& st) { BM_TranslateFilter(st, or_filter); });
  scaled("Scaled_Translate/in_values", "inValues", [](auto& st) { BM_TranslateFilter(st, in_filter); });
  // $in and $or over one column, strings and integers, on every SQL backend.
  using Filter = Json (*)(int);
  struct List {
    const char* name;
    Filter filter;
  };
  static constexpr List lists[] = {
      {"in_strings", [](int n) { return in_list("title", string_values(n)); }},
      {"in_integers", [](int n) { return in_list("price", integer_values(n)); }},
      {"or_strings", [](int n) { return or_list("title", string_values(n)); }},
      {"or_integers", [](int n) { return or_list("price", integer_values(n)); }},
  };
  for (const List& list : lists) {
    for (const Json& backend : r.doc.at("backends")) {
      const std::string backend_name = backend.get<std::string>();
      scaled("Scaled_Translate/" + std::string(list.name) + "_" + backend_name, "listValues",
             [filter = list.filter, backend_name](auto& st) { BM_TranslateFilter(st, filter, backend_name.c_str()); });
    }
  }
  scaled("Scaled_RegisterThenTranslate", "registeredModels", BM_RegisterThenTranslate);
  scaled("Scaled_RestoreRows", "restoredRows", BM_RestoreRows);
  scaled("Scaled_RestoreJoined", "joinedRows", BM_RestoreJoined);
  scaled("Scaled_RestoreWideShape", "wideRelations", BM_RestoreWideShape);
  scaled("Scaled_GroupKeys", "groupKeys", BM_GroupKeys);
}

}  // namespace
}  // namespace quarnel::bench

// The scaled roads are registered here, once road.json is read, rather than during static
// initialisation, where the core's own tables may not be built yet.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarnel::bench::register_scaled();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
