// Binding: each argument reference resolved once against the params, at every level of a query, and
// the values the planner puts in an argument's place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/ast.hpp"
#include "pipeline/bound.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

TEST(BindArgs, LooksReferencesUpInTheParams) {
  const ParamMap args = {{"condition", "@cond"}, {"bare", "cond"}, {"empty", ""}, {"wide", "\xe5\x90\x8dx"},
                         {"wide alone", "\xe5\x90\x8d"}, {"at alone", "@"}, {"nulled", "@z"}, {"missing", "@nope"}};
  const Json params = Json::parse(R"({"cond":{"a":1},"ond":2,"z":null,"":"blank","x":3})");
  struct Case {
    const char* name;
    const char* value;  // nullptr: not given
  };
  const std::vector<Case> cases = {
      {"condition", R"({"a":1})"}, {"bare", "2"},         {"empty", nullptr},  {"wide", "3"},
      {"wide alone", R"("blank")"}, {"at alone", R"("blank")"},
      {"nulled", "null"},          {"missing", nullptr}, {"absent", nullptr},
  };
  const BoundArgs bound = bind_args(args, params);
  for (const auto& c : cases) {
    const Json* value = bound.value(c.name);
    EXPECT_EQ(value ? value->dump() : "not given", c.value ? Json::parse(c.value).dump() : "not given") << c.name;
  }
  EXPECT_EQ(bound.condition.get(), &params["cond"]) << "borrowed, not copied";
  EXPECT_EQ(bind_args(args, Json::array()).condition.get(), nullptr);
}

// Arguments of one length told apart by their text, among a few and among many.
TEST(BindArgs, FindsEachArgumentAmongFewOrMany) {
  const ParamMap few = {{"sort", "@s"}, {"skip", "@k"}, {"limit", "@l"}, {"sorts", "@x"}};
  ParamMap many = few;
  for (int i = 0; i < 20; ++i) many.emplace("pad" + std::to_string(i), "@p");
  const Json params = Json::parse(R"({"s":1,"k":2,"l":3,"x":4,"p":5})");
  struct Case {
    const char* name;
    const char* few;   // nullptr: not given
    const char* many;  // nullptr: not given
  };
  const std::vector<Case> cases = {
      {"sort", "1", "1"},         {"skip", "2", "2"},        {"limit", "3", "3"}, {"sorts", "4", "4"},
      {"sor", nullptr, nullptr},  {"pad7", nullptr, "5"},    {"pad", nullptr, nullptr},
      {"", nullptr, nullptr},     {"slip", nullptr, nullptr},
  };
  auto shown_arg = [&](const ParamMap& args, const char* name) {
    const Json* value = bind_args(args, params).value(name);
    return value ? value->dump() : std::string("not given");
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_arg(few, c.name), c.few ? c.few : "not given") << c.name;
    EXPECT_EQ(shown_arg(many, c.name), c.many ? c.many : "not given") << c.name;
  }
}

// Every level of the tree is bound, each from its own references; a repeated relation keeps its own.
TEST(BindQuery, BindsEveryLevel) {
  auto ast = parse_gql(
      "Post(condition: @c, sort: @s, first: @f) { title comments(limit: @n, condition: @c) { body "
      "author(skip: @k) { name } } comments(limit: @m) { body } }");
  ASSERT_TRUE(ast);
  const Json params = Json::parse(R"({"c":{"a":1},"s":{"title":1},"f":3,"n":2,"m":null,"k":7})");
  bind_query(*ast, params);
  auto shown = [](const BoundValue& value) { return value.get() ? value.get()->dump() : std::string("none"); };
  EXPECT_EQ(shown(ast->args->condition), R"({"a":1})");
  EXPECT_EQ(shown(ast->args->sort), R"({"title":1})");
  EXPECT_EQ(shown(ast->args->limit), "none");
  EXPECT_EQ(ast->args->value("first")->dump(), "3");
  const RelAst& first = ast->relations.at(0).second;
  EXPECT_EQ(shown(first.args->limit), "2");
  EXPECT_EQ(shown(first.args->condition), R"({"a":1})");
  EXPECT_EQ(shown(first.relations.at(0).second.args->skip), "7");
  const RelAst& second = ast->relations.at(1).second;
  EXPECT_EQ(shown(second.args->limit), "null");
  EXPECT_FALSE(second.args->limit.given());

  unbind_query(*ast);
  EXPECT_EQ(ast->args->condition.get(), nullptr);
  EXPECT_EQ(ast->args->value("first"), nullptr);
  EXPECT_EQ(ast->relations.at(0).second.relations.at(0).second.args->skip.get(), nullptr);
  EXPECT_EQ(ast->relations.at(0).second.params.at("limit"), "@n") << "the references stay";
}

// A value the planner puts in an argument's place is the argument's own: a copy of the tree keeps
// its own, and the params it was bound to do not change.
TEST(BindQuery, OwnedValuesStayWithTheirTree) {
  auto ast = parse_gql("Post(condition: @c) { title }");
  ASSERT_TRUE(ast);
  const Json params = Json::parse(R"({"c":{"a":1}})");
  bind_query(*ast, params);
  ast->args.edit().condition.own(Json::parse(R"({"$and":[{"a":1},{"o":2}]})"));
  Ast copy = ast->clone();
  ast->args.edit().condition.own(Json::parse(R"({"changed":true})"));
  EXPECT_EQ(copy.args->condition.get()->dump(), R"({"$and":[{"a":1},{"o":2}]})");
  EXPECT_EQ(ast->args->condition.get()->dump(), R"({"changed":true})");
  EXPECT_EQ(params.dump(), R"({"c":{"a":1}})");
  ast->args.edit().condition.clear();
  EXPECT_FALSE(ast->args->condition.given());
}

}  // namespace
}  // namespace quarnel
