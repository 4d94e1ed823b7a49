/*
 * Speaks the client side of IMAP over a Stream: it writes each command as protocol text and
 * literals under a new tag, and turns what libetpan parses from the answer into plain values. Most
 * public methods check the state, build a Command and hand it to Impl::Run, which sends it, parses
 * the answer and judges the tagged result. Below libetpan, the driver callbacks read from the
 * Stream and pass the bytes through AnswerGuard first. Failures down there are parked in Impl and
 * picked up by StreamError, which also ends the connection. Callers open the connection, log in
 * and select a mailbox before they use message commands.
 */
#include "imap/client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <libetpan/libetpan.h>

#include "conf/configuration.hpp"
#include "imap/mutf7.hpp"
#include "lib/base64.hpp"

// libetpan is used for its response parser only: commands are written here,
// so that every argument is quoted or sent as a literal, and libetpan reads
// and parses through the Stream seam below (a mailstream_low driver of our
// own), never through its own sockets or TLS.

namespace imap {

namespace {

using framework::ErrorKind;
using framework::Fail;

// The cast to unsigned char comes first because toupper is undefined for negative values other
// than EOF, and a char above 0x7F can be negative. Capabilities and response codes pass through
// here before they are compared, as the server may write them in either case.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// libetpan hands over a null pointer for a field the server sent as NIL. It becomes an empty
// string, so the two cannot be told apart afterwards.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// ---------------------------------------------------------------- SeqSet

SeqSet SeqSet::Range(uint32_t first, uint32_t last) {
    SeqSet set;
    set.AddRange(first, last);
    return set;
}

SeqSet SeqSet::Of(const std::vector<uint32_t>& numbers) {
    SeqSet set;
    for (auto n : numbers) set.Add(n);
    return set;
}

// Ends given backwards are swapped, so (9, 3) is kept as 3:9. An end of 0 stands for "*" and is
// exempt from the swap: (5, 0) stays as it is and prints as "5:*". Ranges are neither sorted nor
// merged, so overlaps go to the server as given.
SeqSet& SeqSet::AddRange(uint32_t first, uint32_t last) {
    if (first != 0 && last != 0 && first > last) std::swap(first, last);
    ranges_.emplace_back(first, last);
    return *this;
}

// The ranges (1, 1), (4, 7) and (12, 0) give "1,4:7,12:*". A set without ranges gives an empty
// text, which is no valid IMAP set, so the commands that take a set refuse an empty one before
// they build their text.
std::string SeqSet::ToString() const {
    std::string out;
    auto number = [](uint32_t n) { return n == 0 ? std::string("*") : std::to_string(n); };
    for (const auto& [first, last] : ranges_) {
        if (!out.empty()) out += ',';
        out += number(first);
        if (first != last) out += ':' + number(last);
    }
    return out;
}

// Without a host the mailbox name stands alone, with no "@" left hanging behind it.
std::string Address::Email() const { return HostName.empty() ? MailboxName : MailboxName + "@" + HostName; }

// The date is not checked here: SearchDate refuses a field out of range when the command is built,
// so the error appears at the search and not at this call.
SearchKey SearchKey::SinceDate(int year, int month, int day) {
    SearchKey k = Of(Kind::Since);
    k.Year = year, k.Month = month, k.Day = day;
    return k;
}
SearchKey SearchKey::BeforeDate(int year, int month, int day) {
    SearchKey k = Of(Kind::Before);
    k.Year = year, k.Month = month, k.Day = day;
    return k;
}
// An empty set is accepted here and refused by AddSearchKeys.
SearchKey SearchKey::UidIn(SeqSet uids) {
    SearchKey k = Of(Kind::Uid);
    k.Uids = std::move(uids);
    return k;
}
// Both texts are written by AddString, which refuses CR, LF and NUL. A character outside ASCII in
// either one makes the whole search declare UTF-8.
SearchKey SearchKey::HeaderContains(std::string name, std::string value) {
    SearchKey k = Of(Kind::Header);
    k.Name = std::move(name);
    k.Value = std::move(value);
    return k;
}
SearchKey SearchKey::SubjectContains(std::string value) {
    SearchKey k = Of(Kind::Subject);
    k.Value = std::move(value);
    return k;
}

// ---------------------------------------------------------------- IdleStop

IdleStop::IdleStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A constructor has no status to return, so errno is kept at once, before another call can
    // change it. Ready() turns it into an error, and Idle asks Ready() before it sends anything.
    if (fd_ < 0) error_ = errno;
}
IdleStop::~IdleStop() {
    if (fd_ >= 0) ::close(fd_);
}
// The flag is set before the descriptor is signalled, so a waiter woken by it finds Stopped()
// true. Nothing here reads the counter back: the descriptor stays readable, and a wait that begins
// after the stop returns at once too.
void IdleStop::Stop() {
    stopped_ = true;
    if (fd_ < 0) return;
    uint64_t one = 1;
    // The result can be dropped: on this non-blocking descriptor EAGAIN means the counter is at
    // its maximum, and then it is readable anyway.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}
bool IdleStop::Stopped() const { return stopped_; }
framework::Status IdleStop::Ready() const {
    if (fd_ >= 0) return {};
    return Fail(std::string("imap: no stop signal for IDLE: ") + std::strerror(error_), ErrorKind::Unavailable);
}

namespace {

// Waits `span` on the clock, or until `stop` is signalled; false when it was.
bool PauseUnlessStopped(const framework::Clock& clock, Millis span, const IdleStop& stop) {
    // The callback blocks for at most `limit` of real time and answers whether the stop came. That
    // answer is what WaitFor passes on here, so it has to be negated for the caller.
    const bool stopped = clock.WaitFor(span, [&](framework::Clock::Duration limit) {
        if (stop.Stopped()) return true;
        // Rounded up, so that a rest of 0.4 ms becomes 1 and not 0, with which poll would not wait
        // at all.
        const auto ms = std::chrono::ceil<Millis>(limit).count();
        // poll takes its timeout as an int, so one call waits 60'000 ms at most, which also keeps
        // the cast below in range.
        pollfd p{stop.Fd(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
        // The flag decides, not poll's result: a poll cut short by a signal handler must not pass
        // for a stop.
        return stop.Stopped();
    });
    return !stopped;
}

}  // namespace

// ---------------------------------------------------------------- command text

namespace {

// A command as pieces: protocol text, and literals sent after the server's
// continuation.
struct Command {
    struct Piece {
        std::string bytes;
        bool literal = false;
    };
    std::vector<Piece> pieces;

    // Text behind text grows the last piece. A new piece begins only at the start or behind a
    // literal, so text and literals alternate and Send has to stop for the server only where a
    // literal begins.
    Command& Add(std::string_view text) {
        if (pieces.empty() || pieces.back().literal) pieces.push_back({std::string(), false});
        pieces.back().bytes += text;
        return *this;
    }
    // The size goes into the text piece in front: five bytes give "{5}" and then a piece with the
    // bytes. The line end between the two is left to Send, which writes it together with its wait
    // for the server.
    Command& Literal(std::string_view bytes) {
        Add("{" + std::to_string(bytes.size()) + "}");
        pieces.push_back({std::string(bytes), true});
        return *this;
    }
};

bool HasForbiddenByte(std::string_view s) {
    // The length of 3 is needed because the text contains a NUL: a view made from the bare pointer
    // would end in front of it, and NUL would not be searched for.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A string argument: quoted when it is printable US-ASCII, a literal
// otherwise. CR, LF and NUL are refused: no string of ours holds them, and in
// a quoted string they would end the command line.
framework::Status AddString(Command& cmd, std::string_view value, const char* what) {
    // Checked before the form is chosen, so the refusal holds for literals as well as for quoted
    // strings.
    if (HasForbiddenByte(value))
        return Fail(std::string("imap: ") + what + " holds a line break or NUL", ErrorKind::Invalid);
    // An empty value counts as printable, since all_of is true for an empty range, and goes out as
    // a pair of quotes.
    bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7e;
    });
    if (!printable) {
        cmd.Literal(value);
        return {};
    }
    // Inside quotes IMAP escapes the quote and the backslash, each with a backslash in front: a"b
    // becomes "a\"b".
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    cmd.Add(quoted);
    return {};
}

// The name is checked before it is encoded, so the refusal does not depend on what the encoding
// makes of a control character. The encoded text then goes through AddString like any other
// argument, which quotes it.
framework::Status AddMailbox(Command& cmd, const std::string& name) {
    if (HasForbiddenByte(name)) return Fail("imap: the mailbox name holds a line break or NUL", ErrorKind::Invalid);
    auto encoded = EncodeMailboxName(name);
    if (!encoded) return Fail(encoded.error());
    return AddString(cmd, *encoded, "the mailbox name");
}

// A flag list "(\Seen $Label)"; each flag must be an atom, with at most one
// leading backslash.
framework::Result<std::string> FlagList(const std::vector<std::string>& flags) {
    std::string out = "(";
    for (const auto& flag : flags) {
        std::string_view atom = flag;
        // One leading backslash marks a system flag and is set aside for the check. A second one
        // is refused below, as the backslash is among the characters an atom must not hold.
        if (!atom.empty() && atom.front() == '\\') atom.remove_prefix(1);
        bool ok = !atom.empty() && std::all_of(atom.begin(), atom.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7f && std::strchr("(){%*\"\\]", c) == nullptr;
        });
        if (!ok) return Fail("imap: not a flag: " + flag, ErrorKind::Invalid);
        // The list starts as "(", so a size above 1 means that a flag is there already. "\Seen"
        // and "work" give "(\Seen work)"; no flags at all give "()".
        if (out.size() > 1) out += ' ';
        out += flag;
    }
    return out + ")";
}

// IMAP dates use English month names whatever the locale, hence a table of their own. It is
// indexed from 0, so a month counted from 1 needs 1 taken off.
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

framework::Result<std::string> SearchDate(const SearchKey& key) {
    // The check of the month also protects the index into kMonths below. Each field is checked by
    // itself, without regard to how many days the month has.
    if (key.Month < 1 || key.Month > 12 || key.Day < 1 || key.Day > 31 || key.Year < 1 || key.Year > 9999)
        return Fail("imap: not a search date", ErrorKind::Invalid);
    // Year 2024, month 3, day 5 gives "5-Mar-2024"; IMAP accepts a day of one digit.
    return std::to_string(key.Day) + "-" + kMonths[key.Month - 1] + "-" + std::to_string(key.Year);
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// When a key is refused the command is left half built, so the caller must return the error and
// not send it.
framework::Status AddSearchKeys(Command& cmd, const std::vector<SearchKey>& keys) {
    // One charset covers the whole search and has to stand before the first key, so all keys are
    // looked at before any of them is written. UID sets and dates are ASCII by their form and need
    // no look.
    bool utf8 =
        std::any_of(keys.begin(), keys.end(), [](const SearchKey& k) { return !IsAscii(k.Value) || !IsAscii(k.Name); });
    if (utf8) cmd.Add(" CHARSET UTF-8");
    // SEARCH needs at least one key; no keys are taken to mean every message.
    if (keys.empty()) cmd.Add(" ALL");
    // IMAP combines keys written side by side with AND, so each further key narrows the result.
    for (const auto& key : keys) {
        cmd.Add(" ");
        switch (key.What) {
        case SearchKey::Kind::All: cmd.Add("ALL"); break;
        case SearchKey::Kind::Seen: cmd.Add("SEEN"); break;
        case SearchKey::Kind::Unseen: cmd.Add("UNSEEN"); break;
        case SearchKey::Kind::Flagged: cmd.Add("FLAGGED"); break;
        case SearchKey::Kind::Unflagged: cmd.Add("UNFLAGGED"); break;
        case SearchKey::Kind::Deleted: cmd.Add("DELETED"); break;
        case SearchKey::Kind::Undeleted: cmd.Add("UNDELETED"); break;
        case SearchKey::Kind::Since:
        case SearchKey::Kind::Before: {
            auto date = SearchDate(key);
            if (!date) return Fail(date.error());
            cmd.Add(key.What == SearchKey::Kind::Since ? "SINCE " : "BEFORE ").Add(*date);
            break;
        }
        case SearchKey::Kind::Uid:
            // An empty set would leave "UID " with nothing behind it, which is no valid key.
            if (key.Uids.Empty()) return Fail("imap: an empty UID set", ErrorKind::Invalid);
            cmd.Add("UID ").Add(key.Uids.ToString());
            break;
        case SearchKey::Kind::Header:
            cmd.Add("HEADER ");
            if (auto s = AddString(cmd, key.Name, "the header name"); !s) return s;
            cmd.Add(" ");
            if (auto s = AddString(cmd, key.Value, "the search text"); !s) return s;
            break;
        case SearchKey::Kind::Subject:
            cmd.Add("SUBJECT ");
            if (auto s = AddString(cmd, key.Value, "the search text"); !s) return s;
            break;
        }
    }
    return {};
}

// With `uid` set, UID is named whether or not its bit is set. kFetchSize and kFetchFlags with
// `uid` give "(RFC822.SIZE UID FLAGS)".
std::string FetchItemsText(unsigned items, bool uid) {
    std::vector<std::string> names;
    if (items & kFetchEnvelope) names.push_back("ENVELOPE");
    if (items & kFetchBodyStructure) names.push_back("BODYSTRUCTURE");
    // BODY without brackets asks for the short form of the structure, not for the message's
    // content.
    if (items & kFetchBody) names.push_back("BODY");
    if (items & kFetchSize) names.push_back("RFC822.SIZE");
    if (items & kFetchInternalDate) names.push_back("INTERNALDATE");
    if ((items & kFetchUid) || uid) names.push_back("UID");
    if (items & kFetchFlags) names.push_back("FLAGS");
    // The PEEK forms leave the \Seen flag alone, so reading headers does not mark a message as
    // read.
    if (items & kFetchHeader) names.push_back("BODY.PEEK[HEADER]");
    // BODY[] makes the server set \Seen. It wins when both content bits are set, so that one body
    // comes back for each message; FetchCommand relies on that when it matches bodies to messages.
    if (items & kFetchContent) names.push_back("BODY[]");
    else if (items & kFetchContentPeek) names.push_back("BODY.PEEK[]");
    std::string out = "(";
    for (const auto& n : names) out += (out.size() > 1 ? " " : "") + n;
    return out + ")";
}

// ---------------------------------------------------------------- libetpan results

std::string FlagText(const mailimap_flag* flag) {
    // A null flag and an unknown type both give an empty text, which ReadMessage leaves out of its
    // list.
    if (!flag) return {};
    switch (flag->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return "\\Answered";
    case MAILIMAP_FLAG_FLAGGED: return "\\Flagged";
    case MAILIMAP_FLAG_DELETED: return "\\Deleted";
    case MAILIMAP_FLAG_SEEN: return "\\Seen";
    case MAILIMAP_FLAG_DRAFT: return "\\Draft";
    case MAILIMAP_FLAG_KEYWORD: return Text(flag->fl_data.fl_keyword);
    // libetpan keeps the name of an extension flag without its backslash, so it is put back here.
    case MAILIMAP_FLAG_EXTENSION: return "\\" + Text(flag->fl_data.fl_extension);
    default: return {};
    }
}

// A clist stores untyped pointers, and the cast is not checked: T has to name the type the list
// really holds. A null list counts as empty. `f` must not remove or free cells, since the walk
// goes on from the current one.
template <class T, class F>
void EachOf(clist* list, F f) {
    if (!list) return;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) f(static_cast<T*>(clist_content(it)));
}

std::vector<Address> Addresses(clist* list) {
    std::vector<Address> out;
    // IMAP marks the start and end of an address group with entries that have no host. They are
    // kept like the others, with an empty HostName.
    EachOf<mailimap_address>(list, [&](mailimap_address* a) {
        out.push_back({Text(a->ad_personal_name), Text(a->ad_mailbox_name), Text(a->ad_host_name)});
    });
    return out;
}

Envelope ToEnvelope(const mailimap_envelope* env) {
    Envelope e;
    e.Date = Text(env->env_date);
    e.Subject = Text(env->env_subject);
    // Each address field is a wrapper that is null when the server sent NIL, so it has to be
    // tested before its list is reached. The list in the result stays empty then.
    if (env->env_from) e.From = Addresses(env->env_from->frm_list);
    if (env->env_sender) e.Sender = Addresses(env->env_sender->snd_list);
    if (env->env_reply_to) e.ReplyTo = Addresses(env->env_reply_to->rt_list);
    if (env->env_to) e.To = Addresses(env->env_to->to_list);
    if (env->env_cc) e.Cc = Addresses(env->env_cc->cc_list);
    if (env->env_bcc) e.Bcc = Addresses(env->env_bcc->bcc_list);
    e.InReplyTo = Text(env->env_in_reply_to);
    e.MessageId = Text(env->env_message_id);
    return e;
}

int64_t ToUnix(const mailimap_date_time* d) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, the server's date from year 0 and month 1.
    tm.tm_year = d->dt_year - 1900;
    tm.tm_mon = d->dt_month - 1;
    tm.tm_mday = d->dt_day;
    tm.tm_hour = d->dt_hour;
    tm.tm_min = d->dt_min;
    tm.tm_sec = d->dt_sec;
    // The zone is a number of the form hhmm, not a count of minutes, and is split without its
    // sign. +0230 arrives as 230: 230 / 100 is 2 hours, 230 % 100 is 30 minutes, together 9000
    // seconds.
    int zone = std::abs(d->dt_zone);
    int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
    // timegm reads the fields as UTC whatever the process's own zone, and then the zone is taken
    // off. 12:00 at +0230 becomes 09:30 UTC, and 12:00 at -0500 becomes 17:00 UTC.
    return static_cast<int64_t>(::timegm(&tm)) - (d->dt_zone < 0 ? -offset : offset);
}

// Fills a message from one FETCH item list.
void ReadMessage(const mailimap_msg_att* att, FetchedMessage& out) {
    out.SeqNum = att->att_number;
    EachOf<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
            // Set before the list is looked at, so a message without any flag can be told from one
            // whose flags were not sent.
            out.HasFlags = true;
            if (!item->att_data.att_dyn) return;
            EachOf<mailimap_flag_fetch>(item->att_data.att_dyn->att_list, [&](mailimap_flag_fetch* f) {
                // \Recent is no ordinary flag to libetpan but a type of its own without a flag
                // record, so its text is supplied here.
                if (f->fl_type == MAILIMAP_FLAG_FETCH_RECENT) out.Flags.push_back("\\Recent");
                else if (f->fl_type == MAILIMAP_FLAG_FETCH_OTHER) {
                    auto text = FlagText(f->fl_flag);
                    if (!text.empty()) out.Flags.push_back(text);
                }
            });
            return;
        }
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
        const auto* s = item->att_data.att_static;
        switch (s->att_type) {
        case MAILIMAP_MSG_ATT_UID: out.Uid = s->att_data.att_uid; break;
        case MAILIMAP_MSG_ATT_RFC822_SIZE: out.Size = s->att_data.att_rfc822_size; break;
        case MAILIMAP_MSG_ATT_INTERNALDATE:
            if (s->att_data.att_internal_date) out.InternalDate = ToUnix(s->att_data.att_internal_date);
            break;
        case MAILIMAP_MSG_ATT_ENVELOPE:
            if (s->att_data.att_env) out.Env = ToEnvelope(s->att_data.att_env);
            break;
        // A body section needs nothing here: OnBody has taken its bytes already, and FetchCommand
        // puts them into the message.
        default: break;
        }
    });
}

std::vector<uint32_t> SetNumbers(const mailimap_set* set) {
    std::vector<uint32_t> out;
    if (!set) return out;
    EachOf<mailimap_set_item>(set->set_list, [&](mailimap_set_item* item) {
        // The counter has 64 bits because a 32-bit one would wrap to 0 after 4294967295, and a
        // range that ends there would not finish. At 1'000'000 numbers the result is cut, so that
        // a range such as 1:4000000000 cannot fill the memory. A range given backwards adds
        // nothing.
        for (uint64_t n = item->set_first; n <= item->set_last && out.size() < 1'000'000; ++n)
            out.push_back(static_cast<uint32_t>(n));
    });
    return out;
}

// The text of a NO or BAD answer with its kind.
framework::Error AnswerError(int condition, const mailimap_resp_text* text) {
    // A server's own words are preferred as the message; the fixed texts stand in when it sent
    // none.
    std::string message = text ? Text(text->rsp_text) : std::string();
    if (message.empty())
        message = condition == MAILIMAP_RESP_COND_STATE_BAD ? "imap: command refused" : "imap: command failed";
    // BAD means that the server did not accept the command as such, so its response code is not
    // consulted.
    if (condition == MAILIMAP_RESP_COND_STATE_BAD) return framework::Error(message, ErrorKind::Invalid);
    ErrorKind kind = ErrorKind::Other;
    // Codes for which libetpan has no type of their own arrive as a plain atom. "NO [NONEXISTENT]
    // no such folder" thus gives NotFound with the text "no such folder"; a code not listed here
    // leaves the kind at Other.
    if (text && text->rsp_code && text->rsp_code->rc_type == MAILIMAP_RESP_TEXT_CODE_OTHER) {
        std::string code = Upper(Text(text->rsp_code->rc_data.rc_atom.atom_name));
        if (code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "EXPIRED")
            kind = ErrorKind::Unauthorized;
        else if (code == "NONEXISTENT") kind = ErrorKind::NotFound;
        else if (code == "ALREADYEXISTS") kind = ErrorKind::Conflict;
        else if (code == "UNAVAILABLE" || code == "INUSE" || code == "LIMIT") kind = ErrorKind::Unavailable;
    }
    return framework::Error(message, kind);
}

// The UIDPLUS data (APPENDUID, COPYUID) of an answer: in the tagged
// response's code, or among the codes libetpan kept from the answer's lines.
const mailimap_extension_data* UidplusData(const mailimap_resp_text* text, const mailimap_response_info* info,
                                           int type) {
    // The type is compared along with the extension because ext_data is an untyped pointer, which
    // ToCopyResult and Append cast to the struct that belongs to `type`. A mismatch let through
    // here would be read as the wrong struct.
    auto wanted = [type](const mailimap_extension_data* ext) {
        return ext && ext->ext_extension && ext->ext_extension->ext_id == MAILIMAP_EXTENSION_UIDPLUS &&
               ext->ext_type == type;
    };
    if (text && text->rsp_code && text->rsp_code->rc_type == MAILIMAP_RESP_TEXT_CODE_EXTENSION &&
        wanted(text->rsp_code->rc_data.rc_ext_data))
        return text->rsp_code->rc_data.rc_ext_data;
    // When several lines carry matching data, the last one is taken.
    const mailimap_extension_data* found = nullptr;
    if (info)
        EachOf<mailimap_extension_data>(info->rsp_extension_list, [&](mailimap_extension_data* ext) {
            if (wanted(ext)) found = ext;
        });
    return found;
}

CopyResult ToCopyResult(const mailimap_extension_data* ext) {
    CopyResult out;
    // No data, as from a server without UIDPLUS, leaves the defaults: the copy has succeeded, but
    // the new UIDs are not known.
    if (!ext) return out;
    const auto* copy = static_cast<const mailimap_uidplus_resp_code_copy*>(ext->ext_data);
    out.UidValidity = copy->uid_uidvalidity;
    // The two sets correspond by position: source 3:4 with destination 10:11 means that 3 became
    // 10 and 4 became 11.
    out.SourceUids = SetNumbers(copy->uid_source_set);
    out.DestUids = SetNumbers(copy->uid_dest_set);
    return out;
}

// ---------------------------------------------------------------- the answer guard

// Reads the server's bytes as IMAP's lexer does, one step ahead of libetpan:
// every byte passes here before libetpan may parse it, and the first byte
// that takes an answer past a bound is never handed on.
//
// A response begins at the start of a line that does not continue a literal.
// The items of a FETCH response are named at its first level of
// parentheses ("UID 5 ENVELOPE (...) BODYSTRUCTURE (...)"): the lists an
// item opens below that level count against the item's bound (every list
// of a structure; the addresses of an envelope, the lists two levels below
// its own), and every list counts against the answer's, as does every word
// (an atom, a number, a quoted string, a literal).
// A line that ends with "{n}" (then CRLF or LF), outside a quoted string,
// announces a literal of n bytes, after which the same response goes on.
// Parentheses count outside quoted strings and literals; a quoted string
// ends at its closing quote or at the end of its line (where libetpan's
// parse of it fails). Status responses ("+", "* OK|NO|BAD|BYE|PREAUTH",
// "tag OK|NO|BAD") are free text for libetpan, except in their bracketed
// codes: a literal announced there is refused, so that this reading and
// libetpan's never part on where a literal lies.
class AnswerGuard {
public:
    explicit AnswerGuard(const AnswerBounds& bounds) : b_(bounds) {}

    // A new command: the answer's counts start again; where the lexer stands
    // in the byte stream is kept.
    void NewAnswer() { text_ = lines_ = literals_ = lists_ = words_ = 0; }

    // The error that refuses these bytes; none when they may be handed on.
    std::optional<framework::Error> Feed(const char* data, size_t size) {
        // All that is known about the stream stands in members, so the bytes may be cut between
        // two reads at any point, even inside "{12}" or a quoted string.
        size_t i = 0;
        while (i < size) {
            if (literalLeft_ > 0) {
                // The bytes of a literal are passed over in one step, as parentheses and quotes in
                // them are not protocol. Their number was added to literals_ when EndLine saw the
                // announcement, so they are not counted again.
                const uint64_t take = std::min<uint64_t>(literalLeft_, size - i);
                literalLeft_ -= take;
                i += static_cast<size_t>(take);
                continue;
            }
            const char c = data[i++];
            // Counted before the byte is looked at, line ends and quoted text included.
            if (++text_ > b_.MaxText) return TooLarge(b_.MaxText, " bytes outside literals");
            if (text_ + literals_ > b_.MaxLiteral + b_.MaxText) return TooLarge(b_.MaxLiteral + b_.MaxText, " bytes");
            // The reset waits for the first byte of the next line, and that same byte then goes to
            // Classify as the first of its response.
            if (responseStart_) StartResponse();
            if (!classified_) Classify(c);
            if (c == '\n') {
                inWord_ = false;
                if (auto e = EndLine()) return e;
                continue;
            }
            if (quoted_) {
                // In "a\"b" the backslash sets escaped_, the quote after it is passed over because
                // of that, and the last quote closes the string. A parenthesis or brace between
                // the quotes has no effect on the depth or on literals.
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"' || c == '\r') quoted_ = inWord_ = false;
                brace_ = Brace::None;
                continue;
            }
            switch (c) {
            case '"':
                if (auto e = StartWord()) return e;
                quoted_ = true;
                brace_ = Brace::None;
                break;
            case '(':
                // In "* 1 FETCH (ENVELOPE (" the first parenthesis makes the depth 1 and the
                // second 2, the level at which OpenList names the item.
                if (++depth_ > b_.MaxDepth)
                    return framework::Error(
                        "imap: the server's answer nests deeper than " + std::to_string(b_.MaxDepth) + " levels",
                        ErrorKind::TooLarge);
                if (auto e = OpenList()) return e;
                inWord_ = false;
                brace_ = Brace::None;
                break;
            case ')':
                // A closing parenthesis too many leaves the depth at 0; the counter is unsigned
                // and would wrap round.
                if (depth_ > 0) --depth_;
                // Back at the first level the item is over, so lists that follow are not charged
                // to its bound.
                if (depth_ <= 1) item_ = Item::Other;
                EndAtom();
                inWord_ = false;
                brace_ = Brace::None;
                break;
            case ' ':
                // The space behind an item's name moves the name to lastAtom_, where OpenList
                // finds it if a list comes next.
                EndAtom();
                inWord_ = false;
                brace_ = Brace::None;
                break;
            case '{':
                // A literal counts as one word: the digits behind the brace find inWord_ set and
                // add nothing.
                if (auto e = StartWord()) return e;
                brace_ = Brace::Open;
                braceValue_ = 0;
                break;
            // "{12}" goes through Open and Digits to Closed. "{}" has no digits and "{1a}" loses
            // its state at the letter, so neither announces a literal.
            case '}': brace_ = brace_ == Brace::Digits ? Brace::Closed : Brace::None; break;
            case '\r':
                inWord_ = false;
                brace_ = brace_ == Brace::Closed ? Brace::ClosedCr : Brace::None;
                break;
            default:
                if (auto e = StartWord()) return e;
                // Letters are collected at the first level alone, where the names of the items
                // stand, in upper case for the comparison in OpenList. The cap keeps a long word
                // from growing the string.
                if (depth_ == 1 && atom_.size() < kAtomKept)
                    atom_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
                // Digits count only right behind the brace or behind other digits: "{12" gives 0 *
                // 10 + 1 = 1, then 1 * 10 + 2 = 12. A number past the bound is held at MaxLiteral
                // + 1, which EndLine still recognises as too large.
                if (c >= '0' && c <= '9' && (brace_ == Brace::Open || brace_ == Brace::Digits)) {
                    brace_ = Brace::Digits;
                    // Past the bound is past the bound: no need to count further.
                    braceValue_ =
                        std::min<uint64_t>(braceValue_ * 10 + static_cast<uint64_t>(c - '0'), b_.MaxLiteral + 1);
                } else {
                    brace_ = Brace::None;
                }
            }
        }
        return std::nullopt;
    }

private:
    // How far the announcement of a literal has been read: "{", digits, "}", and a CR behind it.
    // Two closed states are needed because a line may end with LF alone or with CRLF, and any
    // other character after "}" cancels the announcement.
    enum class Brace { None, Open, Digits, Closed, ClosedCr };
    enum class Item { Other, Structure, Envelope };
    // Enough of an item's name to tell BODYSTRUCTURE from a longer one.
    static constexpr size_t kAtomKept = 16;

    // A list opened at depth_: counted against the answer, and against the
    // item it lies in. A list opened at the first level starts an item,
    // named by the word before it.
    std::optional<framework::Error> OpenList() {
        // Counted for every list at every depth, before the item's own bound is looked at.
        if (++lists_ > b_.MaxLists) return TooLarge(b_.MaxLists, " lists");
        if (depth_ == 2) {
            // The name is still in atom_ when the parenthesis follows it directly, and in
            // lastAtom_ when a space stands between them.
            const std::string& name = atom_.empty() ? lastAtom_ : atom_;
            // Whole names are compared, so "BODY[HEADER.FIELDS (...)" is not taken for a structure
            // though it begins with BODY.
            item_ = name == "BODYSTRUCTURE" || name == "BODY" ? Item::Structure
                    : name == "ENVELOPE"                      ? Item::Envelope
                                                              : Item::Other;
            itemLists_ = 0;
        }
        // Both words are used up by this list. A second list right behind it would otherwise be
        // named after the same word.
        atom_.clear();
        lastAtom_.clear();
        if (item_ == Item::Structure && ++itemLists_ > b_.MaxStructureLists)
            return framework::Error(
                "imap: a message's structure holds more than " + std::to_string(b_.MaxStructureLists) + " lists",
                ErrorKind::TooLarge);
        // The envelope itself is at depth 2, each of its address fields at 3 and each address at
        // 4, so from depth 4 on one list is one address.
        if (item_ == Item::Envelope && depth_ >= 4 && ++itemLists_ > b_.MaxEnvelopeAddresses)
            return framework::Error(
                "imap: a message's envelope holds more than " + std::to_string(b_.MaxEnvelopeAddresses) + " addresses",
                ErrorKind::TooLarge);
        return std::nullopt;
    }

    // A character that may begin a word (an atom, a number, a quoted string,
    // a literal): counted against the answer when it does.
    std::optional<framework::Error> StartWord() {
        // inWord_ holds until a space, a parenthesis, a closing quote or the end of the line. "UID
        // 5 FLAGS (\Seen)" makes four words.
        if (inWord_) return std::nullopt;
        inWord_ = true;
        if (++words_ > b_.MaxWords) return TooLarge(b_.MaxWords, " words");
        return std::nullopt;
    }

    void EndAtom() {
        // Nothing under way leaves lastAtom_ as it is, so a second space between a name and its
        // list does not lose the name.
        if (atom_.empty()) return;
        lastAtom_ = std::move(atom_);
        atom_.clear();
    }

    static framework::Error TooLarge(uint64_t bound, const char* what) {
        return framework::Error("imap: the server's answer holds more than " + std::to_string(bound) + what,
                                ErrorKind::TooLarge);
    }

    void StartResponse() {
        // What belongs to one response starts again here. The counts behind the bounds go on,
        // since the answer to one command may consist of many responses.
        responseStart_ = false;
        depth_ = 0;
        item_ = Item::Other;
        atom_.clear();
        lastAtom_.clear();
        classified_ = status_ = false;
        token_ = 0;
        word_.clear();
    }

    // The first two words of a response tell a status response ("+" alone
    // does) from one that carries data.
    void Classify(char c) {
        const bool end = c == ' ' || c == '\r' || c == '\n';
        // token_ is 0 in the first word (the tag or "*") and 1 in the second. In "* OK done" the
        // space after the star moves on to the second word, and the space after OK settles it as a
        // status response; "* 12 FETCH" is settled by "12" as data.
        if (token_ == 0) {
            if (c == '+') {
                classified_ = status_ = true;
            } else if (end) {
                token_ = 1;
                // A line of one word ends before a second can come, so it is settled as no status
                // response.
                if (c != ' ') classified_ = true;
            }
            return;
        }
        if (!end) {
            // The longest word looked for, PREAUTH, has seven letters. Past eight characters it
            // can be none of them, and the response is settled as data.
            if (word_.size() < 8) word_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            else classified_ = true;
            return;
        }
        classified_ = true;
        // From here on status_ holds for the whole response, where EndLine uses it to refuse a
        // literal.
        status_ = word_ == "OK" || word_ == "NO" || word_ == "BAD" || word_ == "BYE" || word_ == "PREAUTH";
    }

    std::optional<framework::Error> EndLine() {
        if (++lines_ > b_.MaxLines) return TooLarge(b_.MaxLines, " lines");
        const bool literal = brace_ == Brace::Closed || brace_ == Brace::ClosedCr;
        brace_ = Brace::None;
        quoted_ = escaped_ = false;
        // Without an announcement the next byte begins a new response. With one, responseStart_
        // stays false, so after the literal the same response goes on with its depth and item
        // kept.
        if (!literal) {
            responseStart_ = true;
            return std::nullopt;
        }
        if (status_)
            return framework::Error("imap: the server sent a literal inside a status response", ErrorKind::Invalid);
        // Refused at the announcement, before any byte of the literal has been taken in.
        if (braceValue_ > b_.MaxLiteral)
            return framework::Error(
                "imap: the server announced a literal larger than " + std::to_string(b_.MaxLiteral) + " bytes",
                ErrorKind::TooLarge);
        // The whole literal is charged at once. Several literals within MaxLiteral can still be
        // too much together: with bounds of 100 for literals and 50 for text, a second literal of
        // 80 is refused, since 160 is above 150.
        literals_ += braceValue_;
        if (text_ + literals_ > b_.MaxLiteral + b_.MaxText) return TooLarge(b_.MaxLiteral + b_.MaxText, " bytes");
        literalLeft_ = braceValue_;
        return std::nullopt;
    }

    AnswerBounds b_;
    uint64_t text_ = 0, lines_ = 0, literals_ = 0, lists_ = 0, words_ = 0;  // of the answer
    bool inWord_ = false;
    Item item_ = Item::Other;  // of the response's first level
    size_t itemLists_ = 0;
    std::string atom_, lastAtom_;  // the word under way at the first level, and the one before
    // Bytes of the current literal still to come; a literal may stretch over many reads.
    uint64_t literalLeft_ = 0;
    // True at first, as the first byte of the connection begins the greeting.
    bool responseStart_ = true;
    size_t depth_ = 0;  // of the response
    bool classified_ = false, status_ = false;
    int token_ = 0;
    std::string word_;
    bool quoted_ = false, escaped_ = false;
    Brace brace_ = Brace::None;
    uint64_t braceValue_ = 0;
};

// ---------------------------------------------------------------- the stream driver

ssize_t LowRead(mailstream_low* low, void* buf, size_t count);
ssize_t LowWrite(mailstream_low* low, const void* buf, size_t count);
int LowClose(mailstream_low* low);
// There is no descriptor to offer: the connection belongs to the Stream, and waiting goes through
// Stream::Wait.
int LowFd(mailstream_low*) { return -1; }
// Frees the record that mailstream_low_new allocated with malloc. The Impl behind its data pointer
// belongs to the Client and is left alone.
void LowFree(mailstream_low* low) { std::free(low); }
void LowCancel(mailstream_low*) {}
struct mailstream_cancel* LowGetCancel(mailstream_low*) {
    return nullptr;
}
carray* LowChain(mailstream_low*) { return nullptr; }
// libetpan's own support for IDLE is declined in all three of its hooks; SendIdle,
// WaitForServerOrStop and EndIdle do that work.
int LowNoIdle(mailstream_low*) { return -1; }

// The entries are matched by position to the fields of mailstream_low_driver, so their order must
// not change.
mailstream_low_driver kDriver = {LowRead,      LowWrite, LowClose,  LowFd,     LowFree,  LowCancel,
                                 LowGetCancel, LowChain, LowNoIdle, LowNoIdle, LowNoIdle};

}  // namespace

// ---------------------------------------------------------------- the connection

struct Client::Impl {
    // The driver's record keeps a plain pointer to this Impl, which therefore has to stay at one
    // address for as long as the mailstream lives. Moving the unique_ptr that owns it is fine,
    // moving the object is not.
    std::unique_ptr<Stream> stream;
    std::shared_ptr<const framework::Clock> clock;  // never null
    Timeouts limits;
    // The limit for each single read or write of the stream. libetpan's callbacks have no
    // parameter for it, so it is set here before a command is sent.
    Millis ioLimit;
    std::optional<framework::Error> ioError;  // the last failure below libetpan
    AnswerGuard guard{AnswerBounds{}};
    std::optional<framework::Error> refused;  // the guard's verdict; the connection is done
    mailimap* imap = nullptr;
    State state = State::NotAuthenticated;
    // Filled by a successful SelectCommand, with its counts refreshed by ReportIdleUpdates; empty
    // while no mailbox is selected.
    std::optional<MailboxStatus> selected;

    // A running fetch: the body sections in the order they arrive (libetpan
    // gives a new section record to each), collected unless streamed.
    const FetchHandlers* handlers = nullptr;
    // Compared as an address and not read through, since the record it points to may be gone.
    const void* lastSection = nullptr;
    // The number of the current body section, counted from 0; -1 until the first one arrives.
    int part = -1;
    std::vector<std::string> parts;

    ~Impl() {
        // The members are still alive while this body runs, which matters because closing the
        // mailstream comes back through LowClose to `stream`.
        if (!imap) return;
        // libetpan's free sends LOGOUT on a stream it still holds, even one
        // this client already logged out or gave up: the stream is closed
        // first, so every LOGOUT on the wire is Logout's own.
        if (imap->imap_stream) {
            mailstream_close(imap->imap_stream);
            imap->imap_stream = nullptr;
        }
        mailimap_free(imap);
    }

    // A missing mailstream counts as broken as well, because reads and writes go through it
    // without a further check.
    bool Broken() const { return state == State::Logout || imap == nullptr || imap->imap_stream == nullptr; }

    void MarkBroken() {
        // This is final: no method leads back from State::Logout. The mailimap record stays until
        // destruction, so data already parsed can still be read, as FetchCommand does after a
        // failure.
        state = State::Logout;
        selected.reset();
        if (stream) stream->Close();
    }

    framework::Error StreamError(const char* fallback) {
        // To libetpan each of these is just a failed read or write. The guard's verdict says the
        // most, then the stream's own error, and the caller's text serves when neither is there.
        framework::Error e = refused   ? *refused
                             : ioError ? *ioError
                                       : framework::Error(fallback, ErrorKind::Unavailable);
        // A verdict of the guard keeps its kind, such as TooLarge. Everything else is reported as
        // Unavailable, whatever kind the stream gave it.
        if (!refused) e.kind = ErrorKind::Unavailable;
        ioError.reset();
        MarkBroken();
        return e;
    }

    framework::Status Write(std::string_view bytes) {
        // Success may mean no more than that the bytes are in libetpan's buffer; Flush puts them
        // on the wire, so it is needed before each wait for the server.
        if (mailstream_write(imap->imap_stream, bytes.data(), bytes.size()) < 0)
            return Fail(StreamError("imap: write failed"));
        return {};
    }
    framework::Status Flush() {
        if (mailstream_flush(imap->imap_stream) < 0) return Fail(StreamError("imap: write failed"));
        return {};
    }
    // The next line into libetpan's buffer.
    framework::Result<std::string> ReadLine() {
        char* line = mailimap_read_line(imap);
        if (!line) return Fail(StreamError("imap: the server closed the connection"));
        // Copied, since the buffer is reused for the next line.
        return std::string(line);
    }

    // Names the command under way only after mailimap_send_current_tag, which counts the tag up
    // before it writes it.
    std::string CurrentTag() const { return std::to_string(imap->imap_tag); }

    // A new command: a fresh record of untagged data, and a new answer for the guard.
    void ResetResponseInfo() {
        // Lists parsed for the previous command are freed here, so no pointer into them may be
        // kept beyond the start of the next one.
        if (imap->imap_response_info) mailimap_response_info_free(imap->imap_response_info);
        imap->imap_response_info = mailimap_response_info_new();
        guard.NewAnswer();
    }

    // Sends the pieces of a command after a new tag; literals wait for the
    // server's continuation. A refusal instead of the continuation is parsed
    // into `early` and ends the sending.
    framework::Status Send(const Command& cmd, mailimap_response** early) {
        ResetResponseInfo();
        if (mailimap_send_current_tag(imap) != MAILIMAP_NO_ERROR) return Fail(StreamError("imap: write failed"));
        // An APPEND of five bytes goes out as its text up to "{5}", a line end, a wait for "+",
        // the five bytes and a last line end. Text without literals is written straight through.
        for (const auto& piece : cmd.pieces) {
            if (!piece.literal) {
                if (auto w = Write(piece.bytes); !w) return w;
                continue;
            }
            if (auto w = Write("\r\n"); !w) return w;
            // Without the flush the announcement could stay in the buffer, and both sides would
            // wait for each other until the time limit.
            if (auto f = Flush(); !f) return f;
            auto line = ReadLine();
            if (!line) return Fail(line.error());
            // Any other line is taken as the beginning of the answer, and the literal is not sent.
            // Run then finds `early` set and does not read another line.
            if (!line->starts_with("+")) return Parse(early);
            if (auto w = Write(piece.bytes); !w) return w;
        }
        if (auto w = Write("\r\n"); !w) return w;
        return Flush();
    }

    // Parses the answer whose first line is in libetpan's buffer.
    framework::Status Parse(mailimap_response** response) {
        *response = nullptr;
        int r = mailimap_parse_response(imap, response);
        // Asked before `r`, because libetpan saw no more than a failed read and its code cannot
        // tell why.
        if (refused) {
            // Set back to null after the free: the pointer may be the one in an Answer, whose
            // destructor would free the response a second time.
            if (*response) mailimap_response_free(*response), *response = nullptr;
            return Fail(StreamError("imap: the server's answer was refused"));
        }
        if (r == MAILIMAP_ERROR_FATAL) {
            // The server's text is copied first, before the response is freed and the stream
            // closed.
            std::string text = Text(imap->imap_response);
            if (*response) mailimap_response_free(*response), *response = nullptr;
            MarkBroken();
            return Fail(text.empty() ? "imap: the server ended the connection" : text, ErrorKind::Unavailable);
        }
        if (r != MAILIMAP_NO_ERROR) {
            if (*response) mailimap_response_free(*response), *response = nullptr;
            if (r == MAILIMAP_ERROR_STREAM) return Fail(StreamError("imap: the server closed the connection"));
            // After an answer that cannot be read, the place where the next one begins is unknown,
            // so the connection cannot be used further.
            MarkBroken();
            return Fail("imap: unreadable answer from the server", ErrorKind::Unavailable);
        }
        return {};
    }

    // Runs one command; returns the tagged answer (OK) for its response code,
    // or the NO/BAD as an error. The caller frees the answer.
    struct Answer {
        // Owned by this struct, which is therefore passed by reference: a copy would free the same
        // response twice.
        mailimap_response* response = nullptr;
        ~Answer() {
            if (response) mailimap_response_free(response);
        }
        // The text of the tagged line, or null when the answer has none. It points into the
        // response and must not be used after the Answer is gone.
        const mailimap_resp_text* Text() const {
            if (!response || !response->rsp_resp_done ||
                response->rsp_resp_done->rsp_type != MAILIMAP_RESP_DONE_TYPE_TAGGED)
                return nullptr;
            return response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_text;
        }
    };

    framework::Status Run(const Command& cmd, Answer& answer, Millis limit) {
        if (Broken()) return Fail("imap: the connection is closed", ErrorKind::Unavailable);
        // Set before Send, whose wait for a continuation is already bound by it. The limit applies
        // to each read and write on its own, so a long answer that keeps arriving may take longer
        // in all.
        ioLimit = limit;
        mailimap_response* early = nullptr;
        if (auto sent = Send(cmd, &early); !sent) return sent;
        if (early) {
            answer.response = early;
        } else {
            if (auto line = ReadLine(); !line) return Fail(line.error());
            if (auto parsed = Parse(&answer.response); !parsed) return parsed;
        }
        return Conclude(answer);
    }
    framework::Status Run(const Command& cmd, Answer& answer) { return Run(cmd, answer, limits.Command); }

    // Needs an answer that Parse has filled. NO and BAD come back as errors and leave the
    // connection usable; an answer without a tagged end closes it.
    framework::Status Conclude(const Answer& answer) {
        const auto* done = answer.response->rsp_resp_done;
        if (!done || done->rsp_type != MAILIMAP_RESP_DONE_TYPE_TAGGED) {
            MarkBroken();
            return Fail("imap: unreadable answer from the server", ErrorKind::Unavailable);
        }
        const auto* cond = done->rsp_data.rsp_tagged->rsp_cond_state;
        if (cond->rsp_type == MAILIMAP_RESP_COND_STATE_OK) return {};
        return Fail(AnswerError(cond->rsp_type, cond->rsp_text));
    }

    framework::Status RequireState(bool selectedNeeded) {
        // Asked first, because State::Logout would pass the test for NotAuthenticated below.
        if (Broken()) return Fail("imap: the connection is closed", ErrorKind::Unavailable);
        if (state == State::NotAuthenticated) return Fail("imap: not logged in", ErrorKind::Invalid);
        if (selectedNeeded && state != State::Selected) return Fail("imap: no mailbox selected", ErrorKind::Invalid);
        return {};
    }

    std::vector<std::string> Capabilities() const {
        std::vector<std::string> out;
        // Before the server has said its capabilities the list is empty, so Has answers false to
        // everything.
        if (!imap || !imap->imap_connection_info || !imap->imap_connection_info->imap_capability) return out;
        EachOf<struct mailimap_capability>(imap->imap_connection_info->imap_capability->cap_list,
                                           [&](struct mailimap_capability* c) {
                                               // libetpan splits "AUTH=" from the mechanism; it is
                                               // put back, so "AUTH=XOAUTH2" can be asked for in
                                               // the form the server uses.
                                               if (c->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE)
                                                   out.push_back("AUTH=" + Upper(Text(c->cap_data.cap_auth_type)));
                                               else out.push_back(Upper(Text(c->cap_data.cap_name)));
                                           });
        return out;
    }
    bool Has(std::string_view name) const {
        auto caps = Capabilities();
        // Both sides are in upper case and whole names are compared, so "idle" finds IDLE but not
        // a longer name that begins with it.
        return std::find(caps.begin(), caps.end(), Upper(name)) != caps.end();
    }

    framework::Status RefreshCapabilities() {
        if (Broken()) return Fail("imap: the connection is closed", ErrorKind::Unavailable);
        Answer answer;
        // libetpan stores the list in its connection record while it parses the answer, and
        // Capabilities reads it from there. That is why the answer itself is not looked at.
        return Run(Command().Add("CAPABILITY"), answer);
    }

    // A login replaces the capabilities; servers that do not say them in
    // the login's answer are asked.
    framework::Status AfterLogin(framework::Status result, const Answer& answer) {
        if (!result) {
            // A refusal of the login becomes Unauthorized whatever its response code was.
            // Unavailable is kept, so a lost connection is not taken for a wrong password.
            if (result.error().kind != ErrorKind::Unavailable) result.error().kind = ErrorKind::Unauthorized;
            return result;
        }
        state = State::Authenticated;
        const auto* text = answer.Text();
        if (text && text->rsp_code && text->rsp_code->rc_type == MAILIMAP_RESP_TEXT_CODE_CAPABILITY_DATA) return {};
        return RefreshCapabilities();
    }

    framework::Result<MailboxStatus> SelectCommand(const std::string& mailbox, bool readOnly) {
        if (auto s = RequireState(false); !s) return Fail(s.error());
        Command cmd;
        cmd.Add(readOnly ? "EXAMINE " : "SELECT ");
        // The name is checked before anything changes: one that cannot be encoded leaves the
        // current selection as it was.
        if (auto s = AddMailbox(cmd, mailbox); !s) return Fail(s.error());
        // libetpan writes counts and flags into this record as it parses, so a fresh one keeps the
        // values of the mailbox selected before out of the new status.
        if (imap->imap_selection_info) mailimap_selection_info_free(imap->imap_selection_info);
        imap->imap_selection_info = mailimap_selection_info_new();
        // RFC 3501: a SELECT or EXAMINE deselects the mailbox whether or not it succeeds.
        selected.reset();
        if (state == State::Selected) state = State::Authenticated;
        Answer answer;
        if (auto s = Run(cmd, answer); !s) return Fail(s.error());
        const auto* info = imap->imap_selection_info;
        MailboxStatus status;
        status.Name = mailbox;
        // Three signs make a mailbox read-only: the caller asked with EXAMINE, libetpan noted it
        // in the selection, or the tagged answer carries the READ-ONLY code.
        status.ReadOnly = readOnly || info->sel_perm == MAILIMAP_MAILBOX_READONLY;
        if (const auto* text = answer.Text();
            text && text->rsp_code && text->rsp_code->rc_type == MAILIMAP_RESP_TEXT_CODE_READ_ONLY)
            status.ReadOnly = true;
        status.Messages = info->sel_exists;
        status.Recent = info->sel_recent;
        status.UidValidity = info->sel_uidvalidity;
        status.UidNext = info->sel_uidnext;
        status.FirstUnseen = info->sel_first_unseen;
        if (info->sel_flags)
            EachOf<mailimap_flag>(info->sel_flags->fl_list,
                                  [&](mailimap_flag* f) { status.Flags.push_back(FlagText(f)); });
        // "\*" among the permanent flags means that clients may create new keywords in this
        // mailbox.
        EachOf<mailimap_flag_perm>(info->sel_perm_flags, [&](mailimap_flag_perm* f) {
            status.PermanentFlags.push_back(f->fl_type == MAILIMAP_FLAG_PERM_ALL ? std::string("\\*")
                                                                                 : FlagText(f->fl_flag));
        });
        state = State::Selected;
        selected = status;
        return status;
    }

    framework::Status FetchCommand(const SeqSet& set, unsigned items, const FetchHandlers& h, bool uid) {
        if (auto s = RequireState(true); !s) return s;
        if (set.Empty()) return Fail("imap: an empty message set", ErrorKind::Invalid);
        if (!h.Message) return Fail("imap: a fetch needs a message handler", ErrorKind::Invalid);
        const bool header = items & kFetchHeader;
        // Bodies are matched to messages by their order, one to a message, so a second section
        // would shift all that follow.
        if (header && (items & (kFetchContent | kFetchContentPeek)))
            return Fail("imap: one body section per fetch", ErrorKind::Invalid);
        Command cmd;
        cmd.Add(uid ? "UID FETCH " : "FETCH ").Add(set.ToString()).Add(" ").Add(FetchItemsText(items, uid));
        // Points to the caller's object while Run is under way; OnBody is called from inside the
        // parsing and reads it. Both this and the handler are taken back below, before the
        // messages are reported.
        handlers = &h;
        lastSection = nullptr;
        part = -1;
        parts.clear();
        mailimap_set_msg_body_handler(imap, &Impl::OnBody, this);
        Answer answer;
        auto result = Run(cmd, answer);
        mailimap_set_msg_body_handler(imap, nullptr, nullptr);
        handlers = nullptr;
        // Every message, even after a failure: what arrived is handed over.
        int k = 0;
        if (imap->imap_response_info)
            EachOf<mailimap_msg_att>(imap->imap_response_info->rsp_fetch_list, [&](mailimap_msg_att* att) {
                FetchedMessage message;
                ReadMessage(att, message);
                if (HasBodySection(att)) {
                    // Counts only messages that have a body section: of three messages where the
                    // second has none, the first gets 0 and the third 1. With a ContentChunk
                    // handler `parts` stays empty, and this number alone ties the message to its
                    // chunks.
                    message.ContentPart = k;
                    if (k < static_cast<int>(parts.size()))
                        (header ? message.Header : message.Content) = std::move(parts[k]);
                    ++k;
                }
                // The list being walked belongs to the response record, which the next command
                // frees, so the handler must not run a command on this client.
                h.Message(message);
            });
        parts.clear();
        return result;
    }

    static bool HasBodySection(const mailimap_msg_att* att) {
        bool found = false;
        EachOf<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
            found = found || (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static &&
                              item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_BODY_SECTION);
        });
        return found;
    }

    // Takes every body section's bytes (a section record is not complete yet
    // while its bytes arrive, so it only tells one section from the next).
    static bool OnBody(int type, mailimap_msg_att_body_section* section, const char* bytes, size_t length,
                       void* context) {
        auto* self = static_cast<Impl*>(context);
        if (type != MAILIMAP_MSG_ATT_BODY_SECTION || !self->handlers) return false;
        // Chunks from sections A, A and B go to parts 0, 0 and 1. The test of `part` covers the
        // first chunk, when there is no earlier section to compare with.
        if (section != self->lastSection || self->part < 0) {
            self->lastSection = section;
            ++self->part;
            // Grows in step with `part`, so the last string is the one for the current section.
            if (!self->handlers->ContentChunk) self->parts.emplace_back();
        }
        if (self->handlers->ContentChunk) self->handlers->ContentChunk(self->part, std::string_view(bytes, length));
        else self->parts.back().append(bytes, length);
        return true;
    }

    framework::Result<CopyResult> CopyCommand(const SeqSet& uids, const std::string& mailbox, bool move) {
        if (auto s = RequireState(true); !s) return Fail(s.error());
        if (uids.Empty()) return Fail("imap: an empty message set", ErrorKind::Invalid);
        // Fails before anything is sent; copying and deleting as a substitute is left to the
        // caller.
        if (move && !Has("MOVE")) return Fail("imap: the server does not offer MOVE", ErrorKind::Invalid);
        Command cmd;
        cmd.Add(move ? "UID MOVE " : "UID COPY ").Add(uids.ToString()).Add(" ");
        if (auto s = AddMailbox(cmd, mailbox); !s) return Fail(s.error());
        Answer answer;
        if (auto s = Run(cmd, answer); !s) return Fail(s.error());
        // MOVE reports COPYUID in an untagged OK before its EXPUNGEs.
        return ToCopyResult(UidplusData(answer.Text(), imap->imap_response_info, MAILIMAP_UIDPLUS_RESP_CODE_COPY));
    }

    // Sends IDLE under a new tag; the first line of the answer.
    framework::Result<std::string> SendIdle() {
        // IDLE does not go through Run, because its tagged answer comes only once the IDLE has
        // ended. The caller has checked the state.
        ioLimit = limits.Command;
        ResetResponseInfo();
        if (mailimap_send_current_tag(imap) != MAILIMAP_NO_ERROR) return Fail(StreamError("imap: write failed"));
        if (auto w = Write("IDLE\r\n"); !w) return Fail(w.error());
        if (auto f = Flush(); !f) return Fail(f.error());
        return ReadLine();
    }

    // Idling: waits for the server or the stop signal, at most `renew`; true
    // when the stop signal came. Bytes that libetpan has buffered already
    // count as the server's.
    framework::Result<bool> WaitForServerOrStop(const IdleStop& stop, Millis renew) {
        // Measured on the steady clock and not on the client's own, so a clock moved by a test
        // does not shorten this wait.
        const auto until = std::chrono::steady_clock::now() + renew;
        // A line that came in one read with the "+" is in this buffer already, and waiting on the
        // connection would not show it.
        while (imap->imap_stream->read_buffer_len == 0) {
            auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto ready = stream->Wait(stop.Fd(), left);
            if (!ready) return Fail(StreamError("imap: wait failed"));
            if (*ready == Stream::Ready::Woken) return true;
            // Any other result means the server has something to say. After a timeout the loop
            // looks at the time left once more.
            if (*ready != Stream::Ready::TimedOut) return false;
        }
        return false;
    }

    // Ends the IDLE with DONE, unless the server has ended it already (its
    // tagged answer then is the line read); whether the server had. The
    // answer's first line is in libetpan's buffer afterwards.
    framework::Result<bool> EndIdle(const std::string& tag, bool woken) {
        std::optional<std::string> pending;
        if (!woken && imap->imap_stream->read_buffer_len == 0) {
            // A wait of 0 ms with no descriptor to be woken by: it only looks whether a line is
            // there already.
            auto ready = stream->Wait(-1, Millis(0));
            if (ready && *ready == Stream::Ready::Data) {
                auto line = ReadLine();
                if (!line) return Fail(line.error());
                pending = *line;
            }
        } else if (!woken) {
            auto line = ReadLine();
            if (!line) return Fail(line.error());
            pending = *line;
        }
        // The space belongs to the comparison: tag "5" must match "5 OK" but not "51 OK".
        if (pending && pending->starts_with(tag + " ")) return true;
        if (auto w = Write("DONE\r\n"); !w) return Fail(w.error());
        if (auto f = Flush(); !f) return Fail(f.error());
        // A line read before DONE is already the first of the answer and lies in the buffer for
        // Parse. Reading another one would replace it.
        if (!pending) {
            if (auto line = ReadLine(); !line) return Fail(line.error());
        }
        return false;
    }

    // Parses the IDLE's answer; the selection's EXISTS and RECENT flags then
    // tell whether the IDLE brought new counts.
    framework::Status ParseIdleAnswer(Answer& answer) {
        if (imap->imap_selection_info) {
            // Both marks may still be set from the SELECT or an earlier round, and would then pass
            // for news.
            imap->imap_selection_info->sel_has_exists = 0;
            imap->imap_selection_info->sel_has_recent = 0;
        }
        return Parse(&answer.response);
    }

    // The updates the IDLE's answer holds, in this order: expunges, message
    // changes, then the counts.
    void ReportIdleUpdates(const std::function<void(const IdleUpdate&)>& onUpdate) {
        std::vector<FetchedMessage> changed;
        // The messages are copied out before the first callback, although they are reported after
        // the expunges.
        EachOf<mailimap_msg_att>(imap->imap_response_info->rsp_fetch_list, [&](mailimap_msg_att* att) {
            changed.emplace_back();
            ReadMessage(att, changed.back());
        });
        // Each number counts after the expunges before it: 3 followed by 3 again removes the
        // messages that were 3 and 4. The callback must not run a command on this client, as that
        // would free the list being walked.
        EachOf<uint32_t>(imap->imap_response_info->rsp_expunged, [&](uint32_t* seq) {
            IdleUpdate u;
            u.What = IdleUpdate::Kind::Expunge;
            u.SeqNum = *seq;
            onUpdate(u);
        });
        for (auto& m : changed) {
            IdleUpdate u;
            u.What = IdleUpdate::Kind::Message;
            u.SeqNum = m.SeqNum;
            u.Uid = m.Uid;
            u.Flags = m.Flags;
            onUpdate(u);
        }
        if (const auto* info = imap->imap_selection_info; info && (info->sel_has_exists || info->sel_has_recent)) {
            IdleUpdate u;
            u.What = IdleUpdate::Kind::MailboxStatus;
            u.Messages = info->sel_exists;
            u.Recent = info->sel_recent;
            u.UidNext = info->sel_uidnext;
            u.FirstUnseen = info->sel_first_unseen;
            // Keeps what Selected() returns in step with the counts just reported.
            if (selected) selected->Messages = info->sel_exists, selected->Recent = info->sel_recent;
            onUpdate(u);
        }
    }

    framework::Result<std::vector<uint32_t>> SearchCommand(const std::vector<SearchKey>& keys, bool uid) {
        if (auto s = RequireState(true); !s) return Fail(s.error());
        Command cmd;
        // No space at the end, as AddSearchKeys puts one in front of each part it adds.
        cmd.Add(uid ? "UID SEARCH" : "SEARCH");
        if (auto s = AddSearchKeys(cmd, keys); !s) return Fail(s.error());
        Answer answer;
        if (auto s = Run(cmd, answer); !s) return Fail(s.error());
        std::vector<uint32_t> out;
        // UIDs or sequence numbers, depending on `uid`, in the order the server sent them. No
        // match gives an empty list and no error.
        EachOf<uint32_t>(imap->imap_response_info->rsp_search_result, [&](uint32_t* n) { out.push_back(*n); });
        return out;
    }
};

namespace {

// The data pointer is the Impl that Open gave to mailstream_low_new.
Client::Impl* ImplOf(mailstream_low* low) { return static_cast<Client::Impl*>(low->data); }

ssize_t LowRead(mailstream_low* low, void* buf, size_t count) {
    auto* impl = ImplOf(low);
    // After a refusal each further read fails too: the guard stopped in the middle of a buffer and
    // no longer knows its place in the stream.
    if (impl->refused) return -1;
    auto got = impl->stream->Read(static_cast<char*>(buf), count, impl->ioLimit);
    if (!got) {
        // The callback can return no more than -1, so the reason is kept for StreamError.
        impl->ioError = got.error();
        return -1;
    }
    // Nothing reaches libetpan's parser before the guard has measured it.
    if (auto refused = impl->guard.Feed(static_cast<const char*>(buf), *got)) {
        impl->refused = std::move(*refused);
        return -1;
    }
    return static_cast<ssize_t>(*got);
}

ssize_t LowWrite(mailstream_low* low, const void* buf, size_t count) {
    auto* impl = ImplOf(low);
    auto wrote = impl->stream->Write(std::string_view(static_cast<const char*>(buf), count), impl->ioLimit);
    if (!wrote) {
        impl->ioError = wrote.error();
        return -1;
    }
    // A write that succeeded is taken to have sent everything, so libetpan has no remainder to
    // write again.
    return static_cast<ssize_t>(count);
}

int LowClose(mailstream_low* low) {
    // May be the second close of the same stream: MarkBroken closes it directly, and the
    // destructor comes here afterwards.
    ImplOf(low)->stream->Close();
    return 0;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined in this place because the unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

framework::Result<std::unique_ptr<Client>> Client::Dial(const ConnectOptions& options) {
    std::optional<TlsOptions> tls;
    // A CA file in the options goes before the configured one, even when its path is empty.
    // Without Tls the optional stays empty, which tells the dialer to connect without it.
    if (options.Tls)
        tls = TlsOptions{options.Host, options.AcceptAnyCertificate,
                         options.CaFile.value_or(conf::Configuration.TLS.CaFile)};
    if (!options.Dialer) return Fail("imap: no dialer for the connection", ErrorKind::Invalid);
    auto stream = options.Dialer->Dial(options.Host, options.Port, tls, options.Limits.Connect);
    if (!stream) return Fail(stream.error());
    return Open(std::move(*stream), options.Limits, options.Bounds, options.Clock);
}

framework::Result<std::unique_ptr<Client>> Client::Open(std::unique_ptr<Stream> stream, Timeouts limits,
                                                        AnswerBounds bounds,
                                                        std::shared_ptr<const framework::Clock> clock) {
    auto impl = std::make_unique<Impl>();
    impl->clock = clock ? std::move(clock) : std::make_shared<framework::SystemClock>();
    impl->guard = AnswerGuard(bounds);
    impl->stream = std::move(stream);
    impl->limits = limits;
    impl->ioLimit = limits.Command;
    impl->imap = mailimap_new(0, nullptr);
    if (!impl->imap) return Fail("imap: out of memory");
    mailstream_low* low = mailstream_low_new(impl.get(), &kDriver);
    mailstream* s = low ? mailstream_new(low, 8192) : nullptr;
    if (!s) {
        // The driver record still belongs to this function when mailstream_new failed or was not
        // called; after a success the mailstream owns it.
        if (low) mailstream_low_free(low);
        return Fail("imap: out of memory");
    }
    // Reads and parses the greeting, so the guard and the command limit must be in place by now.
    int r = mailimap_connect(impl->imap, s);
    // A PREAUTH greeting: the session is logged in already, and Login will refuse to do it again.
    if (r == MAILIMAP_NO_ERROR_AUTHENTICATED) {
        impl->state = State::Authenticated;
    } else if (r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
        impl->state = State::NotAuthenticated;
    } else {
        std::string text = Text(impl->imap->imap_response);
        // Failures of the stream or the guard are told apart from a greeting that refuses the
        // client, for which the server's own text is the better message.
        if (r == MAILIMAP_ERROR_STREAM || impl->ioError || impl->refused)
            return Fail(impl->StreamError("imap: the server closed the connection before its greeting"));
        impl->MarkBroken();
        return Fail(text.empty() ? "imap: the server refused the connection" : text, ErrorKind::Unavailable);
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Broken goes first, as the mailstream can be lost without a change of `state`.
State Client::GetState() const { return impl_->Broken() ? State::Logout : impl_->state; }
std::optional<MailboxStatus> Client::Selected() const {
    return GetState() == State::Selected ? impl_->selected : std::nullopt;
}
std::vector<std::string> Client::Capabilities() const { return impl_->Capabilities(); }
bool Client::HasCapability(std::string_view name) const { return impl_->Has(name); }
framework::Status Client::RefreshCapabilities() { return impl_->RefreshCapabilities(); }

framework::Status Client::Login(const std::string& user, const std::string& password) {
    if (impl_->Broken()) return Fail("imap: the connection is closed", ErrorKind::Unavailable);
    if (impl_->state != State::NotAuthenticated) return Fail("imap: already logged in", ErrorKind::Invalid);
    // Refused here, so the password is not sent to a server that has announced it will not take
    // it.
    if (impl_->Has("LOGINDISABLED")) return Fail("imap: the server does not allow LOGIN", ErrorKind::Unauthorized);
    Command cmd;
    cmd.Add("LOGIN ");
    if (auto s = AddString(cmd, user, "the user name"); !s) return s;
    cmd.Add(" ");
    if (auto s = AddString(cmd, password, "the password"); !s) return s;
    Impl::Answer answer;
    auto done = impl_->Run(cmd, answer);
    return impl_->AfterLogin(done, answer);
}

framework::Status Client::AuthenticateXOAuth2(const std::string& user, const std::string& token) {
    auto& im = *impl_;
    if (im.Broken()) return Fail("imap: the connection is closed", ErrorKind::Unavailable);
    if (im.state != State::NotAuthenticated) return Fail("imap: already logged in", ErrorKind::Invalid);
    // Byte 0x01 separates the fields of the XOAUTH2 text, so a user name or token that holds one
    // would change its structure.
    auto bad = [](const std::string& s) { return s.find('\x01') != std::string::npos || HasForbiddenByte(s); };
    if (bad(user) || bad(token))
        return Fail("imap: the user name or token holds a control character", ErrorKind::Invalid);
    // The literals are split behind "\x01" because a hexadecimal escape takes in every hex digit
    // that follows, and the "a" of "auth" is one.
    const std::string initial = lib::Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
    // With SASL-IR the initial response may stand on the command line, which saves one round trip.
    const bool saslIr = im.Has("SASL-IR");
    // Run is not used, since the server may ask for more than one line before its tagged answer.
    im.ioLimit = im.limits.Command;
    im.ResetResponseInfo();
    if (mailimap_send_current_tag(im.imap) != MAILIMAP_NO_ERROR) return Fail(im.StreamError("imap: write failed"));
    if (auto w =
            im.Write(saslIr ? "AUTHENTICATE XOAUTH2 " + initial + "\r\n" : std::string("AUTHENTICATE XOAUTH2\r\n"));
        !w)
        return w;
    if (auto f = im.Flush(); !f) return f;
    bool sentInitial = saslIr;
    // A continuation asks for the initial response, or (after it) carries the
    // server's error details, which are answered with an empty line.
    while (true) {
        auto line = im.ReadLine();
        if (!line) return Fail(line.error());
        if (!line->starts_with("+")) break;
        // Without SASL-IR the first "+" is answered with the initial response, and a second one,
        // which carries the error details, with an empty line. With SASL-IR the first "+" is that
        // error already. The server then ends with its tagged NO.
        if (auto w = im.Write(sentInitial ? std::string("\r\n") : initial + "\r\n"); !w) return w;
        if (auto f = im.Flush(); !f) return f;
        sentInitial = true;
    }
    // The line that ended the loop is the first of the answer and is still in libetpan's buffer
    // for Parse.
    Impl::Answer answer;
    if (auto parsed = im.Parse(&answer.response); !parsed) return parsed;
    return im.AfterLogin(im.Conclude(answer), answer);
}

framework::Status Client::Logout() {
    auto& im = *impl_;
    if (im.Broken()) {
        // Closes the stream also when only libetpan had given it up. A second Logout therefore
        // succeeds and sends nothing.
        im.MarkBroken();
        return {};
    }
    Impl::Answer answer;
    auto done = im.Run(Command().Add("LOGOUT"), answer, im.limits.Logout);
    // The connection is closed whatever the server answered, so the client cannot be used after
    // this call even when an error is returned.
    im.MarkBroken();
    if (!done && done.error().kind == ErrorKind::Unavailable) return {};  // the BYE ended the connection
    return done;
}

void Client::Disconnect() { impl_->MarkBroken(); }

framework::Result<std::vector<MailboxInfo>> Client::List(const std::string& reference, const std::string& pattern) {
    auto& im = *impl_;
    if (auto s = im.RequireState(false); !s) return Fail(s.error());
    Command cmd;
    cmd.Add("LIST ");
    if (auto s = AddMailbox(cmd, reference); !s) return Fail(s.error());
    cmd.Add(" ");
    // The pattern is encoded like a name. "*" and "%" are printable ASCII, which modified UTF-7
    // leaves alone, so they keep their meaning as wildcards.
    if (auto s = AddMailbox(cmd, pattern); !s) return Fail(s.error());
    Impl::Answer answer;
    if (auto s = im.Run(cmd, answer); !s) return Fail(s.error());
    std::vector<MailboxInfo> out;
    EachOf<mailimap_mailbox_list>(im.imap->imap_response_info->rsp_mailbox_list, [&](mailimap_mailbox_list* mb) {
        MailboxInfo info;
        std::string raw = Text(mb->mb_name);
        auto decoded = DecodeMailboxName(raw);
        info.Name = decoded ? *decoded : raw;  // a server that sends UTF-8 as it is
        // A 0 here means that the server named no delimiter, as for a mailbox without levels; the
        // field then keeps its default.
        if (mb->mb_delimiter != 0) info.Delimiter = std::string(1, mb->mb_delimiter);
        // libetpan keeps \Noselect, \Marked and \Unmarked in a field that holds one of them, and
        // the other attributes in a list, so both places are read.
        if (const auto* flags = mb->mb_flag) {
            if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
                if (flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT) info.Attributes.push_back("\\Noselect");
                else if (flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_MARKED) info.Attributes.push_back("\\Marked");
                else if (flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_UNMARKED) info.Attributes.push_back("\\Unmarked");
            }
            EachOf<mailimap_mbx_list_oflag>(flags->mbf_oflags, [&](mailimap_mbx_list_oflag* f) {
                if (f->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) info.Attributes.push_back("\\Noinferiors");
                else if (f->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT)
                    info.Attributes.push_back("\\" + Text(f->of_flag_ext));
            });
        }
        out.push_back(std::move(info));
    });
    return out;
}

framework::Result<MailboxStatus> Client::Select(const std::string& mailbox) {
    return impl_->SelectCommand(mailbox, false);
}
framework::Result<MailboxStatus> Client::Examine(const std::string& mailbox) {
    return impl_->SelectCommand(mailbox, true);
}

framework::Status Client::CloseMailbox() {
    auto& im = *impl_;
    if (auto s = im.RequireState(true); !s) return s;
    Impl::Answer answer;
    // In a mailbox selected for writing, CLOSE also removes the messages marked \Deleted, and it
    // does so without reporting them.
    auto done = im.Run(Command().Add("CLOSE"), answer);
    // After a refusal the mailbox is still selected, so the state stays as it is.
    if (done) {
        im.state = State::Authenticated;
        im.selected.reset();
    }
    return done;
}

namespace {

// `verb` goes into the command as it stands and must be plain protocol text; the mailbox name is
// the part that gets checked and quoted.
framework::Status MailboxCommand(Client::Impl& im, const char* verb, const std::string& mailbox) {
    if (auto s = im.RequireState(false); !s) return s;
    Command cmd;
    cmd.Add(verb).Add(" ");
    if (auto s = AddMailbox(cmd, mailbox); !s) return s;
    Client::Impl::Answer answer;
    return im.Run(cmd, answer);
}

}  // namespace

framework::Status Client::Create(const std::string& mailbox) { return MailboxCommand(*impl_, "CREATE", mailbox); }
framework::Status Client::Delete(const std::string& mailbox) { return MailboxCommand(*impl_, "DELETE", mailbox); }

framework::Status Client::Rename(const std::string& from, const std::string& to) {
    auto& im = *impl_;
    if (auto s = im.RequireState(false); !s) return s;
    Command cmd;
    cmd.Add("RENAME ");
    if (auto s = AddMailbox(cmd, from); !s) return s;
    cmd.Add(" ");
    if (auto s = AddMailbox(cmd, to); !s) return s;
    Impl::Answer answer;
    return im.Run(cmd, answer);
}

framework::Result<AppendResult> Client::Append(const std::string& mailbox, const std::vector<std::string>& flags,
                                               std::optional<int64_t> internalDate, std::string_view message) {
    auto& im = *impl_;
    if (auto s = im.RequireState(false); !s) return Fail(s.error());
    // The flags are checked before the command is begun, so a bad one costs no traffic.
    auto flagList = FlagList(flags);
    if (!flagList) return Fail(flagList.error());
    Command cmd;
    cmd.Add("APPEND ");
    if (auto s = AddMailbox(cmd, mailbox); !s) return Fail(s.error());
    cmd.Add(" ").Add(*flagList);
    if (internalDate) {
        // Seconds since 1970, written as UTC with a zone of +0000: a value of 0 gives "01-Jan-1970
        // 00:00:00 +0000". The space in front is part of the format, because the whole date is
        // optional.
        std::time_t t = static_cast<std::time_t>(*internalDate);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char date[40];
        std::snprintf(date, sizeof date, " \"%02d-%s-%04d %02d:%02d:%02d +0000\"", tm.tm_mday, kMonths[tm.tm_mon],
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cmd.Add(date);
    }
    // Sent as a literal whatever it holds: line breaks are part of a message, and a literal
    // carries its bytes unchanged.
    cmd.Add(" ").Literal(message);
    Impl::Answer answer;
    if (auto s = im.Run(cmd, answer); !s) return Fail(s.error());
    AppendResult result;
    // Without this data, as from a server that lacks UIDPLUS, the append has still succeeded and
    // the result keeps its defaults.
    if (const auto* ext = UidplusData(answer.Text(), im.imap->imap_response_info, MAILIMAP_UIDPLUS_RESP_CODE_APND)) {
        const auto* apnd = static_cast<const mailimap_uidplus_resp_code_apnd*>(ext->ext_data);
        result.UidValidity = apnd->uid_uidvalidity;
        auto uids = SetNumbers(apnd->uid_set);
        // One message was appended, so the set is expected to hold one UID and the first is taken.
        if (!uids.empty()) result.Uid = uids.front();
    }
    return result;
}

framework::Status Client::Fetch(const SeqSet& seqs, unsigned items, const FetchHandlers& handlers) {
    return impl_->FetchCommand(seqs, items, handlers, false);
}
framework::Status Client::UidFetch(const SeqSet& uids, unsigned items, const FetchHandlers& handlers) {
    return impl_->FetchCommand(uids, items, handlers, true);
}

framework::Status Client::UidStore(const SeqSet& uids, StoreAction action, const std::vector<std::string>& flags,
                                   bool silent) {
    auto& im = *impl_;
    if (auto s = im.RequireState(true); !s) return s;
    if (uids.Empty()) return Fail("imap: an empty message set", ErrorKind::Invalid);
    auto flagList = FlagList(flags);
    if (!flagList) return Fail(flagList.error());
    // "+" adds to the flags and "-" takes away. Without a sign the list replaces the message's
    // flags, and an empty list then clears them.
    const char* sign = action == StoreAction::Add ? "+" : action == StoreAction::Remove ? "-" : "";
    Command cmd;
    // Adding \Seen to 4:7 silently gives "UID STORE 4:7 +FLAGS.SILENT (\Seen)". SILENT asks the
    // server not to send the new flags back.
    cmd.Add("UID STORE ")
        .Add(uids.ToString())
        .Add(" ")
        .Add(sign)
        .Add(silent ? "FLAGS.SILENT " : "FLAGS ")
        .Add(*flagList);
    Impl::Answer answer;
    return im.Run(cmd, answer);
}

framework::Result<CopyResult> Client::UidCopy(const SeqSet& uids, const std::string& mailbox) {
    return impl_->CopyCommand(uids, mailbox, false);
}
framework::Result<CopyResult> Client::UidMove(const SeqSet& uids, const std::string& mailbox) {
    return impl_->CopyCommand(uids, mailbox, true);
}

framework::Status Client::UidExpunge(const SeqSet& uids) {
    auto& im = *impl_;
    if (auto s = im.RequireState(true); !s) return s;
    if (uids.Empty()) return Fail("imap: an empty message set", ErrorKind::Invalid);
    // UID EXPUNGE belongs to UIDPLUS. There is no fall back to plain EXPUNGE, which would remove
    // every message marked \Deleted and not just those in the set.
    if (!im.Has("UIDPLUS")) return Fail("imap: the server does not offer UIDPLUS", ErrorKind::Invalid);
    Impl::Answer answer;
    return im.Run(Command().Add("UID EXPUNGE ").Add(uids.ToString()), answer);
}

framework::Result<std::vector<uint32_t>> Client::Search(const std::vector<SearchKey>& keys) {
    return impl_->SearchCommand(keys, false);
}
framework::Result<std::vector<uint32_t>> Client::UidSearch(const std::vector<SearchKey>& keys) {
    return impl_->SearchCommand(keys, true);
}

framework::Status Client::Idle(const IdleStop& stop, const std::function<void(const IdleUpdate&)>& onUpdate,
                               Millis renew) {
    auto& im = *impl_;
    if (auto s = im.RequireState(true); !s) return s;
    if (!im.Has("IDLE")) return Fail("imap: the server does not offer IDLE", ErrorKind::Invalid);
    // Without a descriptor to be woken by, a stop could not end the wait, so no IDLE is begun.
    if (auto ready = stop.Ready(); !ready) return ready;
    Millis pause = kIdleFirstPause;
    // Each turn is one whole IDLE. News from the server ends it just as the renewal time does,
    // because the answer is parsed as a whole up to its tagged line; the next turn then begins a
    // new one.
    while (!stop.Stopped()) {
        auto first = im.SendIdle();
        if (!first) return Fail(first.error());
        // Taken after SendIdle, which has just moved on to this command's tag.
        const std::string tag = im.CurrentTag();
        Impl::Answer answer;
        if (!first->starts_with("+")) {
            // Refused (or ended at once): the answer is the result. An OK
            // asks for the next IDLE only after a pause that grows while the
            // server keeps doing so, never in a loop at once.
            if (auto parsed = im.Parse(&answer.response); !parsed) return parsed;
            if (auto done = im.Conclude(answer); !done) return done;
            if (!PauseUnlessStopped(*im.clock, pause, stop)) return {};
            // The pause doubles with each such answer up to kIdleMaxPause: p, 2p, 4p and so on.
            pause = std::min(pause * 2, kIdleMaxPause);
            continue;
        }
        // The server accepted this IDLE, so a later refusal starts again from the short pause.
        pause = kIdleFirstPause;
        auto woken = im.WaitForServerOrStop(stop, renew);
        if (!woken) return Fail(woken.error());
        auto serverEnded = im.EndIdle(tag, *woken);
        if (!serverEnded) return Fail(serverEnded.error());
        if (auto parsed = im.ParseIdleAnswer(answer); !parsed) return parsed;
        // Reported before the tagged result is judged, so updates reach the caller even when the
        // IDLE ends with an error.
        im.ReportIdleUpdates(onUpdate);
        if (auto done = im.Conclude(answer); !done) return done;
        if (*serverEnded) return Fail("imap: the server ended IDLE", ErrorKind::Unavailable);
        if (*woken) return {};
    }
    return {};
}

ConnectOptions EngineConnectOptions(const std::string& host, int64_t port, std::shared_ptr<imap::Dialer> dialer,
                                    std::shared_ptr<const framework::Clock> clock) {
    ConnectOptions options;
    options.Dialer = std::move(dialer);
    options.Clock = std::move(clock);
    options.Host = host;
    options.Port = std::to_string(port);
    options.Tls = true;
    // CaFile is left unset, so Dial checks the certificate against the configured file.
    options.AcceptAnyCertificate = false;
    // A literal carries a whole message, so the limit for messages serves as the bound here; the
    // other bounds keep their defaults.
    options.Bounds.MaxLiteral = static_cast<uint64_t>(conf::Configuration.MessageSizeLimit);
    return options;
}

}  // namespace imap
