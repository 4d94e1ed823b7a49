#include "models/engine/imap_idle.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "imap/client.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_accounts.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/engine/imap_sync_emails.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/oauth_access_token.hpp"

namespace models {

// ImapIdleConnections and what sign-out needs to see. Every field is guarded
// by `mutex`.
struct IdleWatches::State {
    struct Watch {
        std::shared_ptr<imap::IdleStop> stop;
        uint64_t id = 0;
        bool running = false;  // the folder is selected and the runner started
    };
    std::mutex mutex;
    std::map<std::string, Watch> watches;
    std::map<std::string, std::chrono::seconds> nextRetry;
    uint64_t lastId = 0;
    // Raised by each sign-out: a watch or restart begun under an older value
    // may not start a watch.
    uint64_t epoch = 0;
    std::stop_source signOut;
    // Set by Close: no watch starts any more.
    bool closed = false;
};

IdleWatches::IdleWatches() : state_(std::make_unique<State>()) {}
IdleWatches::~IdleWatches() = default;

void IdleWatches::StopAll() { End(false); }

void IdleWatches::Close() { End(true); }

void IdleWatches::End(bool close) {
    auto& r = *state_;
    std::lock_guard lock(r.mutex);
    if (close) r.closed = true;
    ++r.epoch;
    r.signOut.request_stop();
    r.signOut = std::stop_source();
    for (auto& [key, watch] : r.watches) watch.stop->Stop();
    r.watches.clear();
    r.nextRetry.clear();
}

namespace {

// How a try to watch a folder went.
enum class WatchOutcome {
    Watched,    // a watch ran and has ended; its runner takes care of what follows
    Busy,       // the folder is watched already
    NotWanted,  // the state forbids watching (signed out, account gone or disabled, no IDLE)
    Failed,     // no connection or the folder could not be selected: worth another try
};

using Registry = IdleWatches::State;

uint64_t CurrentEpoch(Engine& engine) {
    auto& r = engine.Idle().Get();
    std::lock_guard lock(r.mutex);
    return r.epoch;
}

// Claims the key for a new watch: its id, or 0 when the key is watched or a
// sign-out came after `epoch`.
std::optional<std::pair<uint64_t, std::shared_ptr<imap::IdleStop>>> Claim(Engine& engine, const std::string& key,
                                                                          uint64_t epoch, bool& busy) {
    auto& r = engine.Idle().Get();
    std::lock_guard lock(r.mutex);
    busy = false;
    if (r.epoch != epoch || r.closed) return std::nullopt;
    if (r.watches.contains(key)) {
        busy = true;
        return std::nullopt;
    }
    logs::Debug("InsertEmailAccountImapIdleConnection.Exec for ", key);
    auto stop = std::make_shared<imap::IdleStop>();
    r.watches[key] = {stop, ++r.lastId, false};
    return std::pair{r.lastId, stop};
}

// Removes the key's entry when it is still the given watch's.
void Release(Engine& engine, const std::string& key, uint64_t id) {
    auto& r = engine.Idle().Get();
    std::lock_guard lock(r.mutex);
    if (auto found = r.watches.find(key); found != r.watches.end() && found->second.id == id) r.watches.erase(found);
}

void MarkRunning(Engine& engine, const std::string& key, uint64_t id) {
    auto& r = engine.Idle().Get();
    std::lock_guard lock(r.mutex);
    if (auto found = r.watches.find(key); found != r.watches.end() && found->second.id == id)
        found->second.running = true;
}

// The pause before the next restart of the key: back to the first after a
// healthy watch, then doubling up to the limit. None after a sign-out that
// came after `epoch` (then nothing is recorded for the key).
std::optional<std::chrono::seconds> NextRetry(Engine& engine, const std::string& key, uint64_t epoch,
                                              framework::Clock::Duration ranFor) {
    auto& r = engine.Idle().Get();
    std::lock_guard lock(r.mutex);
    if (r.epoch != epoch) return std::nullopt;
    auto& next = r.nextRetry.try_emplace(key, kImapIdleFirstRetry).first->second;
    if (ranFor >= kImapIdleHealthyRun) next = kImapIdleFirstRetry;
    const auto pause = next;
    next = std::min(next * 2, kImapIdleMaxRetry);
    return pause;
}

// What the runner hands the watcher: the updates in order, then the result.
class WatchChannel {
public:
    void Put(const imap::IdleUpdate& update) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(update);
        ready_.notify_one();
    }
    void Finish(framework::Status result) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(std::move(result));
        ready_.notify_one();
    }
    std::variant<imap::IdleUpdate, framework::Status> Take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::variant<imap::IdleUpdate, framework::Status>> items_;
};

void React(Engine& engine, const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder,
           const imap::IdleUpdate& update) {
    using Kind = imap::IdleUpdate::Kind;
    switch (update.What) {
    case Kind::MailboxStatus:
        logs::Debug("New mailbox status:", "total message", update.Messages, "total unread message", update.Recent,
                    "New UidNext", update.UidNext);
        if (auto done = DownloadFolders(engine, account, settings, {folder}); !done)
            logs::Debug("download error", done.error());
        return;
    case Kind::Expunge:
        logs::Debug("New expunge event:", update.SeqNum);
        (void)SyncDeletedEmails(engine.ImapPools(), engine.FolderRuns(), engine.Hub(), account, settings, {folder});
        return;
    case Kind::Message:
        logs::Debug("New messageUpdate event:", update.Uid);
        logs::Debug("New messageUpdate flags:", update.Flags.size());
        if (update.Uid == 0) {
            (void)SyncDeletedEmails(engine.ImapPools(), engine.FolderRuns(), engine.Hub(), account, settings, {folder});
            return;
        }
        UpdateCrvEmailFlags(engine.Hub(), account.Id, folder.Id, folder.CrvUserId, GetEmailReadStatus(update.Flags),
                            GetEmailFlaggedStatus(update.Flags), update.Uid);
        FetchAllEmailFoldersStatus(engine.ImapPools(), engine.Hub(), folder.CrvUserId, folder.Identifier);
        return;
    }
}

WatchOutcome RestartAccount(Engine& engine, int64_t emailAccountId, uint64_t epoch);
WatchOutcome WatchFolder(Engine& engine, const EmailAccount& given, const EmailSettings& settings,
                         const EmailFolder& folder, uint64_t epoch);
WatchOutcome WatchFolders(Engine& engine, const EmailAccount& given, const EmailSettings& settings,
                          const std::vector<EmailFolder>& folders, uint64_t epoch);

// The runner's part after its watch ended: restart with back-off until a
// restart watched again (its own runner goes on from there) or the state
// forbids it.
void RestartAfter(Engine& engine, const std::string& key, int64_t emailAccountId, uint64_t epoch,
                  framework::Clock::Duration ranFor) {
    while (true) {
        auto pause = NextRetry(engine, key, epoch, ranFor);
        if (!pause) return;
        std::stop_token signOut;
        {
            auto& r = engine.Idle().Get();
            std::lock_guard lock(r.mutex);
            if (r.epoch != epoch) return;
            signOut = r.signOut.get_token();
        }
        logs::Debug("IMAP IDLE restart of", key, "in seconds", pause->count());
        if (!engine.Clock().SleepFor(*pause, signOut)) return;
        if (RestartAccount(engine, emailAccountId, epoch) != WatchOutcome::Failed) return;
        ranFor = framework::Clock::Duration::zero();
    }
}

WatchOutcome WatchFolder(Engine& engine, const EmailAccount& given, const EmailSettings& settings,
                         const EmailFolder& folder, uint64_t epoch) {
    logs::Info("StartImapIdleFolder.Execute for", settings.IncomingUsername, folder.FullName);
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return WatchOutcome::NotWanted;
    const std::string key = ImapIdleKey(account->Id, folder.FullName);
    // The key is claimed before the connection is sought, so that two starts
    // at once end with one watch.
    bool busy = false;
    auto claim = Claim(engine, key, epoch, busy);
    if (!claim) {
        if (busy) logs::Debug("Already have idle connection", account->Id);
        return busy ? WatchOutcome::Busy : WatchOutcome::NotWanted;
    }
    const uint64_t watchId = claim->first;
    const std::shared_ptr<imap::IdleStop> stop = claim->second;

    auto conn = BorrowImapConnection(engine.ImapPools(), account->Id);
    if (!conn) {
        Release(engine, key, watchId);
        return WatchOutcome::Failed;
    }
    imap::Client& client = *conn->C;
    if (auto selected = client.Examine(folder.FullName); !selected) {
        logs::Error("Mailbox select error ", folder.FullName, selected.error());
        Release(engine, key, watchId);
        return WatchOutcome::Failed;
    }
    if (!client.HasCapability("IDLE")) {
        Release(engine, key, watchId);
        return WatchOutcome::NotWanted;
    }

    logs::Info("Start idling...");
    MarkRunning(engine, key, watchId);
    auto channel = std::make_shared<WatchChannel>();
    const auto started = engine.Clock().Now();
    // The runner uses the connection only until it has handed over the
    // result; the watcher gives the connection back after taking it.
    const bool runs = engine.Threads().Spawn(
        [&engine, &client, channel, stop, key, watchId, epoch, accountId = account->Id, started](std::stop_token) {
            auto result = client.Idle(*stop, [&](const imap::IdleUpdate& update) { channel->Put(update); });
            channel->Finish(std::move(result));
            logs::Debug("idleClient.Idle(stop)");
            logs::Debug("DeleteEmailAccountImapIdleConnection.Exec for ", key);
            Release(engine, key, watchId);
            RestartAfter(engine, key, accountId, epoch, engine.Clock().Now() - started);
        });
    if (!runs) {
        // The engine stops: no watch begins.
        Release(engine, key, watchId);
        return WatchOutcome::NotWanted;
    }

    while (true) {
        auto item = channel->Take();
        if (auto* result = std::get_if<framework::Status>(&item)) {
            if (!*result) logs::Debug("Imap Idle error ", result->error());
            logs::Debug("Not idling anymore");
            break;
        }
        React(engine, *account, settings, folder, std::get<imap::IdleUpdate>(item));
    }
    return WatchOutcome::Watched;
}

WatchOutcome WatchFolders(Engine& engine, const EmailAccount& given, const EmailSettings& settings,
                          const std::vector<EmailFolder>& folders, uint64_t epoch) {
    logs::Info("StartImapIdle.Execute for", settings.IncomingUsername);
    if (folders.empty() || !GetUsableEmailAccount(given.Id)) return WatchOutcome::NotWanted;
    auto outcome = WatchOutcome::NotWanted;
    for (const auto& folder : folders) {
        auto one = WatchFolder(engine, given, settings, folder, epoch);
        if (one == WatchOutcome::Failed || outcome != WatchOutcome::Failed) outcome = one;
    }
    return outcome;
}

WatchOutcome RestartAccount(Engine& engine, int64_t emailAccountId, uint64_t epoch) {
    if (!GetCrvUserByCrvId(GetCurrentCrvUserId())) return WatchOutcome::NotWanted;
    logs::Debug("RestartImapIdle.Exec for ", emailAccountId);
    auto account = GetEmailAccountById(emailAccountId);
    if (!account || account->EmailAccountCrvUserId != GetCurrentCrvUserId()) return WatchOutcome::NotWanted;
    auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
    if (!settings || settings->IsAuthenticated != 1) return WatchOutcome::NotWanted;
    return WatchFolders(engine, *account, *settings, GetImapIdleFolders(emailAccountId), epoch);
}

}  // namespace

std::string ImapIdleKey(int64_t emailAccountId, const std::string& fullName) {
    return std::to_string(emailAccountId) + "_" + fullName;
}

void StartImapIdle(Engine& engine, int64_t crvUserId) {
    logs::Debug("StartImapIdle.Exec for ", crvUserId);
    const uint64_t epoch = CurrentEpoch(engine);
    if (crvUserId <= 0 || crvUserId != GetCurrentCrvUserId()) {
        logs::Debug("IMAP IDLE not started: not the signed-in user", crvUserId);
        return;
    }
    ForEachAuthenticatedEmailAccount(
        engine.Hub(), crvUserId, 0, [&](const EmailAccount& account, const EmailSettings& settings) {
            logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
            WatchFolders(engine, account, settings, GetImapIdleFolders(account.Id), epoch);
        });
}

void StartImapIdleInBackground(Engine& engine, int64_t crvUserId) {
    engine.Threads().Spawn([&engine, crvUserId](std::stop_token) { StartImapIdle(engine, crvUserId); });
}

void DeleteAllEmailAccountImapIdleConnection(IdleWatches& watches) {
    logs::Debug("DeleteAllEmailAccountImapIdleConnection.Exec");
    watches.StopAll();
}

void DeleteEmailAccountImapIdleConnectionForAllFolder(IdleWatches& watches, int64_t emailAccountId) {
    logs::Debug("DeleteEmailAccountImapIdleConnectionWithoutFolder.Exec for ", emailAccountId);
    const std::string prefix = std::to_string(emailAccountId) + "_";
    auto& r = watches.Get();
    std::lock_guard lock(r.mutex);
    for (auto it = r.watches.begin(); it != r.watches.end();) {
        if (it->first.starts_with(prefix)) {
            it->second.stop->Stop();
            it = r.watches.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> ImapIdleConnectionKeys(IdleWatches& watches) {
    auto& r = watches.Get();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> keys;
    for (const auto& [key, watch] : r.watches)
        if (watch.running) keys.push_back(key);
    return keys;
}

}  // namespace models
