/*
 * Tests how paging arguments become a page number and size, and how plan_query_with_count turns
 * them into a planned query plus a count command. resolve_page takes either the page/pageSize
 * params or the query's own skip and limit arguments and caps the size, and page_number writes
 * that page as JSON. The CountedQuery fixture registers the blog models, plans each case, checks
 * the caller's params come back unchanged, and compares the plan's JSON form or its error text.
 * Later tests run a plan on the document evaluator and check which refusal comes first.
 */
#include <gtest/gtest.h>

#include "command/paging.hpp"
#include "pipeline/gql.hpp"
#include "plan_fixture.hpp"
#include "plan_road.hpp"

namespace quarnel {
namespace {

using namespace testing;

// Any page or pageSize key, even a null one, selects page mode over skip and limit. In page mode
// the page is floored and a negative page becomes 0, while the size is capped by max but has no
// lower bound. In skip mode page = skip ÷ limit: k 25 with n 10 gives 2. Without a limit the size
// is 50 and the quotient is not rounded, so k 30 gives 0.6. A textual skip loses its fraction
// first, so "100.9" gives 100 ÷ 50 = 2. A string "0" limit gives 10 ÷ 0, which page_number writes
// as 0.
TEST(ResolvePage, PageModeAndSkipMode) {
  struct Case {
    const char* name;
    const char* gql;
    const char* params;
    const char* want;
    // Defaults to kMaxPageSize. The last case passes kMaxText2QueryPageSize instead, which cuts a
    // size of 5000 to 1000.
    double max = kMaxPageSize;
  } cases[] = {
      {"page and size", "Q { a }", R"({"page": 2, "pageSize": 20})", R"({"page":2,"pageSize":20})"},
      {"a negative page is 0", "Q { a }", R"({"page": -1})", R"({"page":0,"pageSize":50})"},
      {"a fraction is cut down", "Q { a }", R"({"page": 1.7})", R"({"page":1,"pageSize":50})"},
      {"a null page still means page mode", "Q(skip: @k, limit: @n) { a }", R"({"page": null, "k": 5, "n": 5})",
       R"({"page":0,"pageSize":50})"},
      {"page size capped at 5000", "Q { a }", R"({"pageSize": 10000})", R"({"page":0,"pageSize":5000})"},
      {"no lower bound on the size", "Q { a }", R"({"pageSize": -5})", R"({"page":0,"pageSize":-5})"},
      {"a size given as text keeps its fraction", "Q { a }", R"({"pageSize": "2.5"})", R"({"page":0,"pageSize":2.5})"},
      {"page mode wins over skip and limit", "Q(skip: @k, limit: @n) { a }", R"({"pageSize": 0, "k": 5, "n": 5})",
       R"({"page":0,"pageSize":0})"},
      {"skip and limit give the page", "Q(skip: @k, limit: @n) { a }", R"({"k": 25, "n": 10})", R"({"page":2,"pageSize":10})"},
      // The page starts where the skip asks, not at the start of the page it falls in.
      {"skip without a limit argument", "Q(skip: @k) { a }", R"({"k": 30})", R"({"page":0.6,"pageSize":50})"},
      {"skip without a limit, a whole position", "Q(skip: @k, limit: @n) { a }", R"({"k": "100.9", "n": null})",
       R"({"page":2,"pageSize":50})"},
      {"no arguments at all", "Q { a }", "{}", R"({"page":0,"pageSize":50})"},
      {"a negative skip gives a negative page", "Q(skip: @k, limit: @n) { a }", R"({"k": -10, "n": 5})",
       R"({"page":-2,"pageSize":5})"},
      {"a truthy limit of 0 divides by zero: written as 0", "Q(skip: @k, limit: @n) { a }", R"({"k": 10, "n": "0"})",
       R"({"page":0,"pageSize":0})"},
      {"a falsy limit gives page 0", "Q(skip: @k, limit: @n) { a }", R"({"k": 10, "n": 0})", R"({"page":0,"pageSize":0})"},
      {"the text2query cap", "Q { a }", R"({"pageSize": 5000})", R"({"page":0,"pageSize":1000})", kMaxText2QueryPageSize},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast.has_value()) << c.name;
    // Both sides are dumped from parsed Json, so key order and number spelling in the expected
    // text do not have to match the output's.
    EXPECT_EQ(resolve_page(*ast, J(c.params), c.max).to_value().dump(), J(c.want).dump()) << c.name;
  }
}

// Whole finite values, including -0.0 and 2^53, dump as integers. Other finite values stay
// doubles, and infinity and NaN are written as 0.
TEST(PageNumber, WholeNumbersAsIntegersOthersAsDoubles) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {{2, "2"}, {-0.0, "0"}, {-3, "-3"}, {2.5, "2.5"}, {9007199254740992.0, "9007199254740992"},
               {1e300, "1e+300"}, {std::numeric_limits<double>::infinity(), "0"},
               {std::numeric_limits<double>::quiet_NaN(), "0"}};
  for (const auto& c : cases) EXPECT_EQ(page_number(c.value).dump(), c.want) << c.value;
}

// ctx is nullptr when the planner gets no context. want holds either the plan's JSON or, when it
// does not start with '{', the error text.
struct CountCase {
  const char* name;
  const char* gql;
  const char* params;
  const char* ctx;
  const char* want;
};

class CountedQuery : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_blog(reg); }

  // The params are parsed once and compared after planning with a fresh parse. The planner adds
  // internal skip and limit bindings to its AST, and this check shows it does that without writing
  // into the caller's object.
  void expect(std::initializer_list<CountCase> cases) {
    for (const auto& c : cases) {
      const Json params = J(c.params);
      auto plan = plan_query_with_count(c.gql, params, reg, c.ctx ? ctx_of(c.ctx) : std::nullopt);
      EXPECT_EQ(params.dump(), J(c.params).dump()) << c.name << ": the caller's params changed";
      std::string got = plan ? plan->to_value().dump() : plan.error();
      // Only the first character decides whether want is normalised as JSON or compared as raw
      // error text.
      EXPECT_EQ(got, c.want[0] == '{' ? J(c.want).dump() : std::string(c.want)) << c.name;
    }
  }

  Registry reg;
};

// In page mode, page 2 with size 20 plans $skip 40 and $limit 20, and the AST binds skip and limit
// to internal names. In skip mode, k 25 with n 10 is reported as page 2 and planned as $skip 20,
// so the skip is rounded down to whole pages while the AST keeps @k and @n. The count command
// reuses the filter without skip or limit. For a creator-narrowed Note it counts with $and of the
// empty condition and the owner condition, while the find uses the owner condition alone.
TEST_F(CountedQuery, PlansThePageAndTheCount) {
  const char* creator = R"({"userId": "u1", "roles": ["user"]})";
  expect({
      {"page mode adds skip and limit arguments", "Comment(condition: @c) { body }",
       R"({"page": 2, "pageSize": 20, "c": {"postId": "p"}})", nullptr, R"json({"collection":"Comment","commands":[{"collection":"Comment","kind":"aggregate","namespace":null,"pipeline":[{"$match":{"postId":"p"}},{"$skip":40},{"$limit":20},{"$project":{"_id":1,"body":1}}],"source":"default"}],"countCommand":{"collection":"Comment","filter":{"postId":"p"},"kind":"countDocuments","namespace":null,"source":"default"},"mode":"aggregate","page":2,"pageSize":20,"postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"condition":"@c","limit":"@__core_page_limit__","skip":"@__core_page_skip__"},"relations":{}},"inject":null},"sort":null})json"},
      {"skip mode rounds the skip down to whole pages", "Comment(skip: @k, limit: @n) { body }",
       R"({"k": 25, "n": 10})", nullptr, R"json({"collection":"Comment","commands":[{"collection":"Comment","kind":"aggregate","namespace":null,"pipeline":[{"$skip":20},{"$limit":10},{"$project":{"_id":1,"body":1}}],"source":"default"}],"countCommand":{"collection":"Comment","filter":{},"kind":"countDocuments","namespace":null,"source":"default"},"mode":"aggregate","page":2,"pageSize":10,"postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"limit":"@n","skip":"@k"},"relations":{}},"inject":null},"sort":null})json"},
      {"the count takes the owner condition beside an empty one", "Note(condition: @c) { text }", R"({"c": null})",
       creator, R"json({"collection":"Note","commands":[{"collection":"Note","filter":{"createdBy":"u1"},"kind":"find","namespace":null,"projection":{"_id":1,"text":1},"source":"default"}],"countCommand":{"collection":"Note","filter":{"$and":[{},{"createdBy":"u1"}]},"kind":"countDocuments","namespace":null,"source":"default"},"mode":"find","page":0,"pageSize":50,"postprocess":{"ast":{"fields":["text"],"model":"Note","params":{"condition":"@c"},"relations":{}},"inject":null},"sort":null})json"},
  });
}

// The skip is planned as 9007199254740992 (2^53). An infinite page is still reported as 0 by
// page_number, while 1e300 is reported as 1e300.
TEST_F(CountedQuery, OutOfRangePagingSaturatesInTheQuery) {
  // The reported page keeps its own number form; the skip and limit planned never fall back to 0.
  struct Case {
    const char* name;
    const char* gql;
    const char* params;
    const char* stages;
    const char* page;
  } cases[] = {
      {"an infinite page stays past the end", "Comment { body }", R"({"page": "inf", "pageSize": 10})",
       R"([{"$skip":9007199254740992},{"$limit":10}])", R"({"page":0,"pageSize":10})"},
      {"a huge page saturates its skip", "Comment { body }", R"({"page": "1e300", "pageSize": 10})",
       R"([{"$skip":9007199254740992},{"$limit":10}])", R"({"page":1e300,"pageSize":10})"},
      {"an infinite skip without a limit stays past the end", "Comment(skip: @k) { body }", R"({"k": "1e400"})",
       R"([{"$skip":9007199254740992}])", R"({"page":0,"pageSize":50})"},
  };
  for (const auto& c : cases) {
    auto plan = plan_query_with_count(c.gql, J(c.params), reg, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    const Json value = std::move(*plan).to_value();
    // The first command's pipeline is copied so that its last stage can be dropped, leaving only
    // the paging stages to compare.
    Json stages = value.at("commands").at(0).at("pipeline");
    stages.erase(stages.size() - 1);  // the closing $project
    EXPECT_EQ(stages.dump(), J(c.stages).dump()) << c.name;
    // Only page and pageSize are taken from the plan, which makes the expected object small.
    EXPECT_EQ((Json{{"page", value.at("page")}, {"pageSize", value.at("pageSize")}}).dump(), J(c.page).dump())
        << c.name;
  }
}

// Neither store runs a negative skip or a limit below 1, and a page of nothing never ends a paging
// loop: the planner refuses them, whichever way the page was asked for.
TEST_F(CountedQuery, RefusesPagesTheStoresCannotRun) {
  // Each string is the prefix of one refusal: the first for the size, the second for the page.
  // Each case appends the offending value as the planner writes it, for example -Infinity, 0.5, or
  // -0.02 for a skip of -1 over the default 50.
  const std::string size = "query_with_count 的每页条数必须不小于 1（pageSize，或 limit），收到 ";
  const std::string page = "query_with_count 的页码不能为负（page，或 skip ÷ limit），收到 ";
  expect({
      {"page size 0", "Comment { body }", R"({"pageSize": 0})", nullptr, (size + "0").c_str()},
      {"a negative page size", "Comment { body }", R"({"page": 2, "pageSize": -5})", nullptr, (size + "-5").c_str()},
      {"a fraction below 1", "Comment { body }", R"({"pageSize": "0.5"})", nullptr, (size + "0.5").c_str()},
      {"an infinitely negative size", "Comment { body }", R"({"pageSize": "-inf"})", nullptr, (size + "-Infinity").c_str()},
      {"a limit of 0", "Comment(skip: @k, limit: @n) { body }", R"({"k": 10, "n": 0})", nullptr, (size + "0").c_str()},
      {"a truthy limit of 0", "Comment(skip: @k, limit: @n) { body }", R"({"k": 10, "n": "0"})", nullptr,
       (size + "0").c_str()},
      {"a negative skip", "Comment(skip: @k, limit: @n) { body }", R"({"k": -10, "n": 5})", nullptr, (page + "-2").c_str()},
      {"a hugely negative skip", "Comment(skip: @k, limit: @n) { body }", R"({"k": "-1e400", "n": 10})", nullptr,
       (page + "-Infinity").c_str()},
      {"a negative skip without a limit", "Comment(skip: @k) { body }", R"({"k": -1})", nullptr, (page + "-0.02").c_str()},
      {"the bounds before the gate", "Vault { postId }", R"({"pageSize": 0})", R"({"roles": ["user"]})",
       (size + "0").c_str()},
  });
}

// A skip without a limit returns every document after the skip, run on the document evaluator; the
// page reported starts there and nothing is left after it. Under text2query the root limit makes
// the window.
TEST_F(CountedQuery, SkipWithoutLimitSkipsAsAsked) {
  QUARNEL_REQUIRE_MINGO();
  const Json comments = J(R"({"Comment": [{"_id": "c1", "body": "a"}, {"_id": "c2", "body": "b"},
      {"_id": "c3", "body": "c"}, {"_id": "c4", "body": "d"}, {"_id": "c5", "body": "e"}]})");
  // The page is skip ÷ size unrounded, so k 3 reports 0.06 with size 50 and 0.003 with the
  // text2query size of 1000. has_more(total) is false whenever nothing lies past the page. Without
  // a limit nothing does, so even a total of 500 gives false. Under text2query the window is skip
  // 3 plus 1000 rows, so a total of 1004 leaves one more and 1003 leaves none. Sorting descending
  // with k 1 skips "e".
  struct Case {
    const char* name;
    bool text2query;
    const char* params;
    const char* docs;
    const char* page;
    double total;
    bool more;
  } cases[] = {
      {"from the fourth", false, R"({"k": 3, "s": {"body": 1}})", R"([{"_id":"c4","body":"d"},{"_id":"c5","body":"e"}])",
       R"({"page":0.06,"pageSize":50})", 500, false},
      {"descending", false, R"({"k": 1, "s": {"body": -1}})",
       R"([{"_id":"c4","body":"d"},{"_id":"c3","body":"c"},{"_id":"c2","body":"b"},{"_id":"c1","body":"a"}])",
       R"({"page":0.02,"pageSize":50})", 5, false},
      {"text2query: the root limit is the page", true, R"({"k": 3, "s": {"body": 1}})",
       R"([{"_id":"c4","body":"d"},{"_id":"c5","body":"e"}])", R"({"page":0.003,"pageSize":1000})", 1004, true},
      {"text2query: all of it on this page", true, R"({"k": 3, "s": {"body": 1}})",
       R"([{"_id":"c4","body":"d"},{"_id":"c5","body":"e"}])", R"({"page":0.003,"pageSize":1000})", 1003, false},
  };
  for (const auto& c : cases) {
    // reg is shared across the loop, so each case sets its profile again.
    reg.profile = c.text2query ? Profile::Text2Query : Profile::Standard;
    const MaybeContext ctx = ctx_of(R"({"roles": ["user"]})");
    auto plan = plan_query_with_count("Comment(skip: @k, sort: @s) { body }", J(c.params), reg, ctx);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->page.to_value().dump(), J(c.page).dump()) << c.name;
    EXPECT_EQ(plan->page.has_more(c.total), c.more) << c.name;
    // The plan's JSON form is run on the five comments the way a host runs it, then finished by
    // prepare_query and strip_query.
    auto docs = testing::road::run_plan(plan->to_value(), testing::road::mingo_runner(comments), reg, ctx);
    ASSERT_TRUE(docs.has_value()) << c.name << ": " << docs.error();
    EXPECT_EQ(docs->dump(), J(c.docs).dump()) << c.name;
  }
}

// require_context is on, so the gate would refuse every case. Each earlier failure (parse, unknown
// model, a relation aggregate predicate) must win over it, and the last case reaches the gate only
// because nothing before it fails.
TEST_F(CountedQuery, RefusalsComeInOrder) {
  reg.require_context = true;
  expect({
      {"parse first", "(", "{}", nullptr, "期望 id(undefined) 实际 p(() 位置 0"},
      {"then the model", "Nope { a }", "{}", nullptr, "Schema 未注册: Nope"},
      {"then relation predicates, before the gate", "Post(condition: @c) { title }",
       R"({"c": {"comments": {"$count": {"$gt": 0}}}})", nullptr,
       "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计"},
      {"then the gate", "Comment { body }", "{}", nullptr,
       "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"},
  });
}

// The skip is computed from the capped size, 3 × 1000 = 3000, not from the 5000 that was asked
// for.
TEST_F(CountedQuery, Text2QueryPagesNeverOutgrowItsRootLimit) {
  reg.profile = Profile::Text2Query;
  expect({{"page size 5000 is planned as 1000, and so is the skip", "Comment { body }",
           R"({"page": 3, "pageSize": 5000})", R"({"roles": ["user"]})", R"json({"collection":"Comment","commands":[{"collection":"Comment","kind":"aggregate","namespace":null,"pipeline":[{"$skip":3000},{"$limit":1000},{"$project":{"_id":1,"body":1}}],"source":"default"}],"countCommand":{"collection":"Comment","filter":{},"kind":"countDocuments","namespace":null,"source":"default"},"mode":"aggregate","page":3,"pageSize":1000,"postprocess":{"ast":{"fields":["body"],"model":"Comment","params":{"limit":"@__core_page_limit__","skip":"@__core_page_skip__"},"relations":{}},"inject":null},"sort":null})json"}});
}

}  // namespace
}  // namespace quarnel
