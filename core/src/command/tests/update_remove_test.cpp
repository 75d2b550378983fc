/*
 * Table-driven tests for the planners that turn an update, a remove or an archive request into
 * database commands. A planner answers with a command to run, with a needsProbe findOne projecting
 * only _id and createdBy, or with refusal text. A writer admitted only as creator needs two calls.
 * The first, with ProbeState NotProbed, yields the probe. The caller runs it and calls again with
 * ProbedFound and the document found, or with ProbedNotFound. now is 9 throughout, which is why
 * updatedAt and deletedAt read 9.
 */
#include <gtest/gtest.h>

#include "command/update_remove.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// The expected filters narrow kMember to createdBy u1, so kMineDoc is that member's own document
// and kTheirsDoc another user's.
const char* const kMineDoc = R"({"_id": "n1", "createdBy": "u1"})";
const char* const kTheirsDoc = R"({"_id": "n1", "createdBy": "u2"})";

// One plan_update row; a null probe_doc passes no document, and want is the expected plan JSON or
// the refusal text.
struct UpdateCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* condition;
  const char* data;
  const char* options;
  ProbeState probe;
  const char* probe_doc;
  std::string want;
};

// doc is parsed only when the row has one and lives until plan_update returns, so the pointer
// handed over stays valid; 9 is the now value.
void run(const Registry& reg, const UpdateCase& c) {
  const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
  const Json doc = c.probe_doc ? J(c.probe_doc) : Json();
  expect_outcome(plan_update(c.model, reg, ctx, J(c.condition), J(c.data), J(c.options), 9, c.probe,
                             c.probe_doc ? &doc : nullptr),
                 c.want, c.name);
}

// Caller data such as createdAt passes into $set beside the stamped updatedAt, while the editor's
// guarded salary is dropped from plain and $inc data alike. Data with only _id is refused as
// having nothing to update. When the editor's role alone admits the write, a ProbedNotFound answer
// is ignored.
TEST(PlanUpdate, PlansAFindOneAndUpdate) {
  const Registry reg = make_registry();
  const UpdateCase cases[] = {
      {"plain data with timestamps, default options", "Account", writes_test::kEditor, R"({"_id": "a1"})",
       R"({"name": "n", "salary": 1, "createdAt": 3})", "null", ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"createdAt":3,"name":"n","updatedAt":9}}}})"},
      {"caller options are carried", "Open", nullptr, R"({"a": 1})", R"({"b": "x"})", R"({"upsert": false, "returnDocument": "before"})",
       ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Open","filter":{"a":1},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"before","upsert":false},"source":"default","update":{"$set":{"b":"x"}}}})"},
      {"raw operators skip the empty test", "Open", nullptr, R"({"a": 1})", R"({"$inc": {"count": 1}})", "null",
       ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Open","filter":{"a":1},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$inc":{"count":1}}}})"},
      {"guarded field under $inc is dropped", "Account", writes_test::kEditor, R"({"_id": "a1"})",
       R"({"$inc": {"salary": 1000}})", "null", ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$inc":{},"$set":{"updatedAt":9}}}})"},
      {"only _id: nothing to update", "Open", nullptr, R"({"a": 1})", R"({"_id": 5})", "null", ProbeState::NotProbed, nullptr,
       "没有提供要更新的字段"},
      {"probe answers are ignored when the role decides", "Account", writes_test::kEditor, R"({"_id": "a1"})",
       R"({"name": "n"})", "null", ProbeState::ProbedNotFound, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"name":"n","updatedAt":9}}}})"},
  };
  for (const auto& c : cases) run(reg, c);
}

// The two-call exchange of a writer admitted only as creator; the write itself is narrowed to the
// writer's documents, so a condition matching several documents touches only the writer's own.
TEST(PlanUpdate, CreatorProbeExchange) {
  const Registry reg = make_registry();
  const char* cond = R"({"title": "t"})";
  // The probe is asked for before the data is read, so even an _id-only update gets it. A probe
  // document sent with NotProbed asks again, since the state, not the document, says a probe ran.
  // Once the member's own document is found, the filter becomes $and of the condition and
  // createdBy u1, with no updatedAt on Note. Another user's document, no document, and a guest all
  // get the write permission error, the guest without any probe.
  const UpdateCase cases[] = {
      {"first call asks for the probe before looking at the data", "Note", writes_test::kMember, cond, R"({"_id": 1})", "null",
       ProbeState::NotProbed, nullptr,
       R"({"needsProbe":{"collection":"Note","filter":{"title":"t"},"kind":"findOne","namespace":null,
           "projection":{"_id":1,"createdBy":1},"source":"default"}})"},
      {"a document without a report asks again", "Note", writes_test::kMember, cond, R"({"title": "u"})", "null",
       ProbeState::NotProbed, kMineDoc,
       R"({"needsProbe":{"collection":"Note","filter":{"title":"t"},"kind":"findOne","namespace":null,
           "projection":{"_id":1,"createdBy":1},"source":"default"}})"},
      {"own document: planned, filter narrowed to the creator", "Note", writes_test::kMember, cond, R"({"title": "u"})", "null",
       ProbeState::ProbedFound, kMineDoc,
       R"({"command":{"collection":"Note","filter":{"$and":[{"title":"t"},{"createdBy":"u1"}]},"kind":"findOneAndUpdate",
           "namespace":null,"options":{"returnDocument":"after"},"source":"default","update":{"$set":{"title":"u"}}}})"},
      {"another user's document", "Note", writes_test::kMember, cond, R"({"title": "u"})", "null",
       ProbeState::ProbedFound, kTheirsDoc, "ERR_PERMISSION:无写入权限"},
      {"probe found nothing", "Note", writes_test::kMember, cond, R"({"title": "u"})", "null",
       ProbeState::ProbedNotFound, nullptr, "ERR_PERMISSION:无写入权限"},
      {"guest never reaches the probe", "Note", writes_test::kGuest, cond, R"({"title": "u"})", "null",
       ProbeState::NotProbed, nullptr, "ERR_PERMISSION:无写入权限"},
      {"no context: unrestricted, no narrowing", "Note", nullptr, cond, R"({"title": "u"})", "null",
       ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Note","filter":{"title":"t"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"title":"u"}}}})"},
  };
  for (const auto& c : cases) run(reg, c);
}

// An option the update does not take is refused on the first call, before a probe is asked for, and
// whoever the caller is: an upsert through plan_update would insert the condition's fields unchecked.
TEST(PlanUpdate, OptionsThatWouldWidenTheWriteAreRefusedFirst) {
  const Registry reg = make_registry();
  const std::string never_upserts =
      "plan_update 不做 upsert（options.upsert 只能是 false，实际 true）：找不到时要插入请改用 plan_upsert，"
      "新文档须通过它的全部检查";
  // The same upsert refusal comes whether the caller is creator-only before or after a probe, a
  // role writer, or without a context.
  const UpdateCase cases[] = {
      {"creator-only writer: refused instead of probed", "Note", writes_test::kMember, R"({"_id": "n9", "createdBy": "u2"})",
       R"({"title": "x"})", R"({"upsert": true})", ProbeState::NotProbed, nullptr, never_upserts},
      {"after a probe that found its own document", "Note", writes_test::kMember, R"({"_id": "n1"})", R"({"title": "x"})",
       R"({"upsert": true})", ProbeState::ProbedFound, kMineDoc, never_upserts},
      {"a role writer", "Account", writes_test::kEditor, R"({"_id": "a1"})", R"({"name": "n"})", R"({"upsert": true})",
       ProbeState::NotProbed, nullptr, never_upserts},
      {"no context", "Open", nullptr, R"({"a": 1})", R"({"b": "x"})", R"({"upsert": true})", ProbeState::NotProbed, nullptr,
       never_upserts},
      {"a sort naming a field", "Account", writes_test::kEditor, R"({"name": "n"})", R"({"name": "m"})",
       R"({"sort": {"salary": -1}})", ProbeState::NotProbed, nullptr,
       "plan_update 不接受选项 \"sort\"（只接受 returnDocument、upsert）"},
      {"a projection", "Open", nullptr, R"({"a": 1})", R"({"b": "x"})", R"({"projection": {"a": 1}})", ProbeState::NotProbed,
       nullptr, "plan_update 不接受选项 \"projection\"（只接受 returnDocument、upsert）"},
  };
  for (const auto& c : cases) run(reg, c);
}

// A caller's own "$set" to null writes null under a context, as it does without one; plain data
// leaves its null fields out, and a null "createdBy" of a writer held to its own id is never written.
TEST(PlanUpdate, ASetToNullIsWrittenUnderAContext) {
  const Registry reg = make_registry();
  // Inside a caller's $set a null is written, while plain data drops nulls. A creator-only
  // writer's null createdBy vanishes from $set though its null title stays, yet kInternal writes
  // createdBy null.
  const UpdateCase cases[] = {
      {"editor's own $set to null, guarded field left out", "Account", writes_test::kEditor, R"({"_id": "a1"})",
       R"({"$set": {"name": null, "salary": null, "email": "e"}})", "null", ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"email":"e","name":null,"updatedAt":9}}}})"},
      {"plain data leaves null fields out", "Account", writes_test::kEditor, R"({"_id": "a1"})",
       R"({"name": null, "email": "e"})", "null", ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"email":"e","updatedAt":9}}}})"},
      {"a creator's null createdBy is not written", "Note", writes_test::kMember, R"({"title": "t"})",
       R"({"$set": {"title": null, "createdBy": null}})", "null", ProbeState::ProbedFound, kMineDoc,
       R"({"command":{"collection":"Note","filter":{"$and":[{"title":"t"},{"createdBy":"u1"}]},"kind":"findOneAndUpdate",
           "namespace":null,"options":{"returnDocument":"after"},"source":"default","update":{"$set":{"title":null}}}})"},
      {"an internal context writes its null createdBy", "Account", writes_test::kInternal, R"({"_id": "a1"})",
       R"({"$set": {"createdBy": null}})", "null", ProbeState::NotProbed, nullptr,
       R"({"command":{"collection":"Account","filter":{"_id":"a1"},"kind":"findOneAndUpdate","namespace":null,
           "options":{"returnDocument":"after"},"source":"default","update":{"$set":{"createdBy":null,"updatedAt":9}}}})"},
  };
  for (const auto& c : cases) run(reg, c);
}

TEST(PlanUpdate, ConditionsThatConstrainNothingAreRefused) {
  Registry reg = make_registry();
  // Each condition that matches every document is refused as a bulk write, even without a context,
  // with the same text for all.
  for (const char* cond : {"null", "{}", "[]", R"({"$and": [{}]})", R"({"$or": [{"a": 1}, {"$and": [{}]}]})", R"({"tags": []})"}) {
    const UpdateCase c{cond, "Open", nullptr, cond, R"({"b": "x"})", "null", ProbeState::NotProbed, nullptr,
                       "ERR_PERMISSION:无批量写入权限"};
    run(reg, c);
  }
  // The errors show the check order: schema lookup first, then validation of empty groups, then
  // the bulk test.
  const UpdateCase ordered[] = {
      {"empty groups are a validation error first", "Open", nullptr, R"({"$or": []})", "{}", "null", ProbeState::NotProbed,
       nullptr, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
      {"the lookup comes before validation", "Nobody", nullptr, R"({"$or": []})", "{}", "null", ProbeState::NotProbed,
       nullptr, "Schema 未注册: Nobody"},
  };
  for (const auto& c : ordered) run(reg, c);
}

struct RemoveCase {
  const char* name;
  const char* model;
  const char* ctx;
  const char* condition;
  ProbeState probe;
  const char* probe_doc;
  std::string want;
};

TEST(PlanRemove, ArchiveFindAndDelete) {
  Registry reg = make_registry();
  // Log has no timestamps, and its archive LogDeleted lives in log_graveyard: the archive is found
  // by the model's name plus Deleted, and its collection comes from that archive model.
  ASSERT_TRUE(reg.register_(J(R"({"name": "Log", "timestamps": false})")).has_value());
  ASSERT_TRUE(reg.register_(J(R"({"name": "LogDeleted", "collection": "log_graveyard"})")).has_value());
  // A plan holds the archive collection, a find over the model and a deleteMany, both on the same
  // filter. OpenDeleted has no archive of its own, so archiveCollection and findCommand are null
  // and only the delete remains. Creator-only removes narrow both find and delete. Blank
  // conditions are refused before permission is judged, for a guest and even for kInternal. A
  // guest with a real condition gets the delete permission error.
  const RemoveCase cases[] = {
      {"archived model: find on the model itself, the archive's collection", "Open", writes_test::kEditor, R"({"a": 1})",
       ProbeState::NotProbed, nullptr,
       R"({"archiveCollection":"Open_deleted",
           "deleteCommand":{"collection":"Open","filter":{"a":1},"kind":"deleteMany","namespace":null,"source":"default"},
           "findCommand":{"collection":"Open","filter":{"a":1},"kind":"find","namespace":null,"projection":null,"source":"default"}})"},
      {"an archive model has no archive of its own", "OpenDeleted", nullptr, R"({"a": 1})", ProbeState::NotProbed, nullptr,
       R"({"archiveCollection":null,
           "deleteCommand":{"collection":"Open_deleted","filter":{"a":1},"kind":"deleteMany","namespace":null,"source":"default"},
           "findCommand":null})"},
      {"the archive is found by its name", "Log", nullptr, R"({"a": 1})", ProbeState::NotProbed, nullptr,
       R"({"archiveCollection":"log_graveyard",
           "deleteCommand":{"collection":"Log","filter":{"a":1},"kind":"deleteMany","namespace":null,"source":"default"},
           "findCommand":{"collection":"Log","filter":{"a":1},"kind":"find","namespace":null,"projection":null,"source":"default"}})"},
      {"creator-only: probe first", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::NotProbed, nullptr,
       R"({"needsProbe":{"collection":"Note","filter":{"a":1},"kind":"findOne","namespace":null,
           "projection":{"_id":1,"createdBy":1},"source":"default"}})"},
      {"creator-only: find and delete narrowed to the creator", "Note", writes_test::kMember, R"({"a": 1})",
       ProbeState::ProbedFound, kMineDoc,
       R"({"archiveCollection":"Note_deleted",
           "deleteCommand":{"collection":"Note","filter":{"$and":[{"a":1},{"createdBy":"u1"}]},"kind":"deleteMany","namespace":null,"source":"default"},
           "findCommand":{"collection":"Note","filter":{"$and":[{"a":1},{"createdBy":"u1"}]},"kind":"find","namespace":null,"projection":null,"source":"default"}})"},
      {"creator-only: another user's document", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedFound,
       kTheirsDoc, "ERR_PERMISSION:无删除权限"},
      {"creator-only: not found", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedNotFound, nullptr,
       "ERR_PERMISSION:无删除权限"},
      {"blank before permission, even for a guest", "Open", writes_test::kGuest, "{}", ProbeState::NotProbed, nullptr,
       "ERR_PERMISSION:无批量写入权限"},
      {"blank even internally", "Open", writes_test::kInternal, R"({"$and": [{}]})", ProbeState::NotProbed, nullptr,
       "ERR_PERMISSION:无批量写入权限"},
      {"guest", "Open", writes_test::kGuest, R"({"a": 1})", ProbeState::NotProbed, nullptr, "ERR_PERMISSION:无删除权限"},
  };
  // The probe document, when given, is parsed here and outlives the plan_remove call that reads
  // it.
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    const Json doc = c.probe_doc ? J(c.probe_doc) : Json();
    expect_outcome(plan_remove(c.model, reg, ctx, J(c.condition), c.probe, c.probe_doc ? &doc : nullptr), c.want, c.name);
  }
  // A lone $comment also constrains nothing, so it is refused like null, [] and a field tested
  // against [].
  for (const char* cond : {"null", "[]", R"({"tags": []})", R"({"$comment": "every document"})"})
    expect_outcome(plan_remove("Open", reg, std::nullopt, J(cond), ProbeState::NotProbed, nullptr),
                   "ERR_PERMISSION:无批量写入权限", cond);
  // An empty group is refused by the condition check, which runs first.
  expect_outcome(plan_remove("Open", reg, std::nullopt, J(R"({"$and": []})"), ProbeState::NotProbed, nullptr),
                 "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", "empty group");
  // A null element in a group is refused by the condition check rather than read as no filter.
  expect_outcome(plan_remove("Open", reg, std::nullopt, J(R"({"$or": [null, {"name": "A"}]})"), ProbeState::NotProbed, nullptr),
                 "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）", "null in a group");
}

TEST(PlanArchiveDocs, StampsEveryDocumentIntoTheArchive) {
  Registry reg = make_registry();
  reg.require_context = true;  // takes no context
  // Each document gets deletedAt 9, overwriting an earlier value, and a non-object becomes an
  // object holding only deletedAt. All go into the archive's collection as one insertMany with
  // upsertById. An empty list or a non-array plans no command. The archive is looked up as the
  // name plus Deleted, so an unknown model and an archive model both fail naming that archive.
  struct Case {
    const char* name;
    const char* model;
    const char* docs;
    std::string want;
  } cases[] = {
      {"deletedAt replaces any earlier value; a non-object becomes {}", "Open",
       R"([{"_id": "o1", "deletedAt": 1, "a": 2}, "text"])",
       R"({"command":{"collection":"Open_deleted","docs":[{"_id":"o1","a":2,"deletedAt":9},{"deletedAt":9}],
           "kind":"insertMany","namespace":null,"source":"default","upsertById":true}})"},
      {"nothing to archive plans nothing", "Open", "[]", R"({"command":null})"},
      {"a non-array holds no documents", "Open", R"({"_id": "o1"})", R"({"command":null})"},
      {"no archive model", "OpenDeleted", R"([{}])", "Schema 未注册: OpenDeletedDeleted"},
      {"unknown model names its archive", "Nobody", "[]", "Schema 未注册: NobodyDeleted"},
  };
  for (const auto& c : cases) expect_outcome(plan_archive_docs(c.model, reg, J(c.docs), 9), c.want, c.name);
}

}  // namespace
}  // namespace quarnel
