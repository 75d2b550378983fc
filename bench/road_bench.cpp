// The planning road, one benchmark per entry point a host request passes through: GQL parse, query
// planning of four query kinds, SQL translation of find and aggregate commands for every SQL backend,
// row restoration and post-processing of a thousand documents. Inputs come from road.json.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "command/query_plan.hpp"
#include "computes/finalize.hpp"
#include "datasource.hpp"
#include "dialect/restore.hpp"
#include "dialect/translate.hpp"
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

QueryPlan plan_of(const char* name) {
  const Road& r = road();
  Query q = r.query(name);
  auto plan = plan_query(q.gql, q.params, r.registry, r.ctx);
  if (!plan) {
    std::fprintf(stderr, "planning %s: %s\n", name, plan.error().c_str());
    std::exit(2);
  }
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

void BM_RestoreRows(benchmark::State& state) {
  const Road& r = road();
  auto translated = sql::translate(*Backend::parse("sqlite"), command_of("plain"), r.registry);
  if (!translated) {
    state.SkipWithError(translated.error().c_str());
    return;
  }
  const Json shape = translated->find("stmts")->front().find("rowShape").value();
  Json rows = Json::array();
  for (int i = 0; i < r.rows; ++i) rows.push_back(book_row(i));
  for (auto _ : state) {
    auto docs = sql::restore_rows_json(shape, rows);
    if (!kept(state, docs)) break;
  }
  state.SetItemsProcessed(state.iterations() * r.rows);
}
BENCHMARK(BM_RestoreRows)->Unit(benchmark::kMicrosecond);

void BM_PrepareQuery(benchmark::State& state) {
  const Road& r = road();
  const QueryPlan plan = plan_of("computed");
  const Json postprocess = plan.postprocess.value_or(Json(nullptr));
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
  TrivialFns fns;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> items = fetched;
    state.ResumeTiming();
    auto refs = prepare_query(postprocess, items, r.registry, &fns, r.ctx);
    if (!kept(state, refs)) break;
  }
  state.SetItemsProcessed(state.iterations() * r.rows);
}
BENCHMARK(BM_PrepareQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarnel::bench
