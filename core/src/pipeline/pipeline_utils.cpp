/*
 * Implements the helpers declared in pipeline_utils.hpp. Sort stages are rebuilt from the bound
 * key order, and caller-written pipelines get their sort orders marked. Root and relation limits
 * pass through cut_limit under the text2query profile. Having conditions are walked for aggregate
 * aliases. Switched-off features are refused with one uniform prefixed message.
 */
#include "pipeline/pipeline_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "json_read.hpp"
#include "pipeline/messages.hpp"
#include "text.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::profile;

// min(n, 1000) cut toward zero, for every kind of JSON number; a NaN (not writable as JSON text, but
// constructible) counts as no usable limit.
Json cut_limit(const Json& number) {
  // Unsigned values are compared as uint64 before narrowing, so a value above the int64 range
  // cannot wrap: 5000 gives 1000, 42 gives 42.
  if (number.is_number_unsigned()) {
    const std::uint64_t n = number.get<std::uint64_t>();
    return Json(n >= static_cast<std::uint64_t>(kText2QueryMaxLimit) ? kText2QueryMaxLimit : static_cast<std::int64_t>(n));
  }
  // Only the upper end is cut: -5 stays -5, 1200 gives 1000.
  if (number.is_number_integer()) return Json(std::min(number.get<std::int64_t>(), kText2QueryMaxLimit));
  // Doubles are cut toward zero: 12.9 gives 12, -3.7 gives -3, 1e6 and NaN give 1000.
  const double d = number.get<double>();
  if (std::isnan(d) || d >= static_cast<double>(kText2QueryMaxLimit)) return Json(kText2QueryMaxLimit);
  // Below -2^63 the cast would be undefined; such a limit is as negative as an int64 gets.
  if (d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return Json(std::numeric_limits<std::int64_t>::min());
  }
  return Json(static_cast<std::int64_t>(std::trunc(d)));
}

}  // namespace

// A non-object sort (an array, a text) is returned unchanged so that later stage checks can quote
// exactly what the caller wrote.
Json sort_value(const Json& sort, const SortOrder& keys) { return sort.is_object() ? sort_object(keys) : sort; }

Json sort_stage(const Json& sort, const SortOrder& keys) { return make_object("$sort", sort_value(sort, keys)); }

void mark_sort_stages(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) mark_sort_stages(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // The member is converted first and then recursed into, so a pipeline nested inside a $sort
      // or sortBy value is still visited.
      if (key == "$sort" || key == "sortBy") member = as_sort(std::move(member));
      mark_sort_stages(member);
    }
  }
}

void append_order(Json& stages, const Json* sort, const SortOrder& sort_keys, const Json* skip, const Json* limit) {
  // The stage order is fixed: sort, then skip, then limit. Swapping skip and limit would change
  // which rows come back.
  if (given(sort)) stages.push_back(sort_stage(*sort, sort_keys));
  if (given(skip)) stages.push_back(make_object("$skip", *skip));
  if (given(limit)) stages.push_back(make_object("$limit", *limit));
}

std::optional<Json> force_t2q_limit(const Registry& registry, const Json* limit) {
  // Under the standard profile a missing limit stays missing and is never invented.
  if (!registry.profile.is_text2query()) {
    return limit ? std::optional<Json>(*limit) : std::nullopt;
  }
  if (limit && limit->is_number()) return cut_limit(*limit);
  // Under text2query a root query always gets a limit: a missing limit, a text or null all become
  // 1000.
  return Json(kText2QueryMaxLimit);
}

std::optional<Json> clamp_t2q_limit(const Registry& registry, const Json* limit) {
  if (!limit) return std::nullopt;
  // Unlike force_t2q_limit, a missing relation limit stays missing, and a non-number value passes
  // through untouched.
  if (registry.profile.is_text2query() && limit->is_number()) return cut_limit(*limit);
  return *limit;
}

void collect_having_agg_refs(const Json& having, const std::function<bool(std::string_view)>& accepts,
                             std::set<std::string, std::less<>>& names) {
  if (!having.is_object()) return;
  for (const auto& [key, value] : having.items()) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      // A logical operator whose value is not an array is skipped here without any report.
      if (!value.is_array()) continue;
      for (const auto& element : value) collect_having_agg_refs(element, accepts, names);
    } else if (!key.starts_with('$') && accepts(key)) {
      names.insert(key);
    }
  }
}

std::string t2q_refusal(std::string_view feature) {
  // The message is kErrText2Query followed by kT2QFeature with the feature in its slot.
  return std::string(kErrText2Query) + fill(msg::kT2QFeature, {feature});
}

Status forbid_t2q(const Registry& registry, std::string_view feature) {
  if (registry.profile.is_text2query()) return fail(t2q_refusal(feature));
  return {};
}


}  // namespace quarnel
