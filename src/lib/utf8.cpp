/*
 * Decodes one UTF-8 sequence at a time, choosing the length by the lead byte and checking the
 * remaining bytes before it combines their bits. Utf8Count steps through text by the sizes
 * DecodeUtf8 returns, so both agree on what one character is.
 */
#include "lib/utf8.hpp"

namespace lib {
namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return {U'\uFFFD', 0};
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char lead = at(0);
    // Size 1 lets the caller resume at the very next byte: E2 82 41 counts as three characters,
    // two bad bytes and then "A".
    const Utf8Char bad{U'\uFFFD', 1};
    if (lead < 0x80) return {lead, 1};
    // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives (3
    // << 6) | 0x29, which is U+00E9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !Continuation(at(1))) return bad;
        return {static_cast<char32_t>(((lead & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3) return bad;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
        // The narrowed range applies to the second byte only: ED A0 80 would be U+D800 and fails
        // because A0 is above 9F.
        if (at(1) < lo || at(1) > hi || !Continuation(at(2))) return bad;
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4) return bad;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        if (at(1) < lo || at(1) > hi || !Continuation(at(2)) || !Continuation(at(3))) return bad;
        return {static_cast<char32_t>(((lead & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                      (at(3) & 0x3F)),
                4};
    }
    return bad;
}

std::size_t Utf8Count(std::string_view text) {
    std::size_t count = 0;
    // Ends on malformed text too, since size is at least 1 while pos is inside the text.
    for (std::size_t pos = 0; pos < text.size(); pos += DecodeUtf8(text, pos).size) ++count;
    return count;
}

bool IsUnicodeSpace(char32_t c) {
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000': return true;
    default: return c >= U'\u2000' && c <= U'\u200A';
    }
}

}  // namespace lib
