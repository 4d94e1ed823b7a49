/*
 * Collects independent helpers for API logging, random tokens, mail domains, time parsing, text
 * cutting, JSON escaping and unique file names. The free functions work from their arguments
 * alone; FreeFileNames carries state between calls, remembering the names given out and where each
 * numbering stopped.
 */
#include "lib/helpers.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/utf8.hpp"

namespace lib {

// Any status other than exactly "error" is logged as a success, without the response.
void LogApiResponse(const ApiResponseLog& entry) {
    if (entry.Status == "error") {
        logs::Error("api error", entry.Method, entry.Endpoint, entry.StatusCode, entry.Response);
    } else {
        logs::Info("api success", entry.Method, entry.Endpoint, entry.StatusCode);
    }
}

void LogCountedApiResponse(const ApiResponseLog& entry) {
    if (entry.Status == "error") {
        logs::CountedError("api error " + entry.Method + " " + entry.Endpoint, entry.StatusCode, entry.Response);
    } else {
        logs::CountedInfo("api success " + entry.Method + " " + entry.Endpoint, entry.StatusCode);
    }
}

std::string RandStringBytesRmndr(std::size_t n) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, '\0');
    if (n == 0) return out;
    // Eight random bytes per character make the remainder below practically even: 36 letters
    // against 2^63 possible values.
    std::vector<unsigned char> bytes(n * 8);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Tokens from a weak source would let others guess them: never hand
        // one out.
        std::abort();
    }
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, bytes.data() + i * 8, 8);
        value &= 0x7FFFFFFFFFFFFFFFULL;  // a non-negative 63-bit number
        out[i] = kLetters[value % kLetters.size()];
    }
    return out;
}

framework::Result<std::string> GetDomainFromEmailAddress(std::string_view address) {
    const std::size_t at = address.find('@');
    // The second search starts after the first "@", so "a@b@c" is refused just like a text with
    // none.
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
        return framework::Fail("Invalid Email");
    }
    const std::string domain = framework::AsciiLower(address.substr(at + 1));
    if (domain == "gmail.com") return "gmail";
    if (domain == "yahoo.com") return "yahoo";
    if (domain == "hotmail.com") return "hotmail";
    if (domain == "outlook.com") return "outlook";
    return "other";
}

framework::Result<int64_t> ParseTime(std::string_view text, const std::string& layout) {
    // strptime needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    // Zeroed first, so a layout without a zone leaves the offset at 0 and the time is read as UTC.
    std::tm tm{};
    const char* end = layout.empty() ? nullptr : ::strptime(copy.c_str(), layout.c_str(), &tm);
    if (!end || *end != '\0') {
        return framework::Fail("cannot parse \"" + copy + "\" as \"" + layout + "\"", framework::ErrorKind::Invalid);
    }
    // strptime leaves the zone in tm_gmtoff; timegm reads the fields as UTC.
    const long offset = tm.tm_gmtoff;
    // 12:00 with zone +0200 is first read as 12:00 UTC, then 7200 seconds are taken off to give
    // 10:00 UTC. The offset is saved beforehand because timegm may rewrite the structure.
    return static_cast<int64_t>(::timegm(&tm)) - offset;
}

std::string MultibyteSubstr(std::string_view text, int64_t start, int64_t length) {
    if (start < 0) start = 0;
    if (length < 0) length = 0;
    // Positions are bytes while the counts are characters, so both loops step by each character's
    // decoded size. From "héllo", start 1 and length 2 give "él"; a start past the end gives an
    // empty string.
    std::size_t pos = 0;
    for (int64_t skipped = 0; skipped < start && pos < text.size(); ++skipped) {
        pos += DecodeUtf8(text, pos).size;
    }
    const std::size_t begin = pos;
    for (int64_t taken = 0; taken < length && pos < text.size(); ++taken) {
        pos += DecodeUtf8(text, pos).size;
    }
    return std::string(text.substr(begin, pos - begin));
}

std::string HtmlSafeJson(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 is replaced rather than failing the whole text.
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 1);
    // '<', '>' and '&' can only occur inside JSON strings, so escaping them in
    // the whole text escapes exactly the string contents.
    for (char c : text) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FreeFileNames::Take(const std::string& name) {
    if (taken_.insert(name).second) return name;
    const size_t dot = name.rfind('.');
    // The number goes before the last dot: "a.tar.gz" becomes "a.tar (2).gz", but ".profile"
    // becomes ".profile (2)".
    const bool extension = dot != std::string::npos && dot != 0;
    // A reference into the map, so advancing n in the loop also stores the progress for the next
    // call with this name.
    uint64_t& n = next_.try_emplace(name, 2).first->second;
    for (;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        std::string numbered = extension ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
        // Numbered names are recorded as taken too. If "a (2).txt" was already given out, a
        // repeated "a.txt" moves on to "a (3).txt".
        if (taken_.insert(numbered).second) {
            // Returning skips the loop's own increment, so the number just used is passed here.
            ++n;
            return numbered;
        }
    }
}

}  // namespace lib
