/*
 * Table-driven tests for the helpers that shape update data, and for the form check that every
 * write planner applies to its data before planning. Each test parses its inputs from JSON text
 * with J and looks models up in the fixture registry through schema_of. Each failing row is
 * labelled with its name or input. The helpers are tested first: predicates on conditions, option
 * filtering, id handout and build_update_doc. Whole planners come last, from plan_update to
 * plan_mutation, and their refusal text is compared word for word.
 */
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/mutation.hpp"
#include "command/update_docs.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// One table row; want holds the expected JSON, or in expect_outcome tables the exact refusal text,
// and name labels the row on failure.
struct ValueCase {
  const char* name;
  const char* input;
  const char* want;
};

// remove_undefined drops only top-level keys whose value is null: the null under b and the one
// inside d survive, e keeps its 0, and an array or a bare null comes back as it was.
TEST(UpdateDocs, RemoveUndefinedDropsTopLevelNullsOnly) {
  const ValueCase cases[] = {
      {"nested nulls stay", R"({"a": null, "b": {"c": null}, "d": [null], "e": 0})", R"({"b":{"c":null},"d":[null],"e":0})"},
      {"a non-object is copied", R"([null, 1])", R"([null,1])"},
      {"null itself", "null", "null"},
  };
  // Both sides are parsed and dumped, so spacing in the want text never decides the comparison.
  for (const auto& c : cases) EXPECT_EQ(remove_undefined(J(c.input)).dump(), J(c.want).dump()) << c.name;
}

TEST(UpdateDocs, PredicatesOnDataAndConditions) {
  struct Case {
    const char* input;
    bool raw;           // has_raw_operators
    bool blank;         // is_blank_condition
    bool constrains0;   // constrains_nothing
    bool trim;          // has_trim_str
  } cases[] = {
      {"null", false, true, true, false},
      {"[]", false, true, true, true},
      {"{}", false, true, true, true},
      {R"({"$and": []})", true, true, true, true},
      {R"({"$or": [], "$and": []})", true, true, true, true},
      {R"({"tags": []})", false, true, true, true},
      {R"({"$and": [{}]})", true, false, true, true},
      {R"({"$and": [{"$or": [{"a": 1}, {"$and": [{}]}]}]})", true, false, true, true},
      {R"({"$or": [{"a": 1}, {}]})", true, false, true, true},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", true, false, false, true},
      {R"({"$and": [{}, {"a": 1}]})", true, false, false, true},
      {R"({"$nor": [{}]})", true, false, false, true},
      {R"({"a": 1, "$and": [{}]})", true, false, false, true},
      {R"({"$comment": "all"})", true, false, true, true},
      {R"({"$and": [{"$comment": "all"}, {}]})", true, false, true, true},
      {R"({"a": 1, "$comment": "all"})", true, false, false, true},
      {R"([{}, {"$and": [{}]}])", false, false, true, true},
      {R"([{"a": 1}])", false, false, false, true},
      {R"({"a$": 1})", false, false, false, true},
      {R"({"": 1})", false, false, false, true},
      {R"({"name": "x", "$inc": {"n": 1}})", true, false, false, true},
      {R"(" \t\u3000")", false, false, false, false},
      {R"(" x ")", false, false, false, true},
      {"0", false, false, false, false},
      {"0.0", false, false, false, false},
      {"false", false, false, false, false},
      {"7", false, false, false, true},
  };
  for (const auto& c : cases) {
    const Json value = J(c.input);
    EXPECT_EQ(has_raw_operators(value), c.raw) << c.input;
    EXPECT_EQ(is_blank_condition(value), c.blank) << c.input;
    EXPECT_EQ(constrains_nothing(value), c.constrains0) << c.input;
    EXPECT_EQ(has_trim_str(value), c.trim) << c.input;
  }
}

// An update's options choose only the document handed back; an option that would make it insert,
// reorder, reshape or re-scope the write is refused by name instead of carried to the database.
TEST(UpdateDocs, FindOneAndUpdateOptionsTakeOnlyWhatCannotWidenTheWrite) {
  // With null or {} the result is returnDocument after. upsert survives only as false, so 1 is
  // refused like true. returnDocument must be exactly after or before. Any other key is refused by
  // its exact name, and options that are neither null nor an object are refused with their value
  // quoted.
  const ValueCase cases[] = {
      {"none", "null", R"({"returnDocument":"after"})"},
      {"empty", "{}", R"({"returnDocument":"after"})"},
      {"caller chooses the document handed back", R"({"returnDocument": "before"})", R"({"returnDocument":"before"})"},
      {"upsert false is carried", R"({"upsert": false, "returnDocument": "after"})",
       R"({"returnDocument":"after","upsert":false})"},
      {"an update never inserts", R"({"upsert": true})",
       "plan_update 不做 upsert（options.upsert 只能是 false，实际 true）：找不到时要插入请改用 plan_upsert，"
       "新文档须通过它的全部检查"},
      {"nor on a truthy number", R"({"upsert": 1})",
       "plan_update 不做 upsert（options.upsert 只能是 false，实际 1）：找不到时要插入请改用 plan_upsert，"
       "新文档须通过它的全部检查"},
      {"returnDocument is one of two words", R"({"returnDocument": "After"})",
       "options.returnDocument 只能是 \"after\" 或 \"before\"，实际 \"After\""},
      {"returnDocument as a flag", R"({"returnDocument": true})",
       "options.returnDocument 只能是 \"after\" 或 \"before\"，实际 true"},
      {"sort would choose the document", R"({"sort": {"salary": -1}})",
       "plan_update 不接受选项 \"sort\"（只接受 returnDocument、upsert）"},
      {"projection would reshape what comes back", R"({"returnDocument": "after", "projection": {"salary": 1}})",
       "plan_update 不接受选项 \"projection\"（只接受 returnDocument、upsert）"},
      {"other findOneAndUpdate options", R"({"arrayFilters": [{"x.a": 1}]})",
       "plan_update 不接受选项 \"arrayFilters\"（只接受 returnDocument、upsert）"},
      {"names compare exactly", R"({"Upsert": true})", "plan_update 不接受选项 \"Upsert\"（只接受 returnDocument、upsert）"},
      {"the other planner's option", R"({"returnNew": false})",
       "plan_update 不接受选项 \"returnNew\"（只接受 returnDocument、upsert）"},
      {"options that are no object", R"([1])", "plan_update 的 options 必须是对象（null 表示不传），实际 [1]"},
      {"options as text", R"("upsert")", "plan_update 的 options 必须是对象（null 表示不传），实际 \"upsert\""},
  };
  for (const auto& c : cases) expect_outcome(find_one_and_update_options(J(c.input)), c.want, c.name);
}

// For Open, a missing, empty or 0 _id, or a document that is no object, asks for a new id; a
// whitespace-only string already counts as an id here, unlike in has_trim_str. Note never asks.
TEST(UpdateDocs, NeedsNewIdOnlyWithPrefixAndNoTruthyId) {
  const Registry reg = make_registry();
  struct Case {
    const char* model;
    const char* doc;
    bool want;
  } cases[] = {
      {"Open", "{}", true},
      {"Open", R"({"_id": ""})", true},
      {"Open", R"({"_id": 0})", true},
      {"Open", R"({"_id": "   "})", false},
      {"Open", R"({"_id": "o9"})", false},
      {"Open", R"("not an object")", true},
      {"Note", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_new_id(schema_of(reg, c.model), J(c.doc)), c.want) << c.model << c.doc;
}

// IdCursor cannot be built from a temporary vector, so it only borrows a list the caller must keep
// alive longer than the cursor, as ids below is.
static_assert(!std::is_constructible_v<IdCursor, std::vector<std::string>&&>,
              "a cursor over a temporary list would read freed ids");

// Running out is sticky and does not move the cursor: both calls after the second id return the
// same error.
TEST(UpdateDocs, IdCursorHandsOutInOrderAndStopsWithoutAdvancing) {
  const std::vector<std::string> ids = {"x1", "x2"};
  IdCursor cursor(ids);
  EXPECT_EQ(cursor.next().value(), "x1");
  EXPECT_EQ(cursor.next().value(), "x2");
  for (int i = 0; i < 2; ++i) {
    auto third = cursor.next();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "Host 供给的 newId 数量不足");
  }
  const Registry reg = make_registry();
  IdCursor again(ids);
  // next_for returns an empty string without taking an id when the document already holds a truthy
  // _id, which is why the following call still gets x1.
  EXPECT_EQ(again.next_for(schema_of(reg, "Open"), J(R"({"_id": "mine"})")).value(), "") << "no id taken";
  EXPECT_EQ(again.next_for(schema_of(reg, "Open"), J("{}")).value(), "x1");
}

struct UpdateCase {
  const char* name;
  const char* model;
  const char* ctx;  // nullptr: no context
  const char* data;
  const char* want;
};

// Each row runs build_update_doc with now = 7, so timestamped Account gains updatedAt 7 in $set
// while Open gains nothing. Plain data becomes a $set without _id or null values. Operator data
// keeps its operators. Under a context, each operator's fields, plain keys beside them, and both
// ends of a $rename are cut to writable ones; a dotted path such as salary.x counts as its root.
// Nulls inside an operator's $set are kept. On a timestamped model a non-object $set becomes an
// object holding the stamp.
TEST(UpdateDocs, SetAndRawUpdateDocuments) {
  const Registry reg = make_registry();
  const UpdateCase cases[] = {
      {"set data drops _id and nulls", "Open", nullptr, R"({"_id": 1, "a": null})", R"({"$set":{}})"},
      {"set data with timestamps", "Account", nullptr, R"({"name": "n", "email": null})",
       R"({"$set":{"name":"n","updatedAt":7}})"},
      {"set data keeps only writable fields", "Account", writes_test::kEditor, R"({"name": "n", "salary": 9, "other": 1})",
       R"({"$set":{"name":"n","updatedAt":7}})"},
      {"raw operators pass without a context", "Account", nullptr, R"({"$inc": {"salary": 1}, "$set": 5})",
       R"({"$inc":{"salary":1},"$set":{"updatedAt":7}})"},
      {"raw without timestamps keeps a non-object $set", "Open", nullptr, R"({"$set": 5, "$unset": {"b": ""}})",
       R"({"$set":5,"$unset":{"b":""}})"},
      {"every operator keeps only writable fields", "Account", writes_test::kEditor,
       R"({"$inc": {"salary": 1, "level": 2}, "$max": {"salary.x": 3}, "$unset": {"salary": ""},
           "$set": {"salary": 1, "name": null, "email": "e"}, "$setOnInsert": {"salary": 1, "_id": "k"}})",
       R"({"$inc":{"level":2},"$max":{},"$set":{"email":"e","name":null,"updatedAt":7},"$setOnInsert":{"_id":"k"},"$unset":{}})"},
      {"rename needs both names writable", "Account", writes_test::kEditor,
       R"({"$rename": {"name": "salary", "email": "name", "salary": "email"}})",
       R"({"$rename":{"email":"name"},"$set":{"updatedAt":7}})"},
      {"plain keys beside operators are fields too", "Account", writes_test::kEditor, R"({"$inc": {"level": 1}, "salary": 5, "name": "n"})",
       R"({"$inc":{"level":1},"$set":{"updatedAt":7},"name":"n"})"},
      {"an hr context may touch salary", "Account", R"({"userId": "h", "roles": ["hr"]})",
       R"({"$inc": {"salary": 1}})", R"({"$inc":{"salary":1},"$set":{"updatedAt":7}})"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    // The last argument false leaves out the empty-update check that the next test switches on.
    auto got = build_update_doc(schema_of(reg, c.model), ctx, J(c.data), 7, false);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->dump(), J(c.want).dump()) << c.name;
  }
}

// With the check on, data that leaves nothing once _id and nulls are removed, or that is no
// object, is refused on Account even though updatedAt would be added, so the stamp never counts as
// a field.
TEST(UpdateDocs, RequiredFieldIsTestedBeforeTheTimestamp) {
  const Registry reg = make_registry();
  for (const char* data : {R"({"_id": 5})", R"({"name": null})", "7", "{}"}) {
    auto got = build_update_doc(schema_of(reg, "Account"), std::nullopt, J(data), 7, true);
    ASSERT_FALSE(got.has_value()) << data;
    EXPECT_EQ(got.error(), "没有提供要更新的字段");
  }
  // Operator data escapes the empty check: an empty $inc passes, and Open, having no timestamps,
  // gains no $set.
  auto raw = build_update_doc(schema_of(reg, "Open"), std::nullopt, J(R"({"$inc": {}})"), 7, true);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->dump(), R"({"$inc":{}})");
}

// Every planner refuses, before any permission work, data in a form it does not take: an update
// mixing operators with fields, or an operator over no object; a document (insert, upsert, nested
// mutation at any depth) holding an operator key. The forms each takes still plan.
TEST(UpdateDocs, EachWriteTakesItsDataInItsOwnForm) {
  // Each lambda fixes a planner's other arguments so a row varies only its data; the Note update
  // under kMember would need a creator probe, yet its mixed form is refused first.
  const Registry reg = make_registry();
  const MaybeContext member = ctx_of(writes_test::kMember);
  // Declared before the lambdas that capture it by reference, so the list outlives every planner
  // call that reads it.
  const std::vector<std::string> ids = {"x1", "x2", "x3"};
  auto update = [&](const char* model, const MaybeContext& ctx, const char* data) {
    return plan_update(model, reg, ctx, J(R"({"_id": "k1"})"), J(data), Json(), 7, ProbeState::NotProbed, nullptr);
  };
  auto update_many = [&](const char* data) { return plan_update_many("Open", reg, std::nullopt, J(R"({"a": 1})"), J(data), 7); };
  auto upsert = [&](const char* data) { return plan_upsert("Open", reg, std::nullopt, J(R"({"a": 1})"), J(data), Json(), 7, "o1"); };
  auto insert = [&](const char* data) { return plan_insert("Open", reg, std::nullopt, J(data), 7, "o1", nullptr); };
  auto insert_many = [&](const char* docs) { return plan_insert_many("Open", reg, std::nullopt, J(docs), 7, ids, nullptr); };
  auto mutation = [&](const char* data) { return plan_mutation("Post", reg, std::nullopt, J(data), 7, ids); };
  // Both mixed rows expect this one text, naming $set and b, whatever order the keys take in the
  // data.
  const std::string mixed = "更新数据不能混用更新操作符与字段（操作符 \"$set\"，字段 \"b\"）：要么全是操作符（如 $set），要么全是字段";
  auto document_operator = [](const char* key) {
    return "写入的文档不能含以 $ 开头的键 \"" + std::string(key) +
           "\"：插入、upsert 与 mutation 的数据是普通文档（字段 → 值），不接受更新操作符";
  };
  // plan defers the call so each planner runs inside the loop. An empty want means the data must
  // plan. Null data plans for update_many and upsert, being read as an empty object, and a key
  // such as a$ counts as a field.
  struct Case {
    const char* name;
    std::function<Result<Json>()> plan;
    std::string want;  // the refusal; empty: planned
  } cases[] = {
      {"update: a field beside an operator", [&] { return update("Open", std::nullopt, R"({"b": "x", "$set": {"a": 2}})"); }, mixed},
      {"update: refused before the creator probe", [&] { return update("Note", member, R"({"$set": {"title": "t"}, "b": "x"})"); },
       mixed},
      {"update: an operator over a number", [&] { return update("Open", std::nullopt, R"({"$set": 5})"); },
       "更新操作符 \"$set\" 的值必须是对象（字段 → 值），实际 5"},
      {"update: an operator over a list", [&] { return update("Open", std::nullopt, R"({"$unset": ["b"]})"); },
       "更新操作符 \"$unset\" 的值必须是对象（字段 → 值），实际 [\"b\"]"},
      {"update: fields", [&] { return update("Open", std::nullopt, R"({"b": "x", "a$": 1})"); }, ""},
      {"update: operators", [&] { return update("Open", std::nullopt, R"({"$set": {"b": "x"}, "$inc": {"a": 1}})"); }, ""},
      {"update many: a field beside an operator", [&] { return update_many(R"({"$set": {"a": 2}, "b": "x"})"); }, mixed},
      {"update many: data that is no object", [&] { return update_many(R"(["b"])"); },
       "更新的数据必须是对象（null 视为空对象），实际 [\"b\"]"},
      {"update many: no data", [&] { return update_many("null"); }, ""},
      {"upsert: operator-form data", [&] { return upsert(R"({"$set": {"b": "x"}})"); }, document_operator("$set")},
      {"upsert: fields", [&] { return upsert(R"({"b": "x"})"); }, ""},
      {"upsert: data that is no object", [&] { return upsert(R"("x")"); }, "写入的文档必须是对象（null 视为空对象），实际 \"x\""},
      {"upsert: a list", [&] { return upsert("[1]"); }, "写入的文档必须是对象（null 视为空对象），实际 [1]"},
      {"upsert: no data", [&] { return upsert("null"); }, ""},
      {"insert: an operator key", [&] { return insert(R"({"b": "x", "$inc": {"a": 1}})"); }, document_operator("$inc")},
      {"insert many: the second document", [&] { return insert_many(R"([{"b": "x"}, {"$set": {"b": "y"}}])"); },
       document_operator("$set")},
      {"mutation: the root", [&] { return mutation(R"({"title": "t", "$setOnInsert": {"slug": "s"}})"); },
       document_operator("$setOnInsert")},
      {"mutation: a many child", [&] { return mutation(R"({"title": "t", "comments": [{"body": "b"}, {"$set": {"body": "c"}}]})"); },
       document_operator("$set")},
      {"mutation: a grandchild", [&] { return mutation(R"({"comments": [{"replies": [{"$rename": {"body": "x"}}]}]})"); },
       document_operator("$rename")},
      {"mutation: a one child", [&] { return mutation(R"({"title": "t", "cover": {"$set": {"url": "u"}}})"); },
       document_operator("$set")},
      {"mutation: fields at every depth", [&] { return mutation(R"({"title": "t", "comments": [{"body": "b"}], "cover": {"url": "u"}})"); },
       ""},
  };
  // On an expected success the refusal text is printed; on an unexpected success ASSERT ends the
  // test and prints the plan instead of reading a missing error.
  for (const auto& c : cases) {
    auto got = c.plan();
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": planned " << got->dump();
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarnel
