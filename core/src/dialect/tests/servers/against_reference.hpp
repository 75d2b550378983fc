// The fixture of the tests that compare a server's answers with the document store's: a fresh
// database per backend seeded with the tables' documents, and a command run on both.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "reference.hpp"

namespace quarnel::sql {

// `Registry()` and `Tables()` give the models and the documents every test of the suite reads.
template <const Registry& (*Models)(), const reference::Tables& (*Docs)()>
class AgainstReference : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_MINGO();
    auto conn = reference::seeded(*Backend::parse(GetParam()), Models(), Docs());
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
  }

  // Runs the command on the server and on the evaluator and expects the same documents: in order
  // when the command orders them totally, else sorted by "_id".
  harness::Outcome expect_same(const Json& command, bool ordered) {
    auto out = harness::run(*conn_, Models(), command);
    EXPECT_TRUE(out) << out.error() << "\n" << command.dump();
    auto want = reference::answer(Models(), Docs(), command);
    EXPECT_TRUE(want) << want.error();
    if (!out || !want) return {};
    Json got = ordered ? out->ordered : out->docs;
    Json expected = ordered ? *want : reference::by_id(*want);
    EXPECT_EQ(reference::comparable(got).dump(), reference::comparable(expected).dump()) << command.dump();
    return *out;
  }

  std::unique_ptr<db::Connection> conn_;
};

}  // namespace quarnel::sql
