/*
 * Runs the queues' worker loops and connects them to engines that may be bound later. A request
 * travels from a queue through its worker loop to a forwarding engine, which looks up the
 * currently bound engine and calls it. RequestQueues owns the queues and threads: Start launches
 * the fixed workers, Click makes one worker per mail account on demand, and Stop closes everything
 * and joins. The bound engines and the replaceable pause are process-wide state under one mutex,
 * separate from the mutex inside RequestQueues.
 */
#include "models/request_queues.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "framework/clock.hpp"
#include "framework/log.hpp"

namespace models {

namespace {

// The mutex guards the two engine pointers and the pause. Readers copy a value out under the lock
// and use the copy after releasing it, so a long engine call does not block binding.
struct Bindings {
    std::mutex mutex;
    std::shared_ptr<MailEngine> mail;
    std::shared_ptr<ContactEngine> contacts;
    WorkerPause pause;
};

// Allocated once and not destroyed, so a thread still running during process exit can read the
// bindings without meeting a destroyed mutex.
Bindings& TheBindings() {
    static auto* bindings = new Bindings;
    return *bindings;
}

// Returning the shared pointer by value gives the caller its own share: an engine replaced in the
// middle of a call stays alive until that call returns.
std::shared_ptr<MailEngine> CurrentMailEngine() {
    auto& b = TheBindings();
    std::lock_guard lock(b.mutex);
    return b.mail;
}

std::shared_ptr<ContactEngine> CurrentContactEngine() {
    auto& b = TheBindings();
    std::lock_guard lock(b.mutex);
    return b.contacts;
}

// Holds no engine itself. Each call looks up the binding again, so a worker may start before an
// engine is bound, and a later BindMailEngine takes effect from the next call on. With nothing
// bound the call logs and returns, and the request is used up, not kept for later.
class ForwardingMailEngine final : public MailEngine {
public:
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override {
        if (auto e = Engine()) e->FetchAllEmailFolders(userId, fetchMessages);
    }
    void FetchAllEmails(int64_t userId, int64_t emailAccountId,
                        const std::string& folderIdentifier) override {
        if (auto e = Engine()) e->FetchAllEmails(userId, emailAccountId, folderIdentifier);
    }
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override {
        if (auto e = Engine()) e->FetchAllEmailFoldersStatus(userId, folderIdentifier);
    }
    void SyncAllEmails(int64_t userId, int64_t emailAccountId,
                       const std::vector<EmailFolder>& folders) override {
        if (auto e = Engine()) e->SyncAllEmails(userId, emailAccountId, folders);
    }

private:
    static std::shared_ptr<MailEngine> Engine() {
        auto e = CurrentMailEngine();
        if (!e) logs::Debug("no mail engine bound; request skipped");
        return e;
    }
};

class ForwardingContactEngine final : public ContactEngine {
public:
    void ImportAllContacts(int firstPage) override {
        if (auto e = CurrentContactEngine()) e->ImportAllContacts(firstPage);
        else logs::Debug("no contact engine bound; request skipped");
    }
};

// Wraps PauseWorker without a stop token, for the loops that run on a caller's thread. The lookup
// happens at each pause, so SetWorkerPause also affects a loop already running.
WorkerPause ThePause() {
    return [] { PauseWorker(); };
}

}  // namespace

RequestQueue<EmailRequestEvent>& PublishEmailRequest() { return TheRequestQueues().EmailRequests(); }
RequestQueue<ContactRequestEvent>& PublishContactRequest() { return TheRequestQueues().ContactRequests(); }
RequestQueue<EmailSyncRequestEvent>& PublishEmailSyncRequest() { return TheRequestQueues().SyncRequests(); }

// Replaces any earlier engine; a null pointer unbinds, after which requests are skipped.
void BindMailEngine(std::shared_ptr<MailEngine> engine) {
    auto& b = TheBindings();
    std::lock_guard lock(b.mutex);
    b.mail = std::move(engine);
}

void BindContactEngine(std::shared_ptr<ContactEngine> engine) {
    auto& b = TheBindings();
    std::lock_guard lock(b.mutex);
    b.contacts = std::move(engine);
}

MailEngine& BoundMailEngine() {
    static auto* engine = new ForwardingMailEngine;
    return *engine;
}

ContactEngine& BoundContactEngine() {
    static auto* engine = new ForwardingContactEngine;
    return *engine;
}

void SetWorkerPause(WorkerPause pause) {
    auto& b = TheBindings();
    std::lock_guard lock(b.mutex);
    b.pause = std::move(pause);
}

// The pause is copied under the lock and run outside it, so a long pause does not hold up binding
// or engine lookups. A replacement pause takes no token, so `stop` has no effect on it; only the
// clock sleep receives the token.
void PauseWorker(std::stop_token stop) {
    WorkerPause pause;
    {
        auto& b = TheBindings();
        std::lock_guard lock(b.mutex);
        pause = b.pause;
    }
    if (pause) pause();
    else framework::CurrentClock()->SleepFor(std::chrono::seconds(1), std::move(stop));
}

// Take yields an empty result once the queue is closed, which ends the loop. Both an account id
// and a folder are needed for a narrow fetch: user 7 with account 3 and "INBOX" fetches that
// folder, while user 7 with account 0 and "INBOX" falls back to all folders.
void RunEmailFetchWorker(RequestQueue<EmailRequestEvent>& queue, MailEngine& engine,
                         const WorkerPause& pause) {
    while (auto request = queue.Take()) {
        logs::Debug("emailRequestEvent := <-PublishEmailRequest:");
        if (request->UserId > 0) {
            logs::Info("Polling emails for user ", request->UserId, framework::NowUnix());
            if (request->EmailAccountId < 1 || request->FolderIdentifier.empty())
                engine.FetchAllEmailFolders(request->UserId, true);
            else
                engine.FetchAllEmails(request->UserId, request->EmailAccountId, request->FolderIdentifier);
        }
        // The pause also follows a request whose user id was not positive, so skipped requests are
        // spaced out like the others.
        pause();
    }
}

void RunContactWorker(RequestQueue<ContactRequestEvent>& queue, ContactEngine& engine,
                      const WorkerPause& pause) {
    while (auto request = queue.Take()) {
        logs::Debug("contactRequestEvent := <-PublishContactRequest:");
        logs::Info("Polling contacts for user ", request->UserId);
        // The user id only decides whether the import runs; it is not passed on, since
        // ImportAllContacts takes just a page. Each import starts again at page 1.
        if (request->UserId > 0) {
            logs::Info("Polling contacts for user ", request->UserId, framework::NowUnix());
            engine.ImportAllContacts(1);
        }
        pause();
    }
}

void RunEmailSyncWorker(RequestQueue<EmailSyncRequestEvent>& queue, MailEngine& engine,
                        const WorkerPause& pause) {
    while (auto request = queue.Take()) {
        logs::Debug("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
        if (request->UserId > 0) {
            logs::Info("Syncing emails for user ", request->UserId, framework::NowUnix());
            // The status call accepts one folder identifier, so it is narrowed only when exactly
            // one folder was requested. With no folders, or with three, it gets an empty string,
            // while SyncAllEmails still receives the full list.
            std::string folderIdentifier =
                request->Folders.size() == 1 ? request->Folders.front().Identifier : std::string();
            engine.FetchAllEmailFoldersStatus(request->UserId, folderIdentifier);
            engine.SyncAllEmails(request->UserId, request->EmailAccountId, request->Folders);
        }
        pause();
    }
}

void RunEmailClickWorker(RequestQueue<EmailClickRequestEvent>& queue, MailEngine& engine,
                         const WorkerPause& pause) {
    while (auto request = queue.Take()) {
        logs::Debug("emailClickRequestEvent := <-PublishClickEmailRequest:");
        if (request->UserId > 0) {
            logs::Info("Polling emails for user ", request->UserId, framework::NowUnix());
            // Folder status is refreshed before the messages are fetched, both on this worker's
            // thread, so the fetch starts only after the status call has returned.
            engine.FetchAllEmailFoldersStatus(request->UserId, request->FolderIdentifier);
            engine.FetchAllEmails(request->UserId, request->EmailAccountId, request->FolderIdentifier);
        }
        pause();
    }
}

void InitEmailFetchChannel() { RunEmailFetchWorker(PublishEmailRequest(), BoundMailEngine(), ThePause()); }

void InitContactChannel() { RunContactWorker(PublishContactRequest(), BoundContactEngine(), ThePause()); }

void InitEmailSyncRequestChannel() {
    RunEmailSyncWorker(PublishEmailSyncRequest(), BoundMailEngine(), ThePause());
}

void InitializeEmailAndContactPolling() { TheRequestQueues().Start(); }

void InitEmailAccountClickRequestChannel(int64_t crvUserId, int64_t emailAccountId,
                                         const std::string& folderIdentifier) {
    TheRequestQueues().Click(crvUserId, emailAccountId, folderIdentifier);
}

std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickEmailRequestChannel(int64_t emailAccountId) {
    return TheRequestQueues().ClickChannel(emailAccountId);
}

// The engines are kept as references and not owned. No thread starts here; requests put on the
// fixed queues before Start wait there, up to the capacity.
RequestQueues::RequestQueues(MailEngine& mail, ContactEngine& contacts, WorkerPause pause)
    : mail_(mail), contactEngine_(contacts), pause_(std::move(pause)) {}

RequestQueues::~RequestQueues() { Stop(); }

// A pause given to the constructor knows nothing of the stop token, so Stop has to wait until it
// returns. Without one, PauseWorker gets the token.
void RequestQueues::Pause() {
    if (pause_) pause_();
    else PauseWorker(stop_.get_token());
}

// Checking `stopped_` as well as `started_` under the lock keeps a late Start from adding threads
// after Stop has collected them for joining.
void RequestQueues::Start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) return;
    started_ = true;
    // The lambdas capture `this`, so the object must outlive its threads. The destructor ensures
    // it by calling Stop, which joins them before any member is destroyed.
    const WorkerPause pause = [this] { Pause(); };
    workers_.emplace_back([this, pause] { RunEmailFetchWorker(fetch_, mail_, pause); });
    workers_.emplace_back([this, pause] { RunContactWorker(contacts_, contactEngine_, pause); });
    workers_.emplace_back([this, pause] { RunEmailSyncWorker(sync_, mail_, pause); });
}

// The lock covers the lookup and creation of the account's worker, so two first checks of one
// account cannot make two threads. Holding it during the put would be harmful: a put waiting on a
// full queue would keep Stop from reaching the code that closes that queue. If Stop comes between
// the unlock and the put, the closed queue refuses the request and the result is false.
bool RequestQueues::Click(int64_t crvUserId, int64_t emailAccountId, const std::string& folderIdentifier) {
    std::shared_ptr<RequestQueue<EmailClickRequestEvent>> queue;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        // Indexing creates an empty slot for an account not seen before; the null queue pointer
        // marks it as new. The slot then stays in the map, so later checks reuse the same queue
        // and thread.
        auto& slot = clicks_[emailAccountId];
        if (!slot.queue) {
            slot.queue = std::make_shared<RequestQueue<EmailClickRequestEvent>>(kRequestQueueCapacity);
            // The thread holds its own share of the queue, so its loop does not depend on the map
            // entry.
            slot.thread = std::thread([this, q = slot.queue] {
                RunEmailClickWorker(*q, mail_, WorkerPause([this] { Pause(); }));
            });
        }
        queue = slot.queue;
    }
    // The put may wait for room, so it happens outside the lock.
    return queue->Put(EmailClickRequestEvent{crvUserId, emailAccountId, folderIdentifier});
}

std::shared_ptr<RequestQueue<EmailClickRequestEvent>> RequestQueues::ClickChannel(int64_t emailAccountId) {
    std::lock_guard lock(mutex_);
    auto it = clicks_.find(emailAccountId);
    return it == clicks_.end() ? nullptr : it->second.queue;
}

// Must not be called from a worker thread, which would then be joining itself. Setting `stopped_`
// first under the lock means that no worker can be added once the threads are gathered.
void RequestQueues::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            stopped_ = true;
            stop_.request_stop();
            // Closing wakes workers waiting for a request and callers waiting for room. The counts
            // cover requests not yet taken; one already being handled is not included.
            size_t dropped = fetch_.CloseAndClear() + contacts_.CloseAndClear() + sync_.CloseAndClear();
            for (auto& [id, click] : clicks_) dropped += click.queue->CloseAndClear();
            if (dropped > 0) logs::Info("request queues stopped; requests dropped:", dropped);
        }
        // Threads are moved out under the lock and joined after it is released, because a worker
        // may need a long time to finish its request. A repeated call finds nothing left to join.
        threads.swap(workers_);
        for (auto& [id, click] : clicks_)
            if (click.thread.joinable()) threads.push_back(std::move(click.thread));
    }
    for (auto& t : threads) t.join();
}

// Created on first use with no pause of its own, so its workers go through PauseWorker with the
// stop token.
RequestQueues& TheRequestQueues() {
    // Never destroyed: its owner stops it (Stop) before the process ends.
    static auto* queues = new RequestQueues(BoundMailEngine(), BoundContactEngine());
    return *queues;
}

}  // namespace models
