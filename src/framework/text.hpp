#pragma once
// Small ASCII text helpers: trimming, splitting and joining, letter case,
// hexadecimal and decimal.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// `s` without the leading and trailing characters that appear in `chars`.
inline std::string_view TrimChars(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// The pieces of `text` between the occurrences of `sep`, empty pieces
// included: n occurrences give n + 1 pieces, and an empty text one empty
// piece (an empty `sep` occurs nowhere). The pieces are views into `text`.
inline std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    if (sep.empty()) return {text};
    for (size_t start = 0;;) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

// The items with `sep` between each two (empty items included).
inline std::string Join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// c in lower case when it is an ASCII capital letter (whatever the locale;
// cheap enough for every header name of every request).
constexpr char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with ASCII letters in lower case.
inline std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLowerChar(c);
    return out;
}

// The bytes as lower-case hexadecimal, two digits a byte.
inline std::string HexLower(const unsigned char* bytes, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

// Whether a and b are the same text but for ASCII letter case.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLowerChar(x) == AsciiLowerChar(y); });
}

// A whole text that is a decimal integer (an optional "+" or "-", then
// digits) as its value; 0 for any other text, an empty one included.
inline int64_t DecimalOrZero(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace framework
