// The JSON form of the query tree: lenient reading, the shapes it refuses, and the round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/ast.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

// One row of the table. For a failing read, `written` holds the expected error text instead of a
// written tree.
struct ReadCase {
  const char* name;
  const char* input;
  const char* written;  // to_value of what was read, or the refusal text
  bool ok;
};

// Wrong member types become defaults rather than refusals. A non-string field becomes "", and the
// numeric param "limit":10 is dropped while "@c" is kept. Only a non-object Ast or RelAst is
// refused.
TEST(AstFromValue, ReadsLenientlyAndRefusesShapes) {
  const std::vector<ReadCase> cases = {
      {"empty object", R"({})", R"({"fields":[],"model":"","params":{},"relations":{}})", true},
      {"wrong member types give defaults", R"({"model":5,"fields":["a",1,null],"params":{"condition":"@c","limit":10}})",
       R"({"fields":["a","",""],"model":"","params":{"condition":"@c"},"relations":{}})", true},
      {"non-array fields, non-object params and relations", R"({"model":"U","fields":"a","params":[1],"relations":[{}]})",
       R"({"fields":[],"model":"U","params":{},"relations":{}})", true},
      {"unknown keys ignored", R"({"model":"U","extra":{"relations":5}})",
       R"({"fields":[],"model":"U","params":{},"relations":{}})", true},
      {"nested relations", R"({"model":"U","relations":{"b":{},"a":{"fields":["x"],"relations":{"c":{"params":{"limit":"@l"}}}}}})",
       R"({"fields":[],"model":"U","params":{},"relations":{"a":{"fields":["x"],"params":{},"relations":{"c":{"fields":[],"params":{"limit":"@l"},"relations":{}}}},"b":{"fields":[],"params":{},"relations":{}}}})",
       true},
      {"null", R"(null)", "Ast 必须是对象", false},
      {"array", R"([])", "Ast 必须是对象", false},
      {"string", R"("User")", "Ast 必须是对象", false},
      {"relation not an object", R"({"model":"U","relations":{"a":[]}})", "RelAst 必须是对象", false},
      {"deep relation not an object", R"({"model":"U","relations":{"a":{"relations":{"b":{"relations":{"c":null}}}}}})",
       "RelAst 必须是对象", false},
  };
  // Both sides are parsed and dumped, so the spacing and key order of the table text do not
  // matter.
  for (const auto& c : cases) {
    auto ast = Ast::from_value(Json::parse(c.input));
    ASSERT_EQ(ast.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(ast->to_value().dump(), Json::parse(c.written).dump()) << c.name;
    } else {
      // On refusal, the error text must match the row exactly.
      EXPECT_EQ(ast.error(), c.written) << c.name;
    }
  }
}

// The input lists "b" before "a", yet the relations are read back sorted by name.
TEST(AstFromValue, RelationsComeBackSortedByName) {
  auto ast = Ast::from_value(Json::parse(R"({"model":"U","relations":{"b":{},"a":{"fields":["x"]}}})"));
  ASSERT_TRUE(ast.has_value());
  ASSERT_EQ(ast->relations.size(), 2u);
  EXPECT_EQ(ast->relations[0].first, "a");
  EXPECT_EQ(ast->relations[1].first, "b");
  EXPECT_EQ(ast->relations[0].second.fields, std::vector<std::string>{"x"});
}

// Covers two cases: a non-object at the top, and a non-object one level down inside relations.
// Both give the same refusal.
TEST(RelAstFromValue, RefusesNonObjects) {
  auto rel = RelAst::from_value(Json::array());
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error(), "RelAst 必须是对象");
  auto nested = RelAst::from_value(Json::parse(R"({"relations":{"x":1}})"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "RelAst 必须是对象");
}

// The second "posts" replaces the first: its fields "second" and its sort param survive, and
// "first" is gone. Duplicate plain fields "a","a" stay as written.
TEST(AstToValue, LaterDuplicateRelationIsWritten) {
  auto ast = parse_gql("User(limit: @n) { a, a, posts { first }, name, posts(sort: @s) { second } }");
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->to_value().dump(),
            Json::parse(R"({"fields":["a","a","name"],"model":"User","params":{"limit":"@n"},"relations":{"posts":{"fields":["second"],"params":{"sort":"@s"},"relations":{}}}})")
                .dump());
}

// Each text is parsed, written with to_value, read back, and compared member by member and then as
// a whole.
TEST(AstJson, RoundTripGivesTheSameTree) {
  // Relation names in sorted order and unique, so the written form loses nothing.
  const std::vector<std::string> texts = {
      "User",
      "User(condition: @c, $limit: n, $: @e) { b, a, b, profile.city }",
      "User { author(limit: @l) { name, friends { name } }, comments(), posts { } , z }",
  };
  // The second text mixes "$limit: n" and "$: @e" params with a dotted field, so odd param keys
  // and paths must also survive the round trip.
  for (const auto& text : texts) {
    auto ast = parse_gql(text);
    ASSERT_TRUE(ast.has_value()) << text;
    auto back = Ast::from_value(ast->to_value());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->model, ast->model) << text;
    EXPECT_EQ(back->fields, ast->fields) << text;
    EXPECT_EQ(back->params, ast->params) << text;
    ASSERT_EQ(back->relations.size(), ast->relations.size()) << text;
    for (std::size_t i = 0; i < ast->relations.size(); ++i) {
      EXPECT_EQ(back->relations[i].first, ast->relations[i].first) << text;
      EXPECT_EQ(back->relations[i].second.to_value().dump(), ast->relations[i].second.to_value().dump()) << text;
    }
    EXPECT_EQ(back->to_value().dump(), ast->to_value().dump()) << text;
  }
}

// The clone is edited at three depths: a nested relation's fields, a relation's params, and the
// top params. The original must still dump to its first form, which shows that no part of the tree
// is shared.
TEST(AstClone, CopiesTheWholeTree) {
  auto ast = parse_gql("User(a: @x) { f, posts(limit: @l) { t, comments { b } } }");
  ASSERT_TRUE(ast.has_value());
  Ast copy = ast->clone();
  copy.relations[0].second.relations[0].second.fields.push_back("extra");
  copy.relations[0].second.params["limit"] = "@other";
  copy.params.clear();
  EXPECT_EQ(ast->to_value().dump(),
            Json::parse(R"({"fields":["f"],"model":"User","params":{"a":"@x"},"relations":{"posts":{"fields":["t"],"params":{"limit":"@l"},"relations":{"comments":{"fields":["b"],"params":{},"relations":{}}}}}})")
                .dump());
}

}  // namespace
}  // namespace quarnel
