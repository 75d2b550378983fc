// Grouped queries: reading the group argument, the read check, the stage list with its empty-table
// row, having and sort rewriting, and the final projection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tests/shared_fixture.hpp"
#include "pipeline/group.hpp"

namespace quarnel {
namespace {

using testing::expect_outcome;
using testing::expect_status;

// The expected status for a read refusal. The cases below pass an empty text to expect_status for
// a check that passes.
constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// The fixture plus a model that declares "_id" as a field, so it can be a group key.
Registry group_registry(Profile profile = Profile::Standard) {
  // "Sale" is added to the fixture's models; "User" and its fields come from the fixture.
  Registry reg = fixture::registry(profile);
  Json sale = Json::parse(R"({"name": "Sale", "collection": "sales",
    "fields": {"_id": "string", "region": "string", "amount": "number"}})");
  // register_ reports failure through its result; without the model no test here could run, so the
  // process stops.
  if (!reg.register_(sale)) std::abort();
  return reg;
}

// The GroupSpec of `arg` in a readable form, or the parse error.
Result<Json> parsed(const Registry& reg, std::string_view model, std::string_view arg) {
  // The spec is flattened to {"by": [...], "agg": [[alias, op, field]]}, with null where an
  // aggregate names no field, as "$count": "*" does in the cases.
  auto group_spec = group::parse(fixture::schema_of(reg, model), Json::parse(arg), reg);
  // A parse error is passed on unchanged, so expect_outcome compares its exact text.
  if (!group_spec) return failure_of(group_spec);
  Json agg = Json::array();
  // agg is walked in its own order. The "aggregates in alias order" case shows this is by alias
  // (a, m, z), not as written (z, a, m).
  for (const auto& [alias, def] : group_spec->agg) {
    agg.push_back(Json::array({alias, def.op, def.field ? Json(*def.field) : Json()}));
  }
  return Json{{"by", group_spec->by}, {"agg", std::move(agg)}};
}

// The expected trees show keys kept as given, and an absent, null or empty "by" all meaning no
// key.
TEST(GroupParse, ReadsKeysAndAggregates) {
  const Registry reg = group_registry();
  struct Case {
    const char* name;
    const char* arg;
    const char* want;
  } cases[] = {
      {"by absent, one count", R"({"agg": {"n": {"$count": "*"}}})", R"({"by": [], "agg": [["n", "$count", null]]})"},
      {"by null and empty by", R"({"by": null, "agg": {"n": {"$count": "*"}}})",
       R"({"by": [], "agg": [["n", "$count", null]]})"},
      {"by [] is no key", R"({"by": [], "agg": {"n": {"$count": "*"}}})", R"({"by": [], "agg": [["n", "$count", null]]})"},
      {"aggregates in alias order, keys in given order",
       R"({"by": ["name", "bestFriendId"], "agg": {"z": {"$max": "postCount"}, "a": {"$count": "email"}, "m": {"$avg": "postCount"}}})",
       R"({"by": ["name", "bestFriendId"], "agg": [["a", "$count", "email"], ["m", "$avg", "postCount"], ["z", "$max", "postCount"]]})"},
      {"dotted key through an object field", R"({"by": ["address.city"]})", R"({"by": ["address.city"], "agg": []})"},
      {"dotted key through a string field", R"({"by": ["name.first"]})", R"({"by": ["name.first"], "agg": []})"},
      {"unknown members ignored", R"({"by": ["name"], "x": 1})", R"({"by": ["name"], "agg": []})"},
      {"sibling paths under one object", R"({"by": ["profile.city", "profile.zip"]})",
       R"({"by": ["profile.city", "profile.zip"], "agg": []})"},
      {"keys sharing a text prefix but not a path", R"({"by": ["name", "nameX"]})", R"({"by": ["name", "nameX"], "agg": []})"},
  };
  // The text-prefix case needs a declared "nameX", so User is registered again with it added.
  // Every case in the table is then run on this registry.
  Registry patched = group_registry();
  Json user = fixture::user_def();
  user["fields"]["nameX"] = "string";
  ASSERT_TRUE(patched.register_(user));
  for (const auto& c : cases) expect_outcome(parsed(patched, "User", c.arg), true, c.want, c.name);
  // Only "Sale" declares "_id", so only it can take "_id" as a key.
  expect_outcome(parsed(reg, "Sale", R"({"by": ["_id"]})"), true, R"({"by": ["_id"], "agg": []})", "_id as a key");
}

TEST(GroupParse, RefusesBadArguments) {
  const Registry reg = group_registry();
  struct Case {
    const char* name;
    const char* arg;
    const char* error;
  } cases[] = {
      {"not an object", R"([])", "$group 参数必须是对象 { by, agg }"},
      {"empty object", R"({})", "$group 至少需要 by 键或 agg 别名之一"},
      {"empty by", R"({"by": []})", "$group 至少需要 by 键或 agg 别名之一"},
      {"empty agg", R"({"agg": {}})", "$group 至少需要 by 键或 agg 别名之一"},
      {"both null", R"({"by": null, "agg": null})", "$group 至少需要 by 键或 agg 别名之一"},
      {"only unknown members", R"({"x": 1})", "$group 至少需要 by 键或 agg 别名之一"},
      {"by not an array", R"({"by": "name"})", "$group.by 必须是字段名数组（省略 / [] = 全表单组）"},
      {"by element not a string", R"({"by": ["name", 3]})", "$group.by 的元素必须是字段名字符串"},
      {"relation key", R"({"by": ["posts"]})", "$group 的 by 键 \"posts\" 是关系名（分组键仅支持标量域，不支持关系字段）"},
      {"undeclared root", R"({"by": ["nope.x"]})", "$group 的 by 键 \"nope.x\" 引用了 schema 外字段 \"nope\""},
      {"array root", R"({"by": ["tags"]})", "$group 的 by 键 \"tags\" 是数组字段（分组键仅支持标量域）"},
      {"array root, dotted", R"({"by": ["tags.0"]})", "$group 的 by 键 \"tags.0\" 是数组字段（分组键仅支持标量域）"},
      {"whole object field", R"({"by": ["address"]})",
       "$group 的 by 键 \"address\" 是对象字段（须用点号路径指明子字段，如 \"address.<子字段>\")"},
      {"repeated key", R"({"by": ["name", "email", "name"]})", "$group.by 存在重复键 \"name\""},
      {"key under an earlier key", R"({"by": ["name", "name.first"]})",
       "$group.by 键 \"name\" 与 \"name.first\" 互为点号路径前缀（分组键不可一个包含另一个，否则其中一个会从分组中消失）"},
      {"key above an earlier key", R"({"by": ["address.geo.lat", "address.geo"]})",
       "$group.by 键 \"address.geo.lat\" 与 \"address.geo\" 互为点号路径前缀（分组键不可一个包含另一个，否则其中一个会从分组中消失）"},
      {"agg not an object", R"({"agg": []})", "$group.agg 必须是对象 { 别名: { 算子: 字段 } }"},
      {"empty alias", R"({"agg": {"": {"$count": "*"}}})", "$group.agg 的别名不能为空"},
      {"alias _id", R"({"agg": {"_id": {"$count": "*"}}})", "$group.agg 别名 \"_id\" 不可为 _id（会覆盖分组键）"},
      {"dotted alias", R"({"agg": {"a.b": {"$count": "*"}}})",
       "$group.agg 别名 \"a.b\" 不可含 \".\" 或以 \"$\" 开头（不是合法的输出字段名）"},
      {"alias with $", R"({"agg": {"$n": {"$count": "*"}}})",
       "$group.agg 别名 \"$n\" 不可含 \".\" 或以 \"$\" 开头（不是合法的输出字段名）"},
      {"alias equal to a key", R"({"by": ["name"], "agg": {"name": {"$count": "*"}}})", "$group.agg 别名 \"name\" 与 by 键冲突"},
      {"dotted alias equal to a key: the key clash is named first", R"({"by": ["profile.city"], "agg": {"profile.city": {"$count": "*"}}})",
       "$group.agg 别名 \"profile.city\" 与 by 键冲突"},
      {"definition not an object", R"({"agg": {"n": "$count"}})", "$group.agg \"n\" 的定义必须是对象"},
      {"two operators", R"({"agg": {"n": {"$count": "*", "$sum": "postCount"}}})", "$group.agg \"n\" 必须恰有一个算子键"},
      {"no operator", R"({"agg": {"n": {}}})", "$group.agg \"n\" 必须恰有一个算子键"},
      {"operator outside the list", R"({"agg": {"n": {"$push": "name"}}})",
       "$group.agg \"n\" 的算子 $push 不在白名单（$count/$sum/$avg/$min/$max）"},
      {"operator value not a string", R"({"agg": {"n": {"$sum": 1}}})",
       "$group.agg \"n\"（$sum）必须带标量字段名（$count 可用 \"*\"）"},
      {"sum of *", R"({"agg": {"s": {"$sum": "*"}}})", "$group 的 agg \"s\"（$sum）引用了 schema 外字段 \"*\""},
      {"relation field", R"({"agg": {"s": {"$count": "posts"}}})", "$group 的 agg \"s\"（$count）引用了关系 \"posts\"（仅支持标量字段）"},
      {"dotted field", R"({"agg": {"s": {"$min": "profile.city"}}})",
       "$group 的 agg \"s\"（$min）字段 \"profile.city\" 不可为点号路径（仅支持标量字段）"},
      {"undeclared field", R"({"agg": {"s": {"$avg": "height"}}})", "$group 的 agg \"s\"（$avg）引用了 schema 外字段 \"height\""},
      {"array field", R"({"agg": {"s": {"$max": "tags"}}})", "$group 的 agg \"s\"（$max）字段 \"tags\" 必须是标量字段"},
      {"object field", R"({"agg": {"s": {"$max": "profile"}}})", "$group 的 agg \"s\"（$max）字段 \"profile\" 必须是标量字段"},
      {"keys are tested before aggregates", R"({"by": ["tags"], "agg": {"": {}}})",
       "$group 的 by 键 \"tags\" 是数组字段（分组键仅支持标量域）"},
  };
  // Each refusal text is compared exactly. The last case shows keys are checked before aggregates:
  // "tags" is reported though the empty alias would also be refused.
  for (const auto& c : cases) expect_outcome(parsed(reg, "User", c.arg), false, c.error, c.name);
  // With "_id" also a key, the key clash is reported rather than the rule that an alias may not be
  // "_id", so the clash test runs first.
  expect_outcome(parsed(reg, "Sale", R"({"by": ["_id"], "agg": {"_id": {"$count": "*"}}})"), false,
                 "$group.agg 别名 \"_id\" 与 by 键冲突", "alias _id beside the key _id");
}

TEST(GroupParse, Text2QueryRefusesObjectPathsOnly) {
  // Under this profile a dotted key through an object field is refused and one through a string
  // field allowed. The array check runs before the profile check.
  const Registry t2q = group_registry(Profile::Text2Query);
  expect_outcome(parsed(t2q, "User", R"({"by": ["address.city"]})"), false,
                 "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）", "object path");
  expect_outcome(parsed(t2q, "User", R"({"by": ["name.first"]})"), true, R"({"by": ["name.first"], "agg": []})",
                 "string path");
  expect_outcome(parsed(t2q, "User", R"({"by": ["tags.0"]})"), false,
                 "$group 的 by 键 \"tags.0\" 是数组字段（分组键仅支持标量域）", "array test comes first");
}

TEST(GroupReadPermission, EveryKeyAndAggregateField) {
  const Registry reg = group_registry();
  const Schema& user = fixture::schema_of(reg, "User");
  struct Case {
    const char* name;
    const char* arg;
    MaybeContext ctx;
    std::string_view error;
  } cases[] = {
      {"no context", R"({"by": ["salary"]})", std::nullopt, ""},
      {"unreadable key", R"({"by": ["name", "salary"]})", fixture::member(), kNoAccess},
      {"unreadable aggregate field", R"({"agg": {"s": {"$sum": "salary"}}})", fixture::member(), kNoAccess},
      {"reader of the field", R"({"by": ["name"], "agg": {"s": {"$sum": "salary"}}})", fixture::hr(), ""},
      {"count of documents needs no field", R"({"agg": {"n": {"$count": "*"}}})", fixture::member(), ""},
  };
  // With no context every field passes. member is refused "salary" whether it is a key or an
  // aggregate field; hr may read it; "$count": "*" names no field, so member passes.
  for (const auto& c : cases) {
    auto group_spec = group::parse(user, Json::parse(c.arg), reg);
    ASSERT_TRUE(group_spec) << c.name << ": " << group_spec.error();
    expect_status(group::validate_read_permission(reg, user, c.ctx, *group_spec), c.error, c.name);
  }
}

// A group put together by hand, not by parse, knows no fields: its keys and fields are judged by name.
TEST(GroupReadPermission, GroupNotFromParseJudgedByNames) {
  // Aggregate-initialized as {keys, alias to AggDef{operator, field}}; no schema lookup went into
  // it.
  const Registry reg = group_registry();
  const Schema& user = fixture::schema_of(reg, "User");
  const GroupSpec by_key{{"name", "salary"}, {}};
  expect_status(group::validate_read_permission(reg, user, fixture::member(), by_key), kNoAccess, "unreadable key");
  const GroupSpec by_field{{"name"}, {{"s", AggDef{"$sum", "salary"}}}};
  expect_status(group::validate_read_permission(reg, user, fixture::member(), by_field), kNoAccess,
                "unreadable aggregate field");
  expect_status(group::validate_read_permission(reg, user, fixture::hr(), by_field), "", "reader of the field");
}

// One build_stages case. fields is the selection; each optional member is JSON text, with nullptr
// meaning the argument is not given at all while the text "null" gives a JSON null.
struct StagesCase {
  const char* name;
  const char* group;
  std::vector<std::string> fields;
  const char* want;  // the stage list, or the error text
  // Chooses whether want is read as a stage list or as a refusal text.
  bool ok = true;
  const char* condition = nullptr;
  const char* having = nullptr;
  const char* sort = nullptr;
  const char* skip = nullptr;
  const char* limit = nullptr;
  // Passed as build_stages' third argument; the refusal test sets it false to reach the relation
  // refusal.
  bool no_relation = true;
};

void run(const Registry& reg, std::string_view model, const std::vector<StagesCase>& cases) {
  for (const auto& c : cases) {
    // Every group text here must parse; the cases test only build_stages.
    auto group_spec = group::parse(fixture::schema_of(reg, model), Json::parse(c.group), reg);
    ASSERT_TRUE(group_spec) << c.name << ": " << group_spec.error();
    auto json = [](const char* text) { return text ? std::optional<Json>(Json::parse(text)) : std::nullopt; };
    auto condition = json(c.condition), having = json(c.having), sort = json(c.sort), skip = json(c.skip),
         limit = json(c.limit);
    // The pointers point into the optionals declared above, which live to the end of this
    // iteration, so they stay valid through the build_stages call.
    auto ptr = [](const std::optional<Json>& v) { return v ? &*v : nullptr; };
    // Sort keys are read from the sort JSON when one is given, else left empty; args holds a
    // pointer to this local.
    const SortOrder sort_keys = sort ? read_sort_order(*sort) : SortOrder{};
    // Positional: condition, having, sort, skip, limit, a false flag, then the sort keys.
    group::Args args{ptr(condition), ptr(having), ptr(sort), ptr(skip), ptr(limit), false, &sort_keys};
    expect_outcome(group::build_stages(*group_spec, c.fields, c.no_relation, args), c.ok, c.want, c.name);
  }
}

TEST(GroupStages, BuildsTheWholePipeline) {
  const Registry reg = group_registry();
  // The stage order is: the condition $match before $group, then the having $match, $sort, $skip,
  // $limit, and $project last. With no key, $facet and $replaceRoot supply a row for an empty
  // table whose defaults are 0 for counts and null otherwise. A "$count" of a field adds 1 only
  // where the field is neither missing nor null. Only aggregates used by the selection, having or
  // sort are computed ("low" is absent). A single key becomes "_id", several become "_id.<key>",
  // and "profile.city" nests inside _id.
  std::vector<StagesCase> cases = {
      {"one key, count", R"({"by": ["name"], "agg": {"n": {"$count": "*"}}})", {"name", "n"},
       R"([{"$group": {"_id": "$name", "n": {"$sum": 1}}}, {"$project": {"_id": 0, "name": "$_id", "n": 1}}])"},
      {"no key: sum with a row for an empty table",
       R"({"agg": {"total": {"$sum": "postCount"}}})", {"total"},
       R"([{"$group": {"_id": null, "total": {"$sum": "$postCount"}}},
           {"$facet": {"__rows": [{"$match": {}}]}},
           {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "total": null}]}}},
           {"$project": {"_id": 0, "total": 1}}])"},
      {"no key: count defaults to 0", R"({"agg": {"n": {"$count": "*"}, "c": {"$count": "email"}}})", {"n", "c"},
       R"([{"$group": {"_id": null, "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$email", null]}, null]}, 0, 1]}}, "n": {"$sum": 1}}},
           {"$facet": {"__rows": [{"$match": {}}]}},
           {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "c": 0, "n": 0}]}}},
           {"$project": {"_id": 0, "c": 1, "n": 1}}])"},
      {"two keys, having rewritten, nested _id",
       R"({"by": ["name", "profile.city"], "agg": {"n": {"$count": "*"}}})", {"profile.city", "name", "n"},
       R"([{"$group": {"_id": {"name": "$name", "profile": {"city": "$profile.city"}}, "n": {"$sum": 1}}},
           {"$match": {"_id.name": "x", "n": {"$gt": 1}}},
           {"$project": {"_id": 0, "name": "$_id.name", "profile.city": "$_id.profile.city", "n": 1}}])",
       true, nullptr, R"({"name": "x", "n": {"$gt": 1}})"},
      {"having-only aggregate computed, unused one not",
       R"({"by": ["name"], "agg": {"n": {"$count": "*"}, "top": {"$max": "postCount"}, "low": {"$min": "postCount"}}})",
       {"name", "n"},
       R"([{"$group": {"_id": "$name", "n": {"$sum": 1}, "top": {"$max": "$postCount"}}},
           {"$match": {"$or": [{"top": {"$gt": 3}}, {"_id": "a"}]}},
           {"$project": {"_id": 0, "name": "$_id", "n": 1}}])",
       true, nullptr, R"({"$or": [{"top": {"$gt": 3}}, {"name": "a"}]})"},
      {"condition first and unchanged, then order and paging",
       R"({"by": ["name"], "agg": {"n": {"$count": "*"}}})", {"name", "n"},
       R"([{"$match": {"$and": [{"status": 1}, {"createdBy": "u1"}]}},
           {"$group": {"_id": "$name", "n": {"$sum": 1}}},
           {"$sort": {"_id": 1, "n": -1}}, {"$skip": 5}, {"$limit": 10},
           {"$project": {"_id": 0, "name": "$_id", "n": 1}}])",
       true, R"({"$and": [{"status": 1}, {"createdBy": "u1"}]})", nullptr, R"({"name": 1, "n": -1})", "5", "10"},
      {"sort on an alias that is not selected keeps it computed",
       R"({"by": ["name"], "agg": {"total": {"$sum": "postCount"}}})", {"name"},
       R"([{"$group": {"_id": "$name", "total": {"$sum": "$postCount"}}},
           {"$sort": {"total": -1}}, {"$limit": 3},
           {"$project": {"_id": 0, "name": "$_id"}}])",
       true, nullptr, nullptr, R"({"total": -1})", nullptr, "3"},
      {"several keys sort through _id.<key>", R"({"by": ["name", "email"]})", {"email"},
       R"([{"$group": {"_id": {"email": "$email", "name": "$name"}}},
           {"$sort": {"_id.name": 1}}, {"$skip": 0},
           {"$project": {"_id": 0, "email": "$_id.email"}}])",
       true, nullptr, nullptr, R"({"name": 1})", "0"},
      {"null arguments count as absent", R"({"by": ["name"]})", {"name"},
       R"([{"$group": {"_id": "$name"}}, {"$project": {"_id": 0, "name": "$_id"}}])", true, "null", "null", "null",
       "null", "null"},
      {"empty sort object is still appended", R"({"by": ["name"]})", {"name"},
       R"([{"$group": {"_id": "$name"}}, {"$sort": {}}, {"$project": {"_id": 0, "name": "$_id"}}])", true, nullptr,
       nullptr, "{}"},
      {"avg, min, max accumulators", R"({"agg": {"a": {"$avg": "postCount"}, "b": {"$min": "name"}, "c": {"$max": "email"}}})",
       {"a", "b", "c"},
       R"([{"$group": {"_id": null, "a": {"$avg": "$postCount"}, "b": {"$min": "$name"}, "c": {"$max": "$email"}}},
           {"$facet": {"__rows": [{"$match": {}}]}},
           {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "a": null, "b": null, "c": null}]}}},
           {"$project": {"_id": 0, "a": 1, "b": 1, "c": 1}}])"},
  };
  run(reg, "User", cases);
  // When "_id" is itself a key, the projection keeps it ("_id": 1 alone, "$_id._id" beside another
  // key) instead of hiding it with "_id": 0.
  std::vector<StagesCase> id_cases = {
      {"_id as the only key", R"({"by": ["_id"], "agg": {"n": {"$count": "*"}}})", {"_id", "n"},
       R"([{"$group": {"_id": "$_id", "n": {"$sum": 1}}}, {"$project": {"_id": 1, "n": 1}}])"},
      {"_id beside another key", R"({"by": ["_id", "region"]})", {"_id", "region"},
       R"([{"$group": {"_id": {"_id": "$_id", "region": "$region"}}}, {"$project": {"_id": "$_id._id", "region": "$_id.region"}}])"},
  };
  run(reg, "Sale", id_cases);
}

TEST(GroupStages, RefusesInOrder) {
  const Registry reg = group_registry();
  const char* group_spec = R"({"by": ["name"], "agg": {"n": {"$count": "*"}}})";
  // The relation case sets no_relation false and gives no fields and a having of "[]", both
  // refused elsewhere, so its relation refusal is reported ahead of them. The same holds for the
  // empty selection ahead of the having. The condition case passes every other check, so its
  // refusal comes from the condition alone.
  std::vector<StagesCase> cases = {
      {"relation selected comes first", group_spec, {}, "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）", false,
       nullptr, "[]", nullptr, nullptr, nullptr, false},
      {"no field", group_spec, {}, "$group 查询必须显式选择输出字段（by 键 / agg 别名）", false},
      {"field outside the group_spec", group_spec, {"name", "email"}, "选择集字段 \"email\" 未在 $group 的 by 键 / agg 别名中声明", false},
      {"having with an empty group", group_spec, {"n"}, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", false,
       nullptr, R"({"$or": []})"},
      {"having not an object", group_spec, {"n"}, "$having 必须是条件对象", false, nullptr, "[1]"},
      {"having logical without array", group_spec, {"n"}, "$having 的 $and 需要数组", false, nullptr, R"({"$and": {"n": 1}})"},
      {"having operator", group_spec, {"n"}, "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）", false,
       nullptr, R"({"$expr": {"$gt": ["$n", 1]}})"},
      {"having unknown key, nested", group_spec, {"n"}, "$having 引用了未声明的字段 \"email\"（仅可引用 by 键 / agg 别名）", false,
       nullptr, R"({"$nor": [{"n": 1}, {"email": 2}]})"},
      {"sort not an object", group_spec, {"n"}, "$sort 必须是对象", false, nullptr, nullptr, "[1]"},
      {"sort key outside the group_spec", group_spec, {"n"}, "$sort 键 \"email\" 不在 $group 的 by 键 / agg 别名域内", false, nullptr,
       nullptr, R"({"email": 1})"},
      {"condition refused after the rest", group_spec, {"n"}, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件",
       false, R"({"$where": "1"})"},
  };
  run(reg, "User", cases);
}

// The stages of `fields` are built, or refused naming `unknown` (empty: accepted).
void expect_selection(const GroupSpec& group_spec, const std::vector<std::string>& fields, std::string_view unknown) {
  // Default Args give no condition, having, sort or paging, so only the selection can be refused.
  auto stages = group::build_stages(group_spec, fields, true, group::Args{});
  const std::string label = Json(fields).dump();
  // An empty unknown means the selection must be accepted.
  if (unknown.empty()) {
    EXPECT_TRUE(stages) << label << ": " << stages.error();
  } else {
    ASSERT_FALSE(stages) << label;
    // The refusal names exactly one field, the first unknown one.
    EXPECT_EQ(stages.error(), "选择集字段 \"" + std::string(unknown) + "\" 未在 $group 的 by 键 / agg 别名中声明") << label;
  }
}

// The selection is checked by counting the keys and aliases it names; a name selected more than once
// must count once, and the name reported is the first unknown one in selection order.
TEST(GroupStages, RepeatedSelectedNamesCountOnce) {
  const Registry reg = group_registry();
  auto group_spec = group::parse(fixture::schema_of(reg, "User"),
                                 Json::parse(R"({"by": ["name"], "agg": {"n": {"$count": "*"}}})"), reg);
  ASSERT_TRUE(group_spec) << group_spec.error();
  struct Case {
    std::vector<std::string> fields;
    std::string_view unknown;  // empty: the selection is accepted
  } cases[] = {
      {{"name", "name"}, ""},
      {{"n", "name", "n", "name"}, ""},
      {{"name", "name", "email"}, "email"},
      {{"email", "name", "name", "n"}, "email"},
      {{"n", "x", "x", "y"}, "x"},
  };
  // For example, in {"n", "x", "x", "y"}, "n" is an alias, "x" is reported ahead of "y", and its
  // repeat changes nothing.
  for (const auto& c : cases) {
    expect_selection(*group_spec, c.fields, c.unknown);
  }
}

// A model with more fields than a group is sorted from (many keys are sorted once, a few searched in
// place), among them "_id" and an object, and relations named between its fields.
Registry wide_registry() {
  // Wide declares "_id", an object "doc", a number "n" and 24 string fields f0 to f23.
  Registry reg = group_registry();
  Json fields = Json::parse(R"({"_id": "string", "doc": "object", "n": "number"})");
  for (int i = 0; i < 24; ++i) fields["f" + std::to_string(i)] = "string";
  // "f3z" falls between "f3" and "f4" in text order, and both relations point at User through one
  // of Wide's string fields.
  const Json relations = Json::parse(R"({
    "f3z": {"model": "User", "type": "one", "localField": "f3", "foreignField": "_id"},
    "g": {"model": "User", "type": "one", "localField": "f4", "foreignField": "_id"}})");
  // Registered with name, collection, fields and relations; a failure stops the run, as in
  // group_registry.
  if (!reg.register_(Json{{"name", "Wide"}, {"collection", "wide"}, {"fields", fields}, {"relations", relations}})) {
    std::abort();
  }
  return reg;
}

// The keys of an object in the order they were given.
std::string given_keys(const Json& object) {
  std::string keys;
  // The keys are joined with a trailing comma each, e.g. "f7,f3,".
  for (const auto& [key, value] : given_order(object)) keys += key + ",";
  return keys;
}

// Many keys in no sorted order, some not selected and some selected twice: the group's "_id" lists
// the keys as given, the projection the selected keys as given, then "_id" and the selected aliases,
// exactly as member-by-member inserts would.
TEST(GroupStages, ManyKeysKeepTheirGivenOrder) {
  const Registry reg = wide_registry();
  std::vector<std::string> keys;
  // 18 keys in scrambled order; f4, f8, f13, f15, f17 and f21 are not keys.
  for (int i : {7, 3, 19, 0, 11, 23, 5, 14, 1, 20, 9, 16, 2, 22, 12, 6, 18, 10}) keys.push_back("f" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> by;
    std::vector<std::string> fields;
    std::string id_keys;
    std::string project_keys;
  } cases[] = {
      {"every key selected", keys, keys, "", ""},
      {"some keys, one twice, and the aliases", keys, {"f19", "n_max", "f7", "f19", "cnt", "f22"}, "", "f7,f19,f22,_id,cnt,n_max,"},
      {"every key as given, then the aliases and a key again", keys, [&keys] {
         auto fields = keys;
         fields.insert(fields.end(), {"n_max", "f2", "cnt"});
         return fields;
       }(), "", "f7,f3,f19,f0,f11,f23,f5,f14,f1,f20,f9,f16,f2,f22,f12,f6,f18,f10,_id,cnt,n_max,"},
      {"_id among the keys", {"f3", "_id", "f1", "f19", "f0", "f11", "f23", "f5", "f14", "f13", "f20", "f9", "f16", "f2", "f22", "f12", "f6"},
       {"f1", "_id", "f3"}, "", "f3,_id,f1,"},
  };
  // An empty expectation means the default: the keys as listed for _id, and the keys then "_id"
  // for the projection. In the second case the selection f19, n_max, f7, f19, cnt, f22 projects
  // "f7,f19,f22,_id,cnt,n_max,": selected keys in by order, then "_id", then aliases by name. In
  // the last case "_id" is a key, so it keeps its key place and no "_id": 0 follows.
  for (auto& c : cases) {
    Json by = Json(c.by);
    // Every case has the same two aggregates, n_max and cnt.
    auto group_spec = group::parse(fixture::schema_of(reg, "Wide"),
                                   Json{{"by", by}, {"agg", Json::parse(R"({"n_max": {"$max": "n"}, "cnt": {"$count": "*"}})")}}, reg);
    ASSERT_TRUE(group_spec) << c.name << ": " << group_spec.error();
    auto stages = group::build_stages(*group_spec, c.fields, true, group::Args{});
    ASSERT_TRUE(stages) << c.name << ": " << stages.error();
    std::string listed;
    for (const auto& key : c.by) listed += key + ",";
    // The first stage is the $group, since no condition is given.
    EXPECT_EQ(given_keys((*stages)[0]["$group"]["_id"]), c.id_keys.empty() ? listed : c.id_keys) << c.name;
    // The projection is always the last stage.
    EXPECT_EQ(given_keys(stages->back()["$project"]), c.project_keys.empty() ? listed + "_id," : c.project_keys) << c.name;
    Json project = Json::object();  // the members, built one by one
    for (const auto& key : c.by) {
      // Keys that are not selected are left out of the projection.
      if (std::ranges::find(c.fields, key) == c.fields.end()) continue;
      // A key named "_id" reads "$_id._id"; any other key reads "$_id.<key>".
      project[key] = key == "_id" ? Json("$_id._id") : Json("$_id." + key);
    }
    // "_id": 0 hides the group id only when "_id" is not itself a key.
    if (!project.contains("_id")) project["_id"] = 0;
    // Aliases follow in name order, cnt before n_max, whatever order the selection gives them.
    for (const char* alias : {"cnt", "n_max"}) {
      if (std::ranges::find(c.fields, alias) != c.fields.end()) project[alias] = 1;
    }
    // Whole objects are compared, so the values must match as well as the order.
    EXPECT_EQ(stages->back()["$project"], project) << c.name;
  }
}

// A selection of many keys listed as given, then a few more names: repeats count once and the first
// unknown name after the keys is the one reported.
TEST(GroupStages, ManyKeysThenMoreNamesCountOnce) {
  const Registry reg = wide_registry();
  std::vector<std::string> keys;
  for (int i : {7, 3, 19, 0, 11, 23, 5, 14, 1, 20, 9, 16, 2, 22, 12, 6, 18, 10}) keys.push_back("f" + std::to_string(i));
  auto group_spec = group::parse(fixture::schema_of(reg, "Wide"),
                                 Json{{"by", keys}, {"agg", Json::parse(R"({"cnt": {"$count": "*"}})")}}, reg);
  ASSERT_TRUE(group_spec) << group_spec.error();
  struct Case {
    std::vector<std::string> after;  // the names selected after the keys
    std::string_view unknown;        // empty: the selection is accepted
  } cases[] = {
      {{}, ""},
      {{"cnt"}, ""},
      {{"f7", "cnt", "f10", "cnt"}, ""},
      {{"cnt", "f4", "zz"}, "f4"},
      {{"zz", "zz", "f7"}, "zz"},
  };
  for (const auto& c : cases) {
    // The keys are selected as given, then the case's extra names. In {"cnt", "f4", "zz"}, "f4" is
    // a declared field but not a key, so it is reported before "zz".
    std::vector<std::string> fields = keys;
    fields.insert(fields.end(), c.after.begin(), c.after.end());
    expect_selection(*group_spec, fields, c.unknown);
  }
}

// Among many keys the refusal is the one met first in the order given: a repeat or an overlap counts
// only against the keys before it.
TEST(GroupParse, ManyKeysRefuseTheFirstFault) {
  const Registry reg = wide_registry();
  // The keys f0 to f19, with the listed positions replaced, dumped to text so some cases can edit
  // the text itself.
  auto with = [](std::vector<std::pair<std::size_t, std::string>> changes) {
    Json by = Json::array();
    for (int i = 0; i < 20; ++i) by.push_back("f" + std::to_string(i));
    for (auto& [at, key] : changes) by[at] = key;
    return Json{{"by", by}}.dump();
  };
  // In "an element that is not a string", the offset of "\"f5\"" comes from the unchanged list.
  // Replacing index 19 alters only text after it, so the offset still lands on f5 and 5 takes its
  // place. Inserting at size - 1 puts the "agg" member before the closing brace. "g.x" is refused
  // as outside the schema because "g" is a relation, not a field. Only an exact key name clashes
  // with an alias, so "f" and "f1x" pass.
  struct Case {
    const char* name;
    std::string arg;
    const char* want;
  } cases[] = {
      {"a repeat before an undeclared key", with({{15, "f3"}, {18, "nope"}}), "$group.by 存在重复键 \"f3\""},
      {"an undeclared key before a repeat", with({{10, "nope"}, {15, "f3"}}), "$group 的 by 键 \"nope\" 引用了 schema 外字段 \"nope\""},
      {"the shorter path first", with({{2, "doc.a"}, {17, "doc.a.b"}}),
       "$group.by 键 \"doc.a\" 与 \"doc.a.b\" 互为点号路径前缀（分组键不可一个包含另一个，否则其中一个会从分组中消失）"},
      {"the longer path first", with({{2, "doc.a.b"}, {9, "doc.a.c"}, {17, "doc.a"}}),
       "$group.by 键 \"doc.a.b\" 与 \"doc.a\" 互为点号路径前缀（分组键不可一个包含另一个，否则其中一个会从分组中消失）"},
      {"an element that is not a string after a repeat", R"({"by": ["f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9",
       "f10", "f11", "f12", "f13", "f14", "f15", "f16", "f1", 5]})", "$group.by 存在重复键 \"f1\""},
      {"an element that is not a string", with({{19, "doc"}}).replace(with({}).find("\"f5\""), 4, "5"),
       "$group.by 的元素必须是字段名字符串"},
      {"sibling paths and a text prefix pass", with({{1, "doc.a"}, {2, "doc.b"}, {3, "doc.a-b"}, {4, "doc.ab"}}), nullptr},
      {"a relation among the keys", with({{12, "f3z"}}), "$group 的 by 键 \"f3z\" 是关系名（分组键仅支持标量域，不支持关系字段）"},
      {"a relation after an undeclared key", with({{5, "nope"}, {12, "g"}}), "$group 的 by 键 \"nope\" 引用了 schema 外字段 \"nope\""},
      {"a relation before an undeclared key", with({{5, "g"}, {12, "f3y"}}), "$group 的 by 键 \"g\" 是关系名（分组键仅支持标量域，不支持关系字段）"},
      {"a path under a relation's name", with({{7, "g.x"}, {12, "f3z.y"}}), "$group 的 by 键 \"g.x\" 引用了 schema 外字段 \"g\""},
      {"an alias that is one of many keys", with({}).insert(with({}).size() - 1, R"(, "agg": {"f17": {"$count": "*"}})"),
       "$group.agg 别名 \"f17\" 与 by 键冲突"},
      {"aliases beside many keys", with({}).insert(with({}).size() - 1, R"(, "agg": {"f": {"$count": "*"}, "f1x": {"$count": "*"}})"),
       nullptr},
  };
  // A nullptr want means the spec must parse.
  for (const auto& c : cases) {
    auto group_spec = group::parse(fixture::schema_of(reg, "Wide"), Json::parse(c.arg), reg);
    if (c.want == nullptr) {
      EXPECT_TRUE(group_spec) << c.name << ": " << group_spec.error();
    } else {
      ASSERT_FALSE(group_spec) << c.name;
      EXPECT_EQ(group_spec.error(), c.want) << c.name;
    }
  }
}

TEST(GroupHaving, RewriteAndWalk) {
  // One key with a count that names no field; two keys with no aggregates.
  GroupSpec one{{"k"}, {{"n", AggDef{"$count", std::nullopt}}}};
  GroupSpec two{{"k", "j"}, {}};
  struct Case {
    const char* name;
    const GroupSpec& group_spec;
    const char* in;
    const char* out;
  } cases[] = {
      {"single key", one, R"({"k": 1, "n": {"$gt": 2}})", R"({"_id": 1, "n": {"$gt": 2}})"},
      {"several keys", two, R"({"j": {"$in": [1]}, "k": 2})", R"({"_id.j": {"$in": [1]}, "_id.k": 2})"},
      {"logical arrays element by element", two, R"({"$and": [{"k": 1}, 5, {"$or": [{"j": 2}]}]})",
       R"({"$and": [{"_id.k": 1}, 5, {"$or": [{"_id.j": 2}]}]})"},
      {"logical value that is not an array", one, R"({"$nor": {"k": 1}})", R"({"$nor": []})"},
      {"not an object", one, "7", "7"},
  };
  // A single key is renamed "_id" and several become "_id.<key>", while aliases stay. Logical
  // arrays are walked element by element, with non-object elements kept. A logical value that is
  // not an array becomes [], and a non-object passes unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(group::rewrite_having(c.group_spec, Json::parse(c.in)).dump(), Json::parse(c.out).dump()) << c.name;
  }
  // The walk skips array elements that are not objects.
  expect_status(group::validate_having_walk(one, Json::parse(R"({"$and": [3, {"k": 1}]})")), "", "non-object element passes");
  // Only names are checked, so an operator inside a value, such as "$where", passes here.
  expect_status(group::validate_having(one, Json::parse(R"({"k": {"$where": 1}})")), "", "values are not inspected");
}

TEST(GroupInsertNested, BuildsPathsAndKeepsClashes) {
  using V = std::vector<std::string_view>;
  Json object = Json::object();
  // Each call walks the path, creating objects for missing steps and setting the value at the last
  // step.
  group::insert_nested(object, V{"a"}, "$a");
  group::insert_nested(object, V{"b", "c"}, "$b.c");
  group::insert_nested(object, V{"b", "d", "e"}, "$b.d.e");
  group::insert_nested(object, V{"a", "x"}, "$a.x");  // "a" holds a string: nothing changes
  EXPECT_EQ(object.dump(), R"({"a":"$a","b":{"c":"$b.c","d":{"e":"$b.d.e"}}})");
  // An existing value at the last step is replaced: "a" goes from "$a" to 1, and the rest is
  // untouched.
  group::insert_nested(object, V{"a"}, 1);
  EXPECT_EQ(object.dump(), R"({"a":1,"b":{"c":"$b.c","d":{"e":"$b.d.e"}}})");
}

}  // namespace
}  // namespace quarnel
