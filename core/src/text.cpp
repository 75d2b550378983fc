#include "text.hpp"

namespace quarnel {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence text[at, at+len); U+FFFD when it is not one
// (never white space, so a broken byte stops the trimming).
char32_t decode(std::string_view text, std::size_t at, std::size_t len) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (want != len || at + len > text.size()) return 0xFFFD;
  if (len == 1) return lead;
  char32_t c = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(b)) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  // An overlong form ("\xC0\xA0" for a blank) is no character either.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  return c < kShortest[len] ? 0xFFFD : c;
}

}  // namespace

std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_unicode_space(decode(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_unicode_space(decode(text, start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace quarnel
