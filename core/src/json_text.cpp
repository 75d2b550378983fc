#include "json_text.hpp"

#include <simdjson.h>

#include <memory>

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

Json value_of(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Json array = Json::array();
      const simdjson::dom::array items = element.get_array().value_unsafe();
      for (simdjson::dom::element item : items) array.push_back(value_of(item));
      return array;
    }
    case simdjson::dom::element_type::OBJECT: {
      Json object = Json::object();
      const simdjson::dom::object members = element.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        object[std::string(member.key)] = value_of(member.value);
      }
      return object;
    }
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = element.get_int64().value_unsafe();
      return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
    }
    case simdjson::dom::element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return Json(std::string(element.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// The same walk as value_of, handed to a reader.
bool read_element(simdjson::dom::element element, JsonTextReader& reader) {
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

// `use(root)` with the root element of `text` read by the fast parser; nullopt where it refuses it.
template <typename Use>
auto fast_parse(std::string_view text, Use use) -> std::optional<decltype(use(simdjson::dom::element()))> {
  thread_local simdjson::dom::parser shared;
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &shared;
  if (text.size() > kSharedParserBytes) parser = (own = std::make_unique<simdjson::dom::parser>()).get();
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return use(root);
}

std::optional<Json> reference_parse(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

// The fast parser reads the common text; whatever it refuses (integers beyond 64 bits, numbers out
// of range, invalid text) goes to the reference parser, so both roads agree on every text.
std::optional<Json> parse_json_text(std::string_view text) {
  switch (classify(text)) {
    case TextKind::TooDeep:
      return std::nullopt;
    case TextKind::Unusual:
      return reference_parse(text);
    case TextKind::Plain:
      break;
  }
  if (std::optional<Json> fast = fast_parse(text, value_of)) return fast;
  return reference_parse(text);
}

TextRead read_json_text(std::string_view text, JsonTextReader& reader) {
  const TextKind kind = classify(text);
  if (kind == TextKind::TooDeep) return TextRead::NotJson;
  if (kind == TextKind::Plain) {
    auto read = [&reader](simdjson::dom::element root) { return read_element(root, reader); };
    if (std::optional<bool> done = fast_parse(text, read)) return *done ? TextRead::Read : TextRead::Stopped;
  }
  std::optional<Json> parsed = reference_parse(text);
  if (!parsed) return TextRead::NotJson;
  return reader.value(std::move(*parsed)) ? TextRead::Read : TextRead::Stopped;
}

}  // namespace quarnel
