#include "json_text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "double_text.hpp"

namespace quarnel {
namespace {

enum class TextKind {
  Plain,    // the fast parser reads it exactly as the reference parser would
  Unusual,  // a form whose reading the reference parser decides
  TooDeep,  // a value starts inside more than kMaxDepth open arrays and objects
};

// One pass over the bytes (brackets inside strings do not count). Besides the depth it singles out
// the few forms where the two parsers could read differently or fail differently: control bytes,
// \u escapes (lone surrogates), and the integer -0 (signed zero, which the fast parser cannot tell
// from 0).
TextKind classify(std::string_view text) {
  int open = 0;
  bool in_string = false;
  TextKind kind = TextKind::Plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < text.size() && text[i + 1] == 'u') kind = TextKind::Unusual;
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c < 0x20) {
        kind = TextKind::Unusual;
      }
      continue;
    }
    switch (c) {
      case ']':
      case '}':
        --open;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        break;
      default:
        if (open > kMaxDepth) return TextKind::TooDeep;
        if (c == '[' || c == '{') ++open;
        if (c == '"') in_string = true;
        if (c < 0x20) kind = TextKind::Unusual;
        if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') kind = TextKind::Unusual;
    }
  }
  return kind;
}

// The fast parser's value handed to a reader, depth first. A template, so that a reader of a final
// type (the Json one) is called directly.
template <typename Reader>
bool read_element(simdjson::dom::element element, Reader& reader) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array items = element.get_array().value_unsafe();
      if (!reader.start_array(items.size())) return false;
      for (simdjson::dom::element item : items) {
        if (!read_element(item, reader)) return false;
      }
      return reader.end_array();
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object members = element.get_object().value_unsafe();
      if (!reader.start_object(members.size())) return false;
      for (simdjson::dom::key_value_pair member : members) {
        if (!reader.key(member.key) || !read_element(member.value, reader)) return false;
      }
      return reader.end_object();
    }
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n >= 0 ? reader.whole(static_cast<std::uint64_t>(n)) : reader.integer(n);
    }
    case simdjson::dom::element_type::UINT64:
      return reader.whole(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return reader.real(element.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return reader.text(element.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return reader.boolean(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return reader.null();
  }
  return reader.null();
}

// Texts up to this size share one parser per thread; a larger one gets a parser of its own, so that
// no buffer the size of the largest cell ever read stays behind.
constexpr std::size_t kSharedParserBytes = 64 * 1024;

simdjson::dom::parser& shared_parser() {
  thread_local simdjson::dom::parser shared;
  return shared;
}

// `text` read by the fast parser into `reader`: whether the reader took it all, nullopt (nothing
// handed over) where the parser refuses the text.
template <typename Reader>
std::optional<bool> fast_read(std::string_view text, Reader& reader) {
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &shared_parser();
  if (text.size() > kSharedParserBytes) parser = (own = std::make_unique<simdjson::dom::parser>()).get();
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return read_element(root, reader);
}

// The Json of what is read, each value built in its place: the document itself, the open array's
// next element, or the open object's member under the key read last (a key given twice keeps its
// last value, at its place in key order). An open container stays where it is built: only the
// innermost one grows.
class JsonOfText final : public JsonTextReader {
 public:
  // Ready for a new text, with the room it has (also after a reading that an exception cut short).
  void start() {
    open_.clear();
    keys_.clear();
    made_ = nullptr;
  }
  Json take() { return std::move(made_); }

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool whole(std::uint64_t value) override { return put(value); }
  bool integer(std::int64_t value) override { return put(value); }
  bool real(double value) override { return put(value); }
  bool text(std::string_view value) override { return put(value); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_array() override { return close(); }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool key(std::string_view name) override {
    keys_.push_back(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool value(Json&& value) override { return put(std::move(value)); }

 private:
  Json& next() {
    if (open_.empty()) return made_;
    Json& open = *open_.back();
    if (open.is_array()) return open.get_ref<Json::array_t&>().emplace_back();
    Json& member = open[std::string(keys_.back())];
    keys_.pop_back();
    return member;
  }

  // The next value built in its place. A null owns nothing, so the value is built over it; a member
  // given again drops its value first.
  template <typename Value>
  Json& build(Value&& value) {
    Json& at = next();
    if (!at.is_null()) at = nullptr;
    std::construct_at(&at, std::forward<Value>(value));
    return at;
  }

  template <typename Value>
  bool put(Value&& value) {
    build(std::forward<Value>(value));
    return true;
  }

  bool open(Json::value_t kind) {
    open_.push_back(&build(kind));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  std::vector<std::string_view> keys_;  // of the members being read, in the parse, which outlives it
  Json made_;
};

std::optional<Json> reference_parse(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The end of the JSON number that starts at `at` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or `at` where none starts there.
std::size_t number_end(std::string_view text, std::size_t at) {
  auto digits = [&](std::size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
  };
  std::size_t end = at;
  if (end < text.size() && text[end] == '-') ++end;
  if (end == text.size() || text[end] < '0' || text[end] > '9') return at;
  end = text[end] == '0' ? end + 1 : digits(end);
  if (end + 1 < text.size() && text[end] == '.' && digits(end + 1) > end + 1) end = digits(end + 1);
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (digits(exponent) > exponent) end = digits(exponent);
  }
  return end;
}

// Whether a JSON number's magnitude is past the largest double. The reading reports a value out of
// range both where it overflows and where it underflows to zero (which JSON readers take as 0); the
// number's decimal order tells which: 308 and more above, -323 and less below.
bool beyond_double(std::string_view number) {
  double value = 0;
  if (double_from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range) {
    return false;
  }
  if (number.starts_with('-')) number.remove_prefix(1);
  const std::size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  const std::size_t first_digit = mantissa.find_first_of("123456789");  // out of range: never zero
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The mantissa's order: its digits before the point from the first nonzero one, or minus the zeros
  // after the point before it.
  long long order = first_digit < point ? static_cast<long long>(point - first_digit)
                                        : -static_cast<long long>(first_digit - point - 1);
  if (exponent_at != std::string_view::npos) {
    std::string_view exponent = number.substr(exponent_at + 1);
    const bool negative = exponent.starts_with('-');
    if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
    long long magnitude = 0;
    for (char digit : exponent) magnitude = std::min(magnitude * 10 + (digit - '0'), 1'000'000'000LL);
    order += negative ? -magnitude : magnitude;
  }
  return order > 0;
}

// Whether `text`, which the reference parser refuses, is JSON but for numbers beyond a double: each
// such number outside the strings is read as 0, and the text then parses. A number that runs on into
// more of a number's characters ("1e400e5", "1e400.5") is no JSON, and its 0 must not make one.
bool json_but_for_numbers_beyond_double(std::string_view text) {
  std::string in_range;
  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      const std::size_t step = c == '\\' && i + 1 < text.size() ? 2 : 1;
      in_range.append(text.substr(i, step));
      in_string = c != '"';
      i += step;
      continue;
    }
    const std::size_t end = c == '-' || (c >= '0' && c <= '9') ? number_end(text, i) : i;
    if (end > i) {
      if (end < text.size() && std::string_view("0123456789.eE+-").contains(text[end])) return false;
      const std::string_view number = text.substr(i, end - i);
      const bool beyond = beyond_double(number);
      replaced = replaced || beyond;
      in_range.append(beyond ? "0" : number);
      i = end;
      continue;
    }
    in_string = c == '"';
    in_range.push_back(c);
    ++i;
  }
  return replaced && reference_parse(in_range).has_value();
}

// The fast parser reads the common text; whatever it refuses (integers beyond 64 bits, numbers out
// of range, invalid text) goes to the reference parser, so both roads agree on every text.
template <typename Reader>
TextRead read_text(std::string_view text, Reader& reader) {
  const TextKind kind = classify(text);
  if (kind == TextKind::TooDeep) return TextRead::NotJson;
  if (kind == TextKind::Plain) {
    if (std::optional<bool> done = fast_read(text, reader)) return *done ? TextRead::Read : TextRead::Stopped;
  }
  std::optional<Json> parsed = reference_parse(text);
  if (!parsed) return json_but_for_numbers_beyond_double(text) ? TextRead::BeyondDouble : TextRead::NotJson;
  return reader.value(std::move(*parsed)) ? TextRead::Read : TextRead::Stopped;
}

}  // namespace

std::expected<Json, TextRead> json_text_value(std::string_view text) {
  thread_local JsonOfText building;  // one per thread, so that texts reuse its room
  building.start();
  const TextRead read = read_text(text, building);
  if (read != TextRead::Read) return std::unexpected(read);
  return building.take();
}

std::optional<Json> parse_json_text(std::string_view text) {
  std::expected<Json, TextRead> value = json_text_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

TextRead read_json_text(std::string_view text, JsonTextReader& reader) { return read_text(text, reader); }

}  // namespace quarnel
