#include "pipeline/gql.hpp"

#include "error.hpp"
#include "pipeline/messages.hpp"

namespace quarnel {
namespace {

namespace msg = ::quarnel::pipeline_msg::gql;

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool starts_identifier(unsigned char c) { return is_letter(c) || c == '_' || c == '$'; }
bool continues_identifier(unsigned char c) { return starts_identifier(c) || is_digit(c) || c == '.'; }
bool continues_reference(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_punctuation(unsigned char c) {
  return c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ':';
}

// Length of the run starting at `from` whose bytes satisfy `keep`.
template <typename Pred>
std::size_t run_length(std::string_view text, std::size_t from, Pred keep) {
  std::size_t end = from;
  while (end < text.size() && keep(static_cast<unsigned char>(text[end]))) ++end;
  return end - from;
}

// "$limit" and "$$limit" both name the argument "limit"; "$" alone names "".
std::string without_leading_dollars(const std::string& key) {
  std::size_t first = key.find_first_not_of('$');
  return first == std::string::npos ? std::string() : key.substr(first);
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

// Every byte of a multi-byte UTF-8 character is 0x80 or above and thus outside the alphabet, so
// reading bytes skips non-ASCII characters (white space included) exactly as reading characters would.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  tokens.reserve(text.size() / 2 + 1);  // a token takes a byte and most a separator too: one allocation
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (is_punctuation(c)) {
      tokens.push_back({TokenKind::P, std::string(1, static_cast<char>(c))});
      ++at;
    } else if (starts_identifier(c)) {
      std::size_t len = run_length(text, at, continues_identifier);
      tokens.push_back({TokenKind::Id, std::string(text.substr(at, len))});
      at += len;
    } else if (c == '@') {
      std::size_t len = 1 + run_length(text, at + 1, continues_reference);
      tokens.push_back({TokenKind::Ref, std::string(text.substr(at, len))});
      at += len;
    } else {
      ++at;
    }
  }
  return tokens;
}

Json token_to_value(const Token& token) {
  return Json{{"t", std::string(kind_word(token.kind))}, {"v", token.text}};
}

bool Parser::next_is(TokenKind kind, std::string_view text) const {
  return pos_ < tokens_.size() && tokens_[pos_].kind == kind && tokens_[pos_].text == text;
}

bool Parser::next_text_is(std::string_view text) const {
  return pos_ < tokens_.size() && tokens_[pos_].text == text;
}

Result<Token> Parser::consume(TokenKind kind, std::optional<std::string_view> expected) {
  const std::string_view want = expected ? *expected : std::string_view("undefined");
  if (pos_ >= tokens_.size()) return fail(fill(msg::kAtEnd, {kind_word(kind), want}));
  Token& token = tokens_[pos_];
  if (token.kind != kind || (expected && token.text != *expected)) {
    return fail(fill(msg::kMismatch, {kind_word(kind), want, kind_word(token.kind), token.text,
                                 std::to_string(pos_)}));
  }
  ++pos_;
  // The position never moves back, so the token is not read again and can be handed over.
  return std::move(token);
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
    auto key = consume(TokenKind::Id);
    if (!key) return failure_of(key);
    if (auto colon = consume(TokenKind::P, ":"); !colon) return failure_of(colon);
    // A value that is neither identifier nor reference is dropped, but it still takes its place:
    // the position moves on by one even when the list has ended.
    if (pos_ < tokens_.size() && tokens_[pos_].kind != TokenKind::P) {
      params.insert_or_assign(without_leading_dollars(key->text), std::move(tokens_[pos_].text));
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
  while (true) {
    if (pos_ >= tokens_.size()) {
      auto close = consume(TokenKind::P, "}");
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
  auto name = consume(TokenKind::Id);
  if (!name) return failure_of(name);
  const bool has_args = next_is(TokenKind::P, "(");
  ParamMap params;
  if (has_args) {
    auto parsed = parse_params();
    if (!parsed) return failure_of(parsed);
    if (parsed->contains("pipeline")) return fail(fill(msg::kRelationPipeline, {name->text}));
    params = std::move(*parsed);
  }
  const bool has_body = next_is(TokenKind::P, "{");
  if ((has_args || has_body) && depth >= kMaxDepth) {
    return fail(fill(msg::kTooDeep, {std::to_string(kMaxDepth), std::to_string(at)}));
  }
  if (!has_args && !has_body) {
    into.fields.push_back(std::move(name->text));
  } else {
    auto sub = parse_body_at(depth + 1);
    if (!sub) return failure_of(sub);
    into.relations.emplace_back(std::move(name->text),
                                RelAst{std::move(sub->fields), std::move(sub->relations), std::move(params)});
  }
  if (next_text_is(",")) ++pos_;
  return {};
}

namespace {

Result<Ast> parse_query(Parser& parser) {
  auto model = parser.consume(TokenKind::Id);
  if (!model) return failure_of(model);
  auto params = parser.parse_params();
  if (!params) return failure_of(params);
  auto body = parser.parse_body();
  if (!body) return failure_of(body);
  return Ast{std::move(model->text), std::move(body->fields), std::move(body->relations), std::move(*params)};
}

}  // namespace

Result<Ast> parse(const std::vector<Token>& tokens) {
  Parser parser(tokens);
  return parse_query(parser);
}

Result<Ast> parse_gql(std::string_view text) {
  Parser parser(tokenize(text));
  return parse_query(parser);
}

}  // namespace quarnel
