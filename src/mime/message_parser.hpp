#pragma once
// The message parser: the bytes of one received message (RFC 5322 with MIME)
// in, plain values out. GMime is used here and nowhere else in the program;
// nothing of it shows through this header.
//
// The parser holds no state between calls and may run on any number of
// threads at once, each on its own message. InitMessageParser must run once
// at start-up before any other thread starts (GMime's own rule).
//
// The module depends on nothing else of the program, so that the fuzz target
// (fuzz/) builds it alone with clang.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mime {

// What one parse hands on is bounded, far above real mail (a message of a
// hundred attachments is rare): at most kMaxLeaves leaves, and at most
// kMaxAddresses mailboxes in each of From, To and Cc. A message past a bound
// is still read: what lies within it is handed on, the rest is left out and
// the message says so (PartsLeftOut, AddressesLeftOut).
inline constexpr size_t kMaxLeaves = 1000;
inline constexpr size_t kMaxAddresses = 1000;
// GMime builds every entity of what it reads before any is looked at (some
// 4 KB and 70 microseconds each), and every entity but the nested messages,
// whose depth GMime bounds, opens with a line that begins with "--". So only
// the bytes before the kMaxDelimiterLines + 1-th line that begins with "--"
// are read; the message's entities after it are left out (PartsLeftOut), and
// a text part with that many such lines of its own ends there.
inline constexpr size_t kMaxDelimiterLines = 5 * kMaxLeaves;

// Initialises GMime once; later calls do nothing. ParseMessage calls it too,
// which only matters for programs that never call it themselves (tests).
void InitMessageParser();

// One mailbox of an address header. Name is the display name decoded to
// UTF-8 (RFC 2047), empty when the header gives none; Address is the
// bare address ("local@domain") as written.
struct Mailbox {
    std::string Name;
    std::string Address;
};

// One multipart entity on the way from the message to a leaf: its media type
// ("type/subtype", lower case), the index of the child taken (0 first) and
// the number of its children.
struct Enclosing {
    std::string MediaType;
    int Child = 0;
    int Count = 0;
};

// One leaf part, in the order the message holds them; multipart parts are
// descended into, a message/rfc822 part is a leaf of its own.
struct Leaf {
    std::string ContentType;    // the Content-Type header as written, unfolded; "" when absent
    std::string MediaType;      // "type/subtype" in lower case without parameters; "" when absent
    bool IsAttachment = false;  // the Content-Disposition type is "attachment" (any case)
    // The "filename" parameter of Content-Disposition, else the "name"
    // parameter of Content-Type, RFC 2047 and RFC 2231 decoded; "" when none.
    std::string FileName;
    std::string ContentId;  // the Content-Id header as written; "" when absent
    // The content with its transfer encoding removed (an unknown encoding
    // leaves the bytes as they are). For a part whose Content-Type begins
    // with "text/" and declares a charset, converted to UTF-8.
    std::string Body;
    // Index into Message::Signed of the multipart/signed entity whose
    // signature this leaf is (its second part); -1 otherwise.
    int SignatureOf = -1;
    // The multipart entities that hold the leaf, outermost (the message's
    // own body) first; empty for a message of one part.
    std::vector<Enclosing> Within;
};

// One multipart/signed entity (RFC 3156, RFC 1847). SignedBytes are the
// exact bytes of its first part (headers and body) as GMime's parse of this
// entity delimits them: from the first header of the first part to the line
// break before the delimiter line that opens the second part, every line
// ending made CRLF. These are the bytes a sender's signature covers. They are
// taken from the offsets the parse gives for the entity's own parts, never
// found by searching the message for delimiter lines, so they are exactly
// the bytes the parts shown were read from. None when the parse gives no such
// range (a part without headers, a delimiter line that is not the bare
// boundary).
struct SignedEntity {
    std::optional<std::string> SignedBytes;
};

struct Message {
    // The top-level header fields in order: name as written, value as written
    // with folding removed and blanks trimmed at both ends (not decoded).
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<Mailbox> From, To, Cc;  // RFC 5322 address lists; groups flattened
    std::optional<int64_t> Date;        // the Date header in Unix seconds; none when missing or unreadable
    std::vector<Leaf> Leaves;
    std::vector<SignedEntity> Signed;
    // Whether entities were left out for the bounds above (leaves past
    // kMaxLeaves, bytes past kMaxDelimiterLines), and mailboxes past
    // kMaxAddresses in From, To or Cc.
    bool PartsLeftOut = false;
    bool AddressesLeftOut = false;

    // The first value of a header (name compared without regard to case),
    // as in Headers; "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

// Parses one message within the bounds above. None when the input holds no message GMime can read
// (no header at all, for instance an empty input).
std::optional<Message> ParseMessage(std::string_view bytes);

// A header text with RFC 2047 encoded words decoded, as UTF-8.
std::string DecodeHeaderText(std::string_view text);

// An RFC 5322 address list (the value of a To or Cc header, RFC 2047 words
// allowed in names); groups flattened. Quoted names may hold commas. At most
// kMaxAddresses mailboxes.
std::vector<Mailbox> ParseAddressList(std::string_view text);

// Text made valid UTF-8: every byte that starts no valid sequence becomes
// U+FFFD. Values that reach JSON go through this.
std::string ValidUtf8(std::string_view text);

}  // namespace mime
