#include "models/mail/imap_download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "conf/configuration.hpp"
#include "framework/bounded_queue.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_accounts.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/request_queues.hpp"
#include "models/messages/message_store.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/oauth_access_token.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

namespace {

// Items of the first pass (no body) and of the second (the whole message,
// \Seen left as it is).
constexpr unsigned kFirstPass = imap::kFetchEnvelope | imap::kFetchBodyStructure | imap::kFetchBody | imap::kFetchSize |
                                imap::kFetchInternalDate | imap::kFetchUid | imap::kFetchFlags;
constexpr unsigned kSecondPass = kFirstPass | imap::kFetchContentPeek;
// The first pass again after its answer was refused: items without
// structure, so that one message's shape cannot refuse them as well.
constexpr unsigned kFirstPassFlat = imap::kFetchSize | imap::kFetchUid | imap::kFetchFlags;

// The storing loop's batches: at most this many messages, this many body
// bytes, gathered for at most this long after the first.
constexpr size_t kStoreBatch = 25;
constexpr uint64_t kStoreBatchBytes = uint64_t{16} << 20;
constexpr std::chrono::milliseconds kStoreBatchWait{50};

// UIDs listed per FETCH while looking for missing messages.
constexpr size_t kMissingSlice = 1000;

bool Refused(const framework::Error& error) { return error.kind == framework::ErrorKind::TooLarge; }

// The connection of a run, borrowed from the account's pool. An answer that
// the client refused for passing one of its bounds (a message nested too
// deep, a body larger than announced) drops its connection; Renew gives that
// one back and borrows another with the folder opened again, so that the
// rest of the run goes on without the message that was refused.
class RunConnection {
public:
    RunConnection(Engine& engine, int64_t emailAccountId) : engine_(engine), accountId_(emailAccountId) {}

    framework::Status Borrow() {
        conn_.reset();
        auto borrowed = BorrowImapConnection(engine_.ImapPools(), accountId_);
        if (!borrowed) return framework::Fail(borrowed.error());
        conn_.emplace(std::move(*borrowed));
        return {};
    }
    bool Held() const { return conn_.has_value(); }

    // The commands of a run; without a connection (a renewal failed) each
    // fails with kind Unavailable.
    framework::Result<imap::MailboxStatus> Examine(const std::string& mailbox) {
        if (!conn_) return NoConnection();
        return conn_->C->Examine(mailbox);
    }
    framework::Status Fetch(const imap::SeqSet& set, unsigned items, const imap::FetchHandlers& handlers, bool byUid) {
        if (!conn_) return NoConnection();
        return byUid ? conn_->C->UidFetch(set, items, handlers) : conn_->C->Fetch(set, items, handlers);
    }
    framework::Result<std::vector<uint32_t>> UidSearch(const std::vector<imap::SearchKey>& keys) {
        if (!conn_) return NoConnection();
        return conn_->C->UidSearch(keys);
    }

    // A fresh connection with the folder examined again; false when none can
    // be had or the folder was renumbered in between.
    bool Renew(const EmailFolder& folder, uint32_t uidValidity) {
        if (auto borrowed = Borrow(); !borrowed) {
            logs::Debug("no connection after a refused answer", folder.FullName, borrowed.error().text);
            return false;
        }
        auto status = conn_->C->Examine(folder.FullName);
        if (!status) logs::Error("Folder selection error", status.error().text);
        return status && status->UidValidity == uidValidity;
    }

private:
    static std::unexpected<framework::Error> NoConnection() {
        return framework::Fail("imap: no connection", framework::ErrorKind::Unavailable);
    }

    Engine& engine_;
    int64_t accountId_;
    std::optional<PooledImapConnection> conn_;
};

// Which messages of a folder a run looks at: the window of the newest 25 by
// sequence number, a caller's range of sequence numbers, or (for a page of
// the message list) the newest messages that the server lists by UID and the
// store does not hold.
struct Selection {
    uint32_t seqFrom = 0, seqTo = 0;  // both 0: the window
    uint32_t missing = 0;             // above 0: that many missing messages
    bool Window() const { return missing == 0 && seqFrom == 0 && seqTo == 0; }
};

// A message the second pass fetches: its UID and its announced size.
struct Wanted {
    uint32_t Uid = 0;
    uint32_t Size = 0;
};

// The sequence set of a run: the caller's range, else the last 25 messages.
// A range reaching past the folder's end is cut at its last message (a
// server refuses numbers it does not have); none when nothing of it is left.
std::optional<imap::SeqSet> WindowSet(uint32_t count, uint32_t seqFrom, uint32_t seqTo) {
    if (seqFrom == 0 && seqTo == 0)
        return imap::SeqSet::Range(count > kDownloadWindow ? count - (kDownloadWindow - 1) : 1, count);
    if (seqFrom > seqTo) std::swap(seqFrom, seqTo);
    seqFrom = std::max<uint32_t>(seqFrom, 1);
    seqTo = std::min(seqTo, count);
    if (seqFrom > seqTo) return std::nullopt;
    return imap::SeqSet::Range(seqFrom, seqTo);
}

// A stored message takes the server's read state; the browser hears of it.
void ReconcileReadState(Engine& engine, CrvEmail& stored, int64_t isRead) {
    if (stored.IsRead == isRead) return;
    stored.IsRead = isRead;
    (void)UpdateCrvEmailById(stored);
    websocket_service::BroadcastEmailStatusNotification(engine.Hub(), stored.CrvUserId, stored.Identifier,
                                                        static_cast<int>(stored.IsRead),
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

// The UIDs of the folder's stored messages, as the download keys them.
std::unordered_set<uint32_t> StoredUids(const EmailAccount& account, const EmailFolder& folder) {
    std::unordered_set<uint32_t> out;
    auto rows = framework::db::Query("SELECT unique_identifier FROM email WHERE email_account_id = ? AND folder_id = ?",
                                     {account.Id, folder.Id});
    if (!rows) return out;
    for (const auto& row : rows->rows) {
        const int64_t uid = row[0].AsInt();
        if (uid > 0 && uid <= UINT32_MAX) out.insert(static_cast<uint32_t>(uid));
    }
    return out;
}

// The first pass over a set (by sequence number, or by UID): flags, UIDs and
// sizes, no bodies. When the answer is refused, the set is listed again on
// a fresh connection without the structures.
std::vector<imap::FetchedMessage> ListMessages(RunConnection& conn, const EmailFolder& folder, uint32_t uidValidity,
                                               const imap::SeqSet& set, bool byUid) {
    std::vector<imap::FetchedMessage> listed;
    imap::FetchHandlers handlers;
    handlers.Message = [&](imap::FetchedMessage& m) { listed.push_back(std::move(m)); };
    auto run = [&](unsigned items) { return conn.Fetch(set, items, handlers, byUid); };
    auto done = run(kFirstPass);
    if (done) return listed;
    logs::Debug("fetch error", folder.FullName, done.error().text);
    if (!Refused(done.error()) || !conn.Renew(folder, uidValidity)) return listed;
    logs::Warning("answer refused, listing again without structures", folder.FullName, done.error().text);
    listed.clear();
    if (auto again = run(kFirstPassFlat); !again) logs::Debug("fetch error", folder.FullName, again.error().text);
    return listed;
}

// What the second pass needs of the listed messages: the ones neither
// stored (whose read state follows the server here) nor marked deleted nor
// larger than the size setting (left on the server, with a log record).
std::vector<Wanted> Triage(Engine& engine, std::vector<imap::FetchedMessage>& listed, const EmailAccount& account,
                           const EmailFolder& folder) {
    const auto limit = static_cast<uint64_t>(conf::Configuration.MessageSizeLimit);
    std::vector<Wanted> out;
    for (const auto& m : listed) {
        if (m.Uid == 0 || MarkedDeleted(m.Flags)) continue;
        if (auto stored = GetCrvEmailByUquieuId(account.Id, std::to_string(m.Uid), folder.Id)) {
            ReconcileReadState(engine, *stored, GetEmailReadStatus(m.Flags));
            continue;
        }
        if (m.Size > limit) {
            logs::Warning("message larger than MessageSizeLimit left on the server", folder.FullName, "uid", m.Uid,
                          "size", m.Size);
            continue;
        }
        out.push_back({m.Uid, m.Size});
    }
    return out;
}

// The newest `wanted` messages that the server lists (UID SEARCH) and the
// store does not hold, decided by UID alone: whatever a run that stopped
// part-way left out, and wherever it lies, is found here.
std::vector<Wanted> MissingMessages(Engine& engine, RunConnection& conn, const EmailAccount& account,
                                    const EmailFolder& folder, uint32_t uidValidity, uint32_t wanted) {
    auto listed = conn.UidSearch({imap::SearchKey::Of(imap::SearchKey::Kind::Undeleted)});
    if (!listed) {
        logs::Debug("search error", folder.FullName, listed.error().text);
        return {};
    }
    const auto stored = StoredUids(account, folder);
    std::vector<uint32_t> missing;
    for (uint32_t uid : *listed)
        if (!stored.contains(uid)) missing.push_back(uid);
    std::sort(missing.begin(), missing.end(), std::greater<>());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    std::vector<Wanted> out;
    // In slices, newest first, until enough of them qualify (some may be
    // too large or deleted meanwhile).
    const size_t slice = std::clamp<size_t>(wanted, kDownloadWindow, kMissingSlice);
    for (size_t i = 0; i < missing.size() && out.size() < wanted; i += slice) {
        const std::vector<uint32_t> uids(
            missing.begin() + static_cast<std::ptrdiff_t>(i),
            missing.begin() + static_cast<std::ptrdiff_t>(std::min(i + slice, missing.size())));
        auto messages = ListMessages(conn, folder, uidValidity, imap::SeqSet::Of(uids), true);
        std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.Uid > b.Uid; });
        for (auto& w : Triage(engine, messages, account, folder)) {
            if (out.size() == wanted) break;
            out.push_back(w);
        }
    }
    return out;
}

// The second pass: the bodies of the wanted messages, fetched in batches on
// a background task and stored here as they arrive. A batch holds at most
// kDownloadBatch messages and, but for a single larger message, at most
// kDownloadBatchBytes by their announced sizes, which keeps every answer
// within what the client accepts. When a batch's answer is refused, its
// messages that did not arrive come one by one on fresh connections, and the
// one that is refused again stays on the server.
void DownloadNew(Engine& engine, RunConnection& conn, const EmailAccount& account, const EmailFolder& folder,
                 uint32_t uidValidity, const std::vector<Wanted>& wanted, bool notify) {
    framework::BoundedQueue<imap::FetchedMessage> arrived(kDownloadQueue);
    std::thread fetch([&] {
        std::unordered_set<uint32_t> got;
        imap::FetchHandlers handlers;
        handlers.Message = [&](imap::FetchedMessage& m) {
            got.insert(m.Uid);
            arrived.Put(std::move(m));
        };
        auto oneByOne = [&](const std::vector<uint32_t>& batch) {
            bool dropped = true;  // the refusal of the batch dropped its connection
            for (uint32_t uid : batch) {
                if (got.contains(uid)) continue;
                if (dropped && !conn.Renew(folder, uidValidity)) return false;
                auto one = conn.Fetch(imap::SeqSet::Single(uid), kSecondPass, handlers, true);
                dropped = !one;
                if (one) continue;
                if (!Refused(one.error())) {
                    logs::Debug("fetch error", folder.FullName, one.error().text);
                    return false;
                }
                logs::Warning("message refused, left on the server", folder.FullName, "uid", uid, one.error().text);
            }
            return !dropped || conn.Renew(folder, uidValidity);
        };
        size_t i = 0;
        // A stopping engine ends the download after the batch under way;
        // what is not stored stays on the server for the next run.
        while (i < wanted.size() && !engine.Stopping()) {
            std::vector<uint32_t> batch;
            uint64_t bytes = 0;
            for (; i < wanted.size() && batch.size() < kDownloadBatch; ++i) {
                if (!batch.empty() && bytes + wanted[i].Size > kDownloadBatchBytes) break;
                bytes += wanted[i].Size;
                batch.push_back(wanted[i].Uid);
            }
            auto done = conn.Fetch(imap::SeqSet::Of(batch), kSecondPass, handlers, true);
            if (done) continue;
            // What arrived before the failure has been handed on.
            logs::Debug("fetch error", folder.FullName, done.error().text);
            if (!Refused(done.error()) || !oneByOne(batch)) break;
        }
        arrived.Close();
    });
    // What has arrived is stored in batches, each under one marker and in one
    // transaction: up to kStoreBatch messages and kStoreBatchBytes (a larger
    // message closes its batch), gathered for at most kStoreBatchWait after
    // the batch's first message.
    std::vector<FetchedEmail> batch;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point due;
    while (true) {
        auto m = batch.empty() ? arrived.Take() : arrived.TakeUntil(due);
        if (!m && batch.empty()) break;
        if (m) {
            if (m->Uid == 0 || MarkedDeleted(m->Flags)) continue;
            const std::string uid = std::to_string(m->Uid);
            const int64_t isRead = GetEmailReadStatus(m->Flags);
            if (auto stored = GetCrvEmailByUquieuId(account.Id, uid, folder.Id)) {
                ReconcileReadState(engine, *stored, isRead);
                continue;
            }
            FetchedEmail email;
            email.Uid = uid;
            email.IsRead = isRead;
            email.IsFlagged = GetEmailFlaggedStatus(m->Flags);
            email.Envelope = std::move(m->Env);
            if (m->ContentPart >= 0) email.Body = std::move(m->Content);
            if (batch.empty()) due = std::chrono::steady_clock::now() + kStoreBatchWait;
            bytes += email.Body ? email.Body->size() : 0;
            batch.push_back(std::move(email));
            if (batch.size() < kStoreBatch && bytes < kStoreBatchBytes) continue;
        }
        StoreFetchedEmails(engine, account, folder, batch, notify);
        batch.clear();
        bytes = 0;
        if (engine.Stopping()) {
            // Wakes the fetch side if it waits on a full queue; what it still
            // hands on is dropped.
            arrived.CloseAndClear();
            break;
        }
    }
    fetch.join();
}

void DownloadFolder(Engine& engine, RunConnection& conn, const EmailAccount& account, const EmailFolder& folder,
                    const Selection& selection) {
    FolderRun run(engine.FolderRuns(), account.Id, folder.Id);
    auto status = conn.Examine(folder.FullName);
    if (!status) {
        logs::Error("Folder selection error", status.error().text);
        return;
    }
    CheckFolderUidValidity(engine.Hub(), folder, status->UidValidity);
    const uint32_t count = status->Messages;
    if (count == 0) {
        logs::Error("No Message in this folder", folder.FullName);
        return;
    }
    SetMailCount(folder, count);

    std::vector<Wanted> wanted;
    if (selection.missing > 0) {
        wanted = MissingMessages(engine, conn, account, folder, status->UidValidity, selection.missing);
    } else {
        // First pass: flags, UIDs and sizes of the window, no bodies.
        const auto set = WindowSet(count, selection.seqFrom, selection.seqTo);
        if (!set) return;
        auto listed = ListMessages(conn, folder, status->UidValidity, *set, false);
        wanted = Triage(engine, listed, account, folder);
    }
    // Second pass: the bodies of the messages not stored yet.
    if (!wanted.empty()) DownloadNew(engine, conn, account, folder, status->UidValidity, wanted, selection.Window());
}

// A download run over folders on one connection, then the mail-sync request
// and IDLE, without waiting for either.
framework::Status RunDownload(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                              const std::vector<EmailFolder>& folders, const Selection& selection) {
    logs::Info("SyncEmails.Execute for", settings.IncomingUsername, "folders", folders.size());
    if (auto current = GetUsableEmailAccount(account.Id); !current) return framework::Fail(current.error());
    {
        RunConnection conn(engine, account.Id);
        if (auto borrowed = conn.Borrow(); !borrowed) return borrowed;
        for (const auto& folder : folders) {
            if (folder.Restricted == 1) continue;
            // A refused answer whose connection could not be renewed.
            if (!conn.Held() && !conn.Borrow()) break;
            DownloadFolder(engine, conn, account, folder, selection);
        }
    }
    // The put may wait for room in the sync queue: the run does not.
    engine.Workers().Run(
        [&engine, request = EmailSyncRequestEvent{account.EmailAccountCrvUserId, account.Id, folders}] {
            PublishEmailSyncRequest(engine.Queues()).Put(request);
            if (auto ops = engine.Ops(); ops->StartIdle) ops->StartIdle(GetCurrentCrvUserId());
        });
    return {};
}

}  // namespace

framework::Status SyncEmails(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                             const std::vector<EmailFolder>& folders, uint32_t seqFrom, uint32_t seqTo) {
    return RunDownload(engine, account, settings, folders, Selection{seqFrom, seqTo, 0});
}

framework::Status SyncMissingEmails(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                                    const EmailFolder& folder, uint32_t wanted) {
    if (wanted == 0) return {};
    return RunDownload(engine, account, settings, {folder}, Selection{0, 0, wanted});
}

void FetchAllEmails(Engine& engine, int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
    ForEachAuthenticatedEmailAccount(
        engine.Hub(), userId, emailAccountId, [&](const EmailAccount& account, const EmailSettings& settings) {
            logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
            auto folders = GetAllEmailFolders(account.EmailAccountCrvUserId, account.Id, folderIdentifier);
            logs::Debug("folders", folders.size());
            (void)SyncEmails(engine, account, settings, folders);
        });
}

void ReloadEmailbox(Engine& engine, int64_t emailAccountId, const std::string& folderName) {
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
        websocket_service::BroadcastEmailAuthenticationFailedNotification(engine.Hub(), account.EmailAccountCrvUserId,
                                                                          account.Id, account.EmailAccountEmail, false);
        return;
    }
    logs::Info("Reloading ", folderName);
    (void)SyncEmails(engine, account, *settings, *folders);
}

}  // namespace models
