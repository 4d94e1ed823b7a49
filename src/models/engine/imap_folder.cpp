/*
 * Mirrors the folder list of a mail server into the account's folder rows, keeps their message
 * counts current and sends single folder commands to the server. SyncFolders does the list part
 * under a lock per account, starts background downloads, and then hands over to the count pass,
 * which takes no lock and borrows a pooled connection of its own. Background downloads carry only
 * ids and read the rows again when they run, so they act on the state of that moment.
 * CreateFolder, RenameFolder and RemoveFolder share OnOwnSession, which dials, runs one command
 * and logs out without touching the pool or the rows.
 */
#include "models/engine/imap_folder.hpp"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_accounts.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/secret_keepers.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace {

using framework::Fail;

// The same text GetImapConnection gives for unusable settings, so a caller sees one message
// whether the login came from the pool or from DialImapSession.
constexpr const char* kInvalidSettings = "Invalid Email Settings";

// One lock per account: two syncs of one account (the fetch worker and the
// folder-creation endpoint) would otherwise both add a row for a new folder.
std::mutex& AccountSyncMutex(int64_t emailAccountId) {
    // Guards the map only and is released on return, before the caller locks the account's own
    // mutex. The returned reference stays valid because no entry is ever erased and each mutex
    // sits behind its own pointer.
    static std::mutex guard;
    static std::map<int64_t, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[emailAccountId];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The trimmed name is what links a listed mailbox to its row, so a name must be trimmed this way
// before it is compared with FullName or stored in it.
std::string TrimBlanks(const std::string& name) { return std::string(framework::TrimChars(name, " \t")); }

std::vector<nlohmann::ordered_json> FoldersJson(const std::vector<EmailFolder>& folders) {
    std::vector<nlohmann::ordered_json> out;
    out.reserve(folders.size());
    for (const auto& folder : folders) out.emplace_back(folder);
    return out;
}

void StartFolderFetch(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                      const EmailFolder& folder) {
    // Only ids are captured by value, because the task can run after the caller's account,
    // settings and folder are gone. The engine is captured by reference and has to outlive its
    // workers' tasks.
    engine.Workers().Run([&engine, accountId = account.Id, settingsId = settings.Id, folderId = folder.Id] {
        FetchFolderInBackground(engine, accountId, settingsId, folderId);
    });
}

}  // namespace

// A folder row goes with its stored messages and their files: nothing else
// would ever remove them.
void DeleteFolderWithEmails(websocket_service::Hub& hub, const EmailFolder& folder) {
    // Messages go first, while the row that leads to them still exists. If deleting the row then
    // fails, the next sync finds it unlisted again and retries.
    DeleteCrvEmails(hub, GetFolderEmails(folder.CrvUserId, folder.Id));
    if (auto deleted = DeleteEmailFolder(folder.Id); !deleted)
        logs::Error("folder not deleted", folder.Id, deleted.error());
}

std::string FolderIdentifier(const std::string& fullName) {
    // EVP_MAX_MD_SIZE fits the largest digest OpenSSL has; MD5 fills 16 bytes of it, so the result
    // is 32 characters. The hash is case-sensitive: "INBOX" and "Inbox" get different identifiers.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(fullName.data(), fullName.size(), digest, &size, EVP_md5(), nullptr);
    return framework::HexLower(digest, size);
}

framework::Status DownloadFolders(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                                  const std::vector<EmailFolder>& folders) {
    auto ops = engine.Ops();
    // An unbound operation counts as success, so callers do not log a download error for it.
    if (!ops->DownloadFolders) {
        logs::Debug("no download engine bound; folders passed over", folders.size());
        return {};
    }
    return ops->DownloadFolders(account, settings, folders);
}

// ---- Synchronisation --------------------------------------------------------

void FetchAllEmailFolders(Engine& engine, int64_t crvUserId, bool fetchEmails) {
    // The callback returns nothing, so one account's failure is logged and cannot stop the
    // accounts after it.
    ForEachAuthenticatedEmailAccount(engine.Hub(), crvUserId, 0,
                                     [&](const EmailAccount& account, const EmailSettings& settings) {
                                         if (auto synced = SyncFolders(engine, account, settings, fetchEmails); !synced)
                                             logs::Debug("SyncFolders error", account.Id, synced.error());
                                     });
}

void FetchAllEmailFoldersStatus(ImapConnectionPools& pools, websocket_service::Hub& hub, int64_t crvUserId,
                                const std::string& identifier) {
    // Dropping the result loses nothing: SyncFoldersStatus logs the error itself and always
    // returns success.
    ForEachAuthenticatedEmailAccount(hub, crvUserId, 0,
                                     [&](const EmailAccount& account, const EmailSettings& settings) {
                                         (void)SyncFoldersStatus(pools, hub, account, settings, identifier);
                                     });
}

// The order is fixed: snapshot of the rows, LIST, update or add per entry, deletion of unlisted
// rows, parents, push, counts. Trouble with a single row is logged and skipped; only an unusable
// account, a failed borrow or a failed LIST ends the run with an error.
framework::Status SyncFolders(Engine& engine, const EmailAccount& given, const EmailSettings& settings,
                              bool fetchEmails) {
    logs::Info("SyncFolders.Execute for", settings.IncomingUsername, "fetchEmails", fetchEmails);
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return Fail(account.error());
    // Taken before the rows are read, so the snapshot includes whatever an earlier run added. It
    // is a unique_lock because it is released by hand before the count pass.
    std::unique_lock runLock(AccountSyncMutex(account->Id));

    std::map<std::string, EmailFolder> stored;
    for (auto& folder : GetAllEmailFolders(account->EmailAccountCrvUserId, account->Id, ""))
        stored.emplace(folder.FullName, std::move(folder));

    // Declared outside the block so that the list outlives the borrowed connection.
    framework::Result<std::vector<imap::MailboxInfo>> listed;
    {
        // Given back before the count refresh below borrows its own.
        auto conn = BorrowImapConnection(engine.ImapPools(), account->Id);
        if (!conn) return Fail(conn.error());
        logs::Debug("Mailboxes:");
        listed = conn->C->List("", "*");
    }
    // Must return before the deletion loop: with nothing in `seen`, every stored folder would look
    // unlisted and be deleted with its messages.
    if (!listed) {
        logs::Error("LIST error", account->Id, listed.error());
        return Fail(listed.error());
    }

    std::string delimiter;
    // Serves twice: it filters duplicate names in the loop, and afterwards it decides which stored
    // rows survive.
    std::set<std::string> seen;
    std::vector<EmailFolder> added;
    for (const auto& entry : *listed) {
        logs::Debug("imap folder response ", entry.Name);
        logs::Debug("name = ", entry.Name, "Delimiter =  ", entry.Delimiter);
        logs::Debug("Attributes = ", nlohmann::json(entry.Attributes).dump());
        const std::string fullName = TrimBlanks(entry.Name);
        // Overwritten by each entry, skipped ones included, so AdjustFolderParents gets the
        // delimiter of the last entry.
        delimiter = entry.Delimiter;
        // Two entries that trim to one name are one folder.
        if (fullName.empty() || !seen.insert(fullName).second) continue;
        const std::string extra = nlohmann::json(entry.Attributes).dump();
        // Judged from the name alone and refreshed on every sync. Only a folder with 0 is pushed
        // as new or accepted as a parent; one with 1 is left out of the count pass.
        const int64_t restricted = IsRestrictedFolder(fullName);

        if (auto found = stored.find(fullName); found != stored.end()) {
            // Works on a fresh copy, since the snapshot predates the LIST round trip and a count
            // pass, which takes no lock, may have stored newer counts meanwhile.
            auto row = GetEmailFolderById(found->second.Id);
            if (!row) continue;
            row->Extra = extra;
            row->Restricted = restricted;
            if (auto updated = UpdateEmailFolderById(*row); !updated)
                logs::Error("folder not updated", row->Id, updated.error());
            // Started for each listed folder that has a row, whatever `fetchEmails` says.
            // FetchFolderInBackground does the filtering and drops folders other than the inbox
            // that hold no stored messages.
            StartFolderFetch(engine, *account, settings, *row);
            continue;
        }
        EmailFolder folder;
        folder.Name = GetNormalizedFolderName(fullName, entry.Delimiter);
        folder.FullName = fullName;
        folder.Identifier = FolderIdentifier(fullName);
        folder.Visible = GetFolderVisibilityByName(fullName);
        folder.Restricted = restricted;
        folder.FolderEmailAccountId = account->Id;
        folder.EmailAccountServerId = account->EmailAccountCrvEmailAccountId;
        folder.Extra = extra;
        folder.CrvUserId = account->EmailAccountCrvUserId;
        auto id = AddEmailFolder(folder);
        if (!id) {
            logs::Error("folder not added", fullName, id.error());
            continue;
        }
        // A restricted folder gets its row but is not announced to the browser.
        if (*id > 0 && restricted == 0) added.push_back(folder);
        // Only the inbox is worth starting here: another new folder has no stored messages yet, so
        // the background task would drop it.
        if (fetchEmails && IsInboxFolder(folder.Name)) StartFolderFetch(engine, *account, settings, folder);
    }

    // Walks the snapshot, so rows added above cannot be hit. With INBOX and Old stored and INBOX
    // and New listed, New was added above, INBOX stays and Old is deleted here. This comes before
    // the parents are set, so no folder is linked to a row about to go.
    for (const auto& [fullName, folder] : stored)
        if (!seen.contains(fullName)) DeleteFolderWithEmails(engine.Hub(), folder);

    // Has to run before the push, because it fills ParentId and FolderLevel in `added`.
    AdjustFolderParents(*account, delimiter, added);
    if (!added.empty())
        websocket_service::BroadcastEmailFolders(engine.Hub(), account->EmailAccountCrvUserId, FoldersJson(added));
    // The count pass sends commands for folder after folder; with the lock held, another sync of
    // this account would wait for all of them.
    runLock.unlock();
    (void)SyncFoldersStatus(engine.ImapPools(), engine.Hub(), *account, settings, "");
    return {};
}

void AdjustFolderParents(const EmailAccount& account, const std::string& delimiter, std::vector<EmailFolder>& added) {
    auto folders = GetAllEmailFolders(account.EmailAccountCrvUserId, account.Id, "");
    // A separate copy, so levels changed in the loop below do not feed into later folders. If new
    // rows start at level 0, A, A/B and A/B/C end the first pass at 0, 1 and 1, and the next pass
    // lifts A/B/C to 2.
    std::map<std::string, EmailFolder> snapshot;
    for (const auto& folder : folders) snapshot.emplace(folder.FullName, folder);
    // Searching backwards for an empty string matches at the end of the name, which would make
    // each folder its own parent.
    if (delimiter.empty()) return;
    for (auto& folder : folders) {
        // With "/" as delimiter, "Work/2024/Q1" is cut to "Work/2024"; if that row is stored at
        // level 1, the folder gets level 2. A top-level name yields an empty parent name, for
        // which SyncFolders stores no row.
        const auto cut = folder.FullName.rfind(delimiter);
        const std::string parentName = cut == std::string::npos ? "" : folder.FullName.substr(0, cut);
        auto parent = snapshot.find(parentName);
        // A folder passed over here keeps the ParentId and FolderLevel it already has.
        if (parent == snapshot.end() || parent->second.Id <= 0 || parent->second.Restricted != 0 ||
            parent->second.Visible != folder.Visible)
            continue;
        folder.ParentId = parent->second.Id;
        folder.FolderLevel = parent->second.FolderLevel + 1;
        if (auto updated = UpdateEmailFolderById(folder); !updated)
            logs::Error("folder parent not stored", folder.Id, updated.error());
        // `added` holds copies that are pushed afterwards, so the new values must be written there
        // too. This happens even if storing the row failed.
        for (auto& entry : added) {
            if (entry.Id != folder.Id) continue;
            entry.ParentId = folder.ParentId;
            entry.FolderLevel = folder.FolderLevel;
        }
    }
}

framework::Status SyncFoldersStatus(ImapConnectionPools& pools, websocket_service::Hub& hub,
                                    const EmailAccount& account, const EmailSettings& settings,
                                    const std::string& identifier) {
    if (auto synced = SyncFoldersStatusByImapSearch(pools, hub, account, settings, identifier); !synced)
        logs::Debug("SyncFoldersStatusByImapSearch error", synced.error());
    return {};
}

framework::Status SyncFoldersStatusByImapSearch(ImapConnectionPools& pools, websocket_service::Hub& hub,
                                                const EmailAccount& given, const EmailSettings& settings,
                                                const std::string& identifier) {
    logs::Info("SyncFoldersStatusByImapSearch.Execute for", settings.IncomingUsername);
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return Fail(account.error());
    auto folders = GetAllEmailFolders(account->EmailAccountCrvUserId, account->Id, identifier);
    // Stays empty when the account has no folder to count, so nothing is borrowed then. Its
    // destruction at the end of the pass gives the connection back.
    std::optional<PooledImapConnection> conn;
    for (auto& folder : folders) {
        if (folder.Restricted == 1) continue;
        // One connection for the whole pass, borrowed when first needed.
        if (!conn) {
            auto borrowed = BorrowImapConnection(pools, account->Id);
            if (!borrowed) {
                logs::Debug("unread error", borrowed.error());
                // Ends the pass instead of trying the next folder, since each further attempt
                // could wait the full pool time-out again. The stored counts simply stay as they
                // are.
                return {};
            }
            conn.emplace(std::move(*borrowed));
        }
        auto counts = GrabFolderStatusOn(*conn->C, folder.FullName);
        if (!counts) {
            logs::Debug("unread error", counts.error());
            continue;
        }
        logs::Debug("unseen", counts->Unseen, "mailCount", counts->MailCount);
        // Unchanged counts cause neither a write nor a push, so a repeated pass over a quiet
        // account sends the browser nothing.
        if (folder.MailCount == counts->MailCount && folder.Unseen == counts->Unseen) continue;
        folder.MailCount = counts->MailCount;
        folder.Unseen = counts->Unseen;
        if (auto updated = UpdateEmailFolderById(folder); !updated) {
            logs::Error("folder counts not stored", folder.Id, updated.error());
            // Skips the push, so the browser is not shown counts that the table does not hold.
            continue;
        }
        websocket_service::BroadcastEmailFolder(hub, account->EmailAccountCrvUserId, nlohmann::ordered_json(folder));
    }
    return {};
}

void FetchFolderInBackground(Engine& engine, int64_t emailAccountId, int64_t settingsId, int64_t folderId) {
    logs::Debug("FetchFolderInBackground", emailAccountId, settingsId, folderId);
    auto account = GetEmailAccountById(emailAccountId);
    auto settings = GetEmailSettingsById(settingsId);
    auto folder = GetEmailFolderById(folderId);
    // The account may have been disabled, or a row deleted, between queuing and running; the task
    // then ends quietly.
    if (!account || account->EmailAccountEnabled != 1 || !settings || !folder) return;
    if (IsInboxFolder(folder->Name)) {
        logs::Debug("subscribed to inbox");
    } else {
        // Counted for the user signed in when the task runs, not for the folder's own CrvUserId. A
        // failed count is taken as 0, which means no download.
        auto total = GetAllCrvEmailTotal(
            {{"FolderId", std::to_string(folder->Id)}, {"CrvUserId", std::to_string(GetCurrentCrvUserId())}});
        const int64_t count = total ? *total : 0;
        logs::Debug(folder->FullName, count);
        if (count < 1) return;
        logs::Debug("subscribed to ", folder->FullName);
    }
    if (auto downloaded = DownloadFolders(engine, *account, *settings, {*folder}); !downloaded)
        logs::Debug("download error", folder->Id, downloaded.error());
}

framework::Result<FolderCounts> GrabFolderStatusOn(imap::Client& client, const std::string& fullName) {
    // EXAMINE selects the mailbox read-only, so counting changes no flags. It also replaces the
    // connection's selected mailbox, which lets one connection serve many folders in turn.
    auto status = client.Examine(fullName);
    if (!status) {
        logs::Error("Imap seq error ", status.error());
        return Fail(status.error());
    }
    FolderCounts counts;
    counts.MailCount = status->Messages;
    // An empty mailbox has nothing unseen, which saves the search.
    if (counts.MailCount == 0) return counts;
    // The search covers whatever mailbox is selected, so it must follow the Examine above on the
    // same connection. For 12 messages and 3 hits the result is MailCount 12 and Unseen 3.
    auto unseen = client.Search({imap::SearchKey::Of(imap::SearchKey::Kind::Unseen)});
    if (!unseen) {
        logs::Error("search error", unseen.error());
        return Fail(unseen.error());
    }
    counts.Unseen = static_cast<uint32_t>(unseen->size());
    logs::Debug("total mails", counts.Unseen);
    return counts;
}

framework::Result<FolderCounts> GrabFolderStatus(ImapConnectionPools& pools, const EmailAccount& given,
                                                 const EmailSettings&, const std::string& fullName,
                                                 const std::vector<std::string>&) {
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return Fail(account.error());
    // Borrows for itself, so code already holding a connection of this account must call
    // GrabFolderStatusOn with that one instead.
    auto conn = BorrowImapConnection(pools, account->Id);
    if (!conn) return Fail(conn.error());
    return GrabFolderStatusOn(*conn->C, fullName);
}

// ---- Server folder management -----------------------------------------------

framework::Result<std::unique_ptr<imap::Client>> DialImapSession(const ImapSessionPeers& peers,
                                                                 const EmailAccount& account) {
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings || settings->IsAuthenticated != 1) return Fail(kInvalidSettings, framework::ErrorKind::NotFound);
    const std::string address = settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort);
    auto client = imap::Client::Dial(imap::EngineConnectOptions(
        settings->IncomingServerHost, settings->IncomingServerPort, peers.dialer, peers.clock));
    if (!client) {
        logs::Debug("DialTLS error at:", address);
        return Fail(client.error());
    }
    logs::Debug("Connected");
    if (settings->UseOauth == 1) {
        // From here the session is open, so each failure below logs out before returning; on
        // success that duty passes to the caller.
        if (auto authed = (*client)->AuthenticateXOAuth2(settings->IncomingUsername, settings->AccessToken); !authed) {
            logs::Error("Oauth failed:", authed.error());
            (*client)->Logout();
            return Fail(authed.error());
        }
        logs::Info("NewXoauth2Client Authenticated");
        return client;
    }
    // Reached only on the password route. The stored value is deciphered under the account owner's
    // id, and the clear text goes to Login alone.
    auto password = peers.passwords.Decipher(account.EmailAccountCrvUserId, settings->IncomingPassword);
    if (!password) {
        logs::Error("Netpgp decrypt email failed:", password.error());
        (*client)->Logout();
        return Fail(password.error());
    }
    if (auto login = (*client)->Login(settings->IncomingUsername, *password); !login) {
        logs::Error("Imap login err by username,password", login.error());
        (*client)->Logout();
        return Fail(login.error());
    }
    return client;
}

namespace {

// One command on a session of its own, with the operation's log texts.
framework::Status OnOwnSession(const ImapSessionPeers& peers, const EmailAccount& account, const char* errorText,
                               const char* successText,
                               const std::function<framework::Status(imap::Client&)>& command) {
    auto client = DialImapSession(peers, account);
    if (!client) return Fail(client.error());
    // The outcome is kept so that the logout runs after success and failure alike, before the
    // result is looked at.
    auto done = command(**client);
    (*client)->Logout();
    if (!done) {
        logs::Error(errorText, done.error());
        return Fail(done.error());
    }
    logs::Info(successText);
    return {};
}

}  // namespace

framework::Status CreateFolder(const ImapSessionPeers& peers, const EmailAccount& account, const std::string& name) {
    logs::Debug("CreateFolder.Execute", name);
    // Capturing by reference is fine because OnOwnSession runs the command before it returns. The
    // same holds for the two operations below.
    return OnOwnSession(peers, account, "Folder Create error", "Folder Create success",
                        [&](imap::Client& c) { return c.Create(name); });
}

framework::Status RenameFolder(const ImapSessionPeers& peers, const EmailAccount& account, const std::string& fullName,
                               const std::string& newName) {
    logs::Debug("RenameFolder.Execute", fullName, newName);
    // Both names are passed on as given, with no parent added: to keep "Work/Old" under Work, the
    // caller passes "Work/New".
    return OnOwnSession(peers, account, "Folder Rename error", "Folder Rename success",
                        [&](imap::Client& c) { return c.Rename(fullName, newName); });
}

framework::Status RemoveFolder(const ImapSessionPeers& peers, const EmailAccount& account,
                               const std::string& fullName) {
    logs::Debug("RemoveFolder.Execute", fullName);
    // Touches the server only. The row and its stored messages stay until DeleteFolderWithEmails
    // is called or the next SyncFolders finds the name unlisted.
    return OnOwnSession(peers, account, "Folder Remove error", "Folder Remove success",
                        [&](imap::Client& c) { return c.Delete(fullName); });
}

}  // namespace models
