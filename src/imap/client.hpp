#pragma once
// The IMAP client layer (RFC 3501 with IDLE, MOVE, UIDPLUS, SASL-IR and
// SPECIAL-USE). One Client is one connection to one server; the rest of the
// program speaks IMAP only through it, and only this folder includes libetpan
// (its protocol parser does the reading; the commands are written here).
//
// Contract for every caller:
//  - One thread at a time. A Client is not shared without a lock; the pool
//    hands each connection to one borrower.
//  - Every command but IDLE has a time limit (Timeouts::Command for each read
//    and write); a server that stops answering gives an error of kind
//    Unavailable and the connection is then broken (State::Logout): drop it.
//  - Errors: a NO or BAD answer gives the server's own text (kind Unauthorized
//    for a refused login, NotFound for [NONEXISTENT], Conflict for
//    [ALREADYEXISTS], Invalid for BAD, Other otherwise); a lost or timed-out
//    connection gives kind Unavailable; an argument refused before anything
//    was sent gives kind Invalid.
//  - Mailbox names are UTF-8 in and out; they are sent in modified UTF-7,
//    always quoted (or as a literal), and a name holding CR, LF or NUL is
//    refused. Flags are texts as on the wire ("\\Seen", "$Label").
//  - What one answer of the server may hold is bounded (AnswerBounds: its
//    bytes, lines, nesting and lists, the parts of one message's structure
//    and the addresses of its envelope): the bytes are measured before
//    libetpan's parser reads them, and an answer
//    that passes a bound is refused with kind TooLarge (a literal inside a
//    status response, which this client never reads, with kind Invalid);
//    the connection is then broken (State::Logout): drop it.
//  - Nothing of the dialogue is logged: LOGIN and AUTHENTICATE carry secrets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "imap/stream.hpp"

namespace imap {

struct Timeouts {
    Millis Connect{60'000};  // TCP connection and TLS handshake together
    Millis Command{60'000};  // no progress for this long on a command's read or write
    Millis Logout{10'000};   // the answer to LOGOUT
};

// Bounds on one answer: everything the server sends from a command to its
// tagged completion (or the greeting). libetpan's parser descends once per
// parenthesis on the stack and keeps a whole answer in memory, so a server
// could otherwise end the process with a deep structure or exhaust its
// memory with an endless answer (time-outs never fire while bytes come).
struct AnswerBounds {
    // Parentheses open at once in one response, outside quoted strings and
    // literals; real mail stays far below.
    size_t MaxDepth = 100;
    // One literal (a message body, a string), checked when it is announced.
    uint64_t MaxLiteral = uint64_t{256} << 20;
    // Bytes and lines of one answer outside literals. The bytes of one
    // answer altogether, literals included, may not pass MaxLiteral +
    // MaxText: a caller that fetches bodies keeps a batch within MaxLiteral
    // (or fetches a larger message alone).
    uint64_t MaxText = uint64_t{64} << 20;
    uint64_t MaxLines = 1'000'000;
    // Parenthesised lists outside quoted strings and literals. libetpan
    // keeps a record of every list and of what it holds (a part of a
    // structure takes some kilobytes, an address one), which a few bytes on
    // the wire can ask for, so the byte bounds do not bound them. Each part of
    // a BODYSTRUCTURE or BODY opens a list (its parameters and disposition
    // more): the lists of one structure, of one ENVELOPE's addresses, and of
    // the whole answer are bounded, all far above real mail.
    size_t MaxStructureLists = 10'000;
    size_t MaxEnvelopeAddresses = 10'000;
    uint64_t MaxLists = 100'000;
    // Words outside literals (atoms, numbers, quoted strings, literals) of
    // one answer: libetpan keeps a record of each as well (some 64 bytes for
    // a number of a SEARCH, more for a flag), two bytes on the wire apiece.
    // A SEARCH of a folder of two million messages stays below.
    uint64_t MaxWords = 2'000'000;
};

struct ConnectOptions {
    // What opens the connection (required; a TcpDialer for the network).
    std::shared_ptr<imap::Dialer> Dialer;
    std::string Host;
    std::string Port = "993";
    // TLS from the first byte. false only for the one-off server check's
    // "plain" security type; the engine's connections always use TLS.
    bool Tls = true;
    // Only the one-off server check's accept-all security types set this.
    bool AcceptAnyCertificate = false;
    // The CA bundle to trust; nullopt: TLS.CaFile of the configuration
    // (empty there: the system's roots).
    std::optional<std::string> CaFile;
    Timeouts Limits;
    AnswerBounds Bounds;
    // The clock of the pauses between IDLE commands (see Client::Idle);
    // null: the system clock.
    std::shared_ptr<const framework::Clock> Clock;
};

// The connection's state in the sense of RFC 3501 section 3. Logout also
// covers a connection that broke or timed out: nothing more can be sent on it.
enum class State { NotAuthenticated, Authenticated, Selected, Logout };

// A set of message numbers or UIDs: single numbers and ranges; 0 stands for
// "*" (the largest number in use).
class SeqSet {
public:
    SeqSet() = default;
    static SeqSet Single(uint32_t n) { return Range(n, n); }
    static SeqSet Range(uint32_t first, uint32_t last);
    static SeqSet Of(const std::vector<uint32_t>& numbers);
    SeqSet& Add(uint32_t n) { return AddRange(n, n); }
    SeqSet& AddRange(uint32_t first, uint32_t last);
    bool Empty() const { return ranges_.empty(); }
    // "1:3,7,9:*".
    std::string ToString() const;
    const std::vector<std::pair<uint32_t, uint32_t>>& Ranges() const { return ranges_; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

// One entry of a LIST answer.
struct MailboxInfo {
    std::string Name;                     // UTF-8, decoded from modified UTF-7
    std::string Delimiter;                // the hierarchy delimiter; empty when the server has none
    std::vector<std::string> Attributes;  // as sent: "\\HasNoChildren", "\\Noselect", "\\Sent", ...
};

// What SELECT or EXAMINE reported.
struct MailboxStatus {
    std::string Name;  // UTF-8, as the caller gave it
    bool ReadOnly = false;
    uint32_t Messages = 0;  // EXISTS
    uint32_t Recent = 0;
    uint32_t UidValidity = 0;
    uint32_t UidNext = 0;      // 0 when the server did not say
    uint32_t FirstUnseen = 0;  // the [UNSEEN n] code; 0 when absent
    std::vector<std::string> Flags;
    std::vector<std::string> PermanentFlags;
};

struct Address {
    std::string PersonalName;  // as sent (RFC 2047 words are not decoded here)
    std::string MailboxName;
    std::string HostName;
    // "mailbox@host" (only the mailbox part when the host is empty).
    std::string Email() const;
};

// The ENVELOPE of a message; texts as the server sent them (RFC 2047 encoded
// words are left to the message parser).
struct Envelope {
    std::string Date;
    std::string Subject;
    std::vector<Address> From, Sender, ReplyTo, To, Cc, Bcc;
    std::string InReplyTo;
    std::string MessageId;
};

// The items a FETCH asks for (bit set).
enum FetchItem : unsigned {
    kFetchUid = 1u << 0,            // UID (a UID FETCH always returns it)
    kFetchFlags = 1u << 1,          // FLAGS
    kFetchSize = 1u << 2,           // RFC822.SIZE
    kFetchInternalDate = 1u << 3,   // INTERNALDATE
    kFetchEnvelope = 1u << 4,       // ENVELOPE
    kFetchBodyStructure = 1u << 5,  // BODYSTRUCTURE (asked, not handed on)
    kFetchBody = 1u << 6,           // BODY, the structure without extensions (asked, not handed on)
    // At most one body section per fetch (the header or the whole message):
    kFetchHeader = 1u << 7,       // BODY.PEEK[HEADER]: the header, \Seen unchanged
    kFetchContentPeek = 1u << 8,  // BODY.PEEK[]: the whole message, \Seen unchanged
    kFetchContent = 1u << 9,      // BODY[]: the whole message; the server sets \Seen
};

// One message of a FETCH answer.
struct FetchedMessage {
    uint32_t SeqNum = 0;
    uint32_t Uid = 0;  // 0 when not asked for
    bool HasFlags = false;
    std::vector<std::string> Flags;
    uint32_t Size = 0;         // RFC822.SIZE
    int64_t InternalDate = 0;  // Unix seconds
    std::optional<Envelope> Env;
    std::string Header;   // BODY.PEEK[HEADER]
    std::string Content;  // BODY[] or BODY.PEEK[], unless a ContentChunk handler took the bytes
    // Which body of this fetch is the message's (0, 1, ... in the order the
    // bodies arrived; the number ContentChunk was given); -1 without a body.
    int ContentPart = -1;
};

struct FetchHandlers {
    // Called once per message, in the order the server sent them, once the
    // whole answer has been read (also after a failed or broken fetch, for
    // the messages that did arrive). It must not use this Client. Fetch a
    // large folder in ranges of UIDs to bound what one answer holds.
    std::function<void(FetchedMessage& message)> Message;
    // Optional: takes the body bytes (BODY[], BODY.PEEK[] or the header) as
    // they arrive from the network, numbered by part (0 for the first body of
    // this fetch, then 1, ...), so they can go straight to a file; the
    // message's ContentPart names its part and Content stays empty. Without
    // it the bytes are collected into Content (or Header).
    std::function<void(int part, std::string_view bytes)> ContentChunk;
};

enum class StoreAction { Add, Remove, Replace };  // +FLAGS, -FLAGS, FLAGS

// APPENDUID / COPYUID data; all zero when the server sent none.
struct AppendResult {
    uint32_t UidValidity = 0;
    uint32_t Uid = 0;
};
struct CopyResult {
    uint32_t UidValidity = 0;
    std::vector<uint32_t> SourceUids;
    std::vector<uint32_t> DestUids;  // in the order of SourceUids
};

// A search criterion; several in one search are all required (AND).
struct SearchKey {
    enum class Kind { All, Seen, Unseen, Flagged, Unflagged, Deleted, Undeleted, Since, Before, Uid, Header, Subject };
    Kind What = Kind::All;
    std::string Name;                  // Header: the field name
    std::string Value;                 // Header, Subject: the text (UTF-8)
    int Year = 0, Month = 0, Day = 0;  // Since, Before
    SeqSet Uids;                       // Uid

    static SearchKey Of(Kind k) {
        SearchKey key;
        key.What = k;
        return key;
    }
    static SearchKey SinceDate(int year, int month, int day);
    static SearchKey BeforeDate(int year, int month, int day);
    static SearchKey UidIn(SeqSet uids);
    static SearchKey HeaderContains(std::string name, std::string value);
    static SearchKey SubjectContains(std::string value);
};

// One unsolicited update seen while idling.
struct IdleUpdate {
    enum class Kind { MailboxStatus, Expunge, Message };
    Kind What = Kind::MailboxStatus;
    // MailboxStatus (EXISTS or RECENT): the counts now, and the UIDNEXT and
    // first-unseen numbers last reported for the mailbox (0 when unknown).
    uint32_t Messages = 0, Recent = 0, UidNext = 0, FirstUnseen = 0;
    uint32_t SeqNum = 0;             // Expunge, Message
    uint32_t Uid = 0;                // Message: 0 when the server did not send it
    std::vector<std::string> Flags;  // Message
};

// The one-shot signal that ends an IDLE from another thread. Stop may be
// called any number of times from any thread; the first call wakes the idler.
// Its wake-up is an eventfd: when the system gives none (out of descriptors),
// Ready() says why and every Idle with this signal fails at its start, since
// nothing could end that IDLE.
class IdleStop {
public:
    IdleStop();
    ~IdleStop();
    IdleStop(const IdleStop&) = delete;
    IdleStop& operator=(const IdleStop&) = delete;
    void Stop();
    bool Stopped() const;
    // No error when the signal can wake an idler; kind Unavailable with the
    // system's reason otherwise.
    framework::Status Ready() const;
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    int error_ = 0;  // errno of a failed eventfd
    std::atomic<bool> stopped_{false};
};

// An IDLE that the server ends at once (its tagged OK comes instead of the
// "+" continuation) is sent again only after a pause: the first one, doubled
// with each such end in a row up to the last one.
inline constexpr Millis kIdleFirstPause{1000};
inline constexpr Millis kIdleMaxPause{300'000};

class Client {
public:
    // Connects through the options' Dialer (imap/stream.hpp; without one it
    // fails, kind Invalid) and reads the greeting. With TLS the certificate
    // has been verified (unless AcceptAnyCertificate) before the greeting is
    // read: a wrong CA or host name fails here with kind Unauthorized, before
    // any login.
    static framework::Result<std::unique_ptr<Client>> Dial(const ConnectOptions& options);
    // The same over a stream opened elsewhere (tests).
    static framework::Result<std::unique_ptr<Client>> Open(std::unique_ptr<Stream> stream, Timeouts limits = {},
                                                           AnswerBounds bounds = {},
                                                           std::shared_ptr<const framework::Clock> clock = nullptr);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The state as the server last left it; Logout once the connection broke.
    State GetState() const;
    // The selected mailbox (State::Selected only).
    std::optional<MailboxStatus> Selected() const;

    // The server's current capabilities (upper case), as last announced.
    std::vector<std::string> Capabilities() const;
    bool HasCapability(std::string_view name) const;  // case-insensitive; "AUTH=XOAUTH2" works too
    framework::Status RefreshCapabilities();          // CAPABILITY

    // LOGIN; not sent (kind Unauthorized) when the server announced LOGINDISABLED.
    framework::Status Login(const std::string& user, const std::string& password);
    // AUTHENTICATE XOAUTH2 (initial response with SASL-IR, else after the
    // continuation). A refusal is kind Unauthorized with the server's text.
    framework::Status AuthenticateXOAuth2(const std::string& user, const std::string& token);
    // LOGOUT, then the connection ends; the answer is not waited for longer
    // than Timeouts::Logout. Safe in any state.
    framework::Status Logout();
    // Ends the connection without a word (a connection whose login failed).
    void Disconnect();

    framework::Result<std::vector<MailboxInfo>> List(const std::string& reference, const std::string& pattern);
    framework::Result<MailboxStatus> Select(const std::string& mailbox);   // read-write
    framework::Result<MailboxStatus> Examine(const std::string& mailbox);  // read-only
    // CLOSE: the server removes the selected mailbox's \Deleted messages
    // (unless it was EXAMINEd) and the connection returns to Authenticated.
    framework::Status CloseMailbox();
    framework::Status Create(const std::string& mailbox);
    framework::Status Rename(const std::string& from, const std::string& to);
    framework::Status Delete(const std::string& mailbox);
    // APPEND with flags and, when given, the internal date (Unix seconds).
    framework::Result<AppendResult> Append(const std::string& mailbox, const std::vector<std::string>& flags,
                                           std::optional<int64_t> internalDate, std::string_view message);

    // FETCH by sequence numbers / UID FETCH by UIDs. Bodies stream to
    // handlers.ContentChunk while the answer arrives; the messages then reach
    // handlers.Message one by one.
    framework::Status Fetch(const SeqSet& seqs, unsigned items, const FetchHandlers& handlers);
    framework::Status UidFetch(const SeqSet& uids, unsigned items, const FetchHandlers& handlers);
    // UID STORE; with silent false the server's FETCH answers are ignored.
    framework::Status UidStore(const SeqSet& uids, StoreAction action, const std::vector<std::string>& flags,
                               bool silent = true);
    framework::Result<CopyResult> UidCopy(const SeqSet& uids, const std::string& mailbox);
    // UID MOVE; only when the server offers MOVE (else kind Invalid, nothing sent).
    framework::Result<CopyResult> UidMove(const SeqSet& uids, const std::string& mailbox);
    // UID EXPUNGE of exactly these UIDs; only when the server offers UIDPLUS
    // (else kind Invalid, nothing sent).
    framework::Status UidExpunge(const SeqSet& uids);
    // SEARCH (message numbers) / UID SEARCH (UIDs).
    framework::Result<std::vector<uint32_t>> Search(const std::vector<SearchKey>& keys);
    framework::Result<std::vector<uint32_t>> UidSearch(const std::vector<SearchKey>& keys);

    // IDLE on the selected mailbox until `stop` is signalled (no error), the
    // server ends it (its text as the error) or the connection fails. Every
    // unsolicited update reaches onUpdate on this thread, in order, as soon
    // as it has been read. IDLE is sent again after `renew` (RFC 2177 asks
    // for less than 29 minutes) so that the server does not drop the client,
    // and after a pause (kIdleFirstPause ...) when the server ended it at
    // once; `stop` ends a pause too. A `stop` that is not Ready fails at
    // once (kind Unavailable), before anything is sent.
    // The only command without a time limit while the server is silent.
    framework::Status Idle(const IdleStop& stop, const std::function<void(const IdleUpdate&)>& onUpdate,
                           Millis renew = std::chrono::minutes(25));

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The effective options of a connection to host:port for the engine: TLS from
// the first byte, certificate verified against TLS.CaFile of the configuration,
// and no literal larger than MessageSizeLimit of the configuration; opened by
// `dialer`, pausing on `clock`.
ConnectOptions EngineConnectOptions(const std::string& host, int64_t port, std::shared_ptr<imap::Dialer> dialer,
                                    std::shared_ptr<const framework::Clock> clock);

}  // namespace imap
