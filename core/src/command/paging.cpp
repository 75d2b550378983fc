#include "command/paging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "bson.hpp"
#include "command/command_docs.hpp"
#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {

namespace {

constexpr std::string_view kCountRelationPredicate =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";
constexpr std::string_view kPageSizeTooSmall =
    "query_with_count 的每页条数必须不小于 1（pageSize，或 limit），收到 {}";
constexpr std::string_view kNegativePage = "query_with_count 的页码不能为负（page，或 skip ÷ limit），收到 {}";
constexpr std::string_view kSkipRef = "@__core_page_skip__";
// 2^53: the largest magnitude up to which every whole double is written exactly as a JSON integer.
constexpr double kLargestExact = 9007199254740992.0;
constexpr std::string_view kLimitRef = "@__core_page_limit__";

bool is_page_mode(const Json& params) {
  return params.is_object() && (params.contains("page") || params.contains("pageSize"));
}

Page page_from_params(const Json& params, double max_size) {
  Page page;
  if (const Json* number = member(params, "page"); given(number)) page.page = std::floor(std::max(to_number(number), 0.0));
  if (const Json* size = member(params, "pageSize"); given(size)) page.page_size = to_number(size);
  page.page_size = std::min(page.page_size, max_size);
  page.offset = page.page * page.page_size;
  page.window = page.page_size;
  return page;
}

// Without a limit the query returns every document after its skip: the page starts at the skip
// itself (a whole position) and has no window.
Page page_from_arguments(const BoundArgs& args, double max_size) {
  Page page;
  page.window.reset();
  const Json* skip = args.skip.get();
  const Json* limit = args.limit.get();
  const bool has_skip = skip != nullptr && !skip->is_null();
  const bool has_limit = limit != nullptr && !limit->is_null();
  if (!has_limit) {
    if (has_skip) page.offset = std::floor(to_number(skip));
    page.page = page.offset / page.page_size;
    return page;
  }
  if (has_skip && is_truthy(*limit)) page.page = std::floor(to_number(skip) / to_number(limit));
  page.page_size = std::min(to_number(limit), max_size);
  page.offset = page.page * page.page_size;
  page.window = page.page_size;
  return page;
}

// Infinities and NaN by name: the number form would write them as 0.
std::string shown(double value) {
  if (!std::isfinite(value)) return std::string(non_finite_name(value));
  return page_number(value).dump();
}

// A page size below 1 plans "$limit: 0" or a negative limit, and a negative page a negative skip:
// the document store refuses both, and a page of nothing never ends a host's paging loop.
Status check_page_bounds(const Page& page) {
  if (page.window && !(page.page_size >= 1)) return fail(fill(kPageSizeTooSmall, {shown(page.page_size)}));
  if (!(page.page >= 0)) return fail(fill(kNegativePage, {shown(page.page)}));
  return {};
}

// Skip and limit go into the query itself. An infinite or out-of-range one (from a text such as
// "1e400") saturates at 2^53 instead of being written as 0, which would turn a page far past the end
// into the first page and a hugely negative skip into a valid one.
Json paging_value(double value) {
  if (std::isnan(value)) return 0;
  return page_number(std::clamp(value, -kLargestExact, kLargestExact));
}

// Puts `value` in the place of the query's argument `name`, when the query has one.
void set_arg(Ast& ast, std::string_view name, double value) {
  if (ast.params.contains(name)) ast.args.edit().slot(name)->own(paging_value(value));
}

Json count_filter(const Ast& ast, const Schema& schema, const MaybeContext& ctx) {
  const Json* condition = ast.args->condition.get();
  Json filter = condition != nullptr && is_truthy(*condition) ? *condition : Json::object();
  std::optional<Json> merged = merge_owner_condition(schema, ctx, &filter);
  return merged ? std::move(*merged) : Json::object();
}

}  // namespace

Json page_number(double value) {
  if (!std::isfinite(value)) return 0;
  if (value == std::trunc(value) && std::fabs(value) <= kLargestExact) {
    return static_cast<std::int64_t>(value);  // -0 becomes 0
  }
  return value;
}

Json Page::to_value() const { return Json{{"page", page_number(page)}, {"pageSize", page_number(page_size)}}; }

bool Page::has_more(double total) const {
  if (!window || *window <= 0) return false;
  return total > offset + *window;
}

double max_page_size(const Registry& registry) {
  return registry.profile.is_text2query() ? kMaxText2QueryPageSize : kMaxPageSize;
}

Page resolve_page(const Ast& ast, const Json& params, double max_size) {
  if (is_page_mode(params)) return page_from_params(params, max_size);
  return page_from_arguments(bind_args(ast.params, params), max_size);
}

Json CountQueryPlan::to_value() const& { return CountQueryPlan(*this).to_value(); }

Json CountQueryPlan::to_value() && {
  Json out = std::move(plan).to_value();
  out["countCommand"] = std::move(count_command);
  out["page"] = page_number(page.page);
  out["pageSize"] = page_number(page.page_size);
  return out;
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, const Json& params,
                                             const Registry& registry, const MaybeContext& ctx) {
  auto ast = parse_gql(gql);
  if (!ast) return failure_of(ast);
  auto found = registry.get(ast->model);
  if (!found) return failure_of(found);
  const Schema& schema = **found;
  // "page" and "pageSize" are the road's own inputs, not arguments of the query.
  const bool page_mode = is_page_mode(params);
  std::optional<Page> asked;
  if (page_mode) asked = page_from_params(params, max_page_size(registry));
  bind_query(*ast, params);
  Page page = asked ? *asked : page_from_arguments(*ast->args, max_page_size(registry));
  if (auto bounded = check_page_bounds(page); !bounded) return failure_of(bounded);
  if (page_mode) {
    ast->params.try_emplace("skip", kSkipRef);
    ast->params.try_emplace("limit", kLimitRef);
  }
  set_arg(*ast, "skip", page.offset);
  if (page.window) {
    set_arg(*ast, "limit", *page.window);
  } else if (registry.profile.is_text2query()) {
    // Text2query limits a query that has no limit of its own: that is the page's size.
    page.page_size = kMaxText2QueryPageSize;
    page.window = page.page_size;
    page.page = page.offset / page.page_size;
  }
  Json filter = count_filter(*ast, schema, ctx);
  if (has_relation_predicate(schema, filter)) return fail(std::string(kCountRelationPredicate));
  auto plan = plan_bound_query(std::move(*ast), registry, ctx);
  if (!plan) return failure_of(plan);
  return CountQueryPlan{std::move(*plan), cmd_count_documents(schema, std::move(filter)), page};
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, Json&& params, const Registry& registry,
                                             const MaybeContext& ctx) {
  auto plan = plan_query_with_count(gql, std::as_const(params), registry, ctx);
  release(params);
  return plan;
}

}  // namespace quarnel
