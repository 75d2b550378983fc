// UTF-8 text helpers shared by every layer: the length of a sequence from its lead byte, white space
// trimmed by Unicode's definition, and a quick test of equal texts. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarnel {

// The byte length of the UTF-8 sequence a lead byte starts (1 for a byte that starts none).
std::size_t utf8_sequence_length(unsigned char lead);

// `text` without the Unicode White_Space characters (U+3000, U+00A0, U+0085 ... not only ASCII) at
// either end.
std::string_view trim_unicode_space(std::string_view text);

namespace detail {

template <typename Word>
Word word_at(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace detail

// Whether two texts are equal. Most keys and values are short and are compared a word at a time from
// both ends (the two words overlap when the text is shorter than both), in place: a call to memcmp
// costs more than such a comparison.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  constexpr std::size_t kShort = 16;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n > kShort) return std::memcmp(x, y, n) == 0;
  if (n >= sizeof(std::uint64_t)) {
    return detail::word_at<std::uint64_t>(x) == detail::word_at<std::uint64_t>(y) &&
           detail::word_at<std::uint64_t>(x + n - 8) == detail::word_at<std::uint64_t>(y + n - 8);
  }
  if (n >= sizeof(std::uint32_t)) {
    return detail::word_at<std::uint32_t>(x) == detail::word_at<std::uint32_t>(y) &&
           detail::word_at<std::uint32_t>(x + n - 4) == detail::word_at<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Whether `a` comes before `b` in the order of their bytes (the order `<` of views gives), told by
// their first bytes where these differ: names mostly begin differently, and are then ordered without
// a call to compare them.
[[gnu::always_inline]] inline bool before_in_byte_order(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

}  // namespace quarnel
