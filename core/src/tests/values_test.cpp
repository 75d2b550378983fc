/*
 * Tests for the value rules declared beside the Json type (truthiness, default values by type word
 * and id keys), along with fill, show_option and CoreError classification. Most tests are tables
 * of inputs and expected results checked in a loop, with each failure message naming the input
 * that broke.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"
#include "tests/registry_fixtures.hpp"
#include "types.hpp"

namespace quarnel {
namespace {

using testing::J;

// Zero is false in every number kind, -0.0 included because it compares equal to 0.0, while NaN is
// true because NaN != 0.0 holds; empty arrays and objects are true.
TEST(IsTruthy, EveryKind) {
  struct Case {
    Json value;
    bool truthy;
  };
  const Case cases[] = {
      {Json(), false},
      {Json(false), false},
      {Json(true), true},
      {Json(0), false},
      {Json(0u), false},
      {Json(0.0), false},
      {Json(-0.0), false},
      {Json(1), true},
      {Json(-1), true},
      {Json(1u), true},
      {Json(0.5), true},
      {Json(std::numeric_limits<double>::quiet_NaN()), true},
      {Json(""), false},
      {Json("0"), true},
      {Json("false"), true},
      {Json::array(), true},
      {Json::object(), true},
      {J(R"([0])"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_truthy(c.value), c.truthy) << c.value.dump() << " " << c.value.type_name();
}

// The four numeric words give the integer 0, so the expected text is "0", never "0.0"; near misses
// ("Int", "int ", "bool", "") give null because words must match exactly.
TEST(GetDefault, TypeWords) {
  struct Case {
    const char* type;
    const char* zero;
  };
  const Case cases[] = {
      {"int", "0"},     {"long", "0"},       {"float", "0"},    {"double", "0"},  {"string", "\"\""},
      {"boolean", "false"}, {"array", "[]"}, {"object", "{}"},  {"number", "null"}, {"Int", "null"},
      {"", "null"},     {"bool", "null"},    {"date", "null"},  {"int ", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_default(c.type).dump(), c.zero) << c.type;
}

TEST(IdKey, EveryKind) {
  struct Case {
    Json id;
    const char* key;
  };
  // The integer 5 and the float 5.0 get different keys; a string holding $oid text stays as it is,
  // a non-string $oid falls back to compact text, and object keys come out sorted ("a" before
  // "b").
  const Case cases[] = {
      {Json(5), "5"},
      {Json(5.0), "5.0"},
      {Json(42u), "42"},
      {Json(-3), "-3"},
      {Json(0.1), "0.1"},
      {Json(1e20), "1e+20"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(), "null"},
      {Json("abc"), "abc"},
      {Json(""), ""},
      {Json("{\"$oid\":\"x\"}"), "{\"$oid\":\"x\"}"},
      {J(R"({"$oid":"x","y":1})"), "x"},
      {J(R"({"$oid":7})"), R"({"$oid":7})"},
      {J(R"({"b":1,"a":"é"})"), R"({"a":"é","b":1})"},
      {J(R"([1,2])"), "[1,2]"},
      {J(R"([1.0,"x"])"), R"([1.0,"x"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_key(c.id), c.key) << c.id.dump();
}

// The invalid byte becomes the replacement character U+FFFD (EF BF BD) rather than throwing,
// because compact dumps with the replace error handler.
TEST(IdKey, InvalidUtf8DoesNotThrow) {
  Json id = Json::array({std::string("a\xFF")});
  EXPECT_EQ(id_key(id), "[\"a\xEF\xBF\xBD\"]");
}

// The expectations are that a "{}" inside an argument is not filled again, that a slot with no
// argument stays "{}", and that braces with content in them pass through.
TEST(Fill, Templates) {
  EXPECT_EQ(fill("{} and {}", {"a", "b"}), "a and b");
  EXPECT_EQ(fill("{} and {}", {"{}", "b"}), "{} and b");
  EXPECT_EQ(fill("{} and {}", {"a"}), "a and {}");
  EXPECT_EQ(fill("如 {\"$count\": \"lessons\"} {}", {"x"}), "如 {\"$count\": \"lessons\"} x");
}

// The Some text is JSON-quoted, so an empty text still shows its quotes and a quote or backslash
// gains an escape.
TEST(ShowOption, NoneOrQuotedSome) {
  EXPECT_EQ(show_option(std::nullopt), "None");
  EXPECT_EQ(show_option("t1"), "Some(\"t1\")");
  EXPECT_EQ(show_option(""), "Some(\"\")");
  EXPECT_EQ(show_option("a\"b\\"), "Some(\"a\\\"b\\\\\")");
}

// The kind comes from an exact, case-sensitive prefix: "ERR_PERMISSION" needs its colon, and a
// no-context message cut short is a plain Message. Every kind keeps the whole text unchanged.
TEST(CoreError, Classification) {
  const std::string no_context(kNoContextMessage);
  struct Case {
    std::string text;
    CoreError::Kind kind;
  };
  const Case cases[] = {
      {"ERR_PERMISSION:无写入权限", CoreError::Permission},
      {"ERR_PERMISSION:", CoreError::Permission},
      {"ERR_PERMISSION", CoreError::Message},
      {"err_permission:x", CoreError::Message},
      {no_context, CoreError::NoContext},
      {no_context + " 更多", CoreError::NoContext},
      {no_context.substr(0, no_context.size() - std::string("）").size()), CoreError::Message},
      {"ERR_NO_CONTEXT:其他", CoreError::Message},
      {"ERR_TEXT2QUERY:text2query 档必须携带用户上下文", CoreError::Message},
      {"", CoreError::Message},
  };
  for (const auto& c : cases) {
    CoreError error = CoreError::from(c.text);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(error.text, c.text);
  }
}

// Characters are counted as bytes that are not UTF-8 continuation bytes ((byte & 0xC0) != 0x80),
// so 119 bytes holding 73 characters shows the text has multi-byte characters.
TEST(CoreError, MissingContextTextIs119Bytes) {
  std::string_view text = kNoContextMessage;
  std::size_t characters = 0;
  for (unsigned char byte : text) characters += (byte & 0xC0) != 0x80;
  EXPECT_EQ(text.size(), 119u);
  EXPECT_EQ(characters, 73u);
}

}  // namespace
}  // namespace quarnel
