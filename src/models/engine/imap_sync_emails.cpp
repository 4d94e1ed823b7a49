#include "models/engine/imap_sync_emails.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/log.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_accounts.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/imap_utils.hpp"

namespace models {

namespace {

// Messages per FETCH of the listing.
constexpr uint32_t kReconcileSlice = 10'000;

void SyncFolder(FolderRuns& runs, websocket_service::Hub& hub, imap::Client& client, const EmailAccount& account,
                const EmailFolder& folder) {
    logs::Info("delete sync for ", folder.FullName);
    if (folder.Restricted == 1) {
        logs::Error("Folder Restricted", folder.FullName);
        return;
    }
    // No download of the folder runs while its stored rows are compared.
    FolderRun run(runs, account.Id, folder.Id);
    auto status = client.Examine(folder.FullName);
    if (!status) {
        logs::Error("Folder selection error", folder.FullName, status.error());
        return;
    }
    logs::Info("mbox.Messages", status->Messages, "mbox.Recent", status->Recent, "mbox.UidNext", status->UidNext,
               "mbox.UidValidity", status->UidValidity);
    // Renumbered on the server: the stored messages were dropped and the
    // next download brings the folder anew; flags of the new numbering must
    // not land on the old messages.
    if (CheckFolderUidValidity(hub, folder, status->UidValidity)) return;
    auto stored = GetFolderEmails(folder.CrvUserId, folder.Id);
    logs::Info("localEmails total ", stored.size());
    if (status->Messages == 0) {
        logs::Error("No Message in this folder", folder.FullName);
        DeleteCrvEmails(hub, stored);
        return;
    }

    // The stored state by UID text, so that only real changes are written.
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> storedState;
    for (const auto& email : stored)
        storedState.emplace(email.UniqueIdentifier, std::pair{email.IsRead, email.IsFlagged});
    std::unordered_set<std::string> onServer;
    onServer.reserve(status->Messages);

    logs::Info("Reading ..", status->Messages);
    imap::FetchHandlers handlers;
    handlers.Message = [&](imap::FetchedMessage& m) {
        if (m.Uid == 0) return;
        std::string uid = std::to_string(m.Uid);
        const int64_t isRead = GetEmailReadStatus(m.Flags);
        const int64_t isFlagged = GetEmailFlaggedStatus(m.Flags);
        if (auto found = storedState.find(uid);
            found != storedState.end() && found->second != std::pair{isRead, isFlagged}) {
            logs::Debug("Flags for", uid);
            UpdateCrvEmailFlags(hub, account.Id, folder.Id, folder.CrvUserId, isRead, isFlagged, m.Uid);
        }
        onServer.insert(std::move(uid));
    };
    // In slices, so that no answer passes the client's bounds however large
    // the folder. The numbers stay put from slice to slice: a server sends
    // no EXPUNGE while it answers a FETCH by number, nor between commands.
    for (uint32_t first = 1; first <= status->Messages; first += kReconcileSlice) {
        const uint32_t last = std::min<uint64_t>(uint64_t{first} + kReconcileSlice - 1, status->Messages);
        auto fetched = client.Fetch(imap::SeqSet::Range(first, last), imap::kFetchUid | imap::kFetchFlags, handlers);
        if (!fetched) {
            logs::Error("I am crashed.", folder.FullName, fetched.error());
            return;
        }
        if (last == status->Messages) break;
    }
    logs::Info("imapEmailsHash total ", onServer.size());
    for (const auto& email : stored)
        if (!onServer.contains(email.UniqueIdentifier)) DeleteSingleCrvEmail(hub, email);
    logs::Info("Done!", folder.FullName);
}

}  // namespace

framework::Status SyncDeletedEmails(ImapConnectionPools& pools, FolderRuns& runs, websocket_service::Hub& hub,
                                    const EmailAccount& given, const EmailSettings&,
                                    const std::vector<EmailFolder>& folders) {
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return framework::Fail(account.error());
    auto conn = BorrowImapConnection(pools, account->Id);
    if (!conn) return framework::Fail(conn.error());
    for (const auto& folder : folders) SyncFolder(runs, hub, *conn->C, *account, folder);
    return {};
}

void SyncAllEmails(ImapConnectionPools& pools, FolderRuns& runs, websocket_service::Hub& hub, int64_t crvUserId,
                   int64_t emailAccountId, const std::vector<EmailFolder>& folders) {
    ForEachAuthenticatedEmailAccount(
        hub, crvUserId, emailAccountId, [&](const EmailAccount& account, const EmailSettings& settings) {
            logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername);
            auto chosen = folders.empty() ? GetAllEmailFolders(account.EmailAccountCrvUserId, account.Id, "") : folders;
            if (auto synced = SyncDeletedEmails(pools, runs, hub, account, settings, chosen); !synced)
                logs::Debug("SyncDeletedEmails error", account.Id, synced.error());
        });
}

}  // namespace models
