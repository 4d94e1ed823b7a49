#pragma once
// UTF-8 text cut into characters the way the program counts them: one valid
// UTF-8 sequence is one character; a byte that starts no valid sequence (bad
// lead byte, truncated or overlong sequence, surrogate, beyond U+10FFFF) is a
// character of its own and is kept unchanged.
#include <cstddef>
#include <string_view>

namespace lib {

struct Utf8Char {
    char32_t code;     // U+FFFD for a byte that is not valid UTF-8
    std::size_t size;  // bytes taken, 1 to 4; 0 only at the end of the text
};

// The character starting at byte `pos` of `text`.
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos);

// Number of characters of `text`.
std::size_t Utf8Count(std::string_view text);

// White space as Unicode defines it: the ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t code);

}  // namespace lib
