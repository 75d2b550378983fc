// UTF-8 text helpers shared by every layer: the length of a sequence from its lead byte, and white
// space trimmed by Unicode's definition. Nothing here allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel {

// The byte length of the UTF-8 sequence a lead byte starts (1 for a byte that starts none).
std::size_t utf8_sequence_length(unsigned char lead);

// `text` without the Unicode White_Space characters (U+3000, U+00A0, U+0085 ... not only ASCII) at
// either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quarnel
