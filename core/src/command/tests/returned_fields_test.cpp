// The documents a write hands back show only what the writer may read: the projection each planner
// puts into its findOneAndUpdate options, the documents inserts report under "returns", and the
// completion of a returned document, for a hostile member, an editor, an admin and no context.
#include <gtest/gtest.h>

#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/mutation.hpp"
#include "command/returned_fields.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// User: a field only admins read or write. Diary: read and written as creator (editors write by role
// but read only their own). Memo: a field read only by its creator, written by editors. Staff: a
// salary with a default only admins read or write, a pin anyone writes and only admins read, "pay"
// computed from the salary for every reader and "audit" computed for admins only.
Registry returned_registry() {
  Registry reg;
  register_all(reg, {
           R"({"name": "User", "idPrefix": "u", "timestamps": false,
               "fields": {"name": "string", "salary": {"type": "int", "read": ["admin"], "write": ["admin"]}}})",
           R"({"name": "Diary", "idPrefix": "d", "timestamps": false, "read": ["creator"], "write": ["creator", "editor"],
               "fields": {"mood": "string"}})",
           R"({"name": "Memo", "idPrefix": "m", "timestamps": false, "write": ["editor"],
               "fields": {"text": "string", "secret": {"type": "string", "read": ["creator"]}, "createdBy": "string"}})",
           R"({"name": "Staff", "idPrefix": "s", "timestamps": false,
               "fields": {"name": "string", "pin": {"type": "string", "read": ["admin"]},
                          "salary": {"type": "int", "default": 100, "read": ["admin"], "write": ["admin"]}},
               "computes": {"pay": {"type": "int", "fn": true, "depends": ["salary"]},
                            "audit": {"type": "string", "fn": true, "read": ["admin"]}}})",
       });
  return reg;
}

// The "projection" of the planned findOneAndUpdate's options, "none" without one, or the error.
std::string projection_of(const Result<Json>& plan) {
  if (!plan) return plan.error();
  const Json& options = plan->at("command").at("options");
  return options.contains("projection") ? options.at("projection").dump() : "none";
}

TEST(ReturnedFields, UpdateAndUpsertProjectWhatTheWriterMayRead) {
  const Registry reg = returned_registry();
  struct Case {
    const char* model;
    const char* ctx;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"User", kMember, R"({"salary":0})"},
           {"User", kAdmin, "none"},
           {"User", nullptr, "none"},
           // A creator-only writer changes only its own documents, so "creator" lets it read them.
           {"Diary", kMember, "none"},
           // An editor may change anyone's diary but reads only its own: "_id" alone comes back.
           {"Diary", kEditor, R"({"_id":1})"},
           {"Memo", kEditor, R"({"secret":0})"},
           {"Memo", kAdmin, "none"},
       }) {
    const MaybeContext ctx = ctx_or_none(c.ctx);
    const std::string who = std::string(c.model) + " " + (c.ctx ? c.ctx : "no context");
    const Json condition = J(R"({"_id": "k1"})");
    const Json own = J(R"({"_id": "k1", "createdBy": "u1"})");
    auto update = plan_update(c.model, reg, ctx, condition, J(R"({"name": "n", "mood": "m", "text": "t"})"),
                              J("null"), 5, ProbeState::ProbedFound, &own);
    EXPECT_EQ(projection_of(update), c.want) << "update " << who;
    auto upsert = plan_upsert(c.model, reg, ctx, condition, J(R"({"name": "n"})"), J("null"), 5, "x1");
    EXPECT_EQ(projection_of(upsert), c.want) << "upsert " << who;
  }
}

TEST(ReturnedFields, NestedUpsertStepsProjectToo) {
  const Registry reg = returned_registry();
  for (const auto& [ctx, want] : std::vector<std::pair<const char*, std::string>>{
           {kMember, R"({"salary":0})"}, {kAdmin, "none"}, {nullptr, "none"}}) {
    auto plan = plan_mutation("User", reg, ctx_or_none(ctx), J(R"({"_id": "u1", "name": "n"})"), 5, {});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(projection_of(plan->at("steps").at(0)), want) << (ctx ? ctx : "none");
  }
}

// "pay" shows the salary its function saw; "audit" shows that it ran.
class StaffFns : public FnRegistry {
 public:
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    if (fn_ref == "audit") return Json("seen");
    auto salary = input.find("salary");
    return Json("from:" + (salary == input.end() ? std::string("-") : salary->dump()));
  }
  Result<Json> call_async(std::string_view fn_ref, const Json&) override { return fail(std::string(fn_ref)); }
};

// Whether `doc` holds a field that `projection` leaves out (the exclusions, or everything but "_id").
bool shows_excluded(const Json& doc, const std::optional<Json>& projection) {
  if (!projection) return false;
  for (const auto& [key, _] : doc.items()) {
    if (projection->contains("_id") ? key != "_id" : projection->contains(key)) return true;
  }
  return false;
}

TEST(ReturnedFields, InsertsHandBackWhatTheWriterMayReadOfItsOwnDocuments) {
  const Registry reg = returned_registry();
  StaffFns fns;
  struct Case {
    const char* model;
    const char* ctx;
    const char* data;
    const char* want;
  };
  const char* staff = R"({"name": "Ann", "salary": 5000, "pin": "1234"})";
  for (const Case& c : std::vector<Case>{
           // The member never wrote a salary; its default and the pin it wrote stay out, and "pay" is
           // computed from the default, as a read by the member computes it.
           {"Staff", kMember, staff, R"({"_id": "k1", "name": "Ann", "pay": "from:100"})"},
           {"Staff", kAdmin, staff,
            R"({"_id": "k1", "audit": "seen", "name": "Ann", "pay": "from:5000", "pin": "1234", "salary": 5000})"},
           {"Staff", nullptr, staff,
            R"({"_id": "k1", "audit": "seen", "name": "Ann", "pay": "from:5000", "pin": "1234", "salary": 5000})"},
           // An inserted document carries its writer as creator: "creator" read rules admit it.
           {"Diary", kEditor, R"({"mood": "ok"})", R"({"_id": "k1", "createdBy": "e1", "mood": "ok"})"},
           {"Memo", kEditor, R"({"text": "t", "secret": "s"})",
            R"({"_id": "k1", "createdBy": "e1", "secret": "s", "text": "t"})"},
           {"User", kMember, R"({"name": "n", "salary": 9})", R"({"_id": "k1", "name": "n"})"},
           {"User", kAdmin, R"({"name": "n", "salary": 9})", R"({"_id": "k1", "name": "n", "salary": 9})"},
       }) {
    const MaybeContext ctx = ctx_or_none(c.ctx);
    const std::string who = std::string(c.model) + " " + (c.ctx ? c.ctx : "no context");
    auto one = plan_insert(c.model, reg, ctx, J(c.data), 5, "k1", &fns);
    ASSERT_TRUE(one) << who << ": " << one.error();
    EXPECT_EQ(one->at("returns"), J(c.want)) << "insert " << who;
    auto many = plan_insert_many(c.model, reg, ctx, Json::array({J(c.data), J(c.data)}), 5, {"k1", "k1"}, &fns);
    ASSERT_TRUE(many) << who << ": " << many.error();
    EXPECT_EQ(many->at("returns"), Json::array({J(c.want), J(c.want)})) << "insert many " << who;
  }
}

TEST(ReturnedFields, CompletionAddsNothingTheProjectionLeftOut) {
  const Registry reg = returned_registry();
  StaffFns fns;
  struct Case {
    const char* model;
    const char* ctx;
    const char* returned;  // what the findOneAndUpdate handed back
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"Staff", kMember, R"({"_id": "k1", "name": "Bo"})", R"({"_id": "k1", "name": "Bo", "pay": "from:100"})"},
           // A document the host did not cut to the projection is cut all the same.
           {"Staff", kMember, R"({"_id": "k1", "name": "Bo", "pin": "0", "salary": 7})",
            R"({"_id": "k1", "name": "Bo", "pay": "from:100"})"},
           {"Staff", kAdmin, R"({"_id": "k1", "name": "Bo"})",
            R"({"_id": "k1", "audit": "seen", "name": "Bo", "pay": "from:100", "pin": "", "salary": 100})"},
           {"Staff", nullptr, R"({"_id": "k1", "name": "Bo", "salary": 7})",
            R"({"_id": "k1", "audit": "seen", "name": "Bo", "pay": "from:7", "pin": "", "salary": 7})"},
           // An editor may change anyone's memo: its own is no exception, so the secret its projection
           // left out gets no default in its place.
           {"Memo", kEditor, R"({"_id": "k1", "createdBy": "e1", "text": "t"})",
            R"({"_id": "k1", "createdBy": "e1", "text": "t"})"},
           {"Diary", kEditor, R"({"_id": "k1", "createdBy": "u1", "mood": "m"})", R"({"_id": "k1"})"},
           // A creator-only writer changes only its own diaries and reads them whole.
           {"Diary", kMember, R"({"_id": "k1", "createdBy": "u1"})", R"({"_id": "k1", "createdBy": "u1", "mood": ""})"},
           {"Staff", kMember, "5", "5"},
       }) {
    const MaybeContext ctx = ctx_or_none(c.ctx);
    const std::string who = std::string(c.model) + " " + (c.ctx ? c.ctx : "no context") + " " + c.returned;
    const Schema& schema = schema_of(reg, c.model);
    const CreatorMode mode = returned_creator_mode(schema, ctx);
    auto completed = returned_document(J(c.returned), schema, ctx, mode, &fns);
    ASSERT_TRUE(completed) << who << ": " << completed.error();
    EXPECT_EQ(*completed, J(c.want)) << who;
    EXPECT_FALSE(shows_excluded(*completed, returned_projection(schema, ctx, mode))) << who;
  }
}

}  // namespace
}  // namespace quarnel
