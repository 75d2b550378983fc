// A query plan run the way a host runs it: each command handed to a runner (the document evaluator,
// or a real SQL server through translation), phase two given the ids of phase one and put back in
// their order, then the documents finished by prepare_query and strip_query. What comes out is what
// the caller of the planner gets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/query_plan.hpp"
#include "computes/finalize.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "types.hpp"

namespace quarnel::testing::road {

// Runs one command document and gives its documents in their order.
using RunCommand = std::function<Result<Json>(const Json& command)>;

// `command` with every "{{phase1.ids}}" replaced by the ids.
inline Json with_ids(const Json& command, const Json& ids) {
  if (command.is_string() && command.get_ref<const std::string&>() == "{{phase1.ids}}") return ids;
  if (!command.is_structured()) return command;
  Json out = command;
  for (auto& [key, value] : out.items()) value = with_ids(value, ids);
  return out;
}

struct Outcome {
  Json prepared;  // the documents the host's asynchronous functions see (after prepare_query)
  Json fn_refs;   // the asynchronous functions the host must run
  Json finished;  // what the caller gets (after strip_query)
};

// The documents of a planned query (`plan` in its JSON form) at each step the host takes, or the
// first error.
inline Result<Outcome> run_plan_steps(const Json& plan, const RunCommand& run, const Registry& registry,
                                      const MaybeContext& ctx) {
  const Json& commands = plan.at("commands");
  Json docs;
  if (plan.at("mode") == "two_phase") {
    auto first = run(commands.at(0));
    if (!first) return failure_of(first);
    Json ids = Json::array();
    for (const Json& doc : *first) ids.push_back(doc.at("_id"));
    auto second = run(with_ids(commands.at(1), ids));
    if (!second) return failure_of(second);
    std::vector<Json> items(second->begin(), second->end());
    const std::vector<Json> id_list(ids.begin(), ids.end());
    restore_sort_order(items, id_list, &plan.at("sort"));
    docs = Json(items);
  } else {
    auto only = run(commands.at(0));
    if (!only) return failure_of(only);
    docs = std::move(*only);
  }
  std::vector<Json> items(docs.begin(), docs.end());
  auto refs = prepare_query(plan.at("postprocess"), items, registry, nullptr, ctx);
  if (!refs) return failure_of(refs);
  Outcome out{Json(items), Json(*refs), Json()};
  strip_query(plan.at("postprocess"), items);
  out.finished = Json(items);
  return out;
}

// What the caller of the planner gets from a planned query, or the first error.
inline Result<Json> run_plan(const Json& plan, const RunCommand& run, const Registry& registry,
                             const MaybeContext& ctx) {
  auto steps = run_plan_steps(plan, run, registry, ctx);
  if (!steps) return failure_of(steps);
  return std::move(steps->finished);
}

// A command document as the document store runs it, on `collections` ({name: [doc...]}).
inline Result<Json> run_on_mingo(const Json& collections, const Json& command) {
  const std::string kind = command.at("kind").get<std::string>();
  const std::string collection = command.at("collection").get<std::string>();
  if (kind == "aggregate") return mingo::aggregate(collections, collection, command.at("pipeline"));
  if (kind != "find" && kind != "findOne") return fail("the road does not run " + kind);
  Json pipeline = Json::array({Json{{"$match", command.value("filter", Json::object())}}});
  if (auto projection = command.find("projection"); projection != command.end() && !projection->is_null()) {
    pipeline.push_back(Json{{"$project", *projection}});
  }
  if (kind == "findOne") pipeline.push_back(Json{{"$limit", 1}});
  return mingo::aggregate(collections, collection, pipeline);
}

inline RunCommand mingo_runner(const Json& collections) {
  return [collections](const Json& command) { return run_on_mingo(collections, command); };
}

}  // namespace quarnel::testing::road
