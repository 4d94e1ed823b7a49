#include "models/imap_idle.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "imap/client.hpp"
#include "models/crv_email.hpp"
#include "models/crv_user.hpp"
#include "models/imap_accounts.hpp"
#include "models/imap_connection.hpp"
#include "models/imap_folder.hpp"
#include "models/imap_sync_emails.hpp"
#include "models/imap_utils.hpp"
#include "models/oauth_access_token.hpp"

namespace models {

namespace {


// How a try to watch a folder went.
enum class WatchOutcome {
    Watched,     // a watch ran and has ended; its runner takes care of what follows
    Busy,        // the folder is watched already
    NotWanted,   // the state forbids watching (signed out, account gone or disabled, no IDLE)
    Failed,      // no connection or the folder could not be selected: worth another try
};

// ImapIdleConnections and what sign-out needs to see. Every field is guarded
// by `mutex`.
struct Registry {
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
    // Set by StopImapIdle: no watch starts any more.
    bool closed = false;
    // The runner threads, each marked done (under the lock, as its last
    // step) once its watch and the restarts it ran have ended.
    struct Runner {
        std::thread thread;
        bool done = false;
    };
    std::list<Runner> runners;
    std::condition_variable runnerEnded;

    // The threads of runners that ended (mutex held).
    std::vector<std::thread> TakeEnded() {
        std::vector<std::thread> ended;
        for (auto it = runners.begin(); it != runners.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->thread));
            it = runners.erase(it);
        }
        return ended;
    }
    bool RunnersLeft() const {
        return std::any_of(runners.begin(), runners.end(), [](const Runner& r) { return !r.done; });
    }
};
Registry& Watches() {
    // Never destroyed: runner threads that StopImapIdle did not join (tests
    // without it, a watch past its bound) may still use it at exit.
    static auto* registry = new Registry;
    return *registry;
}

uint64_t CurrentEpoch() {
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    return r.epoch;
}

// Claims the key for a new watch: its id, or 0 when the key is watched or a
// sign-out came after `epoch`.
std::optional<std::pair<uint64_t, std::shared_ptr<imap::IdleStop>>> Claim(const std::string& key, uint64_t epoch,
                                                                          bool& busy) {
    auto& r = Watches();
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
void Release(const std::string& key, uint64_t id) {
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    if (auto found = r.watches.find(key); found != r.watches.end() && found->second.id == id) r.watches.erase(found);
}

void MarkRunning(const std::string& key, uint64_t id) {
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    if (auto found = r.watches.find(key); found != r.watches.end() && found->second.id == id) found->second.running = true;
}

// The pause before the next restart of the key: back to the first after a
// healthy watch, then doubling up to the limit. None after a sign-out that
// came after `epoch` (then nothing is recorded for the key).
std::optional<std::chrono::seconds> NextRetry(const std::string& key, uint64_t epoch,
                                              framework::Clock::Duration ranFor) {
    auto& r = Watches();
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

void React(const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder,
           const imap::IdleUpdate& update) {
    using Kind = imap::IdleUpdate::Kind;
    switch (update.What) {
    case Kind::MailboxStatus:
        logs::Debug("New mailbox status:", "total message", update.Messages, "total unread message", update.Recent,
                    "New UidNext", update.UidNext);
        if (auto done = DownloadFolders(account, settings, {folder}); !done) logs::Debug("download error", done.error());
        return;
    case Kind::Expunge:
        logs::Debug("New expunge event:", update.SeqNum);
        (void)SyncDeletedEmails(account, settings, {folder});
        return;
    case Kind::Message:
        logs::Debug("New messageUpdate event:", update.Uid);
        logs::Debug("New messageUpdate flags:", update.Flags.size());
        if (update.Uid == 0) {
            (void)SyncDeletedEmails(account, settings, {folder});
            return;
        }
        UpdateCrvEmailFlags(account.Id, folder.Id, folder.CrvUserId, GetEmailReadStatus(update.Flags),
                            GetEmailFlaggedStatus(update.Flags), update.Uid);
        FetchAllEmailFoldersStatus(folder.CrvUserId, folder.Identifier);
        return;
    }
}

// Runs `body` on a runner thread that the registry owns (StopImapIdle joins
// it); false when no thread could be made.
bool StartRunner(std::function<void()> body) {
    auto& r = Watches();
    std::vector<std::thread> ended;
    bool started = false;
    {
        std::lock_guard lock(r.mutex);
        ended = r.TakeEnded();
        auto runner = r.runners.emplace(r.runners.end());
        try {
            runner->thread = std::thread([runner, body = std::move(body)] {
                body();
                auto& registry = Watches();
                std::lock_guard done(registry.mutex);
                runner->done = true;
                registry.runnerEnded.notify_all();
            });
            started = true;
        } catch (const std::system_error& e) {
            logs::Error("IMAP IDLE: no runner thread:", e.what());
            r.runners.erase(runner);
        }
    }
    for (auto& t : ended) t.join();
    return started;
}

WatchOutcome RestartAccount(int64_t emailAccountId, uint64_t epoch);
WatchOutcome WatchFolder(const EmailAccount& given, const EmailSettings& settings, const EmailFolder& folder,
                         uint64_t epoch);
WatchOutcome WatchFolders(const EmailAccount& given, const EmailSettings& settings,
                          const std::vector<EmailFolder>& folders, uint64_t epoch);

// The runner's part after its watch ended: restart with back-off until a
// restart watched again (its own runner goes on from there) or the state
// forbids it.
void RestartAfter(const std::string& key, int64_t emailAccountId, uint64_t epoch,
                  framework::Clock::Duration ranFor) {
    while (true) {
        auto pause = NextRetry(key, epoch, ranFor);
        if (!pause) return;
        std::stop_token signOut;
        {
            auto& r = Watches();
            std::lock_guard lock(r.mutex);
            if (r.epoch != epoch) return;
            signOut = r.signOut.get_token();
        }
        logs::Debug("IMAP IDLE restart of", key, "in seconds", pause->count());
        if (!framework::CurrentClock()->SleepFor(*pause, signOut)) return;
        if (RestartAccount(emailAccountId, epoch) != WatchOutcome::Failed) return;
        ranFor = framework::Clock::Duration::zero();
    }
}

WatchOutcome WatchFolder(const EmailAccount& given, const EmailSettings& settings, const EmailFolder& folder,
                         uint64_t epoch) {
    logs::Info("StartImapIdleFolder.Execute for", settings.IncomingUsername, folder.FullName);
    auto account = GetUsableEmailAccount(given.Id);
    if (!account) return WatchOutcome::NotWanted;
    const std::string key = ImapIdleKey(account->Id, folder.FullName);
    // The key is claimed before the connection is sought, so that two starts
    // at once end with one watch.
    bool busy = false;
    auto claim = Claim(key, epoch, busy);
    if (!claim) {
        if (busy) logs::Debug("Already have idle connection", account->Id);
        return busy ? WatchOutcome::Busy : WatchOutcome::NotWanted;
    }
    const uint64_t watchId = claim->first;
    const std::shared_ptr<imap::IdleStop> stop = claim->second;

    auto conn = BorrowImapConnection(account->Id);
    if (!conn) {
        Release(key, watchId);
        return WatchOutcome::Failed;
    }
    imap::Client& client = *conn->C;
    if (auto selected = client.Examine(folder.FullName); !selected) {
        logs::Error("Mailbox select error ", folder.FullName, selected.error());
        Release(key, watchId);
        return WatchOutcome::Failed;
    }
    if (!client.HasCapability("IDLE")) {
        Release(key, watchId);
        return WatchOutcome::NotWanted;
    }

    logs::Info("Start idling...");
    MarkRunning(key, watchId);
    auto channel = std::make_shared<WatchChannel>();
    const auto started = framework::CurrentClock()->Now();
    // The runner uses the connection only until it has handed over the
    // result; the watcher gives the connection back after taking it.
    auto run = [&client, channel, stop, key, watchId, epoch, accountId = account->Id, started] {
        auto result = client.Idle(*stop, [&](const imap::IdleUpdate& update) { channel->Put(update); });
        channel->Finish(std::move(result));
        logs::Debug("idleClient.Idle(stop)");
        logs::Debug("DeleteEmailAccountImapIdleConnection.Exec for ", key);
        Release(key, watchId);
        RestartAfter(key, accountId, epoch, framework::CurrentClock()->Now() - started);
    };
    if (!StartRunner(std::move(run))) {
        Release(key, watchId);
        return WatchOutcome::Failed;
    }

    while (true) {
        auto item = channel->Take();
        if (auto* result = std::get_if<framework::Status>(&item)) {
            if (!*result) logs::Debug("Imap Idle error ", result->error());
            logs::Debug("Not idling anymore");
            break;
        }
        React(*account, settings, folder, std::get<imap::IdleUpdate>(item));
    }
    return WatchOutcome::Watched;
}

WatchOutcome WatchFolders(const EmailAccount& given, const EmailSettings& settings,
                          const std::vector<EmailFolder>& folders, uint64_t epoch) {
    logs::Info("StartImapIdle.Execute for", settings.IncomingUsername);
    if (folders.empty() || !GetUsableEmailAccount(given.Id)) return WatchOutcome::NotWanted;
    auto outcome = WatchOutcome::NotWanted;
    for (const auto& folder : folders) {
        auto one = WatchFolder(given, settings, folder, epoch);
        if (one == WatchOutcome::Failed || outcome != WatchOutcome::Failed) outcome = one;
    }
    return outcome;
}

WatchOutcome RestartAccount(int64_t emailAccountId, uint64_t epoch) {
    if (!GetCrvUserByCrvId(GetCurrentCrvUserId())) return WatchOutcome::NotWanted;
    logs::Debug("RestartImapIdle.Exec for ", emailAccountId);
    auto account = GetEmailAccountById(emailAccountId);
    if (!account || account->EmailAccountCrvUserId != GetCurrentCrvUserId()) return WatchOutcome::NotWanted;
    auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
    if (!settings || settings->IsAuthenticated != 1) return WatchOutcome::NotWanted;
    return WatchFolders(*account, *settings, GetImapIdleFolders(emailAccountId), epoch);
}

}  // namespace

std::string ImapIdleKey(int64_t emailAccountId, const std::string& fullName) {
    return std::to_string(emailAccountId) + "_" + fullName;
}

void StartImapIdle(int64_t crvUserId) {
    logs::Debug("StartImapIdle.Exec for ", crvUserId);
    const uint64_t epoch = CurrentEpoch();
    if (crvUserId <= 0 || crvUserId != GetCurrentCrvUserId()) {
        logs::Debug("IMAP IDLE not started: not the signed-in user", crvUserId);
        return;
    }
    ForEachAuthenticatedEmailAccount(crvUserId, 0, [&](const EmailAccount& account, const EmailSettings& settings) {
        logs::Info("Fetching email for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
        WatchFolders(account, settings, GetImapIdleFolders(account.Id), epoch);
    });
}

void StartImapIdleInBackground(int64_t crvUserId) {
    RunImapTask([crvUserId] { StartImapIdle(crvUserId); });
}

void DeleteAllEmailAccountImapIdleConnection() {
    logs::Debug("DeleteAllEmailAccountImapIdleConnection.Exec");
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    ++r.epoch;
    r.signOut.request_stop();
    r.signOut = std::stop_source();
    for (auto& [key, watch] : r.watches) watch.stop->Stop();
    r.watches.clear();
    r.nextRetry.clear();
}

bool StopImapIdle(std::chrono::milliseconds bound) {
    logs::Debug("StopImapIdle");
    auto& r = Watches();
    std::vector<std::thread> ended;
    bool allEnded = false;
    {
        std::unique_lock lock(r.mutex);
        r.closed = true;
        ++r.epoch;
        r.signOut.request_stop();
        r.signOut = std::stop_source();
        for (auto& [key, watch] : r.watches) watch.stop->Stop();
        r.watches.clear();
        r.nextRetry.clear();
        allEnded = r.runnerEnded.wait_for(lock, bound, [&] { return !r.RunnersLeft(); });
        ended = r.TakeEnded();
    }
    for (auto& t : ended) t.join();
    return allEnded;
}

void ReopenImapIdleForTest() {
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    r.closed = false;
}

void DeleteEmailAccountImapIdleConnectionForAllFolder(int64_t emailAccountId) {
    logs::Debug("DeleteEmailAccountImapIdleConnectionWithoutFolder.Exec for ", emailAccountId);
    const std::string prefix = std::to_string(emailAccountId) + "_";
    auto& r = Watches();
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

std::vector<std::string> ImapIdleConnectionKeys() {
    auto& r = Watches();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> keys;
    for (const auto& [key, watch] : r.watches)
        if (watch.running) keys.push_back(key);
    return keys;
}

}  // namespace models
