/*
 * Builds the document store's side of the real-server comparisons. collections_of reduces each
 * table's documents to "_id" and its declared fields and keys them by collection. answer turns a
 * find into ordered stages, or takes an aggregate's pipeline as given, and runs them on the mingo
 * evaluator. after_write applies a write there and sorts the result with by_id. seeded fills a
 * real database from the same tables, so both sides start from the same documents, and comparable
 * evens out number types before results are compared.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>

#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"

namespace quarnel::sql::reference {
namespace {

// Keys with no column are dropped: a document carrying an undeclared "x" reaches the evaluator
// without it, as a seeded table would store it.
Json stored(const Schema& schema, const Json& doc) {
  Json out = Json::object();
  for (const auto& [key, value] : doc.items()) {
    if (key == "_id" || schema.field(key)) out[key] = value;
  }
  return out;
}

// The stages a find means, as the evaluator's cursor applies them: its filter, its sort, skip and
// limit in that order whatever order the command lists them in, then its projection.
Json find_stages(const Json& command) {
  Json stages = Json::array();
  auto filter = command.find("filter");
  // A missing or non-object filter, null included, becomes an empty $match, which selects every
  // document.
  stages.push_back({{"$match", filter != command.end() && filter->is_object() ? *filter : Json::object()}});
  for (const char* member : {"sort", "skip", "limit"}) {
    auto value = command.find(member);
    // Only missing, null or empty-object members are skipped. A skip or limit of 0 is a number, so
    // it still becomes a stage.
    if (value == command.end() || value->is_null() || (value->is_object() && value->empty())) continue;
    stages.push_back({{std::string("$") + member, *value}});
  }
  auto projection = command.find("projection");
  if (projection != command.end() && projection->is_object() && !projection->empty()) {
    stages.push_back({{"$project", *projection}});
  }
  return stages;
}

// The tables as the evaluator's collections, {collection: [stored document, ...]}.
Result<Json> collections_of(const Registry& registry, const Tables& tables) {
  Json collections = Json::object();
  for (const auto& [model, docs] : tables) {
    auto schema = registry.get(model);
    if (!schema) return failure_of(schema);
    // Keyed by the schema's collection rather than the model name, because commands name
    // collections ("items", "notes").
    Json& rows = collections[(*schema)->collection] = Json::array();
    for (const Json& doc : docs) rows.push_back(stored(**schema, doc));
  }
  return collections;
}

}  // namespace

Result<std::unique_ptr<db::Connection>> seeded(Backend backend, const Registry& registry, const Tables& tables) {
  auto conn = harness::connect(backend);
  if (!conn) return failure_of(conn);
  for (const auto& [model, docs] : tables) {
    auto schema = registry.get(model);
    if (!schema) return failure_of(schema);
    if (auto ok = harness::create_and_seed(**conn, **schema, docs); !ok) return failure_of(ok);
  }
  return std::move(*conn);
}

Result<Json> answer(const Registry& registry, const Tables& tables, const Json& command) {
  auto collections = collections_of(registry, tables);
  if (!collections) return failure_of(collections);
  const std::string kind = command.value("kind", "");
  Json stages;
  if (kind == "find") {
    stages = find_stages(command);
  } else if (kind == "aggregate") {
    stages = command.value("pipeline", Json::array());
  } else {
    return fail("no reference for a command of kind \"" + kind + "\"");
  }
  // A command without "collection" asks the evaluator for the collection named "".
  return testing::mingo::aggregate(*collections, command.value("collection", ""), stages);
}

Result<Json> after_write(const Registry& registry, const Tables& tables, const char* model, const Json& write) {
  auto collections = collections_of(registry, tables);
  if (!collections) return failure_of(collections);
  auto schema = registry.get(model);
  if (!schema) return failure_of(schema);
  auto docs = testing::mingo::after_write(*collections, (*schema)->collection, write);
  if (!docs) return failure_of(docs);
  return by_id(std::move(*docs));
}

Json comparable(Json value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Only integral doubles whose magnitude is below 2^53 become integers: 5.0 becomes 5, while
    // 2.5, infinities and 1e300 stay doubles.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return static_cast<std::int64_t>(d);
    return value;
  }
  if (value.is_structured()) {
    for (auto& member : value) member = comparable(std::move(member));
  }
  return value;
}

Json by_id(Json docs) {
  std::sort(docs.begin(), docs.end(), [](const Json& a, const Json& b) {
    auto ka = id_key(a.value("_id", Json()));
    auto kb = id_key(b.value("_id", Json()));
    // A tie on the id key falls back to the documents' text, so the order is total even for equal
    // or missing ids.
    return ka != kb ? ka < kb : a.dump() < b.dump();
  });
  return docs;
}

}  // namespace quarnel::sql::reference
