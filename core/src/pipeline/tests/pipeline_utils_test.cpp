// Shared stage helpers: order stages, text2query limits and refusal, having aliases, Unicode trimming.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {
namespace {

// Renders a missing value as "none" and a JSON null as "null", so the tables can tell the two
// apart.
std::string shown(const std::optional<Json>& value) { return value ? value->dump() : "none"; }

// append_order adds sort, skip and limit, in that order, after the stages already there. A value
// is dropped when its pointer is null or it holds JSON null. Values are not checked: an empty
// sort, a zero skip and a text limit are all appended as given.
TEST(AppendOrder, AppendsGivenNonNullValuesInOrder) {
  const Json sort = Json::object(), zero = 0, null_value = nullptr, limit = "10";
  struct Case {
    const char* name;
    const Json* sort;
    const Json* skip;
    const Json* limit;
    const char* stages;
  };
  const std::vector<Case> cases = {
      {"empty sort alone", &sort, nullptr, nullptr, R"([{"$sort":{}}])"},
      {"all null", &null_value, &null_value, &null_value, R"([])"},
      {"none given", nullptr, nullptr, nullptr, R"([])"},
      {"skip zero", nullptr, &zero, nullptr, R"([{"$skip":0}])"},
      {"all three, values unchecked", &sort, &zero, &limit, R"([{"$sort":{}},{"$skip":0},{"$limit":"10"}])"},
  };
  for (const auto& c : cases) {
    // The pipeline starts with a $match, which shows that the order stages are appended after the
    // existing ones and do not replace them.
    Json stages = Json::array({Json{{"$match", Json::object()}}});
    append_order(stages, c.sort, SortOrder{}, c.skip, c.limit);
    Json expected = Json::parse(c.stages);
    expected.insert(expected.begin(), Json{{"$match", Json::object()}});
    EXPECT_EQ(stages.dump(), expected.dump()) << c.name;
  }
}

// forced_t2q and clamped_t2q are the expected results of force_t2q_limit and clamp_t2q_limit,
// written as shown() would render them.
struct LimitCase {
  const char* name;
  std::optional<Json> limit;
  const char* forced_t2q;
  const char* clamped_t2q;
};

// Under Text2Query, numbers are cut to at most 1000, and fractions lose their fraction toward zero
// (12.9 gives 12, -3.7 gives -3). Negatives are not raised: -1e300 and minus infinity go to the
// lowest 64-bit integer, while NaN becomes 1000. The two calls differ only on values that are not
// numbers. Forcing turns text, null, an object or a missing value into 1000, while clamping hands
// them back unchanged.
TEST(Text2QueryLimits, CutRootAndRelationLimits) {
  const std::vector<LimitCase> cases = {
      {"large", Json(5000), "1000", "1000"},
      {"exactly the cap", Json(1000), "1000", "1000"},
      {"fraction", Json(12.9), "12", "12"},
      {"negative", Json(-3), "-3", "-3"},
      {"negative fraction", Json(-3.7), "-3", "-3"},
      {"unsigned", Json(std::uint64_t{5000}), "1000", "1000"},
      {"small unsigned", Json(std::uint64_t{7}), "7", "7"},
      {"huge unsigned", Json(std::numeric_limits<std::uint64_t>::max()), "1000", "1000"},
      {"float above the cap", Json(1e300), "1000", "1000"},
      {"float far below zero", Json(-1e300), "-9223372036854775808", "-9223372036854775808"},
      {"minus infinity", Json(-std::numeric_limits<double>::infinity()), "-9223372036854775808", "-9223372036854775808"},
      {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), "1000", "1000"},
      {"text", Json("10"), "1000", R"("10")"},
      {"null", Json(nullptr), "1000", "null"},
      {"object", Json::object(), "1000", "{}"},
      {"no value", std::nullopt, "1000", "none"},
  };
  // The same calls run under both profiles, because the profile alone decides whether any limit is
  // touched.
  const Registry t2q = fixture::registry(Profile::Text2Query);
  const Registry standard = fixture::registry();
  for (const auto& c : cases) {
    const Json* limit = c.limit ? &*c.limit : nullptr;
    EXPECT_EQ(shown(force_t2q_limit(t2q, limit)), c.forced_t2q) << c.name;
    EXPECT_EQ(shown(clamp_t2q_limit(t2q, limit)), c.clamped_t2q) << c.name;
    // Standard hands every value back as it came, a missing one included.
    const std::string unchanged = shown(c.limit);
    EXPECT_EQ(shown(force_t2q_limit(standard, limit)), unchanged) << c.name;
    EXPECT_EQ(shown(clamp_t2q_limit(standard, limit)), unchanged) << c.name;
  }
}

// Only plain keys are offered to the callback, including the empty key. Keys under $or, $and and
// $nor are reached only when the group is an array, other operator keys such as $expr are skipped,
// and a having that is not an object offers nothing. Each key the callback accepts lands in
// `names`; here the callback refuses "total", so every offered key except total should be
// recorded.
TEST(CollectHavingAggRefs, OffersFieldKeysThroughLogicalGroups) {
  struct Case {
    const char* name;
    const char* having;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"groups and operators", R"({"$or":[{"n":{"$gt":1}},{"$and":[{"total":1}]}],"$expr":{"x":1}})", {"n", "total"}},
      {"empty key offered", R"({"":1,"$nor":[{"m":1}]})", {"", "m"}},
      {"group that is not an array", R"({"$and":{"a":1},"b":2})", {"b"}},
      {"not an object", R"([{"a":1}])", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> offered;
    std::set<std::string, std::less<>> names;
    collect_having_agg_refs(
        Json::parse(c.having),
        [&](std::string_view key) {
          offered.emplace_back(key);
          return key != "total";
        },
        names);
    EXPECT_EQ(offered, c.offered) << c.name;
    for (const auto& key : c.offered) EXPECT_EQ(names.contains(key), key != "total") << c.name << " " << key;
    EXPECT_EQ(names.size(), static_cast<std::size_t>(std::count_if(c.offered.begin(), c.offered.end(),
                                                                  [](const std::string& k) { return k != "total"; })))
        << c.name;
  }
}

// Under Text2Query the refusal is an error whose text t2q_refusal builds from the feature text,
// prefixed with ERR_TEXT2QUERY. The standard profile lets the same kind of feature through.
TEST(ForbidT2q, RefusesOnlyUnderText2Query) {
  const auto refused = forbid_t2q(fixture::registry(Profile::Text2Query), "$group.by object 点号路径");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）");
  EXPECT_TRUE(forbid_t2q(fixture::registry(), "$pipeline 直通").has_value());
  EXPECT_EQ(t2q_refusal("$pipeline 直通"), "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）");
}

// Only leading and trailing characters from the white-space set are removed. Control characters
// outside it, the zero-width space, invalid UTF-8 bytes and overlong encodings of blanks all stop
// the trimming where they stand, and white space between other characters stays.
TEST(TrimUnicodeSpace, TrimsTheWhiteSpaceSetOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"ascii", " \t\n\v\f\rab c\r\n ", "ab c"},
      {"ideographic and no-break", "\u3000\u00a0orders\u00a0\u3000", "orders"},
      {"next line, ogham, thin and line separators", "\u0085\u1680\u2009x\u2028\u2029\u202f\u205f", "x"},
      {"unit separators are not white space", "\x1f" "a\x1c", "\x1f" "a\x1c"},
      {"zero width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"only white space", "\u3000 \u00a0", ""},
      {"empty", "", ""},
      {"broken bytes stop trimming", "\xa0 x \xc2", "\xa0 x \xc2"},
      {"overlong blanks are not white space", "\xc0\xa0x\xe0\x82\xa0", "\xc0\xa0x\xe0\x82\xa0"},
      {"overlong tab at the end", "x\xc0\x89", "x\xc0\x89"},
      {"inner white space stays", "a\u3000b", "a\u3000b"},
  };
  // The result is copied into a std::string before it is compared with the expected text.
  for (const auto& c : cases) EXPECT_EQ(std::string(trim_unicode_space(c.text)), c.trimmed) << c.name;
}

}  // namespace
}  // namespace quarnel
