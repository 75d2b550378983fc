// Relation `$lookup` stages: let and join expressions, the sub-pipeline order, owner conditions,
// projections, let-variable names, nesting limits and the refusals that travel up unchanged.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/lookup.hpp"

namespace quarnel {
namespace {

// The stage of the first relation that `gql` selects at its root, built as the pipeline builder does.
Result<Json> root_lookup(const Registry& reg, std::string_view gql, const Json& params, const MaybeContext& ctx) {
  // A parse failure goes back as the result's failure, so a case that expects an error compares
  // against the parser's own text.
  auto ast = parse_gql(gql);
  if (!ast) return failure_of(ast);
  // Binding comes before the build because the stage reads arguments through their bound values:
  // as the `@nope` case shows, a reference that params lack reaches build_lookup as an absent
  // argument.
  bind_query(*ast, params);
  const Schema& parent = fixture::schema_of(reg, ast->model);
  // Only the first root relation is built; `at(0)` throws std::out_of_range when the query selects
  // none.
  const auto& [name, rel] = ast->relations.at(0);
  const RelationDef* def = parent.relation(name);
  // The "test:" prefix keeps this helper's own refusal apart from build_lookup's texts, which
  // report undeclared nested relations themselves.
  if (!def) return fail("test: undeclared root relation " + name);
  // A root relation whose target model is not registered ends here with the registry's failure,
  // before any stage is built.
  auto target = reg.get(def->model);
  if (!target) return failure_of(target);
  // The root's schema is passed as parent along with the caller's context, so in these tests an
  // owner condition can come only from `ctx`.
  return build_lookup(name, rel, *def, **target, parent, 0, 0, reg, ctx);
}

// One table row: a query, its params and optional context as JSON text, and either the whole
// expected stage or the exact refusal.
struct LookupCase {
  const char* name;
  const char* gql;
  const char* params;
  const char* context;  // nullptr: none
  // Expected stages are reparsed and dumped before the comparison, so line breaks and spaces
  // inside the raw strings do not matter.
  const char* stage;    // the whole stage, or the error text when `ok` is false
  bool ok = true;
};

// ASSERT_EQ returns from this helper on the first case whose success flag is wrong, so the later
// cases in the same table do not run; the caller's next statements still do.
void run(const std::vector<LookupCase>& cases, const Registry& reg) {
  for (const auto& c : cases) {
    const MaybeContext ctx = fixture::ctx_or_none(c.context);
    auto stage = root_lookup(reg, c.gql, Json::parse(c.params), ctx);
    // The message prints the built stage when one came back unexpectedly, and otherwise the
    // refusal text.
    ASSERT_EQ(stage.has_value(), c.ok) << c.name << ": " << (stage ? stage->dump() : stage.error());
    if (c.ok) {
      // Both sides go through dump, so the comparison is on the serialized stage, including the
      // order of pipeline stages.
      EXPECT_EQ(stage->dump(), Json::parse(c.stage).dump()) << c.name;
    } else {
      EXPECT_EQ(stage.error(), c.stage) << c.name;
    }
  }
}

// Traced shapes: a scalar local field such as authorId gets an $ifNull let and an $eq match, and
// the array field friendIds gets an $isArray guard and an $in match. A plain sort and limit run
// right after $match, while a dotted sort like "author.name" moves after the nested $lookup and
// $unwind, taking skip and limit with it. The projection comes last, and a member context adds
// {"createdBy": userId} as the last $and clause, which a moderator context does not.
TEST(BuildLookup, BuildsTheStage) {
  const std::vector<LookupCase> cases = {
      {"one relation, scalar local field", "Post { author() }", "{}", nullptr,
       R"({"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}}]}})"},
      {"array local field", "User { friends() }", "{}", nullptr,
       R"({"$lookup":{"as":"friends","from":"users","let":{"rel_friendIds":{"$cond":[{"$isArray":"$friendIds"},"$friendIds",[]]}},"pipeline":[{"$match":{"$expr":{"$in":["$_id","$$rel_friendIds"]}}}]}})"},
      {"default local field and condition", "User { posts(condition: @c) }", R"({"c":{"status":1}})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$and":[{"$expr":{"$eq":["$authorId","$$rel__id"]}},{"status":1}]}}]}})"},
      {"null condition counts as absent", "User { posts(condition: @c) }", R"({"c":null})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}}]}})"},
      {"missing params key counts as absent", "User { posts(condition: @nope, limit: @n) }", R"({"c":{"a":1}})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}}]}})"},
      {"owner condition is the third clause", "Post { comments(condition: @c) }", R"({"c":{"score":{"$gt":1}}})",
       R"({"userId":"u1","roles":["member"]})",
       R"({"$lookup":{"as":"comments","from":"comments","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$and":[{"$expr":{"$eq":["$postId","$$rel__id"]}},{"score":{"$gt":1}},{"createdBy":"u1"}]}}]}})"},
      {"owner condition alone", "Post { comments() }", "{}", R"({"userId":"u1","roles":["member"]})",
       R"({"$lookup":{"as":"comments","from":"comments","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$and":[{"$expr":{"$eq":["$postId","$$rel__id"]}},{"createdBy":"u1"}]}}]}})"},
      {"no owner condition for a moderator", "Post { comments() }", "{}", R"({"userId":"u3","roles":["moderator"]})",
       R"({"$lookup":{"as":"comments","from":"comments","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}}]}})"},
      {"plain sort and limit before nested relations, projection last",
       "User { posts(sort: @s, limit: @n) { title, author { name } } }", R"({"s":{"title":1},"n":5})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[
           {"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$sort":{"title":1}},{"$limit":5},
           {"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$project":{"_id":1,"name":1}}]}},
           {"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},
           {"$project":{"_id":1,"author":1,"title":1}}]}})"},
      {"dotted sort after nested relations, skip and limit with it",
       "User { posts(sort: @s, skip: @k, limit: @n) { author() } }", R"({"s":{"author.name":-1},"k":10,"n":5})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[
           {"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},
           {"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}}]}},
           {"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},
           {"$sort":{"author.name":-1}},{"$skip":10},{"$limit":5}]}})"},
      {"empty sort is not dotted", "User { posts(sort: @s) { comments() } }", R"({"s":{}})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[
           {"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$sort":{}},
           {"$lookup":{"as":"comments","from":"comments","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$postId","$$rel__id"]}}}]}}]}})"},
      {"null order arguments add nothing", "User { posts(sort: @s, skip: @k, limit: @n) }", R"({"s":null,"k":null,"n":null})",
       nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}}]}})"},
      {"skip zero is given", "User { posts(skip: @k) }", R"({"k":0})", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$skip":0}]}})"},
      {"let variable of a dotted local field", "Post { owner() }", "{}", nullptr,
       R"({"$lookup":{"as":"owner","from":"users","let":{"rel_meta_2eownerId":{"$ifNull":["$meta.ownerId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_meta_2eownerId"]}}}]}})"},
      {"Host-function dependencies added, sub-path under a selected field dropped",
       "User { posts { summary, meta.x, meta, author { name } } }", "{}", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[
           {"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},
           {"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$project":{"_id":1,"name":1}}]}},
           {"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},
           {"$project":{"_id":1,"author":1,"body":1,"meta":1,"summary":1,"title":1}}]}})"},
      // An aggregate is computed inside the relation, as at the root; an asynchronous field is the host's.
      {"aggregate computed in the relation, asynchronous field projected by name", "Post { author { postCount, postDigest } }",
       "{}", nullptr,
       R"({"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}},{"$lookup":{"as":"_postCount","from":"posts","let":{"aggv":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$aggv"]}}}]}},{"$addFields":{"postCount":{"$size":{"$ifNull":["$_postCount",[]]}}}},{"$project":{"_id":1,"postCount":1,"postDigest":1}}]}})"},
      {"selected dependency path under a nested relation name", "User { posts { author.name, author() } }", "{}", nullptr,
       R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[
           {"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},
           {"$lookup":{"as":"author","from":"users","let":{"rel_authorId":{"$ifNull":["$authorId",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$rel_authorId"]}}}]}},
           {"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}},
           {"$project":{"_id":1,"author":1}}]}})"},
  };
  // The default registry; the profile-specific behaviour is covered by the tests below.
  run(cases, fixture::registry());
}

// Under Text2Query a numeric relation limit is cut: 5000 becomes 1000 and 2.5 becomes 2. A text
// "7" passes unchanged, and null adds no $limit stage; the Standard profile keeps every number as
// given.
TEST(BuildLookup, ClampsRelationLimitsUnderText2Query) {
  struct Case {
    const char* name;
    Profile profile;
    const char* limit;
    const char* stage_limit;  // nullptr: no $limit stage
  };
  const std::vector<Case> cases = {
      {"large number cut", Profile::Text2Query, "5000", "1000"},
      {"fraction cut", Profile::Text2Query, "2.5", "2"},
      {"text passed on", Profile::Text2Query, R"("7")", R"("7")"},
      {"null passed on and not paging", Profile::Text2Query, "null", nullptr},
      {"standard keeps the number", Profile::Standard, "5000", "5000"},
      {"standard keeps the fraction", Profile::Standard, "2.5", "2.5"},
  };
  for (const auto& c : cases) {
    // The profile belongs to the registry, so each case builds its own.
    const Registry reg = fixture::registry(c.profile);
    // No context is passed, so no owner clause can appear and the only profile-dependent stage is
    // $limit.
    auto stage = root_lookup(reg, "User { posts(limit: @n) }", Json{{"n", Json::parse(c.limit)}}, std::nullopt);
    ASSERT_TRUE(stage.has_value()) << c.name << ": " << stage.error();
    // This is the stage with no paging; a case that expects a limit appends exactly one $limit
    // after the $match.
    Json expected = Json::parse(
        R"({"$lookup":{"as":"posts","from":"posts","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}}]}})");
    if (c.stage_limit) expected["$lookup"]["pipeline"].push_back(Json{{"$limit", Json::parse(c.stage_limit)}});
    EXPECT_EQ(stage->dump(), expected.dump()) << c.name;
  }
}

TEST(BuildLookup, RefusesWithTheCalledChecksTexts) {
  Registry reg = fixture::registry();
  // Registration accepts a relation to the unregistered model Ghost, so that reference fails only
  // when a query reaches it, as in the "nested target not registered" case.
  ASSERT_TRUE(reg.register_(Json::parse(
      R"({"name":"Tag","relations":{"parent":{"model":"Tag","type":"one"},"maker":{"model":"Ghost"}}})")));
  // A braced sub-selection inside a relation counts as a relation and gets the undeclared-relation
  // refusal. A refused operator ($where) wins over an unsupported array index path in the same
  // condition. A refusal from a nested relation's condition comes back with the same text as at
  // the first level.
  const std::vector<LookupCase> cases = {
      {"nested relation not declared", "Post { author { ghost() } }", "{}", nullptr,
       "关系 \"ghost\" 未在 schema \"User\" 中定义", false},
      {"object sub-selection inside a relation", "Post { author { profile { city } } }", "{}", nullptr,
       "关系 \"profile\" 未在 schema \"User\" 中定义", false},
      {"nested target not registered", "Tag { parent { maker() } }", "{}", nullptr, "Schema 未注册: Ghost", false},
      {"empty logical group", "User { posts(condition: @c) }", R"({"c":{"$or":[]}})", nullptr,
       "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", false},
      {"array index path", "User { posts(condition: @c) }", R"({"c":{"tagIds.0":"x"}})", nullptr,
       "数组字段索引路径 \"tagIds.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）", false},
      {"condition checked before its shape", "User { posts(condition: @c) }", R"({"c":{"tagIds.0":"x","z":{"$where":"1"}}})",
       nullptr, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件", false},
      {"nested refusal travels unchanged", "User { posts { comments(condition: @c) } }", R"({"c":{"$where":"x"}})", nullptr,
       "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件", false},
  };
  // These cases use the registry that includes Tag; the profile-specific refusals follow with a
  // Text2Query registry.
  run(cases, reg);
  const std::vector<LookupCase> t2q_cases = {
      {"object field condition under text2query", "User { posts(condition: @c) }", R"({"c":{"meta":{"a":1}}})", nullptr,
       "对象字段 \"meta\" 不支持过滤条件（U2/D2：text2query 档功能收缩）", false},
      {"object path sort under text2query", "User { posts(sort: @s) }", R"({"s":{"meta.a":1}})", nullptr,
       "对象点号路径 \"meta.a\" 不支持排序（U4/D2：text2query 档功能收缩）", false},
  };
  // The object-field condition and the object-path sort are refused only in this profile, and the
  // texts name the profile's restriction.
  run(t2q_cases, fixture::registry(Profile::Text2Query));
}

// A chain of "friends" relations, one per letter of `levels`: "." does not page, "l" pages by
// limit, "s" by skip, "z" gives a null limit, "x" carries a refused condition.
std::string chain(std::string_view levels) {
  // Example: chain("l.") yields "User { friends(limit: @n) { friends { name } } }", one opening
  // per letter and the field name at the innermost level.
  std::string text = "User { ";
  for (char level : levels) {
    text.append("friends");
    if (level == 'l') text.append("(limit: @n)");
    if (level == 's') text.append("(skip: @k)");
    if (level == 'z') text.append("(limit: @z)");
    if (level == 'x') text.append("(condition: @bad)");
    text.append(" { ");
  }
  text.append("name");
  // One closing brace for each level, then the final one below for the root's selection.
  for (std::size_t i = 0; i < levels.size(); ++i) text.append(" }");
  return text.append(" }");
}

// Standard allows ten levels and refuses the eleventh, while Text2Query refuses the fourth. Only
// paging levels count toward the paging limit: "l.l.l.l.l" has nine levels and five paging ones
// and is refused at the fifth. A null limit does not page, so "llllz" passes with five levels.
// With "..........x" the depth refusal is reported, not the empty $or that the eleventh level
// would carry.
TEST(BuildLookup, EnforcesNestingLimits) {
  struct Case {
    const char* name;
    Profile profile;
    std::string levels;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ten levels", Profile::Standard, "..........", ""},
      {"eleventh level", Profile::Standard, "...........", "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"},
      {"depth is tested before the condition", Profile::Standard, "..........x",
       "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"},
      {"three levels under text2query", Profile::Text2Query, "...", ""},
      {"fourth level under text2query", Profile::Text2Query, "....",
       "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 0 ≥ 4）"},
      {"four paging relations", Profile::Standard, "llll", ""},
      {"fifth paging relation", Profile::Standard, "lllll", "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"},
      {"skip alone pages", Profile::Standard, "sssss", "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"},
      {"non-paging relations between do not count", Profile::Standard, "l.l.l.l.l",
       "关系嵌套超限（深度 8 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"},
      {"a non-paging relation below four paging ones", Profile::Standard, "llll..", ""},
      {"null limit does not page", Profile::Standard, "llllz", ""},
      {"paging depth counts past non-paging levels", Profile::Standard, "l.s.l.l.", ""},
  };
  // n and k make a level page, z is a null limit, and bad is an empty $or that is refused whenever
  // a level carrying it is actually built.
  const Json params = Json::parse(R"({"n":3,"k":1,"z":null,"bad":{"$or":[]}})");
  for (const auto& c : cases) {
    // The nesting limits differ by profile, so the registry is built per case.
    const Registry reg = fixture::registry(c.profile);
    auto stage = root_lookup(reg, chain(c.levels), params, std::nullopt);
    // An empty message means the chain must be accepted; the error is streamed only to explain a
    // failure.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(stage.has_value()) << c.name << ": " << stage.error();
    } else {
      // ASSERT_FALSE stops the test on a wrongly accepted chain, before error() is read from a
      // successful result.
      ASSERT_FALSE(stage.has_value()) << c.name;
      EXPECT_EQ(stage.error(), c.message) << c.name;
    }
  }
}

// Repeats of a name fold into its first selection: fields are joined in first-seen order without
// duplicates, and nested relations are merged the same way. Arguments are compared by bound value,
// so 2 and 2.0 agree and null equals none. The merged params keep reference names such as "@a",
// and any disagreement is refused, naming the relation and the argument. Names are settled in
// order of first appearance, each with its own nested relations before the next name.
TEST(MergeRepeatedRelations, FoldsEachNameIntoItsFirstSelection) {
  struct Case {
    const char* name;
    const char* gql;
    const char* params;
    const char* want;  // the relation list in its JSON form, or the refusal
  } cases[] = {
      {"fields in order without repeats", "U { posts { a b } friends { x } posts { b c } }", "{}",
       R"({"friends":{"fields":["x"],"params":{},"relations":{}},"posts":{"fields":["a","b","c"],"params":{},"relations":{}}})"},
      {"nested relations merged in turn", "U { posts { author { a } } posts { author { b } c } }", "{}",
       R"({"posts":{"fields":["c"],"params":{},"relations":{"author":{"fields":["a","b"],"params":{},"relations":{}}}}})"},
      {"arguments agree by value; null is none", "U { posts(limit: @a, sort: @n) { a } posts(limit: @b) { c } }",
       R"({"a": 2, "b": 2.0, "n": null})",
       R"({"posts":{"fields":["a","c"],"params":{"limit":"@a","sort":"@n"},"relations":{}}})"},
      {"one limited, one not", "U { posts(limit: @a) { a } posts { c } }", R"({"a": 2})",
       "关系 \"posts\" 被选择了多次，参数 limit 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
      {"different conditions deep down", "U { posts { author(condition: @x) { a } author(condition: @y) { a } } }",
       R"({"x": {"a": 1}, "y": {"a": 2}})",
       "关系 \"author\" 被选择了多次，参数 condition 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
      {"arguments the planner does not read agree by value too", "U { posts(first: @a) { a } posts(first: @b) { c } }",
       R"({"a": 1, "b": 2})",
       "关系 \"posts\" 被选择了多次，参数 first 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
      {"the first name's disagreement is reported, not the first met in the list",
       "U { posts(limit: @a) { a } friends(limit: @a) { x } friends { y } posts { c } }", R"({"a": 1})",
       "关系 \"posts\" 被选择了多次，参数 limit 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
      {"a name's own relations are folded before the next name",
       "U { posts { author(condition: @x) { a } author(condition: @y) { a } } friends(limit: @n) { x } friends { y } }",
       R"({"x": {"a": 1}, "y": {"a": 2}, "n": 1})",
       "关系 \"author\" 被选择了多次，参数 condition 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
      {"many selections, interleaved",
       "U { posts { a } friends { x } posts { b } friends { y } posts { a c } friends { z } posts(limit: @n) { d } "
       "friends { x } posts { e } }",
       R"({"n": null})",
       R"({"friends":{"fields":["x","y","z"],"params":{},"relations":{}},)"
       R"("posts":{"fields":["a","b","c","d","e"],"params":{"limit":"@n"},"relations":{}}})"},
      {"many selections, one disagreeing late",
       "U { posts { a } friends { x } posts { b } friends { y } posts { a c } friends { z } posts { d } "
       "friends(limit: @n) { x } posts { e } }",
       R"({"n": 3})",
       "关系 \"friends\" 被选择了多次，参数 limit 不一致，无法合并为一次查询（请只写一处，或让参数相同）"},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast.has_value()) << c.name;
    const Json params = Json::parse(c.params);
    bind_query(*ast, params);
    // The merge rewrites ast->relations in place; its result only says whether the merge succeeded
    // or which refusal applied.
    auto merged = merge_repeated_relations(ast->relations);
    // On success the merged list is compared in its JSON form; on failure, the refusal text is
    // compared.
    const std::string got = merged ? relations_to_value(ast->relations).dump() : merged.error();
    // Expected refusals never begin with '{', so the first character tells which form `want`
    // holds.
    EXPECT_EQ(got, c.want[0] == '{' ? Json::parse(c.want).dump() : std::string(c.want)) << c.name;
  }
}

// The list form above is keyed by name; the planner's stages follow the list's order, in which each
// name keeps the place of its first selection, with a few selections and with many.
TEST(MergeRepeatedRelations, EachNameKeepsItsFirstPlace) {
  // Each case lists the relation names in the order the merged list must keep them.
  struct Case {
    const char* gql;
    std::vector<std::string> names;
  } cases[] = {
      {"U { posts { a } friends { x } posts { b } }", {"posts", "friends"}},
      {"U { friends { x } posts { a } friends { y } author { n } posts { b } }", {"friends", "posts", "author"}},
      {"U { c { a } b { a } a { a } c { a } b { a } a { a } c { a } b { a } a { a } d { a } }", {"c", "b", "a", "d"}},
  };
  // Example: c,b,a repeated three times and then d leaves c, b, a, d, each at its first place.
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast.has_value()) << c.gql;
    bind_query(*ast, Json::object());
    ASSERT_TRUE(merge_repeated_relations(ast->relations)) << c.gql;
    std::vector<std::string> names;
    // The relation list is a sequence of name and selection pairs, so reading it in order gives
    // the planner's stage order.
    for (const auto& [name, _] : ast->relations) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.gql;
  }
}

// As the cases trace, letters, digits and single characters are kept after the prefix, "_" is
// doubled, and any other byte becomes "_" plus two lowercase hex digits. So "a_b.c" gives
// "rel_a__b_2ec", and the three UTF-8 bytes of "名" give "_e5_90_8d".
TEST(LetVarName, KeepsValidNamesAndEscapesTheRest) {
  struct Case {
    const char* field;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"authorId", "rel_authorId"},
      {"_id", "rel__id"},
      {"a_b9", "rel_a_b9"},
      {"a.b", "rel_a_2eb"},
      {"a-b", "rel_a_2db"},
      {"a b", "rel_a_20b"},
      {"a_b.c", "rel_a__b_2ec"},
      {"$x", "rel__24x"},
      {"名", "rel__e5_90_8d"},
  };
  for (const auto& c : cases) EXPECT_EQ(let_var_name("rel_", c.field), c.name) << c.field;
  // Fields that a plain replacement would merge stay apart.
  const std::vector<std::string> merged_by_replacement = {"a.b", "a-b", "a b", "a_.b", "a._b"};
  std::set<std::string> names;
  for (const auto& field : merged_by_replacement) names.insert(let_var_name("nrel_", field));
  EXPECT_EQ(names.size(), merged_by_replacement.size());
}

TEST(RelationExpressions, ShapesOfLetAndJoin) {
  // The $isArray guard turns a missing or non-array local field into [], so the $in in the array
  // match always gets an array.
  EXPECT_EQ(rel_let_expr("tags", true).dump(), R"({"$cond":[{"$isArray":"$tags"},"$tags",[]]})");
  // $ifNull turns a missing scalar local field into null, so the let variable is always defined
  // for the $eq match.
  EXPECT_EQ(rel_let_expr("ownerId", false).dump(), R"({"$ifNull":["$ownerId",null]})");
  EXPECT_EQ(rel_match_expr("postId", "aggv", false).dump(), R"({"$expr":{"$eq":["$postId","$$aggv"]}})");
  EXPECT_EQ(rel_match_expr("_id", "rel_tags", true).dump(), R"({"$expr":{"$in":["$_id","$$rel_tags"]}})");
  // preserveNullAndEmptyArrays keeps the parent document when its one-to-one lookup matched
  // nothing, with the relation field left out rather than the parent dropped.
  EXPECT_EQ(unwind_stage("author").dump(), R"({"$unwind":{"path":"$author","preserveNullAndEmptyArrays":true}})");
  const Registry reg = fixture::registry();
  const Schema& user = fixture::schema_of(reg, "User");
  // Only the declared array field counts: an object field, an index path under the array and "_id"
  // all give false.
  EXPECT_TRUE(is_array_local_field(user, "friendIds"));
  EXPECT_FALSE(is_array_local_field(user, "profile"));
  EXPECT_FALSE(is_array_local_field(user, "friendIds.0"));
  EXPECT_FALSE(is_array_local_field(user, "_id"));
}

}  // namespace
}  // namespace quarnel
