/*
 * Tests plan_query and plan_query_one: which mode (find, aggregate, two_phase) a query is given,
 * the whole JSON of each mode, what is refused, how an owner condition narrows creator-only
 * readers, and how a single document is fetched. The QueryPlanning fixture registers the blog
 * models, plans each case, checks the caller's params are left as given, and compares the full
 * JSON, an outline of stage keys with members picked by JSON pointer, or the error text.
 * OrderCheckingForm takes the place of a host's writer to check that write_plan emits every
 * object's keys in sorted order. restore_sort_order and sorts_by_relation are tested on their own
 * at the end.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command/query_plan.hpp"
#include "plan_fixture.hpp"

namespace quarnel {
namespace {

using namespace testing;

struct PlanCase {
  const char* name;
  const char* gql;
  const char* params;
  // The context JSON, parsed by ctx_of when present.
  const char* ctx;   // nullptr: no context
  // Compared as JSON when it starts with '{', otherwise as the exact error text.
  const char* want;  // the plan's JSON, or the error text
};

// A plan in outline: its mode, then for each command its kind, or the keys of its stages when it is an
// aggregate ("two_phase: $sort $limit $project | $match $lookup $project").
std::string outline(const Json& plan) {
  // The result looks like "find: find" for a find and "two_phase: $sort $skip $limit $project |
  // $match ..." for two commands.
  std::string out = plan.at("mode").get<std::string>() + ":";
  const char* separator = " ";
  for (const Json& command : plan.at("commands")) {
    // std::exchange returns " " for the first command and leaves " | " for every later one, so the
    // separator goes before each command.
    out += std::exchange(separator, " | ");
    if (command.at("kind") != "aggregate") {
      out += command.at("kind").get<std::string>();
      continue;
    }
    std::string stages;
    // Each stage is an object with one operator key, so its first key names the stage.
    for (const Json& stage : command.at("pipeline")) stages += (stages.empty() ? "" : " ") + stage.begin().key();
    out += stages;
  }
  return out;
}

struct OutlineCase {
  const char* name;
  const char* gql;
  const char* params;
  const char* outline;
  // For example {"/commands/0/filter", R"({"postId":"p1"})"}. The pointer follows RFC 6901, so
  // "/commands/0/pipeline/0/$project" reaches the projection of the first stage.
  std::vector<std::pair<const char*, const char*>> members;  // JSON pointer into the plan, its JSON
};

class QueryPlanning : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_blog(reg); }

  // one selects plan_query_one in place of plan_query. A failure is passed on as it is, so
  // plan_text can print its message.
  Result<Json> plan_of(const PlanCase& c, bool one = false) {
    const Json params = J(c.params);
    const MaybeContext ctx = c.ctx ? ctx_of(c.ctx) : std::nullopt;
    // ctx is std::nullopt when the case has no context.
    auto plan = one ? plan_query_one(c.gql, params, reg, ctx) : plan_query(c.gql, params, reg, ctx);
    EXPECT_EQ(params.dump(), J(c.params).dump()) << c.name << ": the caller's params changed";
    if (!plan) return failure_of(plan);
    return plan->to_value();
  }

  std::string plan_text(const PlanCase& c, bool one = false) {
    auto plan = plan_of(c, one);
    return plan ? plan->dump() : plan.error();
  }

  void expect(std::initializer_list<PlanCase> cases, bool one = false) {
    for (const auto& c : cases) {
      const std::string want = c.want[0] == '{' ? J(c.want).dump() : c.want;
      EXPECT_EQ(plan_text(c, one), want) << c.name;
    }
  }

  // The mode and stage keys of each case's plan, and the members it is named for.
  void expect_outline(std::initializer_list<OutlineCase> cases) {
    for (const auto& c : cases) {
      // Outline cases run without a context, and their want is unused because only the outline and
      // members are compared.
      auto plan = plan_of({c.name, c.gql, c.params, nullptr, ""});
      ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
      EXPECT_EQ(outline(*plan), c.outline) << c.name;
      for (const auto& [pointer, want] : c.members) {
        const Json::json_pointer at(pointer);
        // ASSERT stops the case when the pointer is missing, before at() is called on a path that
        // is not there.
        ASSERT_TRUE(plan->contains(at)) << c.name << ": no " << pointer;
        EXPECT_EQ(plan->at(at).dump(), J(want).dump()) << c.name << ": " << pointer;
      }
    }
  }

  Registry reg;
};


// What each mode looks like whole, once: the cases below state only the mode, the stage keys and
// what they are named for, so a change inside one stage is written down here alone.
TEST_F(QueryPlanning, WholePlanOfEachMode) {
  // A lone $match becomes a find with filter and projection. A relation without paging is one
  // aggregate of $lookup stages. Paging with a relation gives two phases: phase one sorts, skips
  // and limits but projects only _id. Phase two matches _id against the "{{phase1.ids}}"
  // placeholder, which the host replaces, and the top-level sort is kept so the host can restore
  // phase one's order. The Post plans also project views and look up comments even where neither
  // is selected, and the inject member names both.
  expect({
      {"a lone $match runs as a find with the projection", "Comment(condition: @c) { body }",
       R"({"c": {"postId": "p1"}})", nullptr, R"json({"collection":"Comment","commands":[{"collection":"Comment","filter":{"postId":"p1"},"kind":"find","namespace":null,"projection":{"_id":1,"body":1},"source":"default"}],"mode":"find","postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"condition":"@c"},"relations":{}},"inject":null},"sort":null})json"},
      {"a relation without paging is one aggregate", "Post(condition: @c) { title, author { name } }",
       R"({"c": {"status": "open"}})", nullptr, R"json({"collection":"Post","commands":[{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$match":{"status":"open"}},{"$lookup":{"as":"author","from":"Author","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$project":{"_id":1,"name":1}}]}},{"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},{"$lookup":{"as":"comments","from":"Comment","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}},{"$project":{"_id":1,"body":1}}]}},{"$project":{"_id":1,"author":1,"comments":1,"title":1,"views":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["title","views"],"model":"Post","params":{"condition":"@c"},"relations":{"author":{"fields":["name"],"params":{},"relations":{}},"comments":{"fields":["body"],"params":{},"relations":{}}}},"inject":{"inject":{"fields":["views"],"relations":{"comments":"__all__"}}}},"sort":null})json"},
      {"a paged query with a relation runs in two phases", "Post(sort: @s, skip: @k, limit: @n) { title, author { name } }",
       R"({"s": {"name": 1}, "k": 20, "n": 10})", nullptr, R"json({"collection":"Post","commands":[{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$sort":{"name":1}},{"$skip":20},{"$limit":10},{"$project":{"_id":1}}],"source":"default"},{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$match":{"_id":{"$in":"{{phase1.ids}}"}}},{"$lookup":{"as":"author","from":"Author","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$project":{"_id":1,"name":1}}]}},{"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},{"$lookup":{"as":"comments","from":"Comment","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}},{"$project":{"_id":1,"body":1}}]}},{"$project":{"_id":1,"author":1,"comments":1,"title":1,"views":1}}],"source":"default"}],"mode":"two_phase","postprocess":{"ast":{"fields":["title","views"],"model":"Post","params":{"limit":"@n","skip":"@k","sort":"@s"},"relations":{"author":{"fields":["name"],"params":{},"relations":{}},"comments":{"fields":["body"],"params":{},"relations":{}}}},"inject":{"inject":{"fields":["views"],"relations":{"comments":"__all__"}}}},"sort":{"$sort":{"name":1}}})json"},
  });
}

// A sort on author.name needs the looked-up author, so its $lookup stages come before the $sort
// and the plan stays one aggregate with a null top-level sort. A computed aggregate ($count of
// comments) splits into two phases just as a relation does. A grouped query's $project maps _id
// back to the key status. Pass-through pipelines project only declared fields, so the undeclared
// nope and a caller's $group output n are dropped.
TEST_F(QueryPlanning, ChoosesTheMode) {
  expect_outline({
      {"a lone $match runs as a find with the projection", "Comment(condition: @c) { body }",
       R"({"c": {"postId": "p1"}})", "find: find",
       {{"/commands/0/filter", R"({"postId":"p1"})"}, {"/commands/0/projection", R"({"_id":1,"body":1})"}}},
      {"a find without selected fields has a null projection", "Comment(condition: @c)",
       R"({"c": {"postId": "p1"}})", "find: find", {{"/commands/0/projection", "null"}}},
      {"no stage at all is an aggregate of the projection alone", "Comment { body }", "{}", "aggregate: $project",
       {{"/commands/0/pipeline/0/$project", R"({"_id":1,"body":1})"}}},
      {"a paged query with a relation runs in two phases", "Post(sort: @s, skip: @k, limit: @n) { title, author { name } }",
       R"({"s": {"name": 1}, "k": 20, "n": 10})",
       "two_phase: $sort $skip $limit $project | $match $lookup $unwind $lookup $project",
       {{"/commands/0/pipeline/3/$project", R"({"_id":1})"},
        {"/commands/1/pipeline/0", R"({"$match":{"_id":{"$in":"{{phase1.ids}}"}}})"},
        {"/sort", R"({"$sort":{"name":1}})"}}},
      {"a relation without paging is one aggregate", "Post(condition: @c) { title, author { name } }",
       R"({"c": {"status": "open"}})", "aggregate: $match $lookup $unwind $lookup $project",
       {{"/commands/0/pipeline/0", R"({"$match":{"status":"open"}})"}, {"/sort", "null"}}},
      {"a sort through a relation keeps one aggregate", "Post(sort: @s, limit: @n) { title, author { name } }",
       R"({"s": {"author.name": 1}, "n": 5})", "aggregate: $lookup $unwind $lookup $sort $limit $project",
       {{"/commands/0/pipeline/3", R"({"$sort":{"author.name":1}})"}, {"/sort", "null"}}},
      {"a computed aggregate splits like a relation, paging once in phase one", "Post(sort: @s, skip: @k, limit: @n) { ccount }",
       R"({"s": {"views": -1}, "k": 0, "n": 5})",
       "two_phase: $sort $skip $limit $project | $match $lookup $lookup $addFields $project",
       {{"/commands/1/pipeline/3", R"({"$addFields":{"ccount":{"$size":{"$ifNull":["$_ccount",[]]}}}})"},
        {"/sort", R"({"$sort":{"views":-1}})"}}},
      {"a grouped query has no projection, no post-processing and no injection",
       "Post(group: @g) { status, n }", R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}})",
       "aggregate: $group $project",
       {{"/commands/0/pipeline/1/$project", R"({"_id":0,"n":1,"status":"$_id"})"}, {"/postprocess", "null"}}},
      {"pass-through projects declared fields only and is not post-processed", "Comment(pipeline: @p) { body, nope }",
       R"({"p": [{"$match": {"a": 1}}]})", "aggregate: $match $project",
       {{"/commands/0/pipeline/1/$project", R"({"_id":1,"body":1})"}, {"/postprocess", "null"}}},
      {"pass-through projects even over the caller's own $group, dropping its outputs",
       "Comment(pipeline: @p) { body }", R"({"p": [{"$group": {"_id": "$postId", "n": {"$sum": 1}}}]})",
       "aggregate: $group $project",
       {{"/commands/0/pipeline/0", R"({"$group":{"_id":"$postId","n":{"$sum":1}}})"},
        {"/commands/0/pipeline/1/$project", R"({"_id":1,"body":1})"}}},
  });
}

// Covers writing stages, found even inside a $facet branch, a non-array pipeline, parse failure,
// an unknown model, and models or relation targets the context may not read (Vault reads only for
// admin). It also checks denied operators wherever a value reaches the pipeline: a group key path,
// a grouped or two-phase sort direction, a relation's sort, and skip or limit values.
TEST_F(QueryPlanning, RefusesWhatCannotBePlanned) {
  expect({
      {"a writing stage in a pass-through pipeline", "Comment(pipeline: @p) { body }",
       R"({"p": [{"$out": "x"}]})", nullptr, R"json(聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘)json"},
      {"a writing stage in a $facet branch, for a context too", "Comment(pipeline: @p) { body }",
       R"({"p": [{"$facet": {"w": [{"$set": {"_id": "v1"}}, {"$merge": {"into": "Vault"}}]}}]})",
       R"({"userId": "u1", "roles": ["user"]})", R"json(聚合阶段 $merge（写副作用）被拒绝：不允许在查询/聚合中写落盘)json"},
      {"a pipeline that is not an array", "Comment(pipeline: @p) { body }", R"({"p": {"$match": {}}})", nullptr, R"json($pipeline 必须是聚合阶段数组（直通模式），收到 {"$match":{}})json"},
      {"parse errors first", "{ body }", "{}", nullptr, R"json(期望 id(undefined) 实际 p({) 位置 0)json"},
      {"unknown model", "Nope { a }", "{}", nullptr, R"json(Schema 未注册: Nope)json"},
      {"a model the context may not read", "Vault { postId }", "{}", R"({"userId": "u1", "roles": ["user"]})", R"json(ERR_PERMISSION:无访问权限)json"},
      {"a selected relation whose target the context may not read", "Post { title, vault { postId } }", "{}",
       R"({"userId": "u1", "roles": ["user"]})", R"json(ERR_PERMISSION:无访问权限)json"},
      {"a group key whose path names a server-side operator", "Post(group: @g) { status }",
       R"({"g": {"by": ["status", "meta.$where"]}})", nullptr,
       R"json(条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件)json"},
      {"a grouped query's sort direction", "Post(group: @g, sort: @s) { status }",
       R"({"g": {"by": ["status"]}, "s": {"status": {"$function": "1"}}})", nullptr,
       R"json(条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件)json"},
      {"a two-phase query's sort direction", "Post(sort: @s, limit: @n) { title, author { name } }",
       R"({"s": {"views": {"$function": "1"}}, "n": 5})", nullptr,
       R"json(条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件)json"},
      {"a relation's sort in a two-phase query", "Post(limit: @n) { title, comments(sort: @s) { body } }",
       R"({"s": {"body": {"$function": "1"}}, "n": 5})", nullptr,
       R"json(条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件)json"},
      {"a two-phase query's skip", "Post(skip: @k, limit: @n) { title, author { name } }",
       R"({"k": {"$out": "x"}, "n": 5})", nullptr, R"json(聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘)json"},
      {"a grouped query's skip and limit", "Post(group: @g, skip: @s, limit: @l) { status }",
       R"({"g": {"by": ["status"]}, "s": 1, "l": {"$accumulator": "1"}})", nullptr,
       R"json(条件包含被拒绝的操作符 $accumulator（服务端执行类，命中拒绝名单）：请改用结构化条件)json"},
  });
}

// Note is read by creator and editor. A context with only the user role is admitted as its
// creator, so the query is narrowed to createdBy equal to its userId. With no condition the owner
// condition is bound as @__core_owner__. With a condition the two are joined by $and, and a null
// condition is replaced outright. The editor role is not narrowed, and with no context nothing is
// checked. Selecting the creator-only secret projects createdBy beside it, inside a relation's
// lookup as well.
TEST_F(QueryPlanning, MergesTheOwnerConditionForCreatorOnlyReaders) {
  const char* creator = R"({"userId": "u1", "roles": ["user"]})";
  expect({
      {"no condition: the owner condition becomes the query's", "Note { text }", "{}", creator, R"json({"collection":"Note","commands":[{"collection":"Note","filter":{"createdBy":"u1"},"kind":"find","namespace":null,"projection":{"_id":1,"text":1},"source":"default"}],"mode":"find","postprocess":{"ast":{"fields":["text"],"model":"Note","params":{"condition":"@__core_owner__"},"relations":{}},"inject":null},"sort":null})json"},
      {"a condition is combined with the owner condition", "Note(condition: @c) { text }", R"({"c": {"a": 1}})",
       creator, R"json({"collection":"Note","commands":[{"collection":"Note","filter":{"$and":[{"a":1},{"createdBy":"u1"}]},"kind":"find","namespace":null,"projection":{"_id":1,"text":1},"source":"default"}],"mode":"find","postprocess":{"ast":{"fields":["text"],"model":"Note","params":{"condition":"@c"},"relations":{}},"inject":null},"sort":null})json"},
      {"a null condition is replaced by the owner condition", "Note(condition: @c) { text }", R"({"c": null})",
       creator, R"json({"collection":"Note","commands":[{"collection":"Note","filter":{"createdBy":"u1"},"kind":"find","namespace":null,"projection":{"_id":1,"text":1},"source":"default"}],"mode":"find","postprocess":{"ast":{"fields":["text"],"model":"Note","params":{"condition":"@c"},"relations":{}},"inject":null},"sort":null})json"},
      {"a reader admitted by role is not narrowed", "Note { text }", "{}", R"({"userId": "u1", "roles": ["editor"]})", R"json({"collection":"Note","commands":[{"collection":"Note","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"text":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["text"],"model":"Note","params":{},"relations":{}},"inject":null},"sort":null})json"},
      {"without a context nothing is checked or merged", "Note { text }", "{}", nullptr, R"json({"collection":"Note","commands":[{"collection":"Note","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"text":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["text"],"model":"Note","params":{},"relations":{}},"inject":null},"sort":null})json"},
      {"a creator-only field of related documents brings createdBy into their lookup", "Post { title, notes { secret } }", "{}",
       R"({"userId": "u1", "roles": ["editor"]})", R"json({"collection":"Post","commands":[{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$lookup":{"as":"notes","from":"Note","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}},{"$project":{"_id":1,"createdBy":1,"secret":1}}]}},{"$lookup":{"as":"comments","from":"Comment","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}},{"$project":{"_id":1,"body":1}}]}},{"$project":{"_id":1,"comments":1,"notes":1,"title":1,"views":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["title","views"],"model":"Post","params":{},"relations":{"comments":{"fields":["body"],"params":{},"relations":{}},"notes":{"fields":["secret"],"params":{},"relations":{}}}},"inject":{"inject":{"fields":["views"],"relations":{"comments":"__all__"}}}},"sort":null})json"},
      {"a creator-only field brings createdBy into the projection", "Note { secret }", "{}",
       R"({"userId": "u1", "roles": ["editor"]})", R"json({"collection":"Note","commands":[{"collection":"Note","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"createdBy":1,"secret":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["secret"],"model":"Note","params":{},"relations":{}},"inject":null},"sort":null})json"},
  });
}

// Without a limit of its own, a $limit of 1 is added and bound as @__core_one_limit__. With a
// relation, phase one fetches that one id.
TEST_F(QueryPlanning, PlanQueryOneLimitsToOneDocument) {
  expect({
      {"no limit of its own: limit 1", "Comment { body }", "{}", nullptr, R"json({"collection":"Comment","commands":[{"collection":"Comment","kind":"aggregate","namespace":null,"pipeline":[{"$limit":1},{"$project":{"_id":1,"body":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"limit":"@__core_one_limit__"},"relations":{}},"inject":null},"sort":null})json"},
      {"its own limit stays", "Comment(limit: @n) { body }", R"({"n": 3})", nullptr, R"json({"collection":"Comment","commands":[{"collection":"Comment","kind":"aggregate","namespace":null,"pipeline":[{"$limit":3},{"$project":{"_id":1,"body":1}}],"source":"default"}],"mode":"aggregate","postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"limit":"@n"},"relations":{}},"inject":null},"sort":null})json"},
      {"with a relation, phase one fetches one id", "Post { title, author { name } }", "{}", nullptr, R"json({"collection":"Post","commands":[{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$limit":1},{"$project":{"_id":1}}],"source":"default"},{"collection":"Post","kind":"aggregate","namespace":null,"pipeline":[{"$match":{"_id":{"$in":"{{phase1.ids}}"}}},{"$lookup":{"as":"author","from":"Author","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$project":{"_id":1,"name":1}}]}},{"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},{"$lookup":{"as":"comments","from":"Comment","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}},{"$project":{"_id":1,"body":1}}]}},{"$project":{"_id":1,"author":1,"comments":1,"title":1,"views":1}}],"source":"default"}],"mode":"two_phase","postprocess":{"ast":{"fields":["title","views"],"model":"Post","params":{"limit":"@__core_one_limit__"},"relations":{"author":{"fields":["name"],"params":{},"relations":{}},"comments":{"fields":["body"],"params":{},"relations":{}}}},"inject":{"inject":{"fields":["views"],"relations":{"comments":"__all__"}}}},"sort":null})json"},
  }, true);
}

TEST_F(QueryPlanning, TheGateComesAfterParsing) {
  // Turning the gate on refuses a call that has no context.
  reg.require_context = true;
  expect({
      {"missing context", "Comment { body }", "{}", nullptr,
       "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"},
      {"parse error before the gate", "", "{}", nullptr, "期望 id(undefined) 但已到达末尾"},
  });
  // With require_context off, the text2query profile still refuses a missing context, with its own
  // error.
  reg.require_context = false;
  reg.profile = Profile::Text2Query;
  expect({{"text2query", "Comment { body }", "{}", nullptr, "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"}});
}

// The plan form written as Json by a builder that, as the host's does, lists members in the order they
// are written, and notes every object whose members do not come in strictly increasing key order: the
// host's dicts must list their keys as converting the Json form would, sorted.
class OrderCheckingForm {
 public:
  // All nested forms share out_of_order, so one list collects reports from every level of the
  // plan.
  explicit OrderCheckingForm(std::vector<std::string>& out_of_order) : out_of_order_(out_of_order) {}

  // Callable only on an rvalue, and it moves the built Json out.
  Json take() && { return std::move(value_); }

  template <typename K>
  void text(const K& key, std::string_view value) { put(key, Json(std::string(value))); }
  template <typename K>
  void number(const K& key, std::uint64_t value) { put(key, Json(value)); }
  template <typename K>
  void null(const K& key) { put(key, Json(nullptr)); }
  template <typename K>
  void texts(const K& key, const std::vector<std::string>& values) { put(key, Json(values)); }
  template <typename K>
  void value(const K& key, Json&& value) { put(key, std::move(value)); }
  template <typename K, typename Fill>
  void object(const K& key, Fill fill) { put(key, nested(fill)); }
  // The size and ranks are not used here: the nested object's key order is checked by its own put
  // calls.
  template <typename K, typename Fill, typename Ranks>
  void sized_object(const K& key, std::size_t, Fill fill, Ranks) { put(key, nested(fill)); }
  template <typename K, typename Range, typename Fill>
  void objects(const K& key, Range& items, Fill fill) {
    Json list = Json::array();
    // Each item is written into a fresh nested form by fill(item, member), giving one object per
    // item.
    for (auto& item : items) list.push_back(nested([&](OrderCheckingForm& member) { fill(item, member); }));
    put(key, std::move(list));
  }
  template <typename K, typename Fill>
  void list(const K& key, Fill fill) {
    // Gives fill a way to add elements: value appends a finished Json, and object nests a form
    // whose keys are checked. The list's elements themselves have no keys to order.
    struct List {
      OrderCheckingForm& form;
      Json elements = Json::array();
      void value(Json&& value) { elements.push_back(std::move(value)); }
      void object(const std::function<void(OrderCheckingForm&)>& fill) { elements.push_back(form.nested(fill)); }
    } elements{*this};
    fill(elements);
    put(key, std::move(elements.elements));
  }

 private:
  template <typename Fill>
  Json nested(const Fill& fill) {
    // A fresh form with its own last_, so key order is checked only among siblings of one object.
    OrderCheckingForm member(out_of_order_);
    fill(member);
    return std::move(member).take();
  }

  template <typename K>
  void put(const K& key, Json&& value) {
    std::string name;
    // Plan keys are turned into text by name_of, and any other key is taken as a string_view.
    if constexpr (std::is_same_v<K, PlanKey>) {
      name = name_of(key);
    } else {
      name = std::string_view(key);
    }
    // The test is skipped for the first member. Because it is !(last_ < name), a key equal to the
    // previous one is reported too, as is a key that sorts lower. value_ cannot show this itself:
    // its dump lists keys sorted whatever order they were written in.
    if (!value_.empty() && !(last_ < name)) out_of_order_.push_back(last_ + " before " + name);
    last_ = name;
    value_[name] = std::move(value);
  }

  std::vector<std::string>& out_of_order_;
  Json value_ = Json::object();
  std::string last_;
};

// A grouped plan keeps its stages as the group made them until written: written member by member, in
// key order, they are its Json form, and the same once settled into Json commands.
TEST_F(QueryPlanning, GroupedPlansWrittenInKeyOrderAreTheirJsonForm) {
  // 40 extra int fields k39…k0 are added from high to low. As strings "k10" sorts before "k2", and
  // "Zone" and "Most" sort before lowercase keys, so written order and sorted order differ.
  Json fields = J(R"({"_id": "string", "Zone": "string", "amount": "int", "meta": "object"})");
  std::string keys, selection;
  for (int i = 39; i >= 0; --i) {  // more keys than are searched where they are, out of key order
    const std::string key = "k" + std::to_string(i);
    fields[key] = "int";
    keys += std::string(keys.empty() ? "" : ", ") + "\"" + key + "\"";
    selection += std::string(selection.empty() ? "" : ", ") + key;
  }
  ASSERT_TRUE(reg.register_(Json{{"name", "Ledger"}, {"timestamps", false}, {"fields", fields},
                                 {"relations", J(R"({"post": {"model": "Post", "type": "one", "localField": "k1",
                                                               "foreignField": "_id"}})")}}));
  // Four aggregate aliases: total and Most over amount, n counting every document, and seen
  // counting amount.
  const std::string sums = R"("agg": {"total": {"$sum": "amount"}, "Most": {"$max": "amount"}, "n": {"$count": "*"},
                                      "seen": {"$count": "amount"}})";
  const std::string many = "[" + keys + "]";
  const struct {
    const char* name;
    std::string gql;
    std::string params;
    const char* error;  // nullptr: planned
    bool as_json = false;  // a key holding a "$": the stages are made as Json, to be checked whole
  } cases[] = {
      {"many keys, every one selected", "Ledger(group: @g) { " + selection + " }", R"({"g": {"by": )" + many + "}}"},
      {"many keys, a few selected, one twice, aliases about _id", "Ledger(group: @g) { k9, Most, k31, k9, total, n }",
       R"({"g": {"by": )" + many + ", " + sums + "}}"},
      {"one key", "Ledger(group: @g) { Zone, n }", R"({"g": {"by": ["Zone"], )" + sums + "}}"},
      {"one key that is _id", "Ledger(group: @g) { _id, seen }", R"({"g": {"by": ["_id"], )" + sums + "}}"},
      {"_id among a few keys", "Ledger(group: @g) { k3, _id, Zone }", R"({"g": {"by": ["k3", "_id", "Zone"]}})"},
      {"no keys", "Ledger(group: @g) { total, Most }", R"({"g": {)" + sums + "}}"},
      {"keys with dots", "Ledger(group: @g) { meta.b, k2, meta.a_c, Most }",
       R"({"g": {"by": ["meta.b", "k2", "meta.a_c"], )" + sums + "}}"},
      {"condition, having, sort, skip and limit",
       "Ledger(group: @g, condition: @c, having: @h, sort: @s, skip: @k, limit: @l) { Zone, k5, total }",
       R"({"g": {"by": ["Zone", "k5"], )" + sums + R"(}, "c": {"amount": {"$gt": 0}},
           "h": {"$or": [{"total": {"$gt": 5}}, {"Zone": "eu"}]}, "s": {"total": -1, "Zone": 1}, "k": 2, "l": 3})"},
      {"a key holding a $", "Ledger(group: @g) { k1 }", R"({"g": {"by": ["k1", "meta.a$b"]}})", nullptr, true},
      {"a key given twice", "Ledger(group: @g) { k1 }", R"({"g": {"by": ["k1", "k2", "k1"]}})",
       "$group.by 存在重复键 \"k1\""},
      {"a relation selected", "Ledger(group: @g) { k1, post { title } }", R"({"g": {"by": ["k1"]}})",
       "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"},
      {"a sort on neither key nor alias", "Ledger(group: @g, sort: @s) { k1 }", R"({"g": {"by": ["k1"]}, "s": {"k2": 1}})",
       "$sort 键 \"k2\" 不在 $group 的 by 键 / agg 别名域内"},
  };
  for (const auto& c : cases) {
    // No context is passed, so no narrowing or permission check is involved.
    auto plan = plan_query(c.gql, J(c.params), reg, std::nullopt);
    if (c.error) {
      EXPECT_EQ(plan ? "planned" : plan.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    // A planned case keeps its group stages unsettled (grouped set) unless a key holds a "$", in
    // which case they are already Json.
    EXPECT_EQ(plan->grouped.has_value(), !c.as_json) << c.name;
    std::vector<std::string> out_of_order;
    OrderCheckingForm form(out_of_order);
    // QueryPlan(*plan) writes a copy, so *plan stays for the comparisons that follow.
    write_plan(QueryPlan(*plan), form);
    const Json written = std::move(form).take();
    EXPECT_EQ(out_of_order, std::vector<std::string>{}) << c.name;
    // Written member by member, the plan must equal its own to_value form.
    EXPECT_EQ(written, plan->to_value()) << c.name;
    QueryPlan settled = *plan;
    // settle clears grouped and turns the stages into Json commands, which must match those
    // written from the unsettled plan.
    settled.settle();
    EXPECT_FALSE(settled.grouped) << c.name;
    EXPECT_EQ(settled.commands, written.at("commands")) << c.name;
    EXPECT_EQ(std::move(settled).to_value(), written) << c.name;
  }
}

// Items are moved into the order of phase one's ids. Ids not found go last in their former order,
// and when an id is listed twice its first position counts. Ids match by id key, so {"$oid":"x1"}
// matches "x1" while 5 and 5.0 differ. An item without an _id, even a plain 7, matches null:
// {"n":0} and 7 both take null's position and stay in input order, ahead of the unmatched 5.0.
// Nothing moves when the sort is nullptr or null, or when there is only one id.
TEST(RestoreSortOrder, PutsItemsBackInPhaseOneOrder) {
  const Json sort = J(R"({"$sort": {"a": 1}})");
  struct Case {
    const char* name;
    const char* items;
    const char* ids;
    const Json* sort;
    const char* want;
  } cases[] = {
      {"unknown ids go last, in their former order", R"([{"_id": "a"}, {"_id": "x"}, {"_id": "b"}, {"_id": "y"}])",
       R"(["b", "a"])", &sort, R"([{"_id":"b"},{"_id":"a"},{"_id":"x"},{"_id":"y"}])"},
      {"the first occurrence of an id wins; equal positions stay stable",
       R"([{"_id": "a", "n": 1}, {"_id": "b"}, {"_id": "a", "n": 2}])", R"(["a", "b", "a"])", &sort,
       R"([{"_id":"a","n":1},{"_id":"a","n":2},{"_id":"b"}])"},
      {"ids match by id key: $oid and plain text alike, 5 and 5.0 apart, no _id as null",
       R"([{"_id": 5.0}, {"_id": "x1"}, {"_id": 5}, {"n": 0}, 7])", R"([5, {"$oid": "x1"}, null])", &sort,
       R"([{"_id":5},{"_id":"x1"},{"n":0},7,{"_id":5.0}])"},
      {"no sort: unchanged", R"([{"_id": "a"}, {"_id": "b"}])", R"(["b", "a"])", nullptr, R"([{"_id":"a"},{"_id":"b"}])"},
      {"one id: unchanged", R"([{"_id": "a"}, {"_id": "b"}])", R"(["b"])", &sort, R"([{"_id":"a"},{"_id":"b"}])"},
  };
  // A Json default-constructs to null, so it stands for a sort value that is present but null.
  const Json null_sort;
  for (const auto& c : cases) {
    std::vector<Json> items = J(c.items).get<std::vector<Json>>();
    restore_sort_order(items, J(c.ids).get<std::vector<Json>>(), c.sort);
    EXPECT_EQ(Json(items).dump(), J(c.want).dump()) << c.name;
  }
  std::vector<Json> items = J(R"([{"_id": "a"}, {"_id": "b"}])").get<std::vector<Json>>();
  restore_sort_order(items, J(R"(["b", "a"])").get<std::vector<Json>>(), &null_sort);
  EXPECT_EQ(Json(items).dump(), R"([{"_id":"a"},{"_id":"b"}])") << "a null sort is no sort";
}

// True only when the value is an object whose $sort member is an object with a dotted key, such as
// "b.c". A dotted key outside $sort, a string $sort, null, an array or nullptr all give false.
TEST(SortsByRelation, LooksOnlyAtTheKeysOfSort) {
  struct Case {
    const char* sort;
    bool want;
  } cases[] = {{R"({"$sort": {"a": 1, "b.c": -1}})", true}, {R"({"$sort": {"a": 1}})", false},
               {R"({"$sort": {}})", false},                 {R"({"b.c": 1})", false},
               {R"({"$sort": "b.c"})", false},              {"null", false},
               {R"(["$sort"])", false}};
  for (const auto& c : cases) {
    const Json sort = J(c.sort);
    EXPECT_EQ(sorts_by_relation(&sort), c.want) << c.sort;
  }
  EXPECT_FALSE(sorts_by_relation(nullptr));
}

}  // namespace
}  // namespace quarnel
