// Tokenizer and parser of GQL text: the token stream, the parsed tree in query order, and the exact
// refusal texts with their token positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

// The tree in a form that keeps relation order and duplicates (the JSON form of the tree does not).
Json ordered(const std::vector<std::string>& fields, const RelList& relations, const ParamMap& params) {
  Json rels = Json::array();
  // Each relation becomes a [name, subtree] pair in list order, built by the same helper. So "User
  // { b { x } a() b { y } }" keeps three pairs b, a, b, where an object keyed by name could hold
  // only one b.
  for (const auto& [name, rel] : relations) rels.push_back(Json::array({name, ordered(rel.fields, rel.relations, rel.params)}));
  Json ps = Json::object();
  // Params are keyed by name, so this form keeps no order or repeats for them. A repeated key is
  // already settled before this point, as the "later duplicate key wins" case shows.
  for (const auto& [k, v] : params) ps[k] = v;
  return Json{{"fields", fields}, {"params", ps}, {"relations", rels}};
}

Json ordered(const Ast& ast) {
  // Only the root carries a model; nested relations share the three-member form without it.
  Json out = ordered(ast.fields, ast.relations, ast.params);
  out["model"] = ast.model;
  return out;
}

// Each token is rendered by token_to_value, which the tables below show as {"t": kind, "v": text}
// with the kinds "id", "ref" and "p".
Json tokens_json(std::string_view text) {
  Json out = Json::array();
  for (const auto& token : tokenize(text)) out.push_back(token_to_value(token));
  return out;
}

struct TokenCase {
  const char* name;
  std::string text;
  // The expected token list as JSON text.
  const char* tokens;
};

TEST(Tokenize, SplitsTextIntoKindAndText) {
  const std::vector<TokenCase> cases = {
      {"empty", "", R"([])"},
      {"only skipped characters", "12 - . # \"' é 名", R"([])"},
      {"punctuation", "(){},:", R"J([{"t":"p","v":"("},{"t":"p","v":")"},{"t":"p","v":"{"},{"t":"p","v":"}"},{"t":"p","v":","},{"t":"p","v":":"}])J"},
      {"identifier holds dollar and dot", "a.b.c $and user_id2", R"([{"t":"id","v":"a.b.c"},{"t":"id","v":"$and"},{"t":"id","v":"user_id2"}])"},
      {"reference stops at dot", "@x.y", R"([{"t":"ref","v":"@x"},{"t":"id","v":"y"}])"},
      {"reference stops at dollar", "@a$b", R"([{"t":"ref","v":"@a"},{"t":"id","v":"$b"}])"},
      {"lone at sign", "@ @@a", R"([{"t":"ref","v":"@"},{"t":"ref","v":"@"},{"t":"ref","v":"@a"}])"},
      {"leading digits skipped", "12abc", R"([{"t":"id","v":"abc"}])"},
      {"hyphen splits", "user-id", R"([{"t":"id","v":"user"},{"t":"id","v":"id"}])"},
      {"quoted word", "\"name\"", R"([{"t":"id","v":"name"}])"},
      {"identifier then reference", "a$b.c@d_1.e", R"([{"t":"id","v":"a$b.c"},{"t":"ref","v":"@d_1"},{"t":"id","v":"e"}])"},
      {"unit separator ends identifier", "ab\x1f" "cd", R"([{"t":"id","v":"ab"},{"t":"id","v":"cd"}])"},
      {"no-break space separates", "ab\u00a0cd", R"([{"t":"id","v":"ab"},{"t":"id","v":"cd"}])"},
      {"ideographic space separates", "ab\u3000cd", R"([{"t":"id","v":"ab"},{"t":"id","v":"cd"}])"},
      {"next line separates", "ab\u0085cd", R"([{"t":"id","v":"ab"},{"t":"id","v":"cd"}])"},
      {"non-ASCII letter ends identifier", "abé1c", R"([{"t":"id","v":"ab"},{"t":"id","v":"c"}])"},
      {"invalid UTF-8 bytes skipped", "a\xff\xc3(b", R"([{"t":"id","v":"a"},{"t":"p","v":"("},{"t":"id","v":"b"}])"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed and dumped again, so both sides share one serialization and
    // spacing in the table does not matter; the case name labels a failure.
    EXPECT_EQ(tokens_json(c.text).dump(), Json::parse(c.tokens).dump()) << c.name;
  }
}

struct ParseCase {
  const char* name;
  std::string text;
  const char* tree;  // ordered form, see `ordered`
};

const std::vector<ParseCase>& parse_cases() {
  // Built once as a function-local static and returned by reference, so the memo test below can
  // walk the same texts.
  static const std::vector<ParseCase> cases = {
      {"model alone", "User", R"({"fields":[],"model":"User","params":{},"relations":[]})"},
      {"model with dollar and dot", "a.B$c", R"({"fields":[],"model":"a.B$c","params":{},"relations":[]})"},
      {"fields keep order and duplicates", "User { a, b a }",
       R"({"fields":["a","b","a"],"model":"User","params":{},"relations":[]})"},
      {"repeated commas", "User { ,,a,, }", R"({"fields":["a"],"model":"User","params":{},"relations":[]})"},
      {"bare name is a field", "User { posts }", R"({"fields":["posts"],"model":"User","params":{},"relations":[]})"},
      {"empty arguments make a relation", "User { posts() }",
       R"({"fields":[],"model":"User","params":{},"relations":[["posts",{"fields":[],"params":{},"relations":[]}]]})"},
      {"empty selection makes a relation", "User { posts { } }",
       R"({"fields":[],"model":"User","params":{},"relations":[["posts",{"fields":[],"params":{},"relations":[]}]]})"},
      {"dotted field", "User { profile.name }",
       R"({"fields":["profile.name"],"model":"User","params":{},"relations":[]})"},
      {"arguments without comma", "User(a: @x b: y)",
       R"({"fields":[],"model":"User","params":{"a":"@x","b":"y"},"relations":[]})"},
      {"later duplicate key wins", "User(a: @x, a: @y)",
       R"({"fields":[],"model":"User","params":{"a":"@y"},"relations":[]})"},
      {"leading dollars removed", "User($$limit: @n, $: @e, $sort: s)",
       R"({"fields":[],"model":"User","params":{"":"@e","limit":"@n","sort":"s"},"relations":[]})"},
      {"trailing comma in arguments", "User(a: @x,)", R"({"fields":[],"model":"User","params":{"a":"@x"},"relations":[]})"},
      {"punctuation value dropped", "User(a: (, b: @y)",
       R"({"fields":[],"model":"User","params":{"b":"@y"},"relations":[]})"},
      {"digits skipped so next key is the value", "User(a: 5 b)",
       R"({"fields":[],"model":"User","params":{"a":"b"},"relations":[]})"},
      {"tail ignored", "User(a: @x) { b } trailing tokens )(",
       R"({"fields":["b"],"model":"User","params":{"a":"@x"},"relations":[]})"},
      {"root pipeline allowed", "User(pipeline: @p) { a }",
       R"({"fields":["a"],"model":"User","params":{"pipeline":"@p"},"relations":[]})"},
      {"reference keeps its at sign", "User(condition: @my_ref)",
       R"({"fields":[],"model":"User","params":{"condition":"@my_ref"},"relations":[]})"},
      {"nested relations with arguments",
       "User(condition: @cond, sort: @s, limit: @n) { name, email, posts(limit: @pl) { title, comments { body } }, name }",
       R"({"fields":["name","email","name"],"model":"User","params":{"condition":"@cond","limit":"@n","sort":"@s"},"relations":[["posts",{"fields":["title"],"params":{"limit":"@pl"},"relations":[["comments",{"fields":["body"],"params":{},"relations":[]}]]}]]})"},
      {"relations listed twice are both kept", "User { b { x } a() b { y } }",
       R"({"fields":[],"model":"User","params":{},"relations":[["b",{"fields":["x"],"params":{},"relations":[]}],["a",{"fields":[],"params":{},"relations":[]}],["b",{"fields":["y"],"params":{},"relations":[]}]]})"},
      {"unicode white space and skipped characters", "User\u3000{\u00a0a\x1f" "b, 名字c, \"d\" }",
       R"({"fields":["a","b","c","d"],"model":"User","params":{},"relations":[]})"},
      {"selection directly after model", "User{a}", R"({"fields":["a"],"model":"User","params":{},"relations":[]})"},
  };
  return cases;
}

TEST(ParseGql, ReadsTreesInQueryOrder) {
  for (const auto& c : parse_cases()) {
    auto ast = parse_gql(c.text);
    // ASSERT stops the loop at the first refused text, printing the case name and the refusal
    // text.
    ASSERT_TRUE(ast.has_value()) << c.name << ": " << ast.error();
    EXPECT_EQ(ordered(*ast).dump(), Json::parse(c.tree).dump()) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

const std::vector<ErrorCase>& error_cases() {
  // Positions count tokens, not characters. In "User(a: @x,, b: @y)" the tokens are User 0, ( 1, a
  // 2, : 3, @x 4 and the commas 5 and 6, so the second comma is at 6. In "User(limit: 10)" the
  // digits are skipped, ")" is taken as the value and dropped, and the next key runs past the end.
  static const std::vector<ErrorCase> cases = {
      {"empty text", "", "期望 id(undefined) 但已到达末尾"},
      {"no tokens", "  12 ## ", "期望 id(undefined) 但已到达末尾"},
      {"starts with brace", "{ a }", "期望 id(undefined) 实际 p({) 位置 0"},
      {"starts with reference", "@x", "期望 id(undefined) 实际 ref(@x) 位置 0"},
      {"selection not closed", "User { a", "期望 p(}) 但已到达末尾"},
      {"nested selection not closed", "User { a { b }", "期望 p(}) 但已到达末尾"},
      {"second comma in arguments", "User(a: @x,, b: @y)", "期望 id(undefined) 实际 p(,) 位置 6"},
      {"colon missing", "User(a @x)", "期望 p(:) 实际 ref(@x) 位置 3"},
      {"colon missing before close", "User(a)", "期望 p(:) 实际 p()) 位置 3"},
      {"digits as value run past the end", "User(limit: 10)", "期望 id(undefined) 但已到达末尾"},
      {"arguments not closed", "User(a: @x", "期望 id(undefined) 但已到达末尾"},
      {"value missing at end", "User(a:", "期望 id(undefined) 但已到达末尾"},
      {"open parenthesis only", "User(", "期望 id(undefined) 但已到达末尾"},
      {"reference ends before dot", "User(a: @x.y)", "期望 p(:) 实际 p()) 位置 6"},
      {"brace as value", "User(a: {x}) { b }", "期望 p(:) 实际 p(}) 位置 6"},
      {"colon in selection", "User { a: b }", "期望 id(undefined) 实际 p(:) 位置 3"},
      {"reference in selection", "User { @r }", "期望 id(undefined) 实际 ref(@r) 位置 2"},
      {"relation arguments not closed", "User { posts( }", "期望 id(undefined) 实际 p(}) 位置 4"},
      {"relation pipeline", "User { posts(pipeline: @p) }",
       "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
      {"relation $pipeline with selection", "User { posts($pipeline: @p) { a } }",
       "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
      {"nested relation $$pipeline", "User { posts { comments(limit: @l, $$pipeline: p) } }",
       "关系 \"comments\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
  };
  return cases;
}

TEST(ParseGql, RefusesWithExactTexts) {
  // In "User(a: @x.y)" the reference stops at the dot, so "y" at 5 is read as the next key; ":" is
  // then wanted at 6, where ")" stands.
  for (const auto& c : error_cases()) {
    auto ast = parse_gql(c.text);
    // ASSERT_FALSE stops at a text that parses, since there is then no error text to compare.
    ASSERT_FALSE(ast.has_value()) << c.name;
    EXPECT_EQ(ast.error(), c.message) << c.name;
  }
}

// What parse_gql gives, in a form that tells every tree and every refusal apart.
std::string outcome(const Result<Ast>& parsed) {
  // A tree dump starts with "{", so the "refused: " prefix keeps a refusal from ever matching a
  // tree.
  return parsed ? ordered(*parsed).dump() : "refused: " + parsed.error();
}

// A text parsed again is given the tree of its first reading, however the texts around it come: each
// text of both tables in turn, several rounds over, and also each one many times in a row, between
// texts past the longest one kept and more texts than the memo has room for. The tree a caller
// changes is its own copy: the next parse of the same text gives the tree unchanged.
TEST(ParseGql, ATextParsedAgainGivesTheSameTree) {
  std::vector<std::string> texts;
  for (const auto& c : parse_cases()) texts.push_back(c.text);
  for (const auto& c : error_cases()) texts.push_back(c.text);
  // Eighty texts that differ only in model name, each with a nested relation, widen the set well
  // past the two tables.
  for (int i = 0; i < 80; ++i) texts.push_back("M" + std::to_string(i) + "(condition: @c) { a, r { b } }");
  // A 5000-character field name makes one text far longer than all the others.
  texts.push_back("User(condition: @c) { " + std::string(5000, 'f') + ", r(limit: @n) { b } }");
  std::vector<std::string> expected;
  // Reference outcomes come from parse_gql_afresh, and all of them are taken before the first
  // parse_gql call.
  for (const auto& text : texts) expected.push_back(outcome(parse_gql_afresh(text)));
  // Four passes over the whole list in the same order, so each text comes back after every other
  // text has been parsed.
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(outcome(parse_gql(texts[i])), expected[i]) << "round " << round << ": " << texts[i];
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Three parses of one text in a row. Each is checked before its tree is altered, so the second
    // and third show whether the edits to an earlier result leaked.
    for (int again = 0; again < 3; ++again) {
      Result<Ast> parsed = parse_gql(texts[i]);
      EXPECT_EQ(outcome(parsed), expected[i]) << texts[i];
      // A refusal has no tree to alter.
      if (!parsed) continue;
      // Every part is changed: model, fields, params, the first relation's fields and the relation
      // list itself.
      parsed->model = "Changed";
      parsed->fields.push_back("added");
      parsed->params["added"] = "@added";
      if (!parsed->relations.empty()) parsed->relations.front().second.fields.clear();
      parsed->relations.emplace_back("added", RelAst{});
    }
  }
}

TEST(Parser, ConsumeDoesNotMoveOnMismatch) {
  // The tokens of "User {" are User at 0 and "{" at 1.
  Parser parser(tokenize("User {"));
  // With a text given, both the kind and the text must match; here the kind already differs.
  auto wrong = parser.consume(TokenKind::P, "(");
  ASSERT_FALSE(wrong.has_value());
  // The refusal names the wanted kind and text, the token found and its index.
  EXPECT_EQ(wrong.error(), "期望 p(() 实际 id(User) 位置 0");
  EXPECT_EQ(parser.position(), 0u);
  // Without a text, any token of the kind is accepted and returned, and the position moves on by
  // one.
  auto model = parser.consume(TokenKind::Id);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->text, "User");
  EXPECT_EQ(parser.position(), 1u);
}

TEST(Parser, ParseLeavesTheCallersTokensAlone) {
  // The token list is const and is read again after parsing.
  const auto tokens = tokenize("User(a: @x) { b, c { d } }");
  // A snapshot of the tokens before parsing, in the token_to_value form.
  const Json before = [&] {
    Json out = Json::array();
    for (const auto& t : tokens) out.push_back(token_to_value(t));
    return out;
  }();
  auto first = parse(tokens);
  auto second = parse(tokens);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Two parses of the same list give the same ordered tree.
  EXPECT_EQ(ordered(*first).dump(), ordered(*second).dump());
  Json after = Json::array();
  for (const auto& t : tokens) after.push_back(token_to_value(t));
  // The list reads the same after both parses.
  EXPECT_EQ(after.dump(), before.dump());
}

}  // namespace
}  // namespace quarnel
