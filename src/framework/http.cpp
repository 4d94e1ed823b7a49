/*
 * Turns the raw parts of an HTTP request into looked-up values and fills in responses. ParseTarget
 * splits the target into path and query, and ParseBody picks a parser by Content-Type that fills
 * the form and files; both rest on the same percent-decoding and header-parameter helpers. Text is
 * split at its separators before it is decoded, so an encoded separator stays part of a value.
 * DecodeGzip works on a plain string apart from the Request, and ParseBody reads the body as it
 * stands, so a compressed body has to be decoded before it is parsed.
 */
#include "framework/http.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "framework/text.hpp"

namespace framework {
namespace {

// Gives -1 for a character that is no hex digit, since 0 is a valid result.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the caller's text and must not outlive it. A carriage return is cut
// only at the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

void Values::Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

// A missing key and a key with an empty value both give ""; Has tells them apart.
std::string Values::Get(std::string_view key) const {
    for (const auto& [k, v] : items_)
        if (k == key) return v;
    return {};
}

bool Values::Has(std::string_view key) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
        if (k == key) out.push_back(v);
    return out;
}

std::string Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (EqualsNoCase(k, name)) return v;
    return {};
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualsNoCase(kv.first, name); });
}

// The old fields go first, so the new one always lands at the end of the list, even when it
// replaces an earlier one. The name is moved only after Remove has used it.
void Headers::Set(std::string name, std::string value) {
    Remove(name);
    items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::Remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& kv) { return EqualsNoCase(kv.first, name); });
}

std::string Request::Param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

// An empty value counts as absent and falls through to the next source: with an empty form field
// "id" and the query "id=7", the result is "7".
std::string Request::Value(std::string_view name) const {
    if (auto v = Param(name); !v.empty()) return v;
    if (auto v = form.Get(name); !v.empty()) return v;
    return query.Get(name);
}

// The pointer refers to an element of files, so it is valid only while that vector is left
// unchanged; null when no file has the field name.
const UploadedFile* Request::File(std::string_view field) const {
    for (const auto& f : files)
        if (f.field == field) return &f;
    return nullptr;
}

void Response::Write(int code, std::string content, std::string_view contentType) {
    status = code;
    body = std::move(content);
    // An empty content type leaves a Content-Type set earlier in place.
    if (!contentType.empty()) headers.Set("Content-Type", std::string(contentType));
    written = true;
}

Status WebSocket::WriteText(std::string text, std::chrono::milliseconds timeout) {
    auto result = WriteTextAsync(std::move(text));
    if (result.wait_for(timeout) != std::future_status::ready) {
        // The frame may still be queued or half written here, so the connection is ended instead
        // of being used again. Calling get() at this point could block past the timeout.
        Abort();
        return Fail("websocket write timed out");
    }
    return result.get();
}

void Response::AcceptWebSocket(WebSocketHandlers handlers) {
    webSocket = std::make_shared<WebSocketHandlers>(std::move(handlers));
    // 101 is the HTTP status "Switching Protocols".
    status = 101;
    written = true;
}

std::string UrlDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text and be valid hex, otherwise the '%' is kept as it
        // is: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz" stay unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusAsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

std::string QueryEscape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Bytes are taken as unsigned because isalnum is undefined for negative values other than EOF,
    // and because c >> 4 has to be a table index from 0 to 15. The byte 0x2F becomes "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Appends to the values already there. "a=1&&b&c=x=y" adds a="1", b="" and c="x=y": empty pairs
// are skipped, a missing '=' gives an empty value, and only the first '=' splits.
void ParseQuery(std::string_view text, Values& into) {
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        into.Add(UrlDecode(key, true), UrlDecode(value, true));
    }
}

void ParseTarget(Request& request) {
    std::string_view target = request.target;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    // An absolute-form target ("http://host/path") keeps only its path.
    if (path.starts_with("http://") || path.starts_with("https://")) {
        auto slash = path.find('/', path.find("//") + 2);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    // The path is decoded after the '?' was found, so "%3F" ends up as a literal question mark in
    // the path. A '+' in a path stays a plus.
    request.path = UrlDecode(path, false);
    request.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    // Starting from empty values keeps a second call from adding the same pairs again.
    request.query = Values();
    ParseQuery(request.rawQuery, request.query);
}

std::size_t InflationLimit(std::size_t compressed) {
    // The comparison by division keeps the product from overflowing. A body of 5,000 bytes gives
    // 500,000, which the floor lifts to 1,048,576; 100,000 bytes give 10,000,000; from 671,089
    // bytes on the result is kMaxBodyBytes.
    const std::size_t byRatio =
        compressed > kMaxBodyBytes / kMaxInflationRatio ? kMaxBodyBytes : compressed * kMaxInflationRatio;
    return std::min(kMaxBodyBytes, std::max(kInflationFloor, byRatio));
}

// Output is collected separately and replaces body only on success, so a failed call leaves the
// compressed bytes in place.
Status DecodeGzip(std::string& body, std::size_t limit) {
    z_stream zs{};
    // 16 + MAX_WBITS: expect a gzip header.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot initialise");
    std::string out;
    // The trailer names the decoded size (modulo 2^32): an honest stream is
    // decoded into one allocation of its size, a dishonest one is held to
    // the limit all the same.
    if (body.size() >= 18) {
        const auto* end = reinterpret_cast<const unsigned char*>(body.data() + body.size());
        const std::size_t named =
            std::size_t{end[-4]} | std::size_t{end[-3]} << 8 | std::size_t{end[-2]} << 16 | std::size_t{end[-1]} << 24;
        out.reserve(std::min(named, limit));
    }
    char chunk[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return Fail("gzip: malformed body", ErrorKind::Invalid);
        }
        const std::size_t produced = sizeof chunk - zs.avail_out;
        // out never grows past limit, so the subtraction cannot wrap. The check comes before the
        // append, which keeps the excess out of memory.
        if (produced > limit - out.size()) {
            inflateEnd(&zs);
            return Fail("gzip: body too large", ErrorKind::TooLarge);
        }
        out.append(chunk, produced);
        // Input used up with room left in the chunk means that zlib has nothing more to give, yet
        // the stream has not ended. With a full chunk, output may still be pending, so the loop
        // goes on.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return Fail("gzip: truncated body", ErrorKind::Invalid);
        }
    }
    inflateEnd(&zs);
    body = std::move(out);
    return {};
}

// Walks the parameters from one ';' to the next and compares names without regard to case. In
// `form-data; name="a;b"` the quoted semicolon does not split, so "name" gives "a;b". Backslash
// escapes are not interpreted.
std::string HeaderParam(std::string_view value, std::string_view name) {
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = value.substr(pos + 1);
        size_t next = std::string_view::npos;
        // Find the end of this parameter, skipping a quoted value.
        bool quoted = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '"') quoted = !quoted;
            if (rest[i] == ';' && !quoted) {
                next = i;
                break;
            }
        }
        std::string_view param = Trim(rest.substr(0, next));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), name)) {
            std::string_view v = Trim(param.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        // next counts from the character after pos, hence the 1: in "a; b=1; c=2" pos is 1 and
        // next is 4, so the second ';' is at 6.
        pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
    }
    return {};
}

namespace {

// At the top of each round pos stands right behind a delimiter, where "--" ends the body and a
// line break starts a part. Text before the first delimiter is skipped. Parts stored before an
// error stay in the request.
Status ParseMultipart(Request& request, const std::string& boundary) {
    const std::string& body = request.body;
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    if (pos == std::string::npos) return Fail("multipart: no boundary");
    pos += delimiter.size();
    while (true) {
        if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) return Fail("multipart: malformed delimiter");
        pos += 2;
        size_t headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string::npos) return Fail("multipart: malformed part");
        std::string_view headerBlock(body.data() + pos, headerEnd - pos);
        size_t dataStart = headerEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is not part of the
        // data.
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) return Fail("multipart: unterminated part");
        std::string disposition, contentType;
        while (!headerBlock.empty()) {
            auto eol = headerBlock.find("\r\n");
            std::string_view line = headerBlock.substr(0, eol);
            headerBlock = eol == std::string_view::npos ? std::string_view() : headerBlock.substr(eol + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = Trim(line.substr(0, colon));
            std::string_view value = Trim(line.substr(colon + 1));
            if (EqualsNoCase(name, "Content-Disposition")) disposition = value;
            if (EqualsNoCase(name, "Content-Type")) contentType = value;
        }
        std::string field = HeaderParam(disposition, "name");
        std::string data = body.substr(dataStart, next - dataStart);
        // The presence of a file name, even an empty one, makes a part a file; the others become
        // form fields.
        if (disposition.find("filename=") != std::string::npos) {
            request.files.push_back({field, HeaderParam(disposition, "filename"), contentType, std::move(data)});
        } else {
            request.form.Add(std::move(field), std::move(data));
        }
        // Steps over the line break (2 characters) and the delimiter, which restores the position
        // the loop starts from.
        pos = next + 2 + delimiter.size();
    }
    return {};
}

}  // namespace

Status ParseBody(Request& request) {
    if (request.method == "GET" || request.method == "HEAD") return {};
    std::string type = request.headers.Get("Content-Type");
    // mediaType is a view into type, so type has to stay alive and unchanged while it is used.
    // Without a ';' the whole value is taken.
    std::string_view mediaType = Trim(std::string_view(type).substr(0, type.find(';')));
    if (EqualsNoCase(mediaType, "application/x-www-form-urlencoded")) {
        ParseQuery(request.body, request.form);
    } else if (EqualsNoCase(mediaType, "multipart/form-data")) {
        std::string boundary = HeaderParam(type, "boundary");
        if (boundary.empty()) return Fail("multipart: no boundary");
        auto parsed = ParseMultipart(request, boundary);
        // The parts hold the data now; a multipart upload keeps no raw body.
        request.body.clear();
        // clear() alone would normally keep the capacity; this asks for the memory of a large
        // upload to be given back.
        request.body.shrink_to_fit();
        return parsed;
    }
    return {};
}

}  // namespace framework
