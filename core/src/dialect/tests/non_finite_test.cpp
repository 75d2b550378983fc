// How ±infinity and NaN are bound per backend: the statement text and the bound doubles where the
// backend holds the value, the refusal (nothing handed out) where it does not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dialect/translate.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Bound values with the non-finite doubles spelled out (JSON text would show them as null).
std::string params_of(const SqlStmt& stmt) {
  std::string out;
  for (const Json& param : stmt.params) {
    if (!out.empty()) out += ",";
    if (param.is_number_float() && !std::isfinite(param.get<double>())) {
      const double d = param.get<double>();
      out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    } else {
      out += param.dump();
    }
  }
  return out;
}

// The statements' text and params, "text | params" each, or the error.
std::string translated(const char* backend, const Json& command) {
  auto out = translate_statements(*Backend::parse(backend), command, registry());
  if (!out) return out.error();
  std::string shown;
  for (const SqlStmt& stmt : out->stmts) shown += (shown.empty() ? "" : "\n") + stmt.text + " | " + params_of(stmt);
  return shown;
}

Json find(Json filter) {
  return Json{{"kind", "find"}, {"collection", "users"}, {"source", "default"}, {"filter", std::move(filter)},
              {"projection", {{"_id", 1}}}};
}

Json insert(Json doc) {
  return Json{{"kind", "insertOne"}, {"collection", "users"}, {"source", "default"}, {"doc", std::move(doc)}};
}

std::string refused(std::size_t number, const char* value, const char* backend) {
  return "第 " + std::to_string(number) + " 个绑定参数是 " + value + "：" + backend +
         " 后端无法保存或比较这个数值，拒绝翻译（不把它当作 NULL）";
}

const std::string kNan = "的条件值是 NaN：SQL 后端把 NaN 排在所有数值之上，文档库排在所有数值之下，比较结果不同，拒绝翻译";

TEST(NonFiniteBinding, ConditionsBindInfinityWhereTheBackendComparesIt) {
  struct Case {
    const char* backend;
    Json filter;
    std::string where;  // the statement from " WHERE " on, and its params; or the error
  };
  const std::vector<Case> cases{
      {"sqlite", {{"score", {{"$lt", inf}}}}, R"(WHERE t."score" < ? | Infinity)"},
      {"postgres", {{"score", {{"$gt", -inf}}}}, R"(WHERE t."score" > CAST($1 AS double precision) | -Infinity)"},
      {"postgres", {{"age", {{"$in", {1, inf}}}}}, R"(WHERE t."age" IN ($1, CAST($2 AS double precision)) | 1,Infinity)"},
      {"sqlite", {{"meta.level", {{"$lte", inf}}}},
       R"(WHERE CASE WHEN json_type(t."meta", '$.level') IN ('integer', 'real') THEN json_extract(t."meta", '$.level') END <= ? | Infinity)"},
      {"mysql", {{"score", {{"$lt", inf}}}}, refused(1, "Infinity", "mysql")},
      {"mysql", {{"name", "Ann"}, {"age", {{"$ne", -inf}}}}, refused(1, "-Infinity", "mysql")},
      // NaN is compared nowhere, on the backend that stores it too.
      {"postgres", {{"score", nan}}, "字段 score " + kNan},
      {"sqlite", {{"age", {{"$nin", {2, nan}}}}}, "字段 age " + kNan},
      {"mysql", {{"meta.level", {{"$gt", nan}}}}, "字段 meta.level " + kNan},
      // A whole JSON column is compared as JSON text, which has no such number.
      {"postgres", {{"tags", inf}}, "字段 tags 的值在 (根) 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）"},
      {"sqlite", {{"tags", {{"$ne", nan}}}}, "字段 tags 的值在 (根) 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）"},
      {"mysql", {{"meta", {{"a", {1, -inf}}}}}, "字段 meta 的值在 a.1 处是 NaN 或 ±Infinity：JSON 文本无法表示，拒绝翻译（不把它当作 null）"},
  };
  for (const auto& c : cases) {
    std::string got = translated(c.backend, find(c.filter));
    if (auto where = got.find("WHERE "); where != std::string::npos) got = got.substr(where);
    EXPECT_EQ(got, c.where) << c.backend << " " << c.filter.dump();
  }
}

TEST(NonFiniteBinding, WrittenValuesAreBoundWhereTheBackendStoresThem) {
  struct Case {
    const char* backend;
    double score;
    std::string params;  // of the insert, or the error
  };
  const std::vector<Case> cases{
      {"sqlite", inf, R"("w",Infinity,",_id,score,")"},
      {"sqlite", -inf, R"("w",-Infinity,",_id,score,")"},
      {"sqlite", nan, refused(2, "NaN", "sqlite")},
      {"postgres", inf, R"("w",Infinity,",_id,score,")"},
      {"postgres", nan, R"("w",NaN,",_id,score,")"},
      {"mysql", inf, refused(2, "Infinity", "mysql")},
      {"mysql", nan, refused(2, "NaN", "mysql")},
  };
  for (const auto& c : cases) {
    auto out = translate_statements(*Backend::parse(c.backend), insert({{"_id", "w"}, {"score", c.score}}), registry());
    std::string got = out ? params_of(out->stmts.at(0)) : out.error();
    EXPECT_EQ(got, c.params) << c.backend << " " << c.score;
  }
}

}  // namespace
}  // namespace quarnel::sql
