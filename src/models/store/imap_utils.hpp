#pragma once
// Small stateless rules of the IMAP engine: how a server folder is named and
// shown, which folders are hidden or restricted, where a deletion only flags
// the message, how an address header and a message's flags are read, and the
// one-off credential check of an IMAP server. Folder names are compared
// whole, exactly and case-sensitively (Gmail's "[Gmail]/..." names and the
// "INBOX.x" names of servers with the delimiter ".").
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/error.hpp"
#include "imap/client.hpp"

namespace models {

// The display name of a LIST entry: the last piece of the full name split at
// the delimiter (the whole name when the delimiter is empty), trimmed, with
// its first "Sent Mail" replaced by "Sent".
std::string GetNormalizedFolderName(const std::string& fullName, const std::string& delimiter);
// 0 for the twelve hidden special folders ("[Gmail]", "INBOX", "Sent",
// "Drafts", "Trash", ...), else 1.
int64_t GetFolderVisibilityByName(const std::string& fullName);
// 1 for the non-selectable container "[Gmail]", else 0.
int64_t IsRestrictedFolder(const std::string& fullName);
// Whether a deletion in this folder only sets \Deleted: "[Gmail]/Trash",
// "Deleted", "[Gmail]/Drafts", "Drafts".
bool IsDirectDeletable(const std::string& fullName);
// Whether the name in lower case is "inbox".
bool IsInboxFolder(const std::string& name);
// (personal name, address) of one address as text ("Ann <ann@x.org>"); the
// address stands in for an empty name. No other decoding.
std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text);
// 1 when a flag, without its backslashes and in lower case, is "seen".
int64_t GetEmailReadStatus(const std::vector<std::string>& flags);
// 1 when a flag is "\Flagged", compared without regard to case.
int64_t GetEmailFlaggedStatus(const std::vector<std::string>& flags);

// The one-off check of IMAP credentials before settings are saved: connects
// as the security type asks (lib::ReadSecurityType; TLS always from the first
// byte), sends LOGIN and always LOGOUT. A connection that
// cannot be made, for whatever reason, is "Invalid incoming server."; a
// refused login is the server's own error. `dialer` opens the connection;
// `limits` only for tests.
framework::Status ValidateImapServer(int64_t port, const std::string& host, const std::string& securityType,
                                     const std::string& username, const std::string& password,
                                     std::shared_ptr<imap::Dialer> dialer, const imap::Timeouts& limits = {});

}  // namespace models
