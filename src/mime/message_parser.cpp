#include "mime/message_parser.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "framework/text.hpp"

namespace mime {

namespace {

// GObjects are released when the holder goes out of scope.
template <class T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* object = nullptr) : p(object) {}
    ~Ref() {
        if (p) g_object_unref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// A g_malloc'ed text taken over.
std::string Take(char* text) {
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

// A raw header value without its folding line breaks, blanks trimmed.
std::string Unfold(const char* raw) {
    std::string out;
    if (!raw) return out;
    for (const char* c = raw; *c; ++c)
        if (*c != '\r' && *c != '\n') out.push_back(*c);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t first = 0, last = out.size();
    while (first < last && blank(out[first])) ++first;
    while (last > first && blank(out[last - 1])) --last;
    return out.substr(first, last - first);
}

// The object's header fields in order, values as written.
std::vector<std::pair<std::string, std::string>> HeaderFields(GMimeObject* object) {
    std::vector<std::pair<std::string, std::string>> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return out;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        if (!header) continue;
        const char* name = g_mime_header_get_name(header);
        out.emplace_back(name ? name : "", Unfold(g_mime_header_get_raw_value(header)));
    }
    return out;
}

std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name,
                       bool* found = nullptr) {
    for (const auto& [n, v] : fields)
        if (framework::EqualsNoCase(n, name)) {
            if (found) *found = true;
            return v;
        }
    if (found) *found = false;
    return {};
}

// The mailboxes of the list, groups flattened, at most kMaxAddresses in
// `out`; `leftOut` is set when the list holds more.
void AddMailboxes(InternetAddressList* list, std::vector<Mailbox>& out, bool& leftOut, int depth = 0) {
    if (!list || depth > 8) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            if (out.size() >= kMaxAddresses) {
                leftOut = true;
                return;
            }
            const char* name = internet_address_get_name(address);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            out.push_back({ValidUtf8(name ? name : ""), ValidUtf8(addr ? addr : "")});
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            AddMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, leftOut, depth + 1);
        }
    }
}

std::vector<Mailbox> Mailboxes(InternetAddressList* list, bool& leftOut) {
    std::vector<Mailbox> out;
    AddMailboxes(list, out, leftOut);
    return out;
}

// How many of the bytes are read: all of them, or those before the
// kMaxDelimiterLines + 1-th line that begins with "--".
size_t ReadableLength(std::string_view bytes) {
    size_t lines = 0;
    for (size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, 2, "--") == 0 && ++lines > kMaxDelimiterLines) return at;
        const size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return bytes.size();
}

// Every lone LF made CR LF.
std::string WithCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// Where the object's header block begins in the parsed bytes: the offset of
// its earliest header line as the parser read it. None when it has no header
// the parser read.
std::optional<size_t> HeaderStart(GMimeObject* object, size_t size) {
    GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
    if (!list) return std::nullopt;
    std::optional<size_t> first;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const gint64 offset = header ? g_mime_header_get_offset(header) : -1;
        if (offset < 0 || static_cast<uint64_t>(offset) >= size) continue;
        if (!first || static_cast<size_t>(offset) < *first) first = static_cast<size_t>(offset);
    }
    return first;
}

// The start of the line that ends right before `at`, when that line is a
// delimiter line of the boundary ("--", the boundary, nothing but blanks).
std::optional<size_t> DelimiterLineBefore(std::string_view raw, size_t at, std::string_view boundary) {
    if (at == 0 || at > raw.size() || raw[at - 1] != '\n') return std::nullopt;
    size_t end = at - 1;
    if (end > 0 && raw[end - 1] == '\r') --end;
    const size_t previous = end == 0 ? std::string_view::npos : raw.rfind('\n', end - 1);
    const size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    std::string_view line = raw.substr(start, end - start);
    const std::string delimiter = "--" + std::string(boundary);
    if (!line.starts_with(delimiter)) return std::nullopt;
    for (char c : line.substr(delimiter.size()))
        if (c != ' ' && c != '\t') return std::nullopt;
    return start;
}

// The first part of a multipart entity as the parse delimited it: from its
// first header line to the line break before the delimiter line that opens
// the second part (RFC 2046: that line break belongs to the delimiter). Both
// parts must begin right after a delimiter line of the entity's own boundary.
std::optional<std::string> FirstPartBytes(std::string_view raw, GMimeMultipart* multipart, std::string_view boundary) {
    if (boundary.empty() || g_mime_multipart_get_count(multipart) < 2) return std::nullopt;
    const auto first = HeaderStart(g_mime_multipart_get_part(multipart, 0), raw.size());
    const auto second = HeaderStart(g_mime_multipart_get_part(multipart, 1), raw.size());
    if (!first || !second || *first >= *second) return std::nullopt;
    if (!DelimiterLineBefore(raw, *first, boundary)) return std::nullopt;
    const auto closing = DelimiterLineBefore(raw, *second, boundary);
    if (!closing || *closing < *first) return std::nullopt;
    size_t end = *closing;
    if (end > *first && raw[end - 1] == '\n') --end;
    if (end > *first && raw[end - 1] == '\r') --end;
    return WithCrLf(raw.substr(*first, end - *first));
}

bool DeclaresNoConversion(std::string_view charset) {
    const std::string c = framework::AsciiLower(charset);
    return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

std::string MemoryBytes(GMimeStream* memory) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    if (!bytes || bytes->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The leaf's content with its transfer encoding removed and, when a charset
// is given, converted to UTF-8.
std::string LeafBody(GMimeObject* object, const char* charset) {
    Ref<GMimeStream> memory(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, memory.get());
        return MemoryBytes(memory.get());
    }
    if (!GMIME_IS_PART(object)) return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (!content) return {};
    GMimeFilter* convert = nullptr;
    if (charset && *charset && !DeclaresNoConversion(charset)) convert = g_mime_filter_charset_new(charset, "UTF-8");
    if (!convert) {
        g_mime_data_wrapper_write_to_stream(content, memory.get());
        return MemoryBytes(memory.get());
    }
    Ref<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), convert);
    g_object_unref(convert);
    g_mime_data_wrapper_write_to_stream(content, filtered.get());
    g_mime_stream_flush(filtered.get());
    return MemoryBytes(memory.get());
}

struct Walker {
    std::string_view raw;
    Message& out;
    std::vector<Enclosing> within = {};

    void Walk(GMimeObject* object, int depth) {
        // GMime's own parser bounds the nesting; this bounds the walk as well.
        if (!object || depth > 100) return;
        // Past the bound on leaves nothing more is looked at.
        if (out.Leaves.size() >= kMaxLeaves) {
            out.PartsLeftOut = true;
            return;
        }
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int signedIndex = -1;
            if (GMIME_IS_MULTIPART_SIGNED(object)) {
                // The boundary parameter as the message gave it. Not
                // g_mime_multipart_get_boundary: without a boundary that makes
                // one up and re-encodes the Content-Type header, which runs
                // away in memory on some malformed parameter lists.
                const char* boundary = nullptr;
                if (GMimeContentType* contentType = g_mime_object_get_content_type(object))
                    boundary = g_mime_content_type_get_parameter(contentType, "boundary");
                signedIndex = static_cast<int>(out.Signed.size());
                out.Signed.push_back({FirstPartBytes(raw, multipart, boundary ? boundary : "")});
            }
            std::string type;
            if (GMimeContentType* contentType = g_mime_object_get_content_type(object))
                type = framework::AsciiLower(Take(g_mime_content_type_get_mime_type(contentType)));
            const int count = g_mime_multipart_get_count(multipart);
            within.push_back({std::move(type), 0, count});
            for (int i = 0; i < count; ++i) {
                GMimeObject* child = g_mime_multipart_get_part(multipart, i);
                within.back().Child = i;
                const size_t before = out.Leaves.size();
                Walk(child, depth + 1);
                // Only a leaf this child added is its signature: one left out
                // for the bound leaves no signature part.
                if (signedIndex >= 0 && i == 1 && child && !GMIME_IS_MULTIPART(child) && out.Leaves.size() > before)
                    out.Leaves.back().SignatureOf = signedIndex;
            }
            within.pop_back();
            return;
        }
        AddLeaf(object);
    }

    void AddLeaf(GMimeObject* object) {
        Leaf leaf;
        const auto fields = HeaderFields(object);
        bool hasType = false;
        leaf.ContentType = FirstValue(fields, "Content-Type", &hasType);
        leaf.ContentId = FirstValue(fields, "Content-Id");
        if (hasType) {
            if (GMimeContentType* type = g_mime_object_get_content_type(object))
                leaf.MediaType = framework::AsciiLower(Take(g_mime_content_type_get_mime_type(type)));
        }
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        leaf.IsAttachment = disposition && g_mime_content_disposition_is_attachment(disposition);
        const char* name = nullptr;
        if (GMIME_IS_PART(object)) name = g_mime_part_get_filename(GMIME_PART(object));
        if (!name || !*name) name = g_mime_object_get_content_disposition_parameter(object, "filename");
        if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
        leaf.FileName = ValidUtf8(name ? name : "");
        const bool text = leaf.ContentType.rfind("text/", 0) == 0;
        const char* charset = text ? g_mime_object_get_content_type_parameter(object, "charset") : nullptr;
        leaf.Body = LeafBody(object, charset);
        leaf.Within = within;
        out.Leaves.push_back(std::move(leaf));
    }
};

}  // namespace

void InitMessageParser() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string Message::Header(std::string_view name) const { return FirstValue(Headers, name); }

bool Message::HasHeader(std::string_view name) const {
    bool found = false;
    FirstValue(Headers, name, &found);
    return found;
}

std::optional<Message> ParseMessage(std::string_view whole) {
    InitMessageParser();
    if (whole.empty()) return std::nullopt;
    const std::string_view bytes = whole.substr(0, ReadableLength(whole));
    if (bytes.empty()) return std::nullopt;
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return std::nullopt;

    Message out;
    out.PartsLeftOut = bytes.size() < whole.size();
    // GMime keeps the top-level Content-* fields with the body part rather
    // than with the message: they follow the message's own fields here.
    out.Headers = HeaderFields(GMIME_OBJECT(message.get()));
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get()))
        for (auto& field : HeaderFields(body))
            if (!out.HasHeader(field.first)) out.Headers.push_back(std::move(field));
    out.From = Mailboxes(g_mime_message_get_from(message.get()), out.AddressesLeftOut);
    out.To = Mailboxes(g_mime_message_get_to(message.get()), out.AddressesLeftOut);
    out.Cc = Mailboxes(g_mime_message_get_cc(message.get()), out.AddressesLeftOut);
    if (out.HasHeader("Date")) {
        if (GDateTime* date = g_mime_message_get_date(message.get())) out.Date = g_date_time_to_unix(date);
    }
    Walker walker{bytes, out};
    walker.Walk(g_mime_message_get_mime_part(message.get()), 0);
    return out;
}

std::string DecodeHeaderText(std::string_view text) {
    InitMessageParser();
    const std::string copy(text);
    return ValidUtf8(Take(g_mime_utils_header_decode_text(nullptr, copy.c_str())));
}

std::vector<Mailbox> ParseAddressList(std::string_view text) {
    InitMessageParser();
    const std::string copy(text);
    Ref<InternetAddressList> list(internet_address_list_parse(nullptr, copy.c_str()));
    bool leftOut = false;
    return Mailboxes(list.get(), leftOut);
}

std::string ValidUtf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    return Take(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace mime
