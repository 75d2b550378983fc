#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.hpp"
#include "types.hpp"

namespace quarnel {
namespace {

// nlohmann's parser is the reference: every text reads to the same value of the same kinds, or to
// no value where it refuses the text.
std::optional<Json> reference(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The value with every number's kind spelled out, so 1, 1u and 1.0 differ, and object members in
// the order their keys were given.
std::string kinds(const Json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (const Json& item : value) out += kinds(item) + ",";
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    for (const auto& [key, item] : given_order(value)) out += key + ":" + kinds(item) + ",";
    return out + "}";
  }
  return std::string(value.type_name()) + "(" + value.dump() + ")";
}

std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(ParseJsonText, AgreesWithTheReferenceParserOnKindsAndRefusals) {
  const std::string texts[] = {
      "0", "5", "-5", "-0", "-0.0", "0.5", "1.0", "1e2", "1E400", "-1e-400", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "123456789012345678901234567890", R"("text")", R"("a\"b\\c\n")",
      R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\"", R"("\ud800")", "\"a\tb\"", "\"\xff\"", "true", "false",
      "null", " [1, 2.5, -3, \"x\", null, true] ", R"({"b": 1, "a": {"c": [1, {"d": -2}]}})",
      R"({"k": 1, "k": 2, "a": 3})", R"({"z": 1, "a": 2})", "[]", "{}", "", "   ", "[1,]", "{\"a\"}",
      "nul", "01", "1.", ".5", "+1", "NaN", "Infinity", "[1] 2", "\"open", "{\"a\": 1", "[1]\x01",
      std::string("[1]\0", 4), "tags", "red",
  };
  for (const std::string& text : texts) {
    std::optional<Json> got = parse_json_text(text);
    std::optional<Json> want = reference(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(kinds(*got), kinds(*want)) << text;
    }
  }
}

TEST(ParseJsonText, NestingPastTheDepthBoundGivesNoValue) {
  struct Case {
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {nested(kMaxDepth, "1"), true},
      {nested(kMaxDepth + 1, "1"), false},
      {nested(kMaxDepth + 1, ""), true},
      {nested(kMaxDepth + 2, ""), false},
      {"[\"" + std::string(2 * kMaxDepth, '[') + "\"]", true},  // brackets inside a string do not count
      {"{\"a\": " + nested(kMaxDepth + 1, "1") + "}", false},
  };
  for (const Case& c : cases) {
    std::optional<Json> got = parse_json_text(c.text);
    EXPECT_EQ(got.has_value(), c.parsed) << c.text.substr(0, 20);
    if (got) {
      EXPECT_EQ(got->dump(), Json::parse(c.text).dump());
    }
  }
}

TEST(ParseJsonText, LargeTextsReadAsSmallOnes) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i - 10000) + ",\"s" + std::to_string(i) + "\",";
  text += "{\"last\": 1.5}]";
  std::optional<Json> got = parse_json_text(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(kinds(*got), kinds(*reference(text)));
  EXPECT_EQ(parse_json_text("[1, 2]")->dump(), "[1,2]");  // the shared parser still serves small texts
}

// A reader that takes values until it has taken `texts` strings, then stops.
class StopsAtText final : public JsonTextReader {
 public:
  explicit StopsAtText(int texts) : texts_left_(texts) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool whole(std::uint64_t) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool real(double) override { return true; }
  bool text(std::string_view) override { return texts_left_-- > 0; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(std::string_view) override { return true; }
  bool end_object() override { return true; }
  bool value(Json&& value) override { return !value.dump().contains('"') || texts_left_-- > 0; }

 private:
  int texts_left_;
};

// parse_json_text is what a reader of the whole text builds; a reader that stops stops the reading,
// on the fast road and where the reference parser reads, and text that is no JSON reaches no reader.
TEST(ReadJsonText, StopsWhereItsReaderStops) {
  struct Case {
    const char* text;
    int texts;
    TextRead read;
  };
  for (const Case& c : std::vector<Case>{
           {R"([1, "x", {"k": "y"}])", 2, TextRead::Read},
           {R"([1, "x", {"k": "y"}])", 1, TextRead::Stopped},
           {R"(["\u00e9"])", 1, TextRead::Read},
           {R"(["\u00e9"])", 0, TextRead::Stopped},
           {"[1,]", 5, TextRead::NotJson},
           {"18446744073709551616", 0, TextRead::Read},
       }) {
    StopsAtText reader(c.texts);
    EXPECT_EQ(read_json_text(c.text, reader), c.read) << c.text << " " << c.texts;
  }
}

// Text the reference parser refuses only for numbers no double holds is told from text that is no
// JSON, by both readings, and nothing of it reaches a reader; numbers that overflow are told from those
// that underflow to zero, wherever they stand outside the strings.
TEST(ReadJsonText, NumbersNoDoubleHoldsAreToldFromTextThatIsNoJson) {
  const std::string digits_400 = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    TextRead read;
  };
  for (const Case& c : std::vector<Case>{
           {"1e400", TextRead::BeyondDouble},
           {"-1E+400", TextRead::BeyondDouble},
           {digits_400, TextRead::BeyondDouble},
           {"-" + digits_400 + ".5", TextRead::BeyondDouble},
           {"1.7976931348623159e308", TextRead::BeyondDouble},
           {"0.00001e314", TextRead::BeyondDouble},
           {"0.000001e314", TextRead::Read},
           {"1e99999999999999999999", TextRead::BeyondDouble},
           {R"({"a": [1, "1e400", {"b": 1e400}], "c": "\"", "d": -0})", TextRead::BeyondDouble},
           {R"(["\"1e400", 1e400])", TextRead::BeyondDouble},
           {"1.7976931348623157e308", TextRead::Read},
           {"[1e-400, -1e-99999999999999999999]", TextRead::Read},
           {"100000e-400", TextRead::Read},
           {R"(["1e400", {"1e400": 0}])", TextRead::Read},
           {"[1e400", TextRead::NotJson},
           {"1e400 pages", TextRead::NotJson},
           {"[1e400,]", TextRead::NotJson},
           {"01e400", TextRead::NotJson},
           {"+1e400", TextRead::NotJson},
           {"1e400e5", TextRead::NotJson},
           {"[1e400.5]", TextRead::NotJson},
           {"[1e400-1]", TextRead::NotJson},
           {"[1.e400]", TextRead::NotJson},
           {nested(kMaxDepth + 1, "1e400"), TextRead::NotJson},
       }) {
    StopsAtText reader(10);
    EXPECT_EQ(read_json_text(c.text, reader), c.read) << c.text.substr(0, 60);
    std::expected<Json, TextRead> value = json_text_value(c.text);
    EXPECT_EQ(value ? TextRead::Read : value.error(), c.read) << c.text.substr(0, 60);
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.read == TextRead::Read) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace quarnel
