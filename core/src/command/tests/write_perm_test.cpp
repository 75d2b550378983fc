/*
 * Tests the write-permission core from the outside, table by table: how the Host's probe arguments
 * become a ProbeState, what check_write_perm decides for each model and context of the test
 * registry, and how owner_scoped_filter narrows a condition to the caller's own documents. Each
 * test builds an array of cases, runs the same calls on every row and labels a failing expectation
 * with the row's name or values. The contexts and models come from write_fixture.hpp, and the
 * expectations show that kMember writes as user "u1".
 */
#include <gtest/gtest.h>

#include "command/write_perm.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// The Host's two probe arguments as the core sees them.
TEST(WritePerm, ProbeStateFromTheHostArguments) {
  // found is absent when no probe ran; the rows show that only a true found together with a given
  // document counts as ProbedFound, that a true found without a document still reads as not found,
  // and that an absent found is NotProbed whether or not a document came.
  struct Case {
    std::optional<bool> found;
    bool doc_given;
    ProbeState want;
  } cases[] = {
      {std::nullopt, false, ProbeState::NotProbed},
      {true, false, ProbeState::ProbedNotFound},
      {false, false, ProbeState::ProbedNotFound},
      {std::nullopt, true, ProbeState::NotProbed},
      {false, true, ProbeState::ProbedNotFound},
      {true, true, ProbeState::ProbedFound},
  };
  // The streamed values identify which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(probe_state_of(c.found, c.doc_given), c.want) << c.found.value_or(-1) << c.doc_given;
}

// Flattens a WriteCheck into one comparable string: a denial carries its message and a probe
// request its JSON text, so each row states the whole outcome in a single expected value.
std::string describe(const WriteCheck& check) {
  switch (check.kind) {
    case WriteCheck::Allowed: return "allowed";
    case WriteCheck::Denied: return "denied " + check.message;
    case WriteCheck::NeedsProbe: return "probe " + check.probe.dump();
  }
  // Reached only for a kind outside the three handled above.
  return "?";
}

// Every row passes "D" as the denial message, so any refusal reads "denied D", and an empty object
// as the written data.
TEST(WritePerm, DecisionTable) {
  const Registry reg = make_registry();
  // The probe expected on a first call for Note: a findOne on the Note collection whose filter is
  // the caller's condition, projecting only _id and createdBy so the creator can be compared.
  const std::string note_probe =
      R"(probe {"collection":"Note","filter":{"a":1},"kind":"findOne","namespace":null,"projection":{"_id":1,"createdBy":1},"source":"default"})";
  // A document created by "u1", the same user whose id owner scoping adds for kMember below.
  const char* mine = R"({"_id": "n1", "createdBy": "u1"})";
  struct Case {
    const char* name;
    const char* model;
    const char* ctx;
    const char* condition;
    ProbeState probe;
    const char* probe_doc;
    std::string want;
  } cases[] = {
      {"no context is unrestricted", "Locked", nullptr, "null", ProbeState::NotProbed, nullptr, "allowed"},
      {"an internal guest is still a guest", "Open", writes_test::kGuest, R"({"a": 1})", ProbeState::NotProbed, nullptr, "denied D"},
      {"a role guest without roles is a guest", "Open", R"({"role": "guest"})", R"({"a": 1})", ProbeState::NotProbed, nullptr, "denied D"},
      {"a writer by role never probes", "Account", writes_test::kEditor, R"({"a": 1})", ProbeState::ProbedNotFound, nullptr, "allowed"},
      {"empty write list admits admins", "Locked", writes_test::kAdmin, R"({"a": 1})", ProbeState::NotProbed, nullptr, "allowed"},
      {"empty write list admits internal callers", "Locked", writes_test::kInternal, R"({"a": 1})", ProbeState::NotProbed, nullptr, "allowed"},
      {"empty write list refuses other roles", "Locked", writes_test::kEditor, R"({"a": 1})", ProbeState::NotProbed, nullptr, "denied D"},
      {"creator only: first call probes", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::NotProbed, nullptr, note_probe},
      {"creator only: {} is truthy and probes", "Note", writes_test::kMember, "{}", ProbeState::NotProbed, nullptr,
       R"(probe {"collection":"Note","filter":{},"kind":"findOne","namespace":null,"projection":{"_id":1,"createdBy":1},"source":"default"})"},
      {"creator only: a falsy condition is refused at once", "Note", writes_test::kMember, "0", ProbeState::NotProbed, nullptr, "denied D"},
      {"creator only: not found", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedNotFound, mine, "denied D"},
      {"creator only: own document", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedFound, mine, "allowed"},
      {"creator only: another user's document", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedFound,
       R"({"createdBy": "u2"})", "denied D"},
      {"creator only: createdBy must be a string", "Note", R"({"userId": "1", "roles": ["m"]})", R"({"a": 1})",
       ProbeState::ProbedFound, R"({"createdBy": 1})", "denied D"},
      {"creator only: document without createdBy", "Note", writes_test::kMember, R"({"a": 1})", ProbeState::ProbedFound,
       "{}", "denied D"},
      {"no user: never admitted as creator", "Note", R"({"userId": "", "roles": ["m"]})", R"({"a": 1})",
       ProbeState::ProbedFound, R"({"createdBy": ""})", "denied D"},
      {"no creator rule: refused", "Cover", writes_test::kMember, R"({"a": 1})", ProbeState::NotProbed, nullptr, "denied D"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    // The condition text matters to the creator rows: "null" is used for the unrestricted case,
    // "{}" is truthy and still leads to a probe with an empty filter, and "0" is falsy and is
    // refused without one.
    const Json condition = J(c.condition);
    // The probe document is parsed only when the row gives one; otherwise nullptr reaches
    // check_write_perm, as when the Host sent none.
    const Json doc = c.probe_doc ? J(c.probe_doc) : Json();
    WriteCheck got = check_write_perm(schema_of(reg, c.model), ctx, condition, "D", c.probe,
                                      c.probe_doc ? &doc : nullptr, Json::object());
    EXPECT_EQ(describe(got), c.want) << c.name;
  }
}

// Account and Note have a creator rule and Open and Cover do not; the scoping rows show that only
// a context writing through that rule is narrowed, while role writers, admins, internal callers
// and calls without a context keep the condition as given.
TEST(WritePerm, CreatorRulesAndOwnerScoping) {
  const Registry reg = make_registry();
  EXPECT_TRUE(has_creator_permission(schema_of(reg, "Account")));
  EXPECT_TRUE(has_creator_permission(schema_of(reg, "Note")));
  EXPECT_FALSE(has_creator_permission(schema_of(reg, "Open")));
  EXPECT_FALSE(has_creator_permission(schema_of(reg, "Cover")));

  struct Case {
    const char* name;
    const char* model;
    const char* ctx;
    const char* want;
  } cases[] = {
      {"creator-only writer is narrowed", "Note", writes_test::kMember, R"({"$and":[{"a":1},{"createdBy":"u1"}]})"},
      {"writer by role is not", "Account", writes_test::kEditor, R"({"a":1})"},
      {"member on a model with a role rule too", "Account", writes_test::kMember, R"({"$and":[{"a":1},{"createdBy":"u1"}]})"},
      {"admin is not", "Note", writes_test::kAdmin, R"({"a":1})"},
      {"internal is not", "Note", writes_test::kInternal, R"({"a":1})"},
      {"no context is not", "Note", nullptr, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const MaybeContext ctx = writes_test::ctx_or_none(c.ctx);
    // Both sides go through Json and dump, so spacing in the expected text does not matter.
    EXPECT_EQ(owner_scoped_filter(schema_of(reg, c.model), ctx, J(R"({"a": 1})"), Json::object()).dump(),
              J(c.want).dump())
        << c.name;
  }
}

}  // namespace
}  // namespace quarnel
