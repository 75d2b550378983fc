/*
 * Tests three planners over the shared write fixture. plan_count builds a countDocuments command,
 * plan_exists builds a findOne that asks for "_id" only, and build_insert_doc with plan_insert
 * produce the document an insertOne writes together with the completed one handed back. Each case
 * is judged by expect_outcome, and several cases pin down which checks run before the model lookup
 * and the context gate.
 */
#include <gtest/gtest.h>

#include "command/count_exists_insert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

const std::string kNoContext =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

struct CountCase {
  const char* name;
  const char* model;
  const char* filter;
  const char* ctx;
  std::string want;
};

TEST(PlanCount, OwnerConditionIsItsOnlyRestriction) {
  Registry reg = make_registry();
  reg.require_context = true;  // counts have no context gate
  // Only a creator-only reader has its filter narrowed: a null filter becomes {} and is ANDed with
  // the context's createdBy. A guest may count a model it cannot read as long as the filter names
  // nothing; a named field is refused. An empty $or is rejected before the unknown model is looked
  // up, and relation predicates are refused even when nested under $or.
  const CountCase cases[] = {
      {"null filter counts all", "Account", "null", nullptr,
       R"({"collection":"Account","filter":{},"kind":"countDocuments","namespace":null,"source":"default"})"},
      {"creator-only reader gets the owner condition", "Account", "null", writes_test::kMember,
       R"({"collection":"Account","filter":{"$and":[{},{"createdBy":"u1"}]},"kind":"countDocuments","namespace":null,"source":"default"})"},
      {"a reader by role does not", "Account", R"({"name": "x"})", writes_test::kEditor,
       R"({"collection":"Account","filter":{"name":"x"},"kind":"countDocuments","namespace":null,"source":"default"})"},
      {"no read check: a guest counts the whole model too", "Account", "null", R"({"roles": ["guest"]})",
       R"({"collection":"Account","filter":{},"kind":"countDocuments","namespace":null,"source":"default"})"},
      {"but names nothing of a model it may not read", "Account", R"({"name": "x"})", R"({"roles": ["guest"]})",
       "ERR_PERMISSION:无访问权限"},
      {"the condition is checked before the lookup", "Nobody", R"({"$or": []})", nullptr,
       "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
      {"unknown model", "Nobody", "null", nullptr, "Schema 未注册: Nobody"},
      {"relation predicates are refused", "Post", R"({"$or": [{"comments": {"$exists": true}}]})", nullptr,
       "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    expect_outcome(plan_count(c.model, reg, J(c.filter), ctx), c.want, c.name);
  }
}

TEST(PlanExists, KeepsTheConditionAndAddsNoOwner) {
  const Registry reg = make_registry();
  // plan_exists takes no context, so its filter is never narrowed by owner. Condition checks such
  // as the refused $where run before the model lookup.
  const CountCase cases[] = {
      {"condition unchanged, projection _id only", "Account", R"({"name": "x"})", nullptr,
       R"({"collection":"Account","filter":{"name":"x"},"kind":"findOne","namespace":null,"projection":{"_id":1},"source":"default"})"},
      {"where clauses are refused before the lookup", "Nobody", R"({"a": {"$where": "1"}})", nullptr,
       "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"},
      {"relation predicates are refused", "Post", R"({"comments": {"$exists": true}})", nullptr,
       "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果"},
  };
  for (const auto& c : cases) expect_outcome(plan_exists(c.model, reg, J(c.filter)), c.want, c.name);
}

struct InsertCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* data;
  const char* new_id;
  std::string want;
};

TEST(BuildInsertDoc, IdCreatorAndTimestamps) {
  const Registry reg = make_registry();
  // With timestamp 5, createdAt is filled only when the given one is falsy, while updatedAt is
  // always set. An "_id" of 0 takes new_id unchanged. Fields the member may not write are dropped,
  // but "_id" is kept, and createdBy comes from the context when none or a falsy one is given.
  // Note, which has no timestamps and no idPrefix, needs a truthy "_id". An empty new_id is
  // refused whenever an id is needed.
  const InsertCase cases[] = {
      {"new id used as is, no creator without a context", "Account", nullptr, R"({"name": "n"})", "acc_1",
       R"({"_id":"acc_1","createdAt":5,"name":"n","updatedAt":5})"},
      {"an empty or zero _id counts as none", "Account", nullptr, R"({"_id": 0})", "acc_2",
       R"({"_id":"acc_2","createdAt":5,"updatedAt":5})"},
      {"writable filter keeps _id, creator from the context", "Account", writes_test::kMember,
       R"({"_id": "mine", "name": "n", "salary": 9, "extra": 1})", "",
       R"({"_id":"mine","createdAt":5,"createdBy":"u1","name":"n","updatedAt":5})"},
      {"truthy createdAt stays, updatedAt is always now", "Account", nullptr,
       R"({"_id": "k", "createdAt": 1, "updatedAt": 2, "createdBy": "someone"})", "",
       R"({"_id":"k","createdAt":1,"createdBy":"someone","updatedAt":5})"},
      {"a falsy createdBy is replaced", "Account", writes_test::kEditor, R"({"_id": "k", "createdBy": ""})", "",
       R"({"_id":"k","createdAt":5,"createdBy":"e1","updatedAt":5})"},
      {"data that is not a document is refused", "Open", nullptr, R"([1, 2])", "o1",
       "插入的数据必须是对象（null 视为空对象），实际 [1,2]"},
      {"null data is an empty document", "Open", nullptr, "null", "o1", R"({"_id":"o1"})"},
      {"no creator rule, no createdBy", "Open", writes_test::kEditor, R"({"a": 1})", "o1", R"({"_id":"o1","a":1})"},
      {"no idPrefix and no _id", "Note", nullptr, R"({"title": "t"})", "n1",
       "schema \"Note\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix"},
      {"no idPrefix with a truthy _id", "Note", writes_test::kMember, R"({"_id": "n1"})", "",
       R"({"_id":"n1","createdBy":"u1"})"},
      {"an id needed but the Host gave none", "Open", nullptr, R"({"a": 1})", "",
       "schema \"Open\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    auto schema = reg.get(c.model);
    ASSERT_TRUE(schema.has_value());
    expect_outcome(build_insert_doc(**schema, ctx, J(c.data), 5, c.new_id), c.want, c.name);
  }
}

TEST(PlanInsert, CommandHoldsTheWrittenDocumentAndReturnsTheCompletedOne) {
  const Registry reg = make_registry();
  LabelFns fns;
  // The returned document adds salary's default 0, an empty email, level 1 and the computed label.
  // fns.calls shows the synchronous computed field is evaluated exactly once.
  auto got = plan_insert("Account", reg, ctx_of(writes_test::kMember), J(R"({"name": "n", "salary": 3})"), 5, "acc_9", &fns);
  expect_outcome(got, R"({
    "command": {"collection":"Account","doc":{"_id":"acc_9","createdAt":5,"createdBy":"u1","name":"n","updatedAt":5},
                "kind":"insertOne","namespace":null,"source":"default"},
    "returns": {"_id":"acc_9","createdAt":5,"createdBy":"u1","email":"","label":"label:n","level":1,"name":"n",
                "salary":0,"updatedAt":5}})", "member insert");
  EXPECT_EQ(fns.calls, 1);
}

TEST(PlanInsert, Refusals) {
  Registry reg = make_registry();
  // With null functions, Account fails on its computed label, yet the Note insert succeeds, so
  // functions matter only to models with synchronous computed fields. A creator-only writer may
  // insert because the new document's createdBy is its own.
  const InsertCase cases[] = {
      {"synchronous computes need host functions", "Account", nullptr, R"({"name": "n"})", "acc_1",
       "计算列 label 未注册同步实现"},
      {"guest", "Open", writes_test::kGuest, "{}", "o1", "ERR_PERMISSION:无写入权限"},
      {"empty write list", "Locked", writes_test::kEditor, "{}", "l1", "ERR_PERMISSION:无写入权限"},
      {"unknown model", "Nobody", writes_test::kEditor, "{}", "x", "Schema 未注册: Nobody"},
      {"creator-only writer may insert: it becomes the creator", "Note", writes_test::kMember, R"({"_id": "n", "title": "t"})", "",
       R"({"command":{"collection":"Note","doc":{"_id":"n","createdBy":"u1","title":"t"},"kind":"insertOne","namespace":null,"source":"default"},
           "returns":{"_id":"n","createdBy":"u1","title":"t"}})"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    expect_outcome(plan_insert(c.model, reg, ctx, J(c.data), 5, c.new_id, nullptr), c.want, c.name);
  }
  // Once require_context is set, a call without a context fails at the gate even for an unknown
  // model.
  reg.require_context = true;
  expect_outcome(plan_insert("Nobody", reg, std::nullopt, J("{}"), 5, "x", nullptr), kNoContext, "gate first");
}

}  // namespace
}  // namespace quarnel
