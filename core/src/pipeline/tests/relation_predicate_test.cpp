// The typed form of a relation predicate and its $lookup stage: every predicate the planner reads from
// a caller's condition reads back from its stage as the same form, and writes again as the same
// stage; the conditions of a stage of another shape read back whole; a malformed stage is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/relation_filter_plan.hpp"
#include "pipeline/relation_predicate.hpp"
#include "predicate_fixture.hpp"
#include "tests/shared_fixture.hpp"

namespace quarnel {
namespace {

using namespace quarnel::literals;

// Absent optional members compare as JSON null, so "none" and a present value always differ in the
// dumps.
Json optional_json(const std::optional<Json>& value) { return value ? *value : Json(); }

// Every member of the form, for a readable difference.
Json describe(const RelationPredicate& pred) {
  // Every member of each nested lookup is listed, including its own owner condition.
  Json nested = Json::array();
  for (const PredicateNested& n : pred.nested) {
    nested.push_back(Json{{"as", n.as}, {"relation", n.relation}, {"target", n.target}, {"local", n.local_field},
                          {"foreign", n.foreign_field}, {"filter", optional_json(n.filter)},
                          {"owner", optional_json(n.owner)}});
  }
  Json aggregates = Json::array();
  // Aggregates keep their stored order, so a reordering shows up as a difference.
  for (const auto& [alias, accumulator] : pred.aggregates) aggregates.push_back(Json::array({alias, accumulator}));
  return Json{{"as", pred.as},
              {"relation", pred.relation},
              {"target", pred.target},
              {"local", pred.local_field},
              {"foreign", pred.foreign_field},
              {"nested", std::move(nested)},
              {"filter", optional_json(pred.filter)},
              {"owner", optional_json(pred.owner)},
              {"aggregates", std::move(aggregates)},
              {"having", pred.having}};
}

// Built on the first call and shared by every test in this file.
const Registry& registry() {
  static const Registry reg = fixture::predicate_registry();
  return reg;
}

struct RoundTrip {
  const char* name;
  const char* condition;
  MaybeContext ctx = std::nullopt;
  const char* model = "User";
};

TEST(RelationPredicateForm, ReadsBackWhatThePlannerWrote) {
  // Each condition is planned, and then every stage must read back into a form equal to the
  // planner's and write back as the same stage. With `$exists: false` the negation lives only in
  // the proxy condition, so its stage is the same as the positive one. The owner cases cover a
  // lone filter, and a nested relation together with the member context.
  const RoundTrip cases[] = {
      {"exists", R"({"posts": {"$exists": true}})"},
      {"exists false: the negation is the proxy's, not the stage's", R"({"posts": {"$exists": false}})"},
      {"negated", R"({"$not": {"posts": {"$count": {"$gte": 2}}}})"},
      {"count of a field", R"({"posts": {"$count": {"$of": "title", "$eq": "x"}}})"},
      {"sum of a field with a filter", R"({"posts": {"$sum": {"$of": "status", "$gt": 100}, "$filter": {"title": "a"}}})"},
      {"main form, several aggregates",
       R"({"posts": {"filter": {"status": 1, "$or": [{"title": "a"}, {"title": "b"}]},
                     "agg": {"c": {"$avg": "status"}, "a": {"$count": "*"}, "m": {"$max": "title"}},
                     "having": {"$or": [{"c": {"$gt": 1}}, {"a": 2}], "m": {"$ne": null}}}})"},
      {"nested relations around a filter",
       R"({"posts": {"$filter": {"title": "t", "comments.body": "x", "author.name": "n", "comments.score": 2},
                     "$exists": true}})"},
      {"nested condition alone, leaving an empty group behind",
       R"({"posts": {"$filter": {"$and": [{"comments.body": "x"}]}, "$exists": true}})"},
      {"array local field: one group", R"({"friends": {"$count": {"$gte": 2}}})"},
      {"several predicates", R"({"$or": [{"posts": {"$exists": true}}, {"$not": {"friends": {"$exists": true}}}],
                                 "bestFriend": {"$min": {"$of": "name", "$lt": "m"}}})"},
      {"owner condition after a filter", R"({"comments": {"$filter": {"body": "x"}, "$exists": true}})",
       fixture::member(), "Post"},
      {"owner condition of a nested relation",
       R"({"posts": {"$filter": {"status": 1, "comments.body": "x"}, "$sum": {"$of": "status", "$gt": 2}}})",
       fixture::member()},
  };
  for (const auto& c : cases) {
    const Schema& queried = fixture::schema_of(registry(), c.model);
    auto plan = relation_filter::plan(queried, registry(), c.ctx, Json::parse(c.condition));
    // The plan must succeed and must contain at least one predicate; the message tells these two
    // failures apart.
    ASSERT_TRUE(plan && *plan) << c.name << ": " << (plan ? "no predicate" : plan.error());
    const RelationFilterPlan& planned = **plan;
    ASSERT_EQ(planned.stages.size(), planned.preds.size()) << c.name;
    for (std::size_t i = 0; i < planned.preds.size(); ++i) {
      const Json& stage = planned.stages[i];
      // The reader takes the body of the $lookup, not the stage object that wraps it.
      auto read = relation_predicate::read(stage.at("$lookup"), queried, registry());
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      // The described forms are compared first for a readable difference; operator== then checks
      // that the forms are equal as a whole.
      EXPECT_EQ(describe(*read).dump(), describe(planned.preds[i].form).dump()) << c.name;
      EXPECT_TRUE(*read == planned.preds[i].form) << c.name;
      auto written = relation_predicate::write(*read, queried, registry());
      ASSERT_TRUE(written) << c.name << ": " << written.error();
      // Comparing dumps requires the same keys, values and array order as the planner's stage.
      EXPECT_EQ(written->dump(), stage.dump()) << c.name;
    }
  }
}

// Beside the join test a lone condition may be the filter or the owner condition: it reads back as
// the filter, and the form writes the same stage again.
TEST(RelationPredicateForm, LoneConditionReadsBackAsTheFilter) {
  const Schema& post = fixture::schema_of(registry(), "Post");
  // Under the member context the planner gives Post.comments the owner condition {"createdBy":
  // "u1"} and no filter, so the $match holds the join test and one condition.
  auto plan = relation_filter::plan(post, registry(), fixture::member(), R"({"comments": {"$exists": true}})"_json);
  ASSERT_TRUE(plan && *plan);
  const Json& stage = (*plan)->stages[0];
  EXPECT_EQ(optional_json((*plan)->preds[0].form.owner), R"({"createdBy": "u1"})"_json);
  auto read = relation_predicate::read(stage.at("$lookup"), post, registry());
  ASSERT_TRUE(read) << read.error();
  // Read on its own, that single condition cannot be told apart from a filter, so it comes back as
  // the filter and the owner stays empty.
  EXPECT_EQ(optional_json(read->filter), R"({"createdBy": "u1"})"_json);
  EXPECT_FALSE(read->owner);
  auto written = relation_predicate::write(*read, post, registry());
  ASSERT_TRUE(written) << written.error();
  // Writing the form read this way produces the very same stage, so the ambiguity does not change
  // what is queried.
  EXPECT_EQ(written->dump(), stage.dump());
}

// A stage whose `$match` stages hold the given conditions beside the join test, after a nested
// lookup of the post's author ("__rn0__author") and of its comments ("__rn1__comments").
Json stage_with(const char* matches) {
  // The nested lookups carry no let, and the author lookup's pipeline holds {"active": true},
  // which the reader returns as that nested relation's owner condition.
  Json pipeline = R"([
      {"$lookup": {"as": "__rn0__author", "from": "users", "pipeline": [{"$match": {"active": true}}]}},
      {"$lookup": {"as": "__rn1__comments", "from": "comments", "pipeline": []}}])"_json;
  // Each element of `matches` becomes its own $match, placed after the nested lookups and before
  // the group.
  for (const Json& match : Json::parse(matches)) pipeline.push_back(Json{{"$match", match}});
  pipeline.push_back(R"({"$group": {"_id": "$authorId", "n": {"$sum": 1}}})"_json);
  pipeline.push_back(R"({"$match": {"n": {"$gt": 0}}})"_json);
  // The stage carries only as and pipeline; the cases below read it without from or let.
  return Json{{"as", "__rp0__posts"}, {"pipeline", std::move(pipeline)}};
}

TEST(RelationPredicateForm, PlacesConditionsByTheirShape) {
  // The correlation test the reader recognises by its shape and sets apart from the other
  // conditions.
  const std::string join = R"({"$expr": {"$eq": ["$authorId", "$$rel__id"]}})";
  // Puts the join test and the given conditions into one $and inside a single $match.
  auto after_join = [&](const std::string& rest) { return R"([{"$and": [)" + join + "," + rest + "]}]"; };
  struct Case {
    const char* name;
    std::string matches;
    // Read back: the filter, the owner condition, and the nested filters of author and comments.
    const char* want;  // {"filter", "owner", "author", "comments"}
  } cases[] = {
      {"the join test alone", "[" + join + "]", R"({"filter": null, "owner": null, "author": null, "comments": null})"},
      {"filter and owner condition", after_join(R"({"a": 1}, {"createdBy": "u"})"),
       R"({"filter": {"a": 1}, "owner": {"createdBy": "u"}, "author": null, "comments": null})"},
      {"filter, nested conditions in order, owner condition",
       after_join(R"({"a": 1}, {"__rn0__author.name": "x"},
                     {"$and": [{"__rn1__comments.body": "y"}, {"__rn1__comments.score": {"$gt": 1}}]}, {"createdBy": "u"})"),
       R"({"filter": {"a": 1}, "owner": {"createdBy": "u"}, "author": {"name": "x"},
           "comments": {"$and": [{"body": "y"}, {"score": {"$gt": 1}}]}})"},
      {"a condition after the nested ones is the owner condition", after_join(R"({"__rn1__comments.body": "y"}, {"b": 2})"),
       R"({"filter": null, "owner": {"b": 2}, "author": null, "comments": {"body": "y"}})"},
      {"keys beside the $and and a second $match, in order",
       R"([{"$and": [)" + join + R"(], "a": 1}, {"b": 2}])",
       R"({"filter": {"a": 1}, "owner": {"b": 2}, "author": null, "comments": null})"},
      // Anything else comes back whole, as the filter, for the translation to take apart.
      {"three conditions", after_join(R"({"a": 1}, {"b": 2}, {"c": 3})"),
       R"({"filter": {"$and": [{"a": 1}, {"b": 2}, {"c": 3}]}, "owner": null, "author": null, "comments": null})"},
      {"nested conditions out of order", after_join(R"({"__rn1__comments.body": "y"}, {"__rn0__author.name": "x"})"),
       R"({"filter": {"$and": [{"__rn1__comments.body": "y"}, {"__rn0__author.name": "x"}]}, "owner": null,
           "author": null, "comments": null})"},
      {"a condition between nested ones", after_join(R"({"__rn0__author.name": "x"}, {"a": 1}, {"__rn1__comments.body": "y"})"),
       R"({"filter": {"$and": [{"__rn0__author.name": "x"}, {"a": 1}, {"__rn1__comments.body": "y"}]}, "owner": null,
           "author": null, "comments": null})"},
      {"a nested key beside another key", after_join(R"({"__rn0__author.name": "x", "a": 1})"),
       R"({"filter": {"__rn0__author.name": "x", "a": 1}, "owner": null, "author": null, "comments": null})"},
      {"an operator after a nested prefix", after_join(R"({"__rn0__author.$gt": 1})"),
       R"({"filter": {"__rn0__author.$gt": 1}, "owner": null, "author": null, "comments": null})"},
      {"two nested relations in one $and", after_join(R"({"$and": [{"__rn0__author.name": "x"}, {"__rn1__comments.body": "y"}]})"),
       R"({"filter": {"$and": [{"__rn0__author.name": "x"}, {"__rn1__comments.body": "y"}]}, "owner": null,
           "author": null, "comments": null})"},
      {"a condition that is no object", after_join(R"({"a": 1}, 5)"),
       R"({"filter": {"$and": [{"a": 1}, 5]}, "owner": null, "author": null, "comments": null})"},
  };
  // After the join test, the first plain condition is the filter and a plain condition after the
  // nested ones is the owner. Nested conditions must follow in the order of their lookups, each
  // wholly under one "__rnN__rel." prefix, and they lose that prefix. Keys beside the $and and
  // later $match stages are read in the same order. Any other layout comes back whole as the
  // filter.
  for (const auto& c : cases) {
    auto read = relation_predicate::read(stage_with(c.matches.c_str()), fixture::schema_of(registry(), "User"), registry());
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    // Both nested lookups are always read, whether or not any condition targets them.
    ASSERT_EQ(read->nested.size(), 2u) << c.name;
    // The author owner condition comes from the nested lookup's own sub-pipeline, so no layout of
    // the outer matches changes it.
    EXPECT_EQ(optional_json(read->nested[0].owner), R"({"active": true})"_json) << c.name;
    Json got = {{"filter", optional_json(read->filter)},
                {"owner", optional_json(read->owner)},
                {"author", optional_json(read->nested[0].filter)},
                {"comments", optional_json(read->nested[1].filter)}};
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump()) << c.name;
  }
}

// Each stage is a well-formed one with one member replaced. (The translation's tests refuse more
// malformed stages through this reader.)
TEST(RelationPredicateForm, RefusesMalformedStages) {
  // Each case starts from stage_with("[]") and replaces one member. The as value must have the
  // "__rp<n>__<relation>" form and name a relation of User that is registered. Before the group
  // only inner lookups and $match stages are read, and after it only $match stages; any other
  // stage, or a $match holding another key, is refused rather than skipped. A $match may hold just
  // one correlation-shaped $expr, and an inner lookup may not follow a $match.
  struct Case {
    const char* member;
    const char* value;
    const char* error;
  } cases[] = {
      {"as", "null", "关系聚合谓词 $lookup 缺少 as"},
      {"as", R"("__rn0__posts")", "关系聚合谓词 $lookup.as \"__rn0__posts\" 形态非法"},
      {"as", R"("__rp0__Posts")", "关系聚合谓词引用的关系 \"Posts\" 未在 schema \"User\" 中定义"},
      {"as", R"("__rp0__ghosts")", "Schema 未注册: Ghost"},
      {"pipeline", R"("x")", "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
      {"pipeline", R"([{"$match": {}}, {"$sort": {"a": 1}}])", "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
      {"pipeline", R"([{"$match": {"n": 1}}, {"$group": {"_id": null, "n": {"$sum": 1}}}])",
       "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"},
      {"pipeline", R"([{"$group": [1]}, {"$match": {}}])", "关系聚合谓词 $group 阶段必须是对象"},
      {"pipeline", R"([{"$group": {"_id": "$authorId"}}, {"$match": {}}])", "关系聚合谓词 $group 没有聚合列"},
      {"pipeline", R"([{"$lookup": {"pipeline": []}}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词内层 $lookup.as \"\" 形态非法（应为 __rn{序号}__{关系名}）"},
      {"pipeline", R"([{"$lookup": {"as": "__rn0__posts"}}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词嵌套关系 \"posts\" 未在 schema \"Post\" 中定义"},
      // A stage the reader would pass over changes what the predicate selects.
      {"pipeline", R"([{"$match": {}}, {"$limit": 1}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词 $lookup 子 pipeline 含无法读取的阶段 $limit（$group 之前只读内层 $lookup 与 $match，之后只读 $match）：拒绝静默忽略"},
      {"pipeline", R"([{"$group": {"n": {"$sum": 1}}}, {"$match": {}}, {"$skip": 1}])",
       "关系聚合谓词 $lookup 子 pipeline 含无法读取的阶段 $skip（$group 之前只读内层 $lookup 与 $match，之后只读 $match）：拒绝静默忽略"},
      {"pipeline", R"([{"$group": {"n": {"$sum": 1}}}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词 $lookup 子 pipeline 含无法读取的阶段 $group（$group 之前只读内层 $lookup 与 $match，之后只读 $match）：拒绝静默忽略"},
      {"pipeline", R"([{"$match": {}, "$limit": 1}, {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词 $lookup 子 pipeline 含无法读取的阶段 {\"$limit\":1,\"$match\":{}}（$group 之前只读内层 $lookup 与 $match，之后只读 $match）：拒绝静默忽略"},
      {"pipeline", R"([{"$lookup": {"as": "__rn0__author", "pipeline": [{"$match": {}}, {"$limit": 0}]}},
                       {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词内层 $lookup \"__rn0__author\" 的子 pipeline 含无法读取的阶段 {\"$limit\":0}（只读 $match）：拒绝静默忽略"},
      {"pipeline", R"([{"$lookup": {"as": "__rn0__author", "pipeline": [
                         {"$match": {"$and": [{"$expr": {"$eq": ["$_id", "$$nrel_authorId"]}},
                                              {"$expr": {"$eq": ["$name", "$$nrel_authorId"]}}]}}]}},
                       {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词 $lookup \"__rn0__author\" 的 $match 含 2 个关联测试形态的 $expr：只有一个是与上层文档的关联，其余会被当作关联测试丢弃，拒绝翻译"},
      {"pipeline", R"([{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}, {"$match": {"$expr": {"$in": ["$x", "$$rel__id"]}}},
                       {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词 $lookup \"__rp0__posts\" 的 $match 含 2 个关联测试形态的 $expr：只有一个是与上层文档的关联，其余会被当作关联测试丢弃，拒绝翻译"},
      {"pipeline", R"([{"$match": {"__rn0__posts.title": "x"}}, {"$lookup": {"as": "__rn0__posts"}},
                       {"$group": {"n": {"$sum": 1}}}, {"$match": {}}])",
       "关系聚合谓词内层 $lookup \"__rn0__posts\" 位于 $match 之后：文档存储在关联之前判断该 $match，拒绝翻译"},
  };
  for (const auto& c : cases) {
    Json lookup = stage_with("[]");
    lookup[c.member] = Json::parse(c.value);
    auto read = relation_predicate::read(lookup, fixture::schema_of(registry(), "User"), registry());
    // A successful read yields the text "read", which never equals an expected error, so each case
    // must fail with exactly its text.
    EXPECT_EQ(read ? "read" : read.error(), c.error) << c.member << ": " << c.value;
  }
}

// Every `$match` after the group is the having, joined in order.
TEST(RelationPredicateForm, EveryMatchAfterTheGroupIsTheHaving) {
  Json lookup = stage_with("[]");
  // Adds a second $match after the group, beside the one stage_with already places there.
  lookup["pipeline"].push_back(R"({"$match": {"n": {"$lt": 9}}})"_json);
  auto read = relation_predicate::read(lookup, fixture::schema_of(registry(), "User"), registry());
  ASSERT_TRUE(read) << read.error();
  // Both having matches are joined into one $and in pipeline order.
  EXPECT_EQ(read->having, R"({"$and": [{"n": {"$gt": 0}}, {"n": {"$lt": 9}}]})"_json);
}

}  // namespace
}  // namespace quarnel
