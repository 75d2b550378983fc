/*
 * Tests plan_mutation, which turns one nested document into ordered steps plus a list of degraded
 * relations whose data was skipped. Each step is a command for one model. The run helper feeds
 * each case's data, timestamp 3 and Host ids to plan_mutation and checks the outcome with
 * expect_outcome. The cases cover step order and placeholders, degraded and refused relations,
 * refusals at the root, and upserts narrowed to a creator.
 */
#include <span>

#include <gtest/gtest.h>

#include "command/mutation.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// LOC is the location pair carried by every command in these expectations, and UPSERT_OPTS holds
// the options of every upsert step. Both are pasted into the expected JSON by string-literal
// concatenation.
#define LOC R"("namespace":null,"source":"default")"
#define UPSERT_OPTS R"("options":{"returnDocument":"after","upsert":true})"

struct MutationCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* data;
  std::vector<std::string> ids;
  std::string want;
};

// Takes a span so that case arrays of any length can be passed. One registry serves all the cases
// of a call.
void run(const Registry& reg, std::span<const MutationCase> cases) {
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    expect_outcome(plan_mutation(c.model, reg, ctx, J(c.data), 3, c.ids), c.want, c.name);
  }
}

// A null relation value is skipped before its relation's type or target is checked. That is why
// "odd" and "lost" plan nothing here, yet are refused in the Refusals test once they hold data.
TEST(PlanMutation, StepsInPreOrderWithPlaceholders) {
  const Registry reg = make_registry();
  // The parent step comes first, then each child followed by its own children, and children point
  // to their parent through "{{step.N._id}}", where N is the parent's step index. A child's own
  // "postId" is replaced by that placeholder. Ids are taken in step order by every step whose data
  // has no "_id": the Cover upsert takes "cv1" into $setOnInsert, and "spare" stays unused.
  const MutationCase cases[] = {
      {"no relations: one insert", "Post", nullptr, R"({"title": "t"})", {"p1"},
       R"({"degraded":[],"steps":[{"command":{"collection":"Post","doc":{"_id":"p1","title":"t"},"kind":"insertOne",)" LOC
       R"(},"model":"Post"}]})"},
      {"an _id makes an upsert and takes no id", "Post", nullptr, R"({"_id": "p9", "title": "t"})", {},
       R"({"degraded":[],"steps":[{"command":{"collection":"Post","filter":{"$or":[{"_id":"p9"}]},"kind":"findOneAndUpdate",)" LOC
       "," UPSERT_OPTS R"(,"update":{"$set":{"title":"t"},"$setOnInsert":{"_id":"p9"}}},"model":"Post"}]})"},
      {"many children nest, null items skipped; one child upserted by its link",
       "Post", nullptr,
       R"({"title": "t", "cover": {}, "comments": [{"body": "a", "postId": "other", "replies": {"body": "r"}}, null]})",
       {"p1", "c1", "c2", "cv1", "spare"},
       R"({"degraded":[],"steps":[
           {"command":{"collection":"Post","doc":{"_id":"p1","title":"t"},"kind":"insertOne",)" LOC R"(},"model":"Post"},
           {"command":{"collection":"Comment","doc":{"_id":"c1","body":"a","postId":"{{step.0._id}}"},"kind":"insertOne",)" LOC
       R"(},"model":"Comment"},
           {"command":{"collection":"Comment","doc":{"_id":"c2","body":"r","parentId":"{{step.1._id}}"},"kind":"insertOne",)" LOC
       R"(},"model":"Comment"},
           {"command":{"collection":"Cover","filter":{"postId":"{{step.0._id}}"},"kind":"findOneAndUpdate",)" LOC "," UPSERT_OPTS
       R"(,"update":{"$set":{"postId":"{{step.0._id}}"},"$setOnInsert":{"_id":"cv1"}}},"model":"Cover"}]})"},
      {"null relations plan nothing", "Post", nullptr, R"({"title": "t", "cover": null, "odd": null, "lost": null})", {"p1"},
       R"({"degraded":[],"steps":[{"command":{"collection":"Post","doc":{"_id":"p1","title":"t"},"kind":"insertOne",)" LOC
       R"(},"model":"Post"}]})"},
  };
  run(reg, cases);
}

TEST(PlanMutation, DegradedRelations) {
  const Registry reg = make_registry();
  const std::string post_step =
      R"({"command":{"collection":"Post","doc":{"_id":"p1","title":"t"},"kind":"insertOne",)" LOC R"(},"model":"Post"})";
  // A relation is degraded, and not refused, only when its value holds no document: null or a list
  // of nulls for an unreadable relation or one not linked by "_id", or an empty list for a many
  // relation whose link the member may not write. Only the root insert is planned, and without a
  // context the same data plans the child.
  const MutationCase cases[] = {
      {"unreadable relation and a relation not linked by _id, neither holding a document", "Post", writes_test::kEditor,
       R"({"title": "t", "secret": null, "bySlug": [null]})", {"p1"},
       R"({"degraded":[
           {"code":"relationSkipped","hint":"授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限","layer":"mutation",
            "message":"模型 Post 的关系 \"secret\" 不可读（read 权限不通过），其写入数据已跳过"},
           {"code":"relationLinkUnsupported","hint":"将该关系的 localField 设为 _id，或在应用层分步写入并自行回填关联字段",
            "layer":"mutation","message":"模型 Post 的关系 \"bySlug\" 以 localField \"slug\" 关联（mutation 仅支持以 _id 关联），其写入数据已跳过"}],
          "steps":[)" + post_step + "]}"},
      {"a many link the context may not write, and no child", "Post", writes_test::kMember, R"({"title": "t", "comments": []})",
       {"p1"},
       R"({"degraded":[{"code":"relationLinkNotWritable","hint":"授予关联字段 write 权限；如需该情形显式报错，请在应用层先校验权限",
            "layer":"mutation","message":"模型 Post 的关系 \"comments\" 的关联字段 \"postId\" 不可写（write 权限不通过），其写入数据已跳过"}],
          "steps":[)" + post_step + "]}"},
      {"the same data without a context plans the children", "Post", nullptr, R"({"title": "t", "secret": [{}]})", {"p1", "c1"},
       R"({"degraded":[],"steps":[)" + post_step +
           R"(,{"command":{"collection":"Comment","doc":{"_id":"c1","postId":"{{step.0._id}}"},"kind":"insertOne",)" LOC
           R"(},"model":"Comment"}]})"},
  };
  run(reg, cases);
}

// A relation the mutation cannot write is refused, before any step, as soon as its value holds a
// document: planning the rest would drop the child, or write it without the link the caller asked for.
// A related value that is no object would be written as a bare link, and is refused too.
TEST(PlanMutation, RelationsThatWouldLoseAChildAreRefused) {
  // Gallery's one relation "frame" targets Frame, which has its own many relation "notes", so
  // frame data that carries notes triggers the one-child refusal.
  Registry reg = make_registry();
  // A "one" child is one document: relations of its model are not planned below it.
  register_all(reg, {
      R"({"name": "Gallery", "idPrefix": "g", "timestamps": false, "fields": {"name": "string"},
          "relations": {"frame": {"model": "Frame", "type": "one", "foreignField": "galleryId"}}})",
      R"({"name": "Frame", "idPrefix": "f", "timestamps": false, "fields": {"galleryId": "string", "wood": "string"},
          "relations": {"notes": {"model": "Comment", "foreignField": "frameId"}}})",
  });
  const std::string unreadable = "ERR_PERMISSION:模型 Post 的关系 \"secret\" 不可读（read 权限不通过），不能写入其关联数据";
  const std::string by_slug =
      "模型 Post 的关系 \"bySlug\" 以 localField \"slug\" 关联（mutation 仅支持以 _id 关联），不能写入其关联数据："
      "请在应用层分步写入并自行回填关联字段";
  const std::string link_denied =
      "ERR_PERMISSION:模型 Post 的关系 \"comments\" 的关联字段 \"postId\" 不可写（write 权限不通过），不能写入其关联数据"
      "（子文档将关联不到父文档）";
  // Builds the expected error for relation data that is not an object. relation is the model and
  // relation text, and shown is the offending value as dumped JSON.
  auto not_object = [](const char* relation, const char* shown) {
    return "模型 " + std::string(relation) + " 的数据必须是对象（many 关系可为对象的列表，null 项跳过），实际 " + shown;
  };
  // For a one relation a list is refused too. The error names the model that owns the offending
  // relation, which is Comment for the grandchild under "replies".
  const MutationCase cases[] = {
      {"an unreadable relation with a child", "Post", writes_test::kEditor, R"({"title": "t", "secret": [{"body": "b"}]})",
       {"p1", "c1"}, unreadable},
      {"an unreadable relation with one object", "Post", writes_test::kEditor, R"({"title": "t", "secret": {}})", {"p1", "c1"},
       unreadable},
      {"an unreadable relation with a value that is no object", "Post", writes_test::kEditor,
       R"({"title": "t", "secret": "c9"})", {"p1"}, unreadable},
      {"a relation not linked by _id", "Post", nullptr, R"({"title": "t", "bySlug": [null, {}]})", {"p1", "c1"}, by_slug},
      {"a many link the context may not write", "Post", writes_test::kMember, R"({"title": "t", "comments": [{"body": "b"}]})",
       {"p1", "c1"}, link_denied},
      {"the same, one child given alone", "Post", writes_test::kMember, R"({"title": "t", "comments": {"body": "b"}})",
       {"p1", "c1"}, link_denied},
      {"a one child that is text", "Post", nullptr, R"({"title": "t", "cover": "str"})", {"p1", "cv1"},
       not_object("Post 的关系 \"cover\"", "\"str\"")},
      {"a one child that is a list", "Post", nullptr, R"({"title": "t", "cover": [{"url": "u"}]})", {"p1", "cv1"},
       not_object("Post 的关系 \"cover\"", "[{\"url\":\"u\"}]")},
      {"a many item that is text", "Post", nullptr, R"({"title": "t", "comments": [{"body": "a"}, "x"]})", {"p1", "c1", "c2"},
       not_object("Post 的关系 \"comments\"", "\"x\"")},
      {"a many value that is a number", "Post", nullptr, R"({"title": "t", "comments": 5})", {"p1", "c1"},
       not_object("Post 的关系 \"comments\"", "5")},
      {"a grandchild that is no object", "Post", nullptr, R"({"comments": [{"replies": [true]}]})", {"p1", "c1", "c2"},
       not_object("Comment 的关系 \"replies\"", "true")},
      {"documents under a relation of a one child", "Gallery", writes_test::kEditor,
       R"({"name": "g", "frame": {"wood": "oak", "notes": [{"body": "b"}]}})", {"g1", "f1", "c1"},
       "模型 Gallery 的 one 关系 \"frame\" 的子文档含关系 \"notes\" 的数据：one 关系的子文档按一个文档写入，"
       "其下的关联数据不会被写入，请分步写入"},
      {"the same without a context", "Gallery", nullptr, R"({"frame": {"notes": {"body": "b"}}})", {"g1", "f1", "c1"},
       "模型 Gallery 的 one 关系 \"frame\" 的子文档含关系 \"notes\" 的数据：one 关系的子文档按一个文档写入，"
       "其下的关联数据不会被写入，请分步写入"},
  };
  run(reg, cases);
  // Under a one child, a relation that holds nothing is left as it was: part of the document.
  EXPECT_TRUE(plan_mutation("Gallery", reg, std::nullopt, J(R"({"frame": {"wood": "oak", "notes": [null]}})"), 3, {"g1", "f1"}));
}

TEST(PlanMutation, Refusals) {
  Registry reg = make_registry();
  // The relation type must be exactly one or many, so "One" is refused. An unknown target fails
  // once its relation holds data, ids run out at the second child, a one target the member may not
  // write is refused, and an "_id" holding operators cannot locate an upsert.
  const MutationCase cases[] = {
      {"relation type is exact", "Post", nullptr, R"({"title": "t", "odd": {"a": 1}})", {"p1"},
       "关系 \"odd\" 的 rel_type \"One\" 不被支持（仅支持 one / many；D2：绝不静默跳过）"},
      {"target model unknown", "Post", nullptr, R"({"lost": [{}]})", {"p1"}, "Schema 未注册: Nowhere"},
      {"too few ids for the second child", "Post", nullptr, R"({"comments": [{}, {}]})", {"p1", "c1"},
       "Host 供给的 newId 数量不足"},
      {"one target the context may not write", "Post", writes_test::kMember, R"({"cover": {"url": "u"}})", {"p1", "cv1"},
       "ERR_PERMISSION:无写入权限"},
      {"root data not an object", "Post", nullptr, "[]", {}, "mutation 数据必须是对象"},
      {"child model not writable", "Locked", writes_test::kEditor, "{}", {}, "ERR_PERMISSION:无写入权限"},
      {"unknown model", "Nobody", nullptr, "{}", {}, "Schema 未注册: Nobody"},
      {"a key value holding operators", "Post", nullptr, R"({"_id": {"$ne": null}, "title": "t"})", {"p1"},
       "mutation 数据字段 \"_id\" 的值含查询操作符，不能作为 upsert 定位条件：请提供标量值"},
      {"an empty Host id", "Post", nullptr, R"({"title": "t"})", {""},
       "schema \"Post\" 的文档未提供有效 _id，需由 Host 供给 newId，但供给的 newId 为空字符串"},
  };
  run(reg, cases);
  // With require_context set, the gate fails before the unknown model is looked up.
  reg.require_context = true;
  expect_outcome(plan_mutation("Nobody", reg, std::nullopt, J("{}"), 3, {}),
                 "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）", "gate");
}

// A writer admitted only as creator upserts only its own documents, and a new one is its own.
TEST(PlanMutation, CreatorOnlyUpsertsAreNarrowed) {
  const Registry reg = make_registry();
  // The upsert's filter ANDs the "_id" condition with the member's createdBy, and $setOnInsert
  // adds that createdBy. No Host id is used, since "_id" is given.
  const MutationCase cases[] = {
      {"keyed by _id", "Note", writes_test::kMember, R"({"_id": "n1", "title": "t"})", {},
       R"({"degraded":[],"steps":[{"command":{"collection":"Note","filter":{"$and":[{"$or":[{"_id":"n1"}]},{"createdBy":"u1"}]},
           "kind":"findOneAndUpdate",)" LOC "," UPSERT_OPTS
       R"(,"update":{"$set":{"title":"t"},"$setOnInsert":{"_id":"n1","createdBy":"u1"}}},"model":"Note"}]})"},
  };
  run(reg, cases);
}

}  // namespace
}  // namespace quarnel
