/*
 * Builds header values and Base64 bodies as text. FormatAddress picks a quoted string or encoded
 * words for a display name; encoded words, there and in EncodedWords, come from FoldedWords, which
 * measures with EncodedLength and writes with EncodeWord. Both use QByte for Q encoding, so
 * measure and output agree. The date and Base64 line functions stand apart from this chain.
 */
#include "smtp/mime_headers.hpp"

#include <ctime>
#include <vector>

#include "lib/base64.hpp"

namespace smtp {

namespace {

constexpr size_t kLineLimit = 76;     // RFC 2047 section 2: lines with encoded words
constexpr size_t kWordOverhead = 12;  // "=?UTF-8?B?" and "?="

// The length of the UTF-8 character that starts at text[i]; a byte that does
// not start a well-formed character counts as one.
size_t CharLength(std::string_view text, size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    // The leading bits give the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray
    // continuation byte such as 0x80 falls through to 1.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A character cut off by the end of the text counts as one byte, which also keeps the loop
    // below inside the text.
    if (i + n > text.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// Q encoding (RFC 2047 section 4.2) of one byte as Go's mime package writes it.
std::string QByte(unsigned char b) {
    if (b == ' ') return "_";
    // The three excluded characters have a meaning inside a Q word: "=" starts an escape, "?" ends
    // the text, "_" stands for a blank.
    if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') return std::string(1, static_cast<char>(b));
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {'=', kHex[b >> 4], kHex[b & 0xF]};
}

// Counts only the encoded text, without kWordOverhead. In B encoding 4 bytes give (4 + 2) / 3 * 4
// = 8, padding included.
size_t EncodedLength(std::string_view bytes, char encoding) {
    if (encoding == 'B') return (bytes.size() + 2) / 3 * 4;
    size_t n = 0;
    for (char c : bytes) n += QByte(static_cast<unsigned char>(c)).size();
    return n;
}

std::string EncodeWord(std::string_view bytes, char encoding) {
    std::string word = encoding == 'B' ? "=?UTF-8?B?" : "=?UTF-8?Q?";
    if (encoding == 'B') {
        word += lib::Base64Encode(bytes);
    } else {
        for (char c : bytes) word += QByte(static_cast<unsigned char>(c));
    }
    return word + "?=";
}

// The text cut at character boundaries into encoded words that fit their
// lines, joined by CRLF and a blank.
std::string FoldedWords(std::string_view text, char encoding, size_t nameLength) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Room for the first word after the header name and ": ". The comparison keeps the unsigned
    // subtraction from wrapping when the name is longer than 74 characters.
    size_t limit = kLineLimit > nameLength + 2 ? kLineLimit - nameLength - 2 : 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = CharLength(text, i);
        std::string_view grown = text.substr(start, i + n - start);
        // Cuts before the character that would overflow the line. For Subject the limit is 67: 39
        // ASCII bytes take 12 + 52 = 64, 40 would take 12 + 56 = 68. With i > start no piece is
        // empty, even at limit 0.
        if (i > start && kWordOverhead + EncodedLength(grown, encoding) > limit) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            limit = kLineLimit - 1;  // a continuation line begins with a blank
        }
        i += n;
    }
    // Pushed unconditionally, so the empty text still gives one empty word.
    pieces.push_back(text.substr(start));
    std::string out;
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0) out += "\r\n ";
        out += EncodeWord(pieces[k], encoding);
    }
    return out;
}

bool IsAtext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses (RFC 6532)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view local) {
    if (local.empty() || local.front() == '.' || local.back() == '.') return false;
    for (size_t i = 0; i < local.size(); ++i) {
        auto c = static_cast<unsigned char>(local[i]);
        if (c == '.') {
            // Index i - 1 is valid, because a leading dot was turned away above.
            if (local[i - 1] == '.') return false;
        } else if (!IsAtext(c)) {
            return false;
        }
    }
    return true;
}

// RFC 5322 quoted-string: backslash and double quote escaped.
std::string QuoteString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool IsPrintableOrBlank(std::string_view s) {
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x21 && b <= 0x7E) || b == ' ' || b == '\t')) return false;
    }
    return true;
}

}  // namespace

std::string FormatAddress(const MailAddress& address) {
    std::string_view addr = address.Address;
    size_t at = addr.rfind('@');
    std::string mailbox = "<";
    if (at == std::string_view::npos) {
        mailbox.append(addr);
    } else {
        std::string_view local = addr.substr(0, at);
        mailbox.append(IsDotAtom(local) ? std::string(local) : QuoteString(local));
        mailbox.append(addr.substr(at));
    }
    mailbox += '>';
    if (address.Name.empty()) return mailbox;
    if (IsPrintableOrBlank(address.Name)) return QuoteString(address.Name) + " " + mailbox;
    // "Müller" holds none of these and becomes the Q text "M=C3=BCller"; "Müller, K." has a comma
    // and a dot and goes out in B encoding.
    bool specials = address.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos;
    return FoldedWords(address.Name, specials ? 'B' : 'Q', sizeof("From") - 1) + " " + mailbox;
}

std::string EncodedWords(std::string_view text, size_t nameLength) { return FoldedWords(text, 'B', nameLength); }

std::string FormatDate(std::chrono::system_clock::time_point when, int utcOffsetSeconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down rather than towards zero, so instants before 1970 also fall into the right
    // second.
    auto seconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
    // The offset is added first and the sum read as UTC, which gives the wall time of that zone
    // whatever zone the process runs in.
    std::time_t shifted = static_cast<std::time_t>(seconds + utcOffsetSeconds);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    int offset = utcOffsetSeconds / 60;
    // The sign is taken before the value is made positive: -19800 seconds are -330 minutes and
    // print as "-0530".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
                  offset % 60);
    return text;
}

int LocalUtcOffset(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Includes summer time when it applies at that instant, so the offset must be asked for anew
    // for each date.
    return static_cast<int>(tm.tm_gmtoff);
}

std::string Base64Lines(std::string_view bytes) {
    std::string encoded = lib::Base64Encode(bytes);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2);
    // 76 characters carry 57 bytes. 100 bytes give 136 characters: a full line with CRLF, then 60
    // without one.
    for (size_t i = 0; i < encoded.size(); i += 76) {
        size_t n = std::min<size_t>(76, encoded.size() - i);
        out.append(encoded, i, n);
        if (n == 76) out += "\r\n";
    }
    return out;
}

// The caller supplies the enclosing quotes.
std::string QuotedParameterText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace smtp
