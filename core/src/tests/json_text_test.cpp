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

// Texts of every kind, and texts the two parsers could read differently or refuse.
const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = {
      "0", "5", "-5", "-0", "-0.0", "0.5", "1.0", "1e2", "1E400", "-1e-400", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "123456789012345678901234567890", R"("text")", R"("a\"b\\c\n")",
      R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\"", R"("\ud800")", "\"a\tb\"", "\"\xff\"", "true", "false",
      "null", " [1, 2.5, -3, \"x\", null, true] ", R"({"b": 1, "a": {"c": [1, {"d": -2}]}})",
      R"({"k": 1, "k": 2, "a": 3})", R"({"z": 1, "a": 2})", "[]", "{}", "", "   ", "[1,]", "{\"a\"}",
      "nul", "01", "1.", ".5", "+1", "NaN", "Infinity", "[1] 2", "\"open", "{\"a\": 1", "[1]\x01",
      std::string("[1]\0", 4), "tags", "red",
  };
  return texts;
}

TEST(ParseJsonText, AgreesWithTheReferenceParserOnKindsAndRefusals) {
  const std::vector<std::string>& texts = sample_texts();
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

// Builds a Json from what read_json_text hands over, as a host builds its own values: a key given
// twice keeps its last value.
class JsonOfReading final : public JsonTextReader {
 public:
  explicit JsonOfReading(int stop_at_text = -1) : texts_left_(stop_at_text) {}
  Json& made() { return made_; }

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool whole(std::uint64_t value) override { return place(Json(value)); }
  bool integer(std::int64_t value) override { return place(Json(value)); }
  bool real(double value) override { return place(Json(value)); }
  bool text(std::string_view value) override { return texts_left_-- != 0 && place(Json(std::string(value))); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(std::string_view name) override {
    keys_.emplace_back(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool value(Json&& value) override { return texts_left_ != 0 && place(std::move(value)); }

 private:
  bool open(Json container) {
    open_.push_back(std::move(container));
    return true;
  }
  bool close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    return place(std::move(done));
  }
  bool place(Json value) {
    if (open_.empty()) {
      made_ = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().push_back(std::move(value));
    } else {
      open_.back()[keys_.back()] = std::move(value);
      keys_.pop_back();
    }
    return true;
  }

  int texts_left_;
  std::vector<Json> open_;
  std::vector<std::string> keys_;
  Json made_;
};

TEST(ReadJsonText, HandsOverWhatParseJsonTextReads) {
  std::vector<std::string> texts = sample_texts();
  texts.push_back(nested(kMaxDepth, "1"));
  texts.push_back(nested(kMaxDepth + 1, "1"));
  texts.push_back(R"({"b": {"y": 1, "x": [true, {"k": null, "k": "again"}]}, "a": []})");
  for (const std::string& text : texts) {
    std::optional<Json> want = parse_json_text(text);
    JsonOfReading reading;
    const TextRead read = read_json_text(text, reading);
    ASSERT_EQ(read == TextRead::Read, want.has_value()) << text;
    EXPECT_EQ(read == TextRead::NotJson, !want.has_value()) << text;
    if (want) {
      EXPECT_EQ(kinds(reading.made()), kinds(*want)) << text;
    }
  }
  // A reader that stops stops the reading, on the fast road and where the reference parser reads.
  for (const char* text : {R"([1, "x", 2])", R"(["é"])"}) {
    JsonOfReading stopping(0);
    EXPECT_EQ(read_json_text(text, stopping), TextRead::Stopped) << text;
  }
}

}  // namespace
}  // namespace quarnel
