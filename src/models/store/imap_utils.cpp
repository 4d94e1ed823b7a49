/*
 * Interprets what IMAP servers report (folder names, message flags, address texts) and tests
 * whether a server accepts a login. The interpreting functions work on their arguments and fixed
 * name lists alone, without network or database. ValidateImapServer opens a connection of its own,
 * logs in and out, and keeps nothing; the account check in EmailSettings relies on it.
 */
#include "models/store/imap_utils.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/security_type.hpp"

namespace models {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// Full server names, compared exactly and with case: "INBOX" is hidden, "Inbox" is not. The array
// size must match the list, because a spare slot would be an empty text and would match an empty
// folder name.
constexpr std::array<std::string_view, 12> kHiddenFolders = {
    "[Gmail]",    "[Gmail]/All Mail", "INBOX",  "[Gmail]/Sent Mail", "[Gmail]/Trash", "Sent",
    "INBOX.Sent", "[Gmail]/Drafts",   "Drafts", "INBOX.Drafts",      "Trash",         "INBOX.Trash"};
constexpr std::array<std::string_view, 4> kDirectDeletable = {"[Gmail]/Trash", "Deleted", "[Gmail]/Drafts", "Drafts"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string GetNormalizedFolderName(const std::string& fullName, const std::string& delimiter) {
    std::string_view last = fullName;
    // Searching for an empty delimiter would match at the very end and leave an empty name, hence
    // the test.
    if (!delimiter.empty()) {
        auto at = last.rfind(delimiter);
        if (at != std::string_view::npos) last = last.substr(at + delimiter.size());
    }
    std::string name(framework::TrimChars(last, kBlanks));
    // The 9 is the length of "Sent Mail". With delimiter "/", "[Gmail]/Sent Mail" is first cut to
    // "Sent Mail" and then becomes "Sent".
    if (auto at = name.find("Sent Mail"); at != std::string::npos) name.replace(at, 9, "Sent");
    return name;
}

int64_t GetFolderVisibilityByName(const std::string& fullName) { return OneOf(kHiddenFolders, fullName) ? 0 : 1; }

int64_t IsRestrictedFolder(const std::string& fullName) { return fullName == "[Gmail]" ? 1 : 0; }

bool IsDirectDeletable(const std::string& fullName) { return OneOf(kDirectDeletable, fullName); }

bool IsInboxFolder(const std::string& name) { return framework::AsciiLower(name) == "inbox"; }

std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text) {
    // The last "<" starts the address, so a "<" inside the display name stays in the name. "Sales
    // <sales@host>" gives "Sales" and "sales@host"; without a "<" the whole text serves as both.
    auto lastOpen = text.rfind('<');
    std::string_view tail =
        lastOpen == std::string::npos ? std::string_view(text) : std::string_view(text).substr(lastOpen + 1);
    std::string address(framework::TrimChars(tail, ">"));
    std::string name = lastOpen == std::string::npos
                           ? std::string()
                           : std::string(framework::TrimChars(std::string_view(text).substr(0, lastOpen), kBlanks));
    return {name.empty() ? address : name, address};
}

int64_t GetEmailReadStatus(const std::vector<std::string>& flags) {
    // Backslashes are trimmed before comparing, so "\Seen" and "Seen" both count as read.
    for (const auto& flag : flags)
        if (framework::AsciiLower(framework::TrimChars(flag, "\\")) == "seen") return 1;
    return 0;
}

int64_t GetEmailFlaggedStatus(const std::vector<std::string>& flags) {
    // System flags are case-insensitive (RFC 3501).
    for (const auto& flag : flags)
        if (framework::AsciiLower(flag) == "\\flagged") return 1;
    return 0;
}

framework::Status ValidateImapServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     std::shared_ptr<imap::Dialer> dialer, const imap::Timeouts& limits) {
    logs::Debug("incomingServerAddress", host + ":" + std::to_string(port));
    imap::ConnectOptions options;
    options.Dialer = std::move(dialer);
    options.Host = host;
    options.Port = std::to_string(port);
    options.Limits = limits;
    const auto security = lib::ReadSecurityType(securityType);
    logs::Debug(security.Tls ? "tls connection" : "plain connection");
    options.Tls = security.Tls;
    options.AcceptAnyCertificate = security.AcceptAnyCertificate;
    auto client = imap::Client::Dial(options);
    if (!client) {
        logs::Error("Imap Dial error", client.error());
        // The caller gets this fixed message for any connection failure; the underlying error goes
        // only to the log. A refused login, by contrast, is returned unchanged below.
        return framework::Fail("Invalid incoming server.", framework::ErrorKind::Unavailable);
    }
    // The result is held back so that the logout is sent whether or not the login worked; the
    // outcome of the logout does not affect the answer.
    auto login = (*client)->Login(username, password);
    (*client)->Logout();
    if (!login) {
        logs::Debug("imapAuthenticationErr error", login.error());
        return login;
    }
    logs::Debug("Imap authenticated");
    return {};
}

}  // namespace models
