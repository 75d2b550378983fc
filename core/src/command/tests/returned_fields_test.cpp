// The documents a write hands back show only what the writer may read: the projection each planner
// puts into its findOneAndUpdate options, for a hostile member, an editor, an admin and no context.
#include <gtest/gtest.h>

#include "command/mutation.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using writes_test::ctx_or_none;
using writes_test::J;
using writes_test::kAdmin;
using writes_test::kEditor;
using writes_test::kMember;

// User: a field only admins read or write. Diary: read and written as creator (editors write by role
// but read only their own). Memo: a field read only by its creator, written by editors.
Registry returned_registry() {
  Registry reg;
  for (const char* def : {
           R"({"name": "User", "idPrefix": "u", "timestamps": false,
               "fields": {"name": "string", "salary": {"type": "int", "read": ["admin"], "write": ["admin"]}}})",
           R"({"name": "Diary", "idPrefix": "d", "timestamps": false, "read": ["creator"], "write": ["creator", "editor"],
               "fields": {"mood": "string"}})",
           R"({"name": "Memo", "idPrefix": "m", "timestamps": false, "write": ["editor"],
               "fields": {"text": "string", "secret": {"type": "string", "read": ["creator"]}}})",
       }) {
    auto done = reg.register_(J(def));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
  }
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
    // The caller's own projection stays where the writer may read everything, and is replaced where not.
    auto update = plan_update(c.model, reg, ctx, condition, J(R"({"name": "n", "mood": "m", "text": "t"})"),
                              J(R"({"projection": {"salary": 1}})"), 5, ProbeState::ProbedFound, &own);
    EXPECT_EQ(projection_of(update), c.want == std::string("none") ? R"({"salary":1})" : c.want) << "update " << who;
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

}  // namespace
}  // namespace quarnel
