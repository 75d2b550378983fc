// Relation predicate values: both forms, the filter with its nested relation conditions, the field
// checks of both profiles, the read check of a filter, and the "$and" merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/shared_fixture.hpp"
#include "predicate_fixture.hpp"
#include "pipeline/relation_filter.hpp"

namespace quarnel {
namespace {

using testing::expect_outcome;
using testing::expect_status;

// The predicate on User's relation `rel` read from `value` and appended to a list that already holds
// `before` entries, in readable form; or the error, after checking that the list did not change.
Result<Json> read_pred(const Registry& reg, std::string_view rel, std::string_view value, bool negated = false,
                       std::size_t before = 0) {
  // The list is filled with `before` empty entries first, so the new predicate's number starts at
  // that count: with before = 2 the alias is "__rp2__posts".
  PredicateList preds(before);
  // negated is the caller's negation, for instance from an enclosing $not, and it combines with
  // the predicate's own `$exists: false`.
  auto ok = relation_filter::build_pred(fixture::schema_of(reg, "User"), reg, rel, Json::parse(value), negated, preds);
  if (!ok) {
    // A refused predicate must leave the list exactly as it was, so a partly built entry can never
    // reach the plan.
    EXPECT_EQ(preds.size(), before) << "a failing predicate changed the list";
    return failure_of(ok);
  }
  // Success appends exactly one entry, and only that last entry is described.
  EXPECT_EQ(preds.size(), before + 1);
  return fixture::describe(preds.back());
}

// Most expected predicates are on User.posts; only the parts that vary are spelled out.
std::string posts_pred(std::string_view rest) {
  // Every User.posts predicate targets Post and joins User._id to Post.authorId; callers pass only
  // the remaining members as JSON text.
  return R"({"rel": "posts", "target": "Post", "localField": "_id", "foreignField": "authorId", )" + std::string(rest) +
         "}";
}

TEST(RelationPredicate, ReadsBothForms) {
  const Registry reg = fixture::predicate_registry();
  // One shorthand or main-form value read as a User.posts predicate, with the caller's negation
  // and the number of entries already in the list.
  struct Case {
    const char* name;
    const char* value;
    std::string want;
    // `$exists: false` sets negation and a negated caller sets it too; the two together cancel, so
    // the stage is always the positive `n > 0` and only the flag records the sense.
    bool negated = false;
    // Only the alias number depends on this; everything else in the predicate stays the same.
    std::size_t before = 0;
  } cases[] = {
      {"exists true", R"({"$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": false)")},
      {"exists false sets the negation", R"({"$exists": false})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": true)")},
      {"negated caller and exists false cancel", R"({"$exists": false})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": false)"),
       true},
      {"negated caller", R"({"$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": true)"),
       true},
      {"count with a comparison, third in the list", R"({"$count": {"$gte": 2}})",
       posts_pred(R"("as": "__rp2__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gte": 2}}, "filter": null, "negated": false)"),
       false, 2},
      {"count through a field, comparison value not examined", R"({"$count": {"$of": "title", "$eq": "x"}})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", "title"]], "having": {"n": {"$eq": "x"}}, "filter": null, "negated": false)")},
      {"sum of a field", R"({"$sum": {"$of": "status", "$gt": 100}})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["v", "$sum", "status"]], "having": {"v": {"$gt": 100}}, "filter": null, "negated": false)")},
      {"max with a filter", R"({"$filter": {"title": "a"}, "$max": {"$of": "status", "$lt": 3}})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["v", "$max", "status"]], "having": {"v": {"$lt": 3}}, "filter": {"title": "a"}, "negated": false)")},
      {"null filter is none", R"({"$filter": null, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": false)")},
      {"empty filter is none", R"({"$filter": {}, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": false)")},
      {"main form keeps only the aggregates having names",
       R"({"filter": {"status": 1}, "agg": {"a": {"$count": "*"}, "b": {"$sum": "status"}, "c": {"$avg": "status"}}, "having": {"$or": [{"c": {"$gt": 1}}, {"a": 2}]}})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["a", "$count", null], ["c", "$avg", "status"]], "having": {"$or": [{"c": {"$gt": 1}}, {"a": 2}]}, "filter": {"status": 1}, "negated": false)")},
      {"nested conditions on one relation are merged in key order",
       R"({"$filter": {"comments.score": {"$gt": 1}, "comments.body": "x"}, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [{"rel": "comments", "as": "__rn0__comments", "target": "Comment", "localField": "_id", "foreignField": "postId", "filter": {"$and": [{"body": "x"}, {"score": {"$gt": 1}}]}}], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": null, "negated": false)")},
      {"nested relations numbered as first met",
       R"({"$filter": {"title": "t", "comments.body": "x", "author.name": "n", "comments.score": 2}, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [{"rel": "author", "as": "__rn0__author", "target": "User", "localField": "authorId", "foreignField": "_id", "filter": {"name": "n"}}, {"rel": "comments", "as": "__rn1__comments", "target": "Comment", "localField": "_id", "foreignField": "postId", "filter": {"$and": [{"body": "x"}, {"score": 2}]}}], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": {"title": "t"}, "negated": false)")},
      {"nested condition under $and leaves an empty object behind",
       R"({"$filter": {"$and": [{"comments.body": "x"}]}, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [{"rel": "comments", "as": "__rn0__comments", "target": "Comment", "localField": "_id", "foreignField": "postId", "filter": {"body": "x"}}], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": {"$and": [{}]}, "negated": false)")},
      {"object and array fields accepted under standard",
       R"({"$filter": {"meta": {"a": 1}, "meta.a": 2, "tagIds": [1]}, "$exists": true})",
       posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": {"meta": {"a": 1}, "meta.a": 2, "tagIds": [1]}, "negated": false)")},
  };
  // Across these cases, $exists and $count use the aggregate alias n, while $sum, $avg, $min and
  // $max use v. The comparison value is kept unexamined, as with `$eq: "x"` on a count. A null or
  // empty filter becomes none. The main form keeps only the aggregates that having names (b is
  // dropped). Nested conditions move to their relation in key order, leaving {} where one stood
  // alone under $and.
  for (const auto& c : cases) expect_outcome(read_pred(reg, "posts", c.value, c.negated, c.before), true, c.want, c.name);
}

TEST(RelationPredicate, RefusesBadValues) {
  const Registry reg = fixture::predicate_registry();
  // Each value is read as a User.posts predicate and must fail with exactly this text.
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"not an object", "[1]", "关系聚合谓词 \"posts\" 必须是对象（主形式 filter/agg/having 或简写形式）"},
      {"main form with a shorthand key", R"({"filter": {}, "$exists": true})",
       "关系聚合谓词 \"posts\" 主形式仅支持 filter/agg/having，收到 \"$exists\""},
      {"main form without having", R"({"agg": {"a": {"$count": "*"}}})", "关系聚合谓词 \"posts\" 主形式必须提供 having"},
      {"main form with null having", R"({"agg": {"a": {"$count": "*"}}, "having": null})",
       "关系聚合谓词 \"posts\" 主形式必须提供 having"},
      {"having not an object", R"({"agg": {"a": {"$count": "*"}}, "having": [1]})",
       "关系聚合谓词 \"posts\" 的 having 必须是条件对象"},
      {"filter checked before agg", R"({"filter": {"zzz": 1}, "having": {"a": 1}})",
       "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"zzz\""},
      {"no agg", R"({"having": {"a": 1}})", "关系聚合谓词 \"posts\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）"},
      {"agg refused by the group rules", R"({"agg": {"a": {"$sum": "nope"}}, "having": {"a": 1}})",
       "关系聚合谓词 \"posts\" 的 agg 非法: $group 的 agg \"a\"（$sum）引用了 schema 外字段 \"nope\""},
      {"agg alias _id", R"({"agg": {"_id": {"$count": "*"}}, "having": {"_id": 1}})",
       "关系聚合谓词 \"posts\" 的 agg 非法: $group.agg 别名 \"_id\" 不可为 _id（会覆盖分组键）"},
      {"having names something else", R"({"agg": {"a": {"$count": "*"}}, "having": {"b": 1}})",
       "关系聚合谓词 \"posts\" 的 having 非法: $having 引用了未声明的字段 \"b\"（仅可引用 by 键 / agg 别名）"},
      {"empty having", R"({"agg": {"a": {"$count": "*"}}, "having": {}})", "关系聚合谓词 \"posts\" 的 having 未引用任何 agg 别名"},
      {"shorthand with an unknown key", R"({"$exists": true, "$size": 1})",
       "关系聚合谓词 \"posts\" 简写形式不支持的键 \"$size\"（仅 $filter ＋ 恰好一个聚合谓词）"},
      {"shorthand with no aggregate", R"({})",
       "关系聚合谓词 \"posts\" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）"},
      {"shorthand with two aggregates", R"({"$exists": true, "$count": {"$gt": 1}})",
       "关系聚合谓词 \"posts\" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）"},
      {"exists not a boolean", R"({"$exists": 1})", "关系聚合谓词 \"posts\" 的 $exists 必须是布尔"},
      {"count value not an object", R"({"$count": 2})", "关系聚合谓词 \"posts\" 的 $count 值必须是对象"},
      {"of not a string", R"({"$sum": {"$of": 1, "$gt": 1}})", "关系聚合谓词 \"posts\" 的 $of 必须是字段名"},
      {"two comparisons", R"({"$count": {"$gt": 1, "$lt": 5}})",
       "关系聚合谓词 \"posts\" 的 $count 仅允许一个比较算子（多谓词请用主形式 having）"},
      {"other key in the value", R"({"$avg": {"$of": "status", "$in": [1]}})",
       "关系聚合谓词 \"posts\" 的 $avg 不支持的键 \"$in\"（仅 $of ＋ 一个比较算子）"},
      {"sum without of", R"({"$sum": {"$gt": 1}})", "关系聚合谓词 \"posts\" 的 $sum 必须带 $of 字段"},
      {"no comparison", R"({"$min": {"$of": "status"}})",
       "关系聚合谓词 \"posts\" 的 $min 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）"},
      {"of names a relation", R"({"$sum": {"$of": "comments", "$gt": 1}})",
       "关系聚合谓词 \"posts\" 引用了关系字段 \"comments\"（仅支持一级关系的标量字段；二级路径首批不支持）"},
      {"of is a path", R"({"$sum": {"$of": "meta.a", "$gt": 1}})",
       "关系聚合谓词 \"posts\" 字段 \"meta.a\" 不可为点号路径（仅支持标量字段）"},
      {"of undeclared", R"({"$sum": {"$of": "price", "$gt": 1}})", "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"price\""},
      {"of an array field", R"({"$count": {"$of": "tagIds", "$gt": 1}})",
       "关系聚合谓词 \"posts\" 字段 \"tagIds\" 是数组字段（U1/D2：仅支持标量域）"},
      {"of an object field", R"({"$max": {"$of": "meta", "$gt": 1}})",
       "关系聚合谓词 \"posts\" 字段 \"meta\" 是对象字段（U2/D2：仅支持标量域）"},
      {"filter not an object", R"({"$filter": 3, "$exists": true})", "关系聚合谓词 \"posts\" 的 filter 必须是对象"},
      {"filter element not an object", R"({"$filter": {"$and": [1]}, "$exists": true})",
       "关系聚合谓词 \"posts\" 的 filter 必须是对象"},
      {"filter logical without array", R"({"$filter": {"$or": {"a": 1}}, "$exists": true})",
       "关系聚合谓词 \"posts\" 的 filter 中 $or 需要数组"},
      {"filter operator", R"({"$filter": {"$expr": {}}, "$exists": true})",
       "关系聚合谓词 \"posts\" 的 filter 不支持操作符 \"$expr\"（仅字段条件）"},
      {"filter read before the aggregate count", R"({"$filter": {"zzz": 1}})", "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"zzz\""},
      {"nested path inside $or", R"({"$filter": {"$or": [{"comments.body": "x"}]}, "$exists": true})",
       "关系聚合谓词 \"posts\" 字段 \"comments.body\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）"},
      {"inside $or stays set below $and", R"({"$filter": {"$nor": [{"$and": [{"comments.body": "x"}]}]}, "$exists": true})",
       "关系聚合谓词 \"posts\" 字段 \"comments.body\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）"},
      {"bare relation name", R"({"$filter": {"comments": {"$size": 1}}, "$exists": true})",
       "关系聚合谓词 \"posts\" 字段 \"comments\" 是关系引用（须写成 关系名.字段 形式，如 \"comments.<字段>\"）"},
      {"three levels", R"({"$filter": {"comments.post.title": "x"}, "$exists": true})",
       "关系聚合谓词 \"posts\" 字段 \"comments.post.title\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）"},
      {"nested field undeclared", R"({"$filter": {"comments.mood": "x"}, "$exists": true})",
       "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"mood\""},
      {"array index path", R"({"$filter": {"tagIds.0": 1}, "$exists": true})",
       "关系聚合谓词 \"posts\" 字段 \"tagIds.0\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
  };
  // With no caller negation and an empty list, each failure here also checks that the list stayed
  // empty. The order of checks shows in the cases: the filter is checked before agg, so an unknown
  // filter field is reported even when agg is missing. A nested path is refused inside $or or $nor
  // even under an $and below them, and $of must name a declared, undotted, scalar field.
  for (const auto& c : cases) expect_outcome(read_pred(reg, "posts", c.value), false, c.error, c.name);
}

TEST(RelationPredicate, RefusesTargetsItCannotReach) {
  const Registry reg = fixture::predicate_registry();
  // Each case names a different User relation; the value is read only after the target is reached.
  struct Case {
    const char* name;
    const char* rel;
    const char* value;
    const char* error;
  } cases[] = {
      {"unregistered target, before the value is read", "ghosts", "[]", "Schema 未注册: Ghost"},
      {"target in another data source", "ledgers", R"({"$exists": true})",
       "关系聚合谓词 \"ledgers\" 的目标 schema \"Ledger\" 位于另一位置（source = warehouse, namespace = None），与被查询 schema"
       "（source = default, namespace = None）不同：$lookup 无法跨数据源或命名空间关联"},
      {"target in another namespace", "notes", R"({"$exists": true})",
       "关系聚合谓词 \"notes\" 的目标 schema \"Note\" 位于另一位置（source = default, namespace = Some(\"cold\")），与被查询 schema"
       "（source = default, namespace = None）不同：$lookup 无法跨数据源或命名空间关联"},
  };
  // The unregistered case passes "[]", which would fail as a non-object value, so getting the
  // registry error proves the target is looked up first. Targets in another source or namespace
  // are refused because a $lookup cannot cross them.
  for (const auto& c : cases) expect_outcome(read_pred(reg, c.rel, c.value), false, c.error, c.name);

  // A nested relation of the target that leads elsewhere is refused the same way.
  Registry nested = fixture::predicate_registry();
  Json post = fixture::post_def();
  // The added relation leads from Post to Ledger, which the case above places in another data
  // source.
  post["relations"]["ledger"] = Json::parse(R"({"model": "Ledger", "localField": "authorId", "foreignField": "userId"})");
  ASSERT_TRUE(nested.register_(post));
  // The same location check applies one level down, to the target of a nested relation used in a
  // filter.
  expect_outcome(read_pred(nested, "posts", R"({"$filter": {"ledger.amount": 1}, "$exists": true})"), false,
                 "关系聚合谓词 \"posts\" 字段 \"ledger.amount\" 的目标 schema \"Ledger\" 位于另一位置（source = warehouse, "
                 "namespace = None）：$lookup 无法跨数据源或命名空间关联",
                 "nested target elsewhere");
}

TEST(RelationPredicate, Text2QueryLimitsWithoutCode) {
  // The Text2Query profile narrows what a filter may name.
  const Registry t2q = fixture::predicate_registry(Profile::Text2Query);
  struct Case {
    const char* name;
    const char* filter;
    const char* error;
  } cases[] = {
      {"nested path", R"({"comments.body": "x"})",
       "关系聚合谓词 \"posts\" 字段 \"comments.body\" 是嵌套关系路径（8c-2：text2query 档功能收缩）"},
      {"object field", R"({"meta": {}})", "关系聚合谓词 \"posts\" 字段 \"meta\" 是对象字段（U2/D2：text2query 档功能收缩）"},
      {"object path", R"({"meta.a": 1})", "关系聚合谓词 \"posts\" 字段 \"meta.a\" 是对象点号路径（U3/D2：text2query 档功能收缩）"},
      {"array field", R"({"tagIds": 1})", "关系聚合谓词 \"posts\" 字段 \"tagIds\" 是数组字段（U1/D2：text2query 档功能收缩）"},
      {"array index path", R"({"tagIds.1": 1})",
       "关系聚合谓词 \"posts\" 字段 \"tagIds.1\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
  };
  for (const auto& c : cases) {
    // Each filter is wrapped in a shorthand predicate with `$exists: true`, so only the filter can
    // cause the refusal.
    std::string value = std::string(R"({"$exists": true, "$filter": )") + c.filter + "}";
    // Under this profile, nested relation paths, object fields, object paths and array fields are
    // all refused, and array index paths are refused as in the standard profile.
    expect_outcome(read_pred(t2q, "posts", value), false, c.error, c.name);
  }
  // A scalar field passes whole or with a dotted suffix such as "title.y".
  expect_outcome(read_pred(t2q, "posts", R"({"$filter": {"title": "x", "title.y": 1}, "$exists": true})"), true,
                 posts_pred(R"("as": "__rp0__posts", "nested": [], "aggs": [["n", "$count", null]], "having": {"n": {"$gt": 0}}, "filter": {"title": "x", "title.y": 1}, "negated": false)"),
                 "other types pass, dotted or not");
}

TEST(RelationPredicate, FieldChecksByTypeAndProfile) {
  const Registry reg = fixture::predicate_registry();
  const Schema& post = fixture::schema_of(reg, "Post");
  struct Case {
    const char* path;
    bool text2query;
    std::string_view error;
  } cases[] = {
      {"author", false, "关系聚合谓词 \"r\" 字段 \"author\" 引用了关系 \"author\"（一级关系谓词内不支持嵌套关系下钻）"},
      {"author.name", true, "关系聚合谓词 \"r\" 字段 \"author.name\" 引用了关系 \"author\"（一级关系谓词内不支持嵌套关系下钻）"},
      {"nope.x", false, "关系聚合谓词 \"r\" 引用了 schema 外字段 \"nope.x\""},
      {"meta", false, ""},
      {"meta.a", false, ""},
      {"tagIds", false, ""},
      {"tagIds.0", false, "关系聚合谓词 \"r\" 字段 \"tagIds.0\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
      {"status.x", true, ""},
  };
  for (const auto& c : cases) {
    // An empty expected error means the path is accepted. A path through the relation author is
    // refused here under either profile, and an unknown path is reported whole ("nope.x"). Under
    // the standard profile, object fields, object paths and array fields pass, but an array index
    // such as "tagIds.0" does not.
    expect_status(relation_filter::validate_pred_field(post, "r", c.path, c.text2query), c.error, c.path);
  }
}

TEST(RelationPredicate, MergeAnd) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {R"({"$and": [{"x": 1}, {"y": 2}]})", R"({"z": 3})", R"({"$and": [{"x": 1}, {"y": 2}, {"z": 3}]})"},
      {R"({"$and": [{"x": 1}], "k": 1})", R"({"z": 3})", R"({"$and": [{"$and": [{"x": 1}], "k": 1}, {"z": 3}]})"},
      {R"({"$and": {"x": 1}})", R"({"z": 3})", R"({"$and": [{"$and": {"x": 1}}, {"z": 3}]})"},
      {R"({"x": 1})", R"({"$and": [{"y": 2}]})", R"({"$and": [{"x": 1}, {"$and": [{"y": 2}]}]})"},
  };
  for (const auto& c : cases) {
    // merge_and appends b to a's list only when a is exactly one `$and` key holding an array. Any
    // other a, whether it has an extra key or an $and that is not an array, is wrapped whole
    // beside b in a new $and, and b's own $and is never flattened.
    EXPECT_EQ(relation_filter::merge_and(Json::parse(c.a), Json::parse(c.b)).dump(), Json::parse(c.want).dump()) << c.a;
  }
}

}  // namespace
}  // namespace quarnel
