#include "pipeline/gql.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "error.hpp"
#include "pipeline/messages.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::gql;

constexpr bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// What each byte may be in a token, read from one table as the tokenizer passes every byte.
enum ByteClass : unsigned char {
  kPunctuation = 1,           // ( ) { } , :
  kStartsIdentifier = 2,      // letters, "_", "$"
  kContinuesIdentifier = 4,   // those, digits, "."
  kContinuesReference = 8,    // letters, digits, "_"
};

constexpr std::array<unsigned char, 256> kByteClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const bool starts = is_letter(b) || b == '_' || b == '$';
    unsigned char bits = 0;
    if (b == '(' || b == ')' || b == '{' || b == '}' || b == ',' || b == ':') bits |= kPunctuation;
    if (starts) bits |= kStartsIdentifier;
    if (starts || is_digit(b) || b == '.') bits |= kContinuesIdentifier;
    if (is_letter(b) || is_digit(b) || b == '_') bits |= kContinuesReference;
    classes[b] = bits;
  }
  return classes;
}();

bool has_class(unsigned char c, ByteClass wanted) { return (kByteClasses[c] & wanted) != 0; }

// Length of the run starting at `from` whose bytes are of the class `keep`.
std::size_t run_length(std::string_view text, std::size_t from, ByteClass keep) {
  std::size_t end = from;
  while (end < text.size() && has_class(static_cast<unsigned char>(text[end]), keep)) ++end;
  return end - from;
}

// "$limit" and "$$limit" both name the argument "limit"; "$" alone names "".
std::string_view without_leading_dollars(std::string_view key) {
  std::size_t first = key.find_first_not_of('$');
  return first == std::string_view::npos ? std::string_view() : key.substr(first);
}

}  // namespace

std::string_view kind_word(TokenKind kind) {
  switch (kind) {
    case TokenKind::P: return "p";
    case TokenKind::Id: return "id";
    case TokenKind::Ref: return "ref";
  }
  return "p";
}

namespace {

// Every byte of a multi-byte UTF-8 character is 0x80 or above and thus outside the alphabet, so
// reading bytes skips non-ASCII characters (white space included) exactly as reading characters would.
template <typename Emit>
void scan(std::string_view text, Emit emit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (has_class(c, kPunctuation)) {
      emit(TokenKind::P, text.substr(at, 1));
      ++at;
    } else if (has_class(c, kStartsIdentifier)) {
      std::size_t len = run_length(text, at, kContinuesIdentifier);
      emit(TokenKind::Id, text.substr(at, len));
      at += len;
    } else if (c == '@') {
      std::size_t len = 1 + run_length(text, at + 1, kContinuesReference);
      emit(TokenKind::Ref, text.substr(at, len));
      at += len;
    } else {
      ++at;
    }
  }
}

// A token takes a byte and most a separator too: one allocation for the list.
std::size_t token_estimate(std::string_view text) { return text.size() / 2 + 1; }

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  tokens.reserve(token_estimate(text));
  scan(text, [&](TokenKind kind, std::string_view token) { tokens.push_back({kind, std::string(token)}); });
  return tokens;
}

Parser::Parser(std::vector<Token> tokens) : owned_(std::move(tokens)) {
  tokens_.reserve(owned_.size());
  for (const Token& token : owned_) tokens_.push_back({token.kind, token.text});
}

Parser::Parser(std::string_view text) {
  tokens_.reserve(token_estimate(text));
  scan(text, [&](TokenKind kind, std::string_view token) { tokens_.push_back({kind, token}); });
}

Json token_to_value(const Token& token) {
  return Json{{"t", std::string(kind_word(token.kind))}, {"v", token.text}};
}

Result<std::string_view> Parser::take(TokenKind kind, std::optional<std::string_view> expected) {
  const std::string_view want = expected ? *expected : std::string_view("undefined");
  if (pos_ >= tokens_.size()) return fail(fill(msg::kAtEnd, {kind_word(kind), want}));
  const View& token = tokens_[pos_];
  if (token.kind != kind || (expected && token.text != *expected)) {
    return fail(fill(msg::kMismatch, {kind_word(kind), want, kind_word(token.kind), token.text,
                                 std::to_string(pos_)}));
  }
  ++pos_;
  return token.text;
}

Result<Token> Parser::consume(TokenKind kind, std::optional<std::string_view> expected) {
  auto text = take(kind, expected);
  if (!text) return failure_of(text);
  return Token{kind, std::string(*text)};
}

Result<ParamMap> Parser::parse_params() {
  ParamMap params;
  if (!next_is(TokenKind::P, "(")) return params;
  ++pos_;
  while (true) {
    if (next_text_is(")")) {
      ++pos_;
      return params;
    }
    auto key = take(TokenKind::Id);
    if (!key) return failure_of(key);
    if (auto colon = take(TokenKind::P, ":"); !colon) return failure_of(colon);
    // A value that is neither identifier nor reference is dropped, but it still takes its place:
    // the position moves on by one even when the list has ended.
    if (pos_ < tokens_.size() && tokens_[pos_].kind != TokenKind::P) {
      params.insert_or_assign(std::string(without_leading_dollars(*key)), std::string(tokens_[pos_].text));
    }
    ++pos_;
    if (next_text_is(",")) ++pos_;
  }
}

Result<Selection> Parser::parse_body() { return parse_body_at(0); }

Result<Selection> Parser::parse_body_at(int depth) {
  Selection selection;
  if (!next_is(TokenKind::P, "{")) return selection;
  ++pos_;
  // Room for a few fields at once, which most selections stay within, rather than growing one by one.
  constexpr std::size_t kFirstRoom = 8;
  selection.fields.reserve(std::min(kFirstRoom, tokens_.size() - pos_));
  while (true) {
    if (pos_ >= tokens_.size()) {
      auto close = take(TokenKind::P, "}");
      return failure_of(close);
    }
    if (next_text_is(",")) {
      ++pos_;
      continue;
    }
    if (next_text_is("}")) {
      ++pos_;
      return selection;
    }
    if (auto item = parse_item(selection, depth); !item) return failure_of(item);
  }
}

// One entry of a selection: a field, or a relation when arguments or a sub-selection follow.
Status Parser::parse_item(Selection& into, int depth) {
  const std::size_t at = pos_;
  auto name = take(TokenKind::Id);
  if (!name) return failure_of(name);
  const bool has_args = next_is(TokenKind::P, "(");
  ParamMap params;
  if (has_args) {
    auto parsed = parse_params();
    if (!parsed) return failure_of(parsed);
    if (parsed->contains("pipeline")) return fail(fill(msg::kRelationPipeline, {*name}));
    params = std::move(*parsed);
  }
  const bool has_body = next_is(TokenKind::P, "{");
  if ((has_args || has_body) && depth >= kMaxDepth) {
    return fail(fill(msg::kTooDeep, {std::to_string(kMaxDepth), std::to_string(at)}));
  }
  if (!has_args && !has_body) {
    into.fields.emplace_back(*name);
  } else {
    auto sub = parse_body_at(depth + 1);
    if (!sub) return failure_of(sub);
    into.relations.emplace_back(std::string(*name),
                                RelAst{std::move(sub->fields), std::move(sub->relations), std::move(params)});
  }
  if (next_text_is(",")) ++pos_;
  return {};
}

Result<Ast> Parser::parse_query() {
  auto model = take(TokenKind::Id);
  if (!model) return failure_of(model);
  auto params = parse_params();
  if (!params) return failure_of(params);
  auto body = parse_body();
  if (!body) return failure_of(body);
  return Ast{std::string(*model), std::move(body->fields), std::move(body->relations), std::move(*params)};
}

Result<Ast> parse(const std::vector<Token>& tokens) { return Parser(tokens).parse_query(); }

Result<Ast> parse_gql_afresh(std::string_view text) { return Parser(text).parse_query(); }

namespace {

// The trees of the texts a thread parsed lately. A host sends the same few query texts again and
// again (the values travel in the params), so a text seen before is handed a copy of its tree, which
// costs a fraction of reading it. A text is kept only once it comes a second time: a host whose
// texts never repeat pays a hash per parse and no copy. Texts that fail are never kept, so their
// refusal is read afresh each time; long texts are not kept either, their copy costing near a parse.
class ParseMemo {
 public:
  Result<Ast> parse(std::string_view text) {
    if (text.size() > kLongestKept) return parse_gql_afresh(text);
    const std::size_t hash = std::hash<std::string_view>{}(text);
    Slot& slot = slots_[hash % kSlots];
    if (slot.hash != hash) {
      slot.hash = hash;
      slot.tree.reset();
      return parse_gql_afresh(text);
    }
    if (slot.tree && slot.text == text) return slot.tree->clone();
    auto parsed = parse_gql_afresh(text);
    if (parsed) {
      slot.text.assign(text);
      slot.tree = parsed->clone();
    } else {
      slot.tree.reset();
    }
    return parsed;
  }

 private:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kLongestKept = 2048;

  struct Slot {
    std::size_t hash = 0;  // of the text seen last in this slot
    std::string text;      // the text `tree` was read from
    std::optional<Ast> tree;
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

Result<Ast> parse_gql(std::string_view text) {
  thread_local ParseMemo memo;
  return memo.parse(text);
}

}  // namespace quarnel
