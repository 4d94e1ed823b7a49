/*
 * Encodes bytes as padded Base64 and decodes it again. Both directions work on 24-bit groups,
 * three bytes against four characters, and the decoder looks characters up in a table computed at
 * compile time from the encoder's alphabet.
 */
#include "lib/base64.hpp"

#include <array>
#include <cstdint>

namespace lib {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, "=" among them, so the decoder handles padding before
// the lookup.
constexpr std::array<int8_t, 256> DecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kDecode = DecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char prevents a byte from 0x80 up from being sign-extended over its
    // neighbours in the group.
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte fills two characters, the second ending in four zero bits: "M" becomes "TQ==".
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

framework::Result<std::string> Base64Decode(std::string_view text) {
    const auto refuse = [] { return framework::Fail("illegal base64 data", framework::ErrorKind::Invalid); };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int filled = 0;   // characters of the current group
    int padding = 0;  // "=" in the current group
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding can only take the third or fourth place of a group, since one character
            // carries too few bits for a byte.
            if (filled < 2) return refuse();
            ++padding;
        } else {
            int8_t v = kDecode[static_cast<unsigned char>(c)];
            if (v < 0 || padding > 0) return refuse();
            group = group << 6 | static_cast<uint32_t>(v);
        }
        if (++filled < 4) continue;
        // "=" adds no bits, so the group is moved up to its full 24-bit position. "TQ==" holds
        // 0x4D0, shifted by 12 to 0x4D0000, and its top byte is "M".
        group <<= 6 * padding;
        out += static_cast<char>(group >> 16);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(group & 0xFF);
        if (padding > 0) {
            // The padded group is the last one: only line breaks may follow.
            if (text.substr(i + 1).find_first_not_of("\r\n") != std::string_view::npos) return refuse();
            return out;
        }
        // padding needs no reset: a group that had any has already returned.
        group = 0;
        filled = 0;
    }
    // A group cut short is refused, while empty input gives an empty result.
    if (filled != 0) return refuse();
    return out;
}

}  // namespace lib
