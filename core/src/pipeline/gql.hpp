// Reading GQL text: the tokenizer and the parser that turn query text into the query tree of ast.hpp.
// The reader is lenient (characters outside its alphabet are skipped, tokens after the query are
// ignored); what it refuses it reports with the token index. Relation nesting is bounded, so no
// text, however deep or long, can exhaust the stack, and both stages are one linear pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ast.hpp"
#include "types.hpp"

namespace quarnel {

enum class TokenKind { P, Id, Ref };

// The kind words that messages and the token JSON use: "p", "id", "ref".
std::string_view kind_word(TokenKind kind);

struct Token {
  TokenKind kind;
  std::string text;  // the punctuation character, the identifier, or the reference with its "@"
};

std::vector<Token> tokenize(std::string_view text);

// {"t": kind word, "v": text}.
Json token_to_value(const Token& token);

// The fields and relations selected inside one pair of braces.
struct Selection {
  std::vector<std::string> fields;
  RelList relations;
};

// The reading state: the token list and the index of the next token, which only moves forward. The
// parser reads tokens as views: into its own copy of the tokens it was given, or, through
// `parse_gql`, into the query text itself, which then is never copied into tokens at all.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  // Takes the next token when it has `kind` and, if given, exactly the text `expected`.
  Result<Token> consume(TokenKind kind, std::optional<std::string_view> expected = std::nullopt);
  Result<ParamMap> parse_params();
  Result<Selection> parse_body();
  std::size_t position() const { return pos_; }

 private:
  struct View {
    TokenKind kind;
    std::string_view text;
  };
  friend Result<Ast> parse(const std::vector<Token>& tokens);
  friend Result<Ast> parse_gql_afresh(std::string_view text);
  explicit Parser(std::string_view text);  // views into `text`, which outlives the parser

  Result<std::string_view> take(TokenKind kind, std::optional<std::string_view> expected = std::nullopt);
  // Inline: asked several times per field, mostly for one punctuation byte, which the comparison then
  // becomes.
  bool next_is(TokenKind kind, std::string_view text) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == kind && tokens_[pos_].text == text;
  }
  bool next_text_is(std::string_view text) const { return pos_ < tokens_.size() && tokens_[pos_].text == text; }
  Result<Selection> parse_body_at(int depth);
  Status parse_item(Selection& into, int depth);
  Result<Ast> parse_query();

  std::vector<Token> owned_;  // the tokens given, when the views point into them
  std::vector<View> tokens_;
  std::size_t pos_ = 0;
};

// Parses a copy of `tokens`; the caller's list stays as it is.
Result<Ast> parse(const std::vector<Token>& tokens);
// The tree of `text`. A text the calling thread parsed lately is given a copy of the tree read then
// (see ParseMemo in gql.cpp); parse_gql_afresh always reads the text.
Result<Ast> parse_gql(std::string_view text);
Result<Ast> parse_gql_afresh(std::string_view text);

}  // namespace quarnel
