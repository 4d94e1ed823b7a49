#pragma once
// Mailbox operations that the user asks for: delete, move, flag and unflag,
// mark read and unread, on the IMAP server first and then in the local store;
// the single-message delete of the send path; and a fixed diagnostic search
// probe. (The folder counters, GrabFolderStatus, live with the folder
// synchronisation that reads them.)
//
// Contract shared by the message operations (RemoveEmails, RemoveEmail,
// MoveEmails, FlagUnflagEmails, ReadUnreadEmails):
//  - The caller names the mail account. A request handler passes an account
//    of its own request's user (the one the request names, else the user's
//    primary account); the operations do not check who owns the account, but
//    they touch only messages whose EmailAccountId is that account's Id.
//  - The account's settings must be authenticated, else "Invalid Email
//    Settings" (kind NotFound) and nothing changes. One connection is borrowed
//    from the account's pool for the whole call and given back on every path.
//  - Identifiers are message Identifiers. One that matches no stored message,
//    a message of another account, a message whose folder row is gone, or a
//    row whose UniqueIdentifier is not a UID (1 to 2^32-1 in decimal), is
//    passed over without an error.
//  - Messages are handled one by one, in list order, each with a SELECT of
//    its folder and its own UID commands (nothing is batched); delete, flag
//    and read state hold the folder's FolderRun (folder_state.hpp) while
//    they act on the message, so that no download or reconciliation of the
//    folder runs meanwhile (taken after the connection, as those runs do, and
//    one folder at a time). The first server failure ends the call with that
//    error: messages handled before it stay changed on the server and
//    locally, later ones are not touched.
//
// How a message leaves its mailbox (delete and move): UID MOVE when the
// server offers MOVE; else UID COPY, UID STORE +FLAGS.SILENT (\Deleted) and
// UID EXPUNGE of exactly that UID when it offers UIDPLUS; else UID COPY and
// \Deleted only (the message download skips messages that carry \Deleted).
// A plain EXPUNGE or CLOSE is never sent: it would also remove what other
// clients flagged \Deleted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"

namespace models {

class FolderRuns;
class ImapConnectionPools;
class Engine;

// The Trash folder of an account: where a delete puts its messages (FullName,
// the server's name) and which folder is downloaded again after it (Name, the
// display name of the folder rows).
struct TrashFolder {
    std::string FullName;
    std::string Name;
};
// By the incoming server host, compared exactly with the Google and the
// Microsoft IMAP host (see OauthProviderForImapHost): "[Gmail]/Trash" shown as
// "Trash", and "Deleted". On any other host the account's stored folder whose
// server attributes hold \Trash (in any letter case), else "Trash".
TrashFolder TrashFolderFor(const EmailAccount& account, const EmailSettings& settings);

// Whether a delete in this folder of this account only takes the message out
// of the folder, without a copy into Trash: the folders of IsDirectDeletable
// (imap_utils.hpp) and the account's Trash folder itself.
bool DeletesInPlace(const std::string& folderFullName, const TrashFolder& trash);

// Deletes the messages: each leaves its folder on the server (into the Trash
// folder, or in place where DeletesInPlace), then its files, attachment
// folder, recipient and attachment rows and row are removed from the store
// (no push event: the caller's page drops them itself). When every message
// was handled, a background task of the engine's re-reads the Trash folder
// kTrashReloadDelay later on the engine's clock (the ReloadMailbox
// operation) with the Trash folder's Name, or with an empty name when nothing
// went into Trash; the call does not wait for it. No re-read after a failure.
framework::Status RemoveEmails(Engine& engine, const EmailAccount& account,
                               const std::vector<std::string>& identifiers);

// The delete of RemoveEmails for one message the caller has read already (the
// send path: the draft just sent, or the old server copy of a draft saved
// again); no re-read. Nothing given: nothing done, no error.
framework::Status RemoveEmail(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                              const std::optional<CrvEmail>& email);

// Moves the messages that lie in the folder `source` (server full names) into
// `destination`. Source is selected once for the call; messages stored in
// another folder are passed over. The store is not changed: the message
// leaves the source's rows with the next reconciliation of that folder, and
// the destination gets its copy with the next download of that folder.
framework::Status MoveEmails(ImapConnectionPools& pools, const EmailAccount& account,
                             const std::vector<std::string>& identifiers, const std::string& source,
                             const std::string& destination);

// Sets \Flagged on the server ("add") or clears it (any other action), then
// IsFlagged of every stored copy of the message (MarkEmailGroupFlaggedUnflagged).
framework::Status FlagUnflagEmails(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                                   const std::vector<std::string>& identifiers, const std::string& action);
// Sets \Seen on the server ("read") or clears it (any other action), then
// IsRead of every stored copy of the message (MarkEmailGroupReadUnread).
framework::Status ReadUnreadEmails(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                                   const std::vector<std::string>& identifiers, const std::string& action);

// A diagnostic probe whose only output is the log: on a connection of its own
// (TLS, verified), logged in with the account's token (not refreshed) or
// password, it EXAMINEs the folder "quenzal" and logs the UIDs of a UID
// SEARCH SINCE 17-Jul-2016. Returns the settings, connection, login or
// EXAMINE error; a failed search is only logged.
framework::Status Search(const ImapSessionPeers& peers, const EmailAccount& account);

// The wait before the Trash folder is re-read after a delete.
inline constexpr std::chrono::seconds kTrashReloadDelay{5};

}  // namespace models
