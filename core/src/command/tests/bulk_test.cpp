/*
 * Tests bulk write planning by running plan_insert_many and plan_update_many over tables of cases
 * against the shared write fixture. expect_outcome checks each result, either the planned JSON or
 * the exact error text. The cases pin down how Host-supplied ids are consumed, which writes are
 * refused outright, and that the context gate and the function check come before everything else.
 */
#include <gtest/gtest.h>

#include "command/bulk.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

struct InsertManyCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* docs;
  std::vector<std::string> ids;
  std::string want;
};

TEST(PlanInsertMany, IdsAreConsumedInOrderByDocumentsThatNeedThem) {
  const Registry reg = make_registry();
  // In the first case three ids are supplied but only two are taken: "i1" goes to the first
  // document, the second keeps its own "own", and null, read as an empty object, takes "i2",
  // leaving "i3" unused. The command holds only the written fields, while "returns" holds each
  // document completed with defaults ("a" 0, "b" "").
  const InsertManyCase cases[] = {
      {"second document brings its own id", "Open", nullptr, R"([{"a": 1}, {"_id": "own", "a": 2}, null])", {"i1", "i2", "i3"},
       R"({"command":{"collection":"Open","docs":[{"_id":"i1","a":1},{"_id":"own","a":2},{"_id":"i2"}],
           "kind":"insertMany","namespace":null,"source":"default"},
           "returns":[{"_id":"i1","a":1,"b":""},{"_id":"own","a":2,"b":""},{"_id":"i2","a":0,"b":""}]})"},
      {"a document that is not an object", "Open", nullptr, R"([{"a": 1}, "x"])", {"i1", "i2"},
       "插入的数据必须是对象（null 视为空对象），实际 \"x\""},
      {"too few ids", "Open", nullptr, R"([{"a": 1}, {"_id": "own"}, {"_id": ""}])", {"i1"}, "Host 供给的 newId 数量不足"},
      {"an empty Host id", "Open", nullptr, R"([{"a": 1}])", {""},
       "schema \"Open\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串"},
      {"the caller's _id decides before the writable filter", "Account", writes_test::kMember,
       R"([{"_id": "k", "name": "n", "salary": 1}])", {},
       R"({"command":{"collection":"Account","docs":[{"_id":"k","createdAt":4,"createdBy":"u1","name":"n","updatedAt":4}],
           "kind":"insertMany","namespace":null,"source":"default"},
           "returns":[{"_id":"k","createdAt":4,"createdBy":"u1","email":"","label":"label:n","level":1,"name":"n","salary":0,"updatedAt":4}]})"},
      {"no idPrefix takes no id and is refused", "Note", nullptr, R"([{"title": "t"}])", {"i1"},
       "schema \"Note\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix"},
      {"refused writer", "Locked", writes_test::kEditor, R"([{}])", {"i1"}, "ERR_PERMISSION:无写入权限"},
      {"no documents: nothing planned, not even a lookup", "Nobody", writes_test::kGuest, "[]", {},
       R"({"command":null,"returns":[]})"},
  };
  // For the member writing Account, salary is dropped from the written document but comes back as
  // its default 0. The caller's "_id" survives the writable filter, and label is computed by
  // LabelFns from name.
  for (const auto& c : cases) {
    LabelFns fns;
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    expect_outcome(plan_insert_many(c.model, reg, ctx, J(c.docs), 4, c.ids, &fns), c.want, c.name);
  }
}

// Without functions, Account's synchronous computed label cannot be filled, so planning fails.
// With require_context set, even an empty list for an unknown model fails at the gate, which shows
// the gate runs before both the lookup and the empty-list shortcut.
TEST(PlanInsertMany, GateComesBeforeTheEmptyListAndComputesNeedFunctions) {
  Registry reg = make_registry();
  expect_outcome(plan_insert_many("Account", reg, std::nullopt, J(R"([{"_id": "k"}])"), 4, {}, nullptr),
                 "计算列 label 未注册同步实现", "no functions");
  reg.require_context = true;
  expect_outcome(plan_insert_many("Nobody", reg, std::nullopt, J("[]"), 4, {}, nullptr),
                 "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）",
                 "gate first");
}

struct UpdateManyCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* condition;
  const char* data;
  std::string want;
};

TEST(PlanUpdateMany, AllowedOrRefusedAtOnce) {
  const Registry reg = make_registry();
  // Updates are either planned whole or refused. Data without operators is wrapped in $set, and
  // fields the writer may not change are dropped ("_id", salary for the editor). Timestamps add
  // updatedAt, and a creator-only writer has its createdBy condition ANDed to the filter. A blank
  // filter, or one that an empty $or branch makes match everything, is refused even without a
  // context.
  const UpdateManyCase cases[] = {
      {"empty $set is allowed", "Open", nullptr, R"({"a": 1})", R"({"_id": 1})",
       R"({"command":{"collection":"Open","filter":{"a":1},"kind":"updateMany","namespace":null,"source":"default",
           "update":{"$set":{}}}})"},
      {"timestamps", "Account", writes_test::kEditor, R"({"name": "x"})", R"({"level": 2, "salary": 5})",
       R"({"command":{"collection":"Account","filter":{"name":"x"},"kind":"updateMany","namespace":null,"source":"default",
           "update":{"$set":{"level":2,"updatedAt":4}}}})"},
      {"creator-only writer: narrowed to its own documents", "Note", writes_test::kMember, R"({"title": "x"})",
       R"({"$set": {"title": "y"}})",
       R"({"command":{"collection":"Note","filter":{"$and":[{"title":"x"},{"createdBy":"u1"}]},"kind":"updateMany",
           "namespace":null,"source":"default","update":{"$set":{"title":"y"}}}})"},
      {"guest", "Open", writes_test::kGuest, R"({"a": 1})", R"({"b": "x"})", "ERR_PERMISSION:无批量写入权限"},
      {"refused by the write rules", "Locked", writes_test::kEditor, R"({"a": 1})", R"({"a": 2})", "ERR_PERMISSION:无批量写入权限"},
      {"blank without a context", "Open", nullptr, "{}", R"({"b": "x"})", "ERR_PERMISSION:无批量写入权限"},
      {"constrains nothing", "Open", nullptr, R"({"$or": [{"a": 1}, {}]})", R"({"b": "x"})", "ERR_PERMISSION:无批量写入权限"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    // The timestamp 4 given here is the updatedAt that appears in the expected $set.
    expect_outcome(plan_update_many(c.model, reg, ctx, J(c.condition), J(c.data), 4), c.want, c.name);
  }
}

}  // namespace
}  // namespace quarnel
