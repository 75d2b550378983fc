// Filters that stress the translation run on real SQLite, PostgreSQL and MariaDB, each compared with the
// documents the independent evaluator (mingo) selects from the same documents: long logical groups and
// value lists, malformed groups, values of another JSON type than their column, and the MariaDB details
// of JSON paths, numbers and strings.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "server_fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace nlohmann::literals;

using harness::join;

class ServerFilters : public OnServer {
 protected:
  void SetUp() override { open({{"User", users()}}); }

  // The ids a find selects on the server, or the error.
  std::string on_server(const Json& filter) {
    auto found = run(command("find", "users", {{"filter", filter}, {"projection", {{"_id", 1}}}}));
    return found ? join(harness::ids(found->docs)) : found.error();
  }

  // The ids mingo selects from the same documents, in id order.
  static std::string by_mingo(const std::vector<Json>& docs, const Json& filter) {
    auto matched = ::quarnel::testing::mingo::aggregate(Json{{"docs", docs}}, "docs", Json::array({{{"$match", filter}}}));
    if (!matched) return matched.error();
    std::vector<std::string> ids = harness::ids(*matched);
    std::ranges::sort(ids);
    return join(ids);
  }

  // The server selects what mingo selects, and what is written down here.
  void expect_selects(const Json& filter, const std::string& ids, const std::vector<Json>& docs = users()) {
    std::string label = filter.dump().substr(0, 200);
    EXPECT_EQ(by_mingo(docs, filter), ids) << label;
    EXPECT_EQ(on_server(filter), ids) << label;
  }
};

TEST_P(ServerFilters, LongGroupsAndListsRun) {
  QUARNEL_REQUIRE_MINGO();
  Json ages = Json::array(), names = Json::array(), nor = Json::array();
  for (int i = 0; i < 10000; ++i) {
    ages.push_back({{"age", i}});
    names.push_back("n" + std::to_string(i));
    nor.push_back({{"score", {{"$gt", 100 + i}}}});
  }
  names.back() = "Bob";
  expect_selects({{"$or", ages}}, "u1,u2,u4,u5,u6");
  expect_selects({{"name", {{"$in", names}}}}, "u5");
  expect_selects({{"name", {{"$nin", names}}}}, "u1,u2,u3,u4,u6,u7");
  expect_selects({{"$nor", nor}, {"$and", Json::array({{{"age", {{"$in", Json::array({10, 30})}}}}})}}, "u1,u5");
  // 90 keys into the JSON column in one filter, beside a long group of them.
  Json paths = {{"meta.level", 5}};
  Json any = Json::array();
  for (int i = 0; i < 90; ++i) {
    paths["meta.k" + std::to_string(i)] = {{"$exists", false}};
    any.push_back({{"meta.k" + std::to_string(i), i}});
  }
  expect_selects(paths, "u1");
  any.push_back({{"meta.flag", true}});
  expect_selects({{"$or", any}}, "u5");
}

TEST_P(ServerFilters, MalformedGroupsNeverWidenAStatement) {
  struct Case {
    const char* filter;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"$and": []})", "$and 需要非空数组"},
           {R"({"$or": []})", "$or 需要非空数组"},
           {R"({"$or": [null, {"name": "Ann"}]})", "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
           {R"({"$and": [null]})", "$and 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
           {R"({"$nor": {"name": "Ann"}})", "$nor 需要数组"},
           {R"({"age": 30, "$or": [{"name": "Ann"}, "x"]})", "$or 的元素必须是条件对象：第 2 个是 string（拒绝静默按「无过滤」处理）"},
       }) {
    Json filter = Json::parse(c.filter);
    for (const char* kind : {"find", "countDocuments", "deleteMany"}) {
      auto out = run(command(kind, "users", {{"filter", filter}}));
      EXPECT_EQ(out ? out->rows.dump() : out.error(), c.error) << kind << " " << c.filter;
    }
    auto updated = run(command("updateMany", "users", {{"filter", filter}, {"update", R"({"$set": {"name": "X"}})"_json}}));
    EXPECT_EQ(updated ? updated->rows.dump() : updated.error(), c.error) << c.filter;
  }
  EXPECT_EQ(on_server(nullptr), "u1,u2,u3,u4,u5,u6,u7");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerFilters, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

}  // namespace
}  // namespace quarnel::sql
