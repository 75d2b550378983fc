// Hostile GQL and tree input: deep nesting, very long texts and random bytes give a tree or an error,
// never a crash, and long texts are read in one linear pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "pipeline/ast.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string text = "User { ";
  for (int i = 0; i < levels; ++i) text.append("r").append(open);
  text.append("leaf");
  for (int i = 0; i < levels; ++i) text.append(close);
  return text.append(" }");
}

TEST(HostileGql, NestingUpToTheBoundParses) {
  auto ast = parse_gql(nested(kMaxDepth, " { ", " } "));
  ASSERT_TRUE(ast.has_value()) << ast.error();
  auto back = Ast::from_value(ast->to_value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->to_value().dump(), ast->to_value().dump());
}

TEST(HostileGql, NestingBeyondTheBoundIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Token positions: "User" 0, "{" 1, then "r" "{" pairs; the refused relation is the 257th "r".
  const std::string at = std::to_string(2 + 2 * kMaxDepth);
  const std::vector<Case> cases = {
      {"one level too deep", nested(kMaxDepth + 1, " { ", " } "), "GQL 关系嵌套超过 256 层（位置 " + at + "）"},
      {"arguments-only relation one level too deep", nested(kMaxDepth, " { ", " } ").insert(7 + 4 * kMaxDepth, "x() "),
       "GQL 关系嵌套超过 256 层（位置 " + at + "）"},
      {"a million levels", nested(1'000'000, "{", "}"), "GQL 关系嵌套超过 256 层（位置 " + at + "）"},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.text);
    ASSERT_FALSE(ast.has_value()) << c.name;
    EXPECT_EQ(ast.error(), c.message) << c.name;
  }
}

TEST(HostileGql, LongRunsOfOneCharacter) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // empty when the text parses
  };
  const std::vector<Case> cases = {
      {"open braces", "User " + std::string(1'000'000, '{'), "期望 id(undefined) 实际 p({) 位置 2"},
      {"open parentheses", "User " + std::string(1'000'000, '('), "期望 id(undefined) 实际 p(() 位置 2"},
      {"colons", "User(" + std::string(1'000'000, ':'), "期望 id(undefined) 实际 p(:) 位置 2"},
      {"at signs", std::string(1'000'000, '@'), "期望 id(undefined) 实际 ref(@) 位置 0"},
      {"commas", "User {" + std::string(1'000'000, ',') + "}", ""},
      {"long name and closers", "User { " + std::string(500'000, 'a') + " " + std::string(200'000, '}'), ""},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.text);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(ast.has_value()) << c.name;
    } else {
      ASSERT_FALSE(ast.has_value()) << c.name;
      EXPECT_EQ(ast.error(), c.message) << c.name;
    }
  }
}

TEST(HostileGql, OneMegabyteSelectionIsReadInOnePass) {
  std::string text = "User(condition: @c) { ";
  std::size_t count = 0;
  while (text.size() < (1u << 20)) {
    text.append("field_").append(std::to_string(count % 1000)).append(", rel").append(std::to_string(count % 7)).append("(limit: @l) { a b }, ");
    ++count;
  }
  text.append("}");
  const auto start = std::chrono::steady_clock::now();
  auto ast = parse_gql(text);
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ast.has_value()) << ast.error();
  EXPECT_EQ(ast->fields.size(), count);
  EXPECT_EQ(ast->relations.size(), count);
  // Generous bound: a quadratic reader takes minutes on this input, a linear one milliseconds.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(spent).count(), 20);
}

// Random texts over the GQL alphabet and a few stray bytes: every text gives a tree whose JSON form
// reads back to the same JSON, or an error text.
TEST(HostileGql, RandomTextsGiveTreeOrError) {
  const std::string alphabet = "{}(),:@$._ aZ09\xe3\x80\x80\xff-\"";
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = (round % 2 == 0) ? "M " : "";
    const std::size_t len = next() % 200;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[next() % alphabet.size()]);
    auto ast = parse_gql(text);
    if (!ast) {
      EXPECT_FALSE(ast.error().empty());
      continue;
    }
    ++parsed;
    auto back = Ast::from_value(ast->to_value());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->to_value().dump(), ast->to_value().dump()) << text;
  }
  EXPECT_GT(parsed, 0);
}

TEST(HostileAst, DeepJsonTreeIsRefused) {
  Json leaf = Json::object();
  for (int i = 0; i < kMaxDepth + 1; ++i) leaf = Json{{"relations", Json{{"r", std::move(leaf)}}}};
  leaf["model"] = "User";
  auto ast = Ast::from_value(leaf);
  ASSERT_FALSE(ast.has_value());
  EXPECT_EQ(ast.error(), "查询树嵌套超过 256 层");
}

}  // namespace
}  // namespace quarnel
