/*
 * Checks plan_upsert and its helpers against tables of cases. Each case takes a model from the
 * shared fixture registry, an optional context, a condition, data and options. It then compares
 * one part of the plan, or the error text, using expect_outcome: the whole command, the options,
 * the update document or the locating conditions. Timestamp 6 is passed everywhere, so every
 * updatedAt and every createdAt the planner fills reads 6. The update-document rows trace how _id,
 * createdAt and createdBy are split between $set and $setOnInsert, depending on the host's new id
 * and the writer.
 */
#include <span>

#include <gtest/gtest.h>

#include "command/upsert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// One row of an update-document table. ctx is a context JSON string, or nullptr for no context.
// Every other input is JSON text parsed by J, so "null" passes a JSON null rather than leaving the
// argument out.
struct UpsertCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* condition;
  const char* data;
  const char* options;
  // The id the Host would give a new document. An empty string means none was given, which is
  // refused only in rows where an id is needed.
  const char* new_id;
  std::string want;  // the update document (or the error text); options and filter checked apart
};

// Plans each case at timestamp 6 and narrows a success down to command.update, so one table can
// hold both update documents and refusals.
void run_update_cases(const Registry& reg, std::span<const UpsertCase> cases) {
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    auto got = plan_upsert(c.model, reg, ctx, J(c.condition), J(c.data), J(c.options), 6, c.new_id);
    // A failed plan is converted as it is and keeps its error text. On a success, at() requires
    // both keys to be present in the plan.
    Result<Json> update = got ? Result<Json>(got->at("command").at("update")) : got;
    expect_outcome(update, c.want, c.name);
  }
}

// Two full plans. The editor's salary value does not reach $set because only the hr role may write
// salary. returnNew:true becomes returnDocument "after", and the editor's role leaves the filter
// exactly as the condition gave it.
TEST(PlanUpsert, WholeCommand) {
  const Registry reg = make_registry();
  expect_outcome(
      plan_upsert("Account", reg, ctx_of(writes_test::kEditor), J(R"({"email": "e@x"})"),
                  J(R"({"name": "n", "email": "e@x", "salary": 9})"), J(R"({"returnNew": true})"), 6, "nid"),
      R"({"command":{"collection":"Account","filter":{"email":"e@x"},"kind":"findOneAndUpdate","namespace":null,
          "options":{"returnDocument":"after","upsert":true},"source":"default",
          "update":{"$set":{"email":"e@x","name":"n","updatedAt":6},
                    "$setOnInsert":{"_id":"nid","createdAt":6,"createdBy":"e1"}}}})",
      "editor upsert");
  // A member on Note writes only as creator, so the filter is ANDed with createdBy u1. Note has no
  // timestamps, so no updatedAt or createdAt appears, and with an empty new id no _id is set on
  // insert, yet the plan still succeeds.
  expect_outcome(
      plan_upsert("Note", reg, ctx_of(writes_test::kMember), J(R"({"title": "t"})"), J(R"({"title": "u"})"), J("null"), 6, ""),
      R"({"command":{"collection":"Note","filter":{"$and":[{"title":"t"},{"createdBy":"u1"}]},"kind":"findOneAndUpdate",
          "namespace":null,"options":{"returnDocument":"after","upsert":true},"source":"default",
          "update":{"$set":{"title":"u"},"$setOnInsert":{"createdBy":"u1"}}}})",
      "creator-only writer: narrowed, and the new document is its own");
}

// "returnNew" chooses the document handed back and "upsert" may only repeat true; every other option is
// refused by name rather than dropped, before the write is judged.
TEST(PlanUpsert, OptionsTakeReturnNewAndUpsertOnly) {
  const Registry reg = make_registry();
  // Absent options, {} or returnNew:true give "after". A returnNew that is present but false, 0 or
  // null gives "before", so presence counts as well as truth.
  const std::string after = R"({"returnDocument":"after","upsert":true})";
  const std::string before = R"({"returnDocument":"before","upsert":true})";
  struct Case {
    const char* options;
    const char* ctx;
    std::string want;  // the planned options, or the refusal
  } cases[] = {
      {"null", nullptr, after},
      {"{}", nullptr, after},
      {R"({"returnNew": true})", nullptr, after},
      {R"({"returnNew": false})", nullptr, before},
      {R"({"returnNew": 0, "upsert": true})", nullptr, before},
      {R"({"returnNew": null})", nullptr, before},
      {R"({"upsert": false})", nullptr, "plan_upsert 的 options.upsert 只能是 true，实际 false"},
      {R"({"upsert": 1})", nullptr, "plan_upsert 的 options.upsert 只能是 true，实际 1"},
      {R"({"returnNew": 0, "returnDocument": "after"})", nullptr,
       "plan_upsert 不接受选项 \"returnDocument\"（只接受 returnNew、upsert）"},
      {R"({"projection": {"a": 1}})", nullptr, "plan_upsert 不接受选项 \"projection\"（只接受 returnNew、upsert）"},
      {R"({"sort": {"b": 1}})", writes_test::kMember, "plan_upsert 不接受选项 \"sort\"（只接受 returnNew、upsert）"},
      {R"({"collation": {"locale": "en", "strength": 2}})", writes_test::kEditor,
       "plan_upsert 不接受选项 \"collation\"（只接受 returnNew、upsert）"},
      {"true", nullptr, "plan_upsert 的 options 必须是对象（null 表示不传），实际 true"},
  };
  // Condition and data are fixed, so only the options decide each row. The sort and collation rows
  // add a member and an editor context and meet the same refusal.
  for (const auto& c : cases) {
    auto got = plan_upsert("Open", reg, ctx_or_none(c.ctx), J(R"({"a": 1})"), J(R"({"b": "x"})"), J(c.options), 6, "nid");
    // Only command.options is compared; refusals keep their text.
    Result<Json> options = got ? Result<Json>(got->at("command").at("options")) : got;
    expect_outcome(options, c.want, c.options);
  }
}

TEST(PlanUpsert, UpdateDocument) {
  const Registry reg = make_registry();
  // Reading the rows: an _id in the condition means no new id is written, and without a user that
  // _id becomes createdBy. A blank or falsy _id in the data is dropped, and the new id is not used
  // in its place either. createdAt is insert-only: it is kept from the data when non-null,
  // defaults to 6 on Account, and is dropped on Open, which has no timestamps.
  const UpsertCase cases[] = {
      {"condition keyed by _id: no new id; createdBy from the condition without a user", "Account", nullptr,
       R"({"_id": "acc_7"})", R"({"name": "n"})", "null", "nid",
       R"({"$set":{"name":"n","updatedAt":6},"$setOnInsert":{"createdAt":6,"createdBy":"acc_7"}})"},
      {"new id, createdBy is that id without a user", "Account", nullptr, R"({"email": "e"})", R"({"_id": null})", "null", "nid",
       R"({"$set":{"updatedAt":6},"$setOnInsert":{"_id":"nid","createdAt":6,"createdBy":"nid"}})"},
      {"a blank data _id is dropped and no new id replaces it", "Account", nullptr, R"({"email": "e"})",
       R"({"_id": "  ", "name": "n"})", "null", "nid",
       R"({"$set":{"name":"n","updatedAt":6},"$setOnInsert":{"createdAt":6}})"},
      {"a falsy data _id likewise", "Open", nullptr, R"({"a": 1})", R"({"_id": 0})", "null", "nid", R"({"$set":{}})"},
      {"a data _id goes to insert only", "Open", nullptr, R"({"a": 1})", R"({"_id": "o3", "b": "x"})", "null", "nid",
       R"({"$set":{"b":"x"},"$setOnInsert":{"_id":"o3"}})"},
      {"the caller's createdAt is insert only", "Account", nullptr, R"({"_id": "k"})", R"({"createdAt": 1})", "null", "",
       R"({"$set":{"updatedAt":6},"$setOnInsert":{"createdAt":1,"createdBy":"k"}})"},
      {"a null createdAt is never written", "Account", writes_test::kEditor, R"({"_id": "k"})", R"({"createdAt": null})",
       "null", "", R"({"$set":{"updatedAt":6},"$setOnInsert":{"createdAt":6,"createdBy":"e1"}})"},
      {"without timestamps createdAt is dropped", "Open", nullptr, R"({"a": 1})", R"({"createdAt": 5, "a": 2})", "null", "nid",
       R"({"$set":{"a":2},"$setOnInsert":{"_id":"nid"}})"},
      {"a truthy createdBy of the data stays in $set only", "Account", nullptr, R"({"_id": "k"})",
       R"({"createdBy": "x"})", "null", "",
       R"({"$set":{"createdBy":"x","updatedAt":6},"$setOnInsert":{"createdAt":6}})"},
      {"a falsy createdBy of the data is replaced on insert", "Account", writes_test::kEditor, R"({"_id": "k"})",
       R"({"createdBy": ""})", "null", "",
       R"({"$set":{"updatedAt":6},"$setOnInsert":{"createdAt":6,"createdBy":"e1"}})"},
      {"no creator rule, no createdBy", "Open", writes_test::kEditor, R"({"_id": "o1"})", R"({"b": "x"})", "null", "",
       R"({"$set":{"b":"x"}})"},
      {"an id needed but the Host gave none", "Open", nullptr, R"({"a": 1})", R"({"b": "x"})", "null", "",
       "schema \"Open\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串"},
      {"refused writer", "Locked", writes_test::kEditor, R"({"a": 1})", "{}", "null", "", "ERR_PERMISSION:无写入权限"},
      {"a condition that constrains nothing", "Open", nullptr, R"({"$and": [{}]})", "{}", "null", "nid",
       "ERR_PERMISSION:无批量写入权限"},
  };
  // The last three rows end in refusals: Open with no usable id and an empty new id, an editor on
  // Locked, and a condition like {"$and": [{}]} that constrains nothing.
  run_update_cases(reg, cases);
}

// Calls the nested helpers directly on Account. upsert_one_update never adds createdBy.
// build_upsert_update adds the user's id, or the new id when there is no user, and adds neither
// when a blank data _id leaves no id.
TEST(NestedUpsertUpdates, IdAndCreator) {
  const Registry reg = make_registry();
  const Schema& account = schema_of(reg, "Account");
  struct Case {
    const char* name;
    const char* data;
    const char* id;
    std::optional<std::string> user;
    bool with_creator;
    std::string want;
  } cases[] = {
      {"one: new id, never createdBy", R"({"name": "n"})", "i1", std::nullopt, false,
       R"({"$set":{"name":"n","updatedAt":6},"$setOnInsert":{"_id":"i1","createdAt":6}})"},
      {"build: createdBy is the new id without a user", R"({"name": "n"})", "i1", std::nullopt, true,
       R"({"$set":{"name":"n","updatedAt":6},"$setOnInsert":{"_id":"i1","createdAt":6,"createdBy":"i1"}})"},
      {"build: createdBy is the user when there is one", R"({"name": "n"})", "i1", std::string("u1"), true,
       R"({"$set":{"name":"n","updatedAt":6},"$setOnInsert":{"_id":"i1","createdAt":6,"createdBy":"u1"}})"},
      {"build: a blank data _id leaves no id and so no createdBy", R"({"_id": ""})", "i1", std::nullopt, true,
       R"({"$set":{"updatedAt":6},"$setOnInsert":{"createdAt":6}})"},
      {"one: an empty Host id is refused", R"({"name": "n"})", "", std::nullopt, false,
       "schema \"Account\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串"},
  };
  for (const auto& c : cases) {
    MaybeContext ctx;
    // Only rows with a user get a context, marked internal. The other rows pass an empty
    // MaybeContext.
    if (c.user) ctx = context_from_value(Json{{"userId", *c.user}, {"internal", true}});
    auto got = c.with_creator ? build_upsert_update(account, J(c.data), c.id, 6, ctx)
                              : upsert_one_update(account, J(c.data), c.id, 6);
    expect_outcome(got, c.want, c.name);
  }
  // Two empty objects yield just an empty $set, with no $setOnInsert key at all.
  EXPECT_EQ(upsert_update_doc(J("{}"), J("{}")).dump(), R"({"$set":{}})");
}

TEST(UpsertConditions, ScalarKeysOfIdAndUniqueIndexes) {
  Registry reg = make_registry();
  // Registration must succeed even with empty keys, a keys array and a non-object entry. The rows
  // below show that unique true, 1, "yes", [] and {} count, while 0, "" and a missing unique do
  // not.
  ASSERT_TRUE(reg.register_(J(R"({"name": "Idx", "indexes": [
      {"keys": {}, "options": {"unique": true}},
      {"keys": {"a": 1}, "options": {"unique": 1}}, {"keys": {"b": 1}, "options": {"unique": "yes"}},
      {"keys": {"c": 1}, "options": {"unique": []}}, {"keys": {"d": 1}, "options": {"unique": {}}},
      {"keys": {"e": 1}, "options": {"unique": 0}}, {"keys": {"f": 1}, "options": {"unique": ""}},
      {"keys": {"g": 1, "h": 1}, "options": {"unique": true}}, {"keys": [1], "options": {"unique": true}},
      {"keys": {"i": 1}}, "junk"]})")).has_value());
  struct Case {
    const char* name;
    const char* model;
    const char* data;
    std::string want;
  } cases[] = {
      {"_id first, then the unique email", "Account", R"({"_id": "k", "email": "e", "name": "n"})", R"([{"_id":"k"},{"email":"e"}])"},
      {"blank values identify nothing", "Account", R"({"_id": "  ", "email": " \t", "name": "n"})", "[]"},
      {"false and 0 are values", "Idx", R"({"g": 0, "h": false})", R"([{"g":0,"h":false}])"},
      {"a missing key skips the index", "Idx", R"({"g": 1})", "[]"},
      {"unique flags", "Idx", R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "i": 7})", R"([{"a":1},{"b":2},{"c":3},{"d":4}])"},
      {"an $oid id is a key", "Account", R"({"_id": {"$oid": "abc"}})", R"([{"_id":{"$oid":"abc"}}])"},
      {"plain objects and arrays are not keys", "Account", R"({"_id": [1], "email": {"a": 1}})", "[]"},
      {"an operator under _id is refused", "Account", R"({"_id": {"$gt": ""}})",
       "mutation 数据字段 \"_id\" 的值含查询操作符，不能作为 upsert 定位条件：请提供标量值"},
      {"an operator under a unique key is refused", "Account", R"({"email": {"$ne": null}})",
       "mutation 数据字段 \"email\" 的值含查询操作符，不能作为 upsert 定位条件：请提供标量值"},
      {"an $oid beside another key is an operator object", "Account", R"({"_id": {"$oid": "abc", "$ne": 1}})",
       "mutation 数据字段 \"_id\" 的值含查询操作符，不能作为 upsert 定位条件：请提供标量值"},
      {"not an object", "Account", R"("x")", "[]"},
  };
  // A compound index yields one condition only when all of its keys are present. A blank string or
  // an operator object counts as missing, or is refused.
  for (const auto& c : cases) {
    auto got = build_upsert_conditions(schema_of(reg, c.model), J(c.data));
    // The condition vector is wrapped as a JSON array so it can be compared as text; _id comes
    // first.
    Result<Json> as_json = got ? Result<Json>(Json(*got)) : Result<Json>(failure_of(got));
    expect_outcome(as_json, c.want, c.name);
  }
}

}  // namespace
}  // namespace quarnel
