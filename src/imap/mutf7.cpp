/*
 * Converts mailbox names between UTF-8 and modified UTF-7. The encoder copies printable ASCII and
 * gathers everything else as UTF-16 units, writing them as one shift when a printable character or
 * the end arrives. The decoder reverses this and also refuses spellings the encoder would not
 * produce, so two different wire names cannot decode to the same mailbox.
 */
#include "imap/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "lib/utf8.hpp"

namespace imap {

namespace {

using framework::ErrorKind;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kAlphabet; -1 marks a character outside it, which includes "/" and "=".
int AlphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// True for "&" as well, so both directions must treat that character separately.
bool StandsForItself(char32_t c) { return c >= 0x20 && c <= 0x7e; }

// Does not check for surrogates or range: the decoder joins pairs and refuses lone halves before
// calling, so the largest value is 0x10FFFF. U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The UTF-16 units of a run, in modified Base64 without padding.
void AppendShifted(std::string& out, const std::vector<char16_t>& units) {
    // U+00E9 is the unit 0x00E9: its first 12 bits give "A" (0) and "O" (14), the remaining 1001
    // is filled up to 100100, "k" (36), and the result is "&AOk-".
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (char16_t u : units) {
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3f];
        }
        // Keeps just the 0, 2 or 4 bits not yet written, so the buffer holds at most 20 bits after
        // the next unit.
        bits &= (1u << count) - 1;
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
    out += '-';
}

}  // namespace

framework::Result<std::string> EncodeMailboxName(std::string_view utf8) {
    std::string out;
    std::vector<char16_t> run;
    for (size_t pos = 0; pos < utf8.size();) {
        auto ch = lib::DecodeUtf8(utf8, pos);
        // Code 0xfffd reports a decoding failure, but it is also a real character. Only its proper
        // three-byte spelling is accepted as text.
        if (ch.code == 0xfffd && utf8.substr(pos, ch.size) != "\xef\xbf\xbd")
            return framework::Fail("imap: the mailbox name is not valid UTF-8", ErrorKind::Invalid);
        pos += ch.size;
        if (StandsForItself(ch.code)) {
            // The pending run has to go out before this character to keep the order, and must be
            // emptied or it would be written again.
            if (!run.empty()) AppendShifted(out, run), run.clear();
            out += ch.code == U'&' ? std::string("&-") : std::string(1, static_cast<char>(ch.code));
            continue;
        }
        // Characters above U+FFFF need two units: U+1F600 leaves v = 0xF600, giving 0xD83D and
        // 0xDE00.
        if (ch.code >= 0x10000) {
            char32_t v = ch.code - 0x10000;
            run.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
            run.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
        } else {
            run.push_back(static_cast<char16_t>(ch.code));
        }
    }
    if (!run.empty()) AppendShifted(out, run);
    return out;
}

framework::Result<std::string> DecodeMailboxName(std::string_view mutf7) {
    auto bad = [&](const char* why) {
        return framework::Fail(std::string("imap: malformed modified UTF-7 mailbox name: ") + why, ErrorKind::Invalid);
    };
    std::string out;
    for (size_t pos = 0; pos < mutf7.size();) {
        char c = mutf7[pos];
        // The casts matter where char is signed: a byte from 0x80 up would otherwise compare as
        // negative.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return bad("8-bit or control byte");
        if (c != '&') {
            out += c;
            ++pos;
            continue;
        }
        // "-" is not in the alphabet, so the first one found ends the shift.
        size_t end = mutf7.find('-', pos + 1);
        if (end == std::string_view::npos) return bad("unterminated shift");
        std::string_view b64 = mutf7.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        if (b64.empty()) {
            out += '&';
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        std::vector<char16_t> units;
        for (char d : b64) {
            int v = AlphabetValue(d);
            if (v < 0) return bad("bad Base64");
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<char16_t>((bits >> count) & 0xffff));
                // Units already taken must be cleared here, or the leftover test below would see
                // their bits.
                bits &= (1u << count) - 1;
            }
        }
        // Only zero filling shorter than one character may remain. "AOk" leaves two zero bits and
        // passes; "AOl" leaves 01 and a lone "A" leaves six bits, so both are refused.
        if (count >= 6 || bits != 0) return bad("leftover bits");
        for (size_t i = 0; i < units.size(); ++i) {
            char32_t u = units[i];
            if (u >= 0xd800 && u <= 0xdbff) {
                if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff)
                    return bad("lone surrogate");
                // Undoes the encoder's split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra increment skips the low half.
                u = 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00);
                ++i;
            } else if (u >= 0xdc00 && u <= 0xdfff) {
                return bad("lone surrogate");
            } else if (StandsForItself(u)) {
                return bad("a printable character shifted");
            }
            AppendUtf8(out, u);
        }
        // Two shifted runs in a row must have been one run.
        if (pos < mutf7.size() && mutf7[pos] == '&' && pos + 1 < mutf7.size() && mutf7[pos + 1] != '-')
            return bad("adjacent shifts");
    }
    return out;
}

}  // namespace imap
