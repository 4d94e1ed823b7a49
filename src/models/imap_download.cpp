#include "models/imap_download.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/bounded_queue.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "models/crv_email.hpp"
#include "models/folder_state.hpp"
#include "models/imap_accounts.hpp"
#include "models/imap_connection.hpp"
#include "models/imap_utils.hpp"
#include "models/message_store.hpp"
#include "models/oauth_access_token.hpp"
#include "models/request_queues.hpp"
#include "models/store_push.hpp"

namespace models {

namespace orm = framework::orm;

namespace {

// Items of the first pass (no body) and of the second (the whole message,
// \Seen left as it is).
constexpr unsigned kFirstPass = imap::kFetchEnvelope | imap::kFetchBodyStructure | imap::kFetchBody |
                                imap::kFetchSize | imap::kFetchInternalDate | imap::kFetchUid | imap::kFetchFlags;
constexpr unsigned kSecondPass = kFirstPass | imap::kFetchContentPeek;

std::mutex idleMutex;
DownloadIdleStart& IdleSlot() {
    static DownloadIdleStart start;
    return start;
}

// The sequence set of a run: the caller's range, else the last 25 messages.
// A range reaching past the folder's end is cut at its last message (a
// server refuses numbers it does not have); none when nothing of it is left.
std::optional<imap::SeqSet> Window(uint32_t count, uint32_t seqFrom, uint32_t seqTo) {
    if (seqFrom == 0 && seqTo == 0)
        return imap::SeqSet::Range(count > kDownloadWindow ? count - (kDownloadWindow - 1) : 1, count);
    if (seqFrom > seqTo) std::swap(seqFrom, seqTo);
    seqFrom = std::max<uint32_t>(seqFrom, 1);
    seqTo = std::min(seqTo, count);
    if (seqFrom > seqTo) return std::nullopt;
    return imap::SeqSet::Range(seqFrom, seqTo);
}

// A stored message takes the server's read state; the browser hears of it.
void ReconcileReadState(CrvEmail& stored, int64_t isRead) {
    if (stored.IsRead == isRead) return;
    stored.IsRead = isRead;
    (void)UpdateCrvEmailById(stored);
    PushEmailStatus(stored.CrvUserId, stored.Identifier, static_cast<int>(stored.IsRead),
                    static_cast<int>(stored.IsFlagged));
}

// Whether the message carries \Deleted (system flags compare without regard
// to case). Such a message is on its way out of the folder: a delete on a
// server that cannot expunge one UID leaves it there flagged only, and
// downloading it again would bring a deleted message back.
bool MarkedDeleted(const std::vector<std::string>& flags) {
    return std::any_of(flags.begin(), flags.end(),
                       [](const std::string& flag) { return framework::EqualsNoCase(flag, "\\Deleted"); });
}

void SetMailCount(const EmailFolder& folder, uint32_t count) {
    if (folder.MailCount == static_cast<int64_t>(count)) return;
    (void)framework::db::Exec("UPDATE folder SET mail_count = ? WHERE id = ?",
                              {static_cast<int64_t>(count), folder.Id});
}

// The second pass: the bodies of the new UIDs, fetched in batches on a
// background task and stored here as they arrive.
void DownloadNew(imap::Client& client, const EmailAccount& account, const EmailFolder& folder,
                 const std::vector<uint32_t>& uids, bool notify) {
    framework::BoundedQueue<imap::FetchedMessage> arrived(kDownloadQueue);
    std::thread fetch([&] {
        imap::FetchHandlers handlers;
        handlers.Message = [&](imap::FetchedMessage& m) { arrived.Put(std::move(m)); };
        for (size_t i = 0; i < uids.size(); i += kDownloadBatch) {
            const std::vector<uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                              uids.begin() + static_cast<std::ptrdiff_t>(std::min(i + kDownloadBatch, uids.size())));
            if (auto done = client.UidFetch(imap::SeqSet::Of(batch), kSecondPass, handlers); !done) {
                // What arrived before the failure has been handed on; no retry.
                logs::Debug("fetch error", folder.FullName, done.error().text);
                break;
            }
        }
        arrived.Close();
    });
    while (auto m = arrived.Take()) {
        if (m->Uid == 0 || MarkedDeleted(m->Flags)) continue;
        const std::string uid = std::to_string(m->Uid);
        const int64_t isRead = GetEmailReadStatus(m->Flags);
        if (auto stored = GetCrvEmailByUquieuId(account.Id, uid, folder.Id)) {
            ReconcileReadState(*stored, isRead);
            continue;
        }
        FetchedEmail email;
        email.Uid = uid;
        email.IsRead = isRead;
        email.IsFlagged = GetEmailFlaggedStatus(m->Flags);
        email.Envelope = std::move(m->Env);
        if (m->ContentPart >= 0) email.Body = std::move(m->Content);
        StoreFetchedEmail(account, folder, email, notify);
    }
    fetch.join();
}

void DownloadFolder(imap::Client& client, const EmailAccount& account, const EmailFolder& folder, uint32_t seqFrom,
                    uint32_t seqTo) {
    FolderRun run(account.Id, folder.Id);
    auto status = client.Examine(folder.FullName);
    if (!status) {
        logs::Error("Folder selection error", status.error().text);
        return;
    }
    CheckFolderUidValidity(folder, status->UidValidity);
    const uint32_t count = status->Messages;
    if (count == 0) {
        logs::Error("No Message in this folder", folder.FullName);
        return;
    }
    SetMailCount(folder, count);

    // First pass: flags and UIDs of the window, no bodies.
    std::vector<imap::FetchedMessage> listed;
    imap::FetchHandlers handlers;
    handlers.Message = [&](imap::FetchedMessage& m) { listed.push_back(std::move(m)); };
    const auto window = Window(count, seqFrom, seqTo);
    if (!window) return;
    if (auto done = client.Fetch(*window, kFirstPass, handlers); !done)
        logs::Debug("fetch error", folder.FullName, done.error().text);
    std::vector<uint32_t> fresh;
    for (const auto& m : listed) {
        if (m.Uid == 0 || MarkedDeleted(m.Flags)) continue;
        if (auto stored = GetCrvEmailByUquieuId(account.Id, std::to_string(m.Uid), folder.Id))
            ReconcileReadState(*stored, GetEmailReadStatus(m.Flags));
        else
            fresh.push_back(m.Uid);
    }
    // Second pass: the bodies of the messages not stored yet.
    if (!fresh.empty()) DownloadNew(client, account, folder, fresh, seqFrom == 0 && seqTo == 0);
}

}  // namespace

void BindDownloadIdleStart(DownloadIdleStart start) {
    std::lock_guard lock(idleMutex);
    IdleSlot() = std::move(start);
}

framework::Status SyncEmails(const EmailAccount& account, const EmailSettings& settings,
                             const std::vector<EmailFolder>& folders, uint32_t seqFrom, uint32_t seqTo) {
    logs::Info("SyncEmails.Execute for", settings.IncomingUsername, "folders", folders.size());
    if (auto current = GetUsableEmailAccount(account.Id); !current) return framework::Fail(current.error());
    {
        auto conn = BorrowImapConnection(account.Id);
        if (!conn) return framework::Fail(conn.error());
        for (const auto& folder : folders) {
            if (folder.Restricted == 1) continue;
            DownloadFolder(*conn->C, account, folder, seqFrom, seqTo);
        }
    }
    // The mail-sync request and IDLE, without waiting for either.
    EmailSyncRequestEvent request{account.EmailAccountCrvUserId, account.Id, folders};
    DownloadIdleStart idle;
    {
        std::lock_guard lock(idleMutex);
        idle = IdleSlot();
    }
    std::thread([request = std::move(request), idle = std::move(idle)]() mutable {
        PublishEmailSyncRequest().Put(std::move(request));
        if (idle) idle(GetCurrentCrvUserId());
    }).detach();
    return {};
}

void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
    ForEachAuthenticatedEmailAccount(
        userId, emailAccountId, [&](const EmailAccount& account, const EmailSettings& settings) {
            logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
            auto folders = GetAllEmailFolders(account.EmailAccountCrvUserId, account.Id, folderIdentifier);
            logs::Debug("folders", folders.size());
            (void)SyncEmails(account, settings, folders);
        });
}

void ReloadEmailbox(int64_t emailAccountId, const std::string& folderName) {
    const int64_t userId = GetCurrentCrvUserId();
    auto accounts = GetEnabledEmailAccounts(userId, emailAccountId, 1);
    if (accounts.size() != 1 || emailAccountId <= 0) return;
    const EmailAccount& account = accounts.front();
    orm::ListArgs args;
    args.query = {{"Name", folderName},
                  {"FolderEmailAccountId", std::to_string(account.Id)},
                  {"CrvUserId", std::to_string(userId)}};
    args.limit = 1;
    auto folders = orm::List<EmailFolder>(args);
    if (!folders || folders->empty()) return;
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) return;
    if (settings->IsAuthenticated != 1) {
        PushEmailAuthenticationFailed(account.EmailAccountCrvUserId, account.Id, account.EmailAccountEmail, false);
        return;
    }
    logs::Info("Reloading ", folderName);
    (void)SyncEmails(account, *settings, *folders);
}

}  // namespace models
