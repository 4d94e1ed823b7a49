/*
 * Gives a MIME type by two separate paths that share no state. The extension path searches two
 * maps that are filled on first use and not changed afterwards, and it tries the lower-case
 * spelling only when both maps miss. The content path runs its tests in a fixed order, from text
 * markers through byte signatures and the MP4 box to a scan for binary bytes, and the first hit
 * decides. An unknown extension gives an empty string, while content sniffing always ends in some
 * type.
 */
#include "lib/mime_types.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "framework/text.hpp"

namespace lib {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// The map lives until the program ends, so callers may keep references and pointers to it. Its
// transparent comparator lets a string_view be looked up without building a string.
const Table& BuiltIn() {
    static const Table table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ics", "text/calendar; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".odt", "application/vnd.oasis.opendocument.text"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    return table;
}

// "type ext ext ..." lines; "#" starts a comment line.
Table ReadSystemTable(const char* path) {
    // A file that cannot be opened makes the first getline fail, so the result is an empty table
    // and not an error.
    Table table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string type, ext;
        // A line of blanks passes the test above but yields no type, so it is skipped here.
        if (!(fields >> type)) continue;
        // The parameter is added only when the type has none. The emplace below keeps an existing
        // entry, so when two lines claim the same extension the earlier one wins.
        if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
        while (fields >> ext) table.emplace("." + ext, type);
    }
    return table;
}

// The static makes the read happen once per process; later edits of the file are not seen until a
// restart.
const Table& System() {
    static const Table table = ReadSystemTable("/etc/mime.types");
    return table;
}

std::string Find(std::string_view extension) {
    // The list is built before the loop starts, so the first lookup reads the system table even
    // when the built-in one has the answer. The order of the list is what gives the built-in table
    // precedence.
    for (const Table* table : {&BuiltIn(), &System()}) {
        auto it = table->find(extension);
        if (it != table->end()) return it->second;
    }
    return {};
}

}  // namespace

std::string TypeByExtension(std::string_view extension) {
    if (extension.empty()) return {};
    std::string found = Find(extension);
    // An upper-case spelling listed in the system table wins over a lower-case built-in one, as
    // both tables were asked for the exact spelling first. ".PDF", if not listed as such, is found
    // here as ".pdf".
    if (found.empty()) found = Find(framework::AsciiLower(extension));
    return found;
}

// The result is a view into the caller's buffer and must not outlive it. "a.tar.gz" gives ".gz",
// "name." gives "." and ".profile" gives the whole name.
std::string_view ExtensionOf(std::string_view fileName) {
    size_t dot = fileName.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
}

namespace {

bool IsWhitespaceByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML marker after leading white space, letters compared without case,
// followed by a blank or ">".
bool HtmlMarker(std::string_view data, std::string_view marker) {
    size_t i = 0;
    while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
    // One byte more than the marker is needed, because the terminator after it is read below. The
    // subtraction cannot wrap, as i never passes the end.
    if (data.size() - i <= marker.size()) return false;
    for (size_t k = 0; k < marker.size(); ++k) {
        char c = data[i + k];
        // Only the data is raised to upper case, so markers must be written in upper case to
        // match.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != marker[k]) return false;
    }
    // The terminator keeps a short marker from matching a longer tag: for "<BR>", the marker "<B"
    // fails on "R" and "<BR" matches on ">".
    return IsTagTerminator(static_cast<unsigned char>(data[i + marker.size()]));
}

struct Signature {
    std::string_view pattern;
    // When present, it must be as long as the pattern. A 0x00 mask byte ignores that position, and
    // the pattern must then hold 0x00 there too.
    std::string_view mask;  // empty: every byte compared exactly
    std::string_view type;
};

bool Matches(std::string_view data, const Signature& s) {
    if (data.size() < s.pattern.size()) return false;
    for (size_t i = 0; i < s.pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
        if (b != static_cast<unsigned char>(s.pattern[i])) return false;
    }
    return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string SniffContentType(std::string_view content) {
    // substr clamps, so shorter content is taken whole. Each later bound is measured against this
    // prefix, not the full content.
    const std::string_view data = content.substr(0, 512);
    for (std::string_view marker :
         {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
          "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv})
        if (HtmlMarker(data, marker)) return "text/html; charset=utf-8";
    {
        size_t i = 0;
        while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
        // Unlike the HTML markers, this one is compared with case and needs no terminator. For
        // data of blanks only, i equals the size and substr gives an empty view.
        if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
    }
    // The sv suffix keeps embedded zero bytes in the length. Some literals are split in two
    // because a hex escape would otherwise swallow a following letter such as "A". Patterns are
    // compared from byte 0, with no white space skipped.
    static const Signature kSignatures[] = {
        {"%PDF-"sv, {}, "application/pdf"sv},
        {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
        {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
        {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
        {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
        {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
        {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
        {"BM"sv, {}, "image/bmp"sv},
        {"GIF87a"sv, {}, "image/gif"sv},
        {"GIF89a"sv, {}, "image/gif"sv},
        {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
        {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
        {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
        {"FORM\x00\x00\x00\x00"
         "AIFF"sv,
         "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
        {"ID3"sv, {}, "audio/mpeg"sv},
        {"OggS\x00"sv, {}, "application/ogg"sv},
        {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
        {"RIFF\x00\x00\x00\x00"
         "AVI "sv,
         "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
        {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
        {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
        {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
        {"OTTO"sv, {}, "font/otf"sv},
        {"ttcf"sv, {}, "font/collection"sv},
        {"wOFF"sv, {}, "font/woff"sv},
        {"wOF2"sv, {}, "font/woff2"sv},
        {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
        {"PK\x03\x04"sv, {}, "application/zip"sv},
        {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
        {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
        {"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
    };
    for (const auto& s : kSignatures)
        if (Matches(data, s)) return std::string(s.type);
    // MP4: a box "ftyp" of a size that fits, with an "mp4" brand.
    if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
        // The size is big-endian: bytes 00 00 00 18 give 24.
        const size_t box = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                           (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
        if (box % 4 == 0 && box <= data.size()) {
            if (data.substr(8, 3) == "mp4") return "video/mp4";
            // Bytes 12 to 15 are skipped, as they hold the minor version and not a brand. A box of
            // 24 is checked at 16 and 20, and the bound keeps each three-byte read inside it.
            for (size_t at = 16; at + 3 <= box; at += 4)
                if (data.substr(at, 3) == "mp4") return "video/mp4";
        }
    }
    // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes
    // from 0x80 up. Empty content runs through no iteration and becomes plain text.
    for (char c : data) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace lib
