/*
 * Carries queued mail, contact and sync requests to whichever mail or contact engine is bound at
 * that moment. Three shared queues exist from construction, and InitializeEmailAndContactPolling
 * starts one worker thread for each; click queues are kept per account and come into being, with
 * their own worker, on an account's first click. A worker takes one request at a time, calls the
 * engine through a forwarding object and loops until Take yields nothing. RequestQueues::Close
 * closes the queues and drops what still waits in them. The map of click queues and the closed
 * flag share one mutex.
 */
#include "models/engine/request_queues.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "models/engine/engine.hpp"

namespace models {

namespace {

// Forwards every call to the engine's bound mail engine at the time of the
// call; unbound, the request is skipped.
class ForwardingMailEngine final : public MailEngine {
public:
    explicit ForwardingMailEngine(Engine& engine) : engine_(engine) {}
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override {
        if (auto e = Bound()) e->FetchAllEmailFolders(userId, fetchMessages);
    }
    void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) override {
        if (auto e = Bound()) e->FetchAllEmails(userId, emailAccountId, folderIdentifier);
    }
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override {
        if (auto e = Bound()) e->FetchAllEmailFoldersStatus(userId, folderIdentifier);
    }
    void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) override {
        if (auto e = Bound()) e->SyncAllEmails(userId, emailAccountId, folders);
    }

private:
    // Returns a shared_ptr of its own, so the mail engine stays alive for the whole call even if
    // another one is bound meanwhile.
    std::shared_ptr<MailEngine> Bound() const {
        auto e = engine_.Ops()->Mail;
        if (!e) logs::Debug("no mail engine bound; request skipped");
        return e;
    }
    Engine& engine_;
};

// Looks the contact engine up on each call, so a worker may start before one is bound; the local
// shared_ptr keeps it alive during the import.
class ForwardingContactEngine final : public ContactEngine {
public:
    explicit ForwardingContactEngine(Engine& engine) : engine_(engine) {}
    void ImportAllContacts(int firstPage) override {
        if (auto e = engine_.Ops()->Contacts) e->ImportAllContacts(firstPage);
        else logs::Debug("no contact engine bound; request skipped");
    }

private:
    Engine& engine_;
};

// The span is read at each pause, not once at thread start, so a changed span takes effect from
// the next pause on. The engine is held by reference and must outlive the worker.
WorkerPause PauseOf(Engine& engine) {
    return [&engine] { engine.Sleep(engine.WorkerPauseSpan()); };
}

}  // namespace

RequestQueues::RequestQueues()
    : fetch_(kRequestQueueCapacity), contacts_(kRequestQueueCapacity), sync_(kRequestQueueCapacity) {}

// Null when the account has no click queue. The copied shared_ptr stays usable after the lock is
// released.
std::shared_ptr<RequestQueue<EmailClickRequestEvent>> RequestQueues::Click(int64_t emailAccountId) const {
    std::lock_guard lock(mutex_);
    auto it = click_.find(emailAccountId);
    return it == click_.end() ? nullptr : it->second;
}

// Lookup and creation happen under one lock, so of several simultaneous first clicks on an account
// just one gets `made` as true and starts the worker. Once closed, an account without a queue gets
// null.
std::shared_ptr<RequestQueue<EmailClickRequestEvent>> RequestQueues::ClickOrMake(int64_t emailAccountId, bool& made) {
    std::lock_guard lock(mutex_);
    made = false;
    auto& slot = click_[emailAccountId];
    if (!slot && !closed_) {
        slot = std::make_shared<RequestQueue<EmailClickRequestEvent>>(kRequestQueueCapacity);
        made = true;
    }
    return slot;
}

void RequestQueues::Close() {
    size_t dropped = sync_.CloseAndClear();
    dropped += contacts_.CloseAndClear();
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that also covers the loop: a concurrent ClickOrMake either added its
        // queue before and has it closed here, or comes later and makes none.
        closed_ = true;
        // A slot can be empty: ClickOrMake leaves one behind when asked for a new account after
        // closing, and a repeated Close would meet it.
        for (auto& [id, queue] : click_)
            if (queue) dropped += queue->CloseAndClear();
    }
    // The mail-fetch queue last: once it is closed, every queue is.
    dropped += fetch_.CloseAndClear();
    if (dropped > 0) logs::Info("request queues closed; requests dropped:", dropped);
}

// Hands out the queue itself; the caller does the Put, and the worker takes from the same object.
RequestQueue<EmailRequestEvent>& PublishEmailRequest(RequestQueues& queues) { return queues.Fetch(); }
RequestQueue<ContactRequestEvent>& PublishContactRequest(RequestQueues& queues) { return queues.Contacts(); }
RequestQueue<EmailSyncRequestEvent>& PublishEmailSyncRequest(RequestQueues& queues) { return queues.Sync(); }

// Pauses only before a request that equals the last one handled, so different requests follow each
// other without delay. With requests A, A, B the worker runs A, pauses, runs A again, then B at
// once.
void RunEmailFetchWorker(RequestQueue<EmailRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                         const framework::Clock& clock) {
    std::optional<EmailRequestEvent> last;
    auto repeats = [&last](const EmailRequestEvent& r) {
        return last && last->UserId == r.UserId && last->EmailAccountId == r.EmailAccountId &&
               last->FolderIdentifier == r.FolderIdentifier;
    };
    while (auto request = queue.Take()) {
        logs::Debug("emailRequestEvent := <-PublishEmailRequest:");
        // Skipped requests leave `last` untouched: A, an invalid one, then A again still pauses
        // before the second A.
        if (request->UserId <= 0) continue;
        if (repeats(*request)) pause();
        logs::Info("Polling emails for user ", request->UserId, clock.NowUnix());
        // Both an account and a folder are needed for the narrow fetch; account 7 with an empty
        // folder still fetches all of the user's folders.
        if (request->EmailAccountId < 1 || request->FolderIdentifier.empty())
            engine.FetchAllEmailFolders(request->UserId, true);
        else engine.FetchAllEmails(request->UserId, request->EmailAccountId, request->FolderIdentifier);
        // Moved from only here, after the last use of the request's fields.
        last = std::move(*request);
    }
}

// The user id only decides whether an import runs; it isn't passed to the contact engine. The
// pause follows every request, skipped ones included.
void RunContactWorker(RequestQueue<ContactRequestEvent>& queue, ContactEngine& engine, const WorkerPause& pause,
                      const framework::Clock& clock) {
    while (auto request = queue.Take()) {
        logs::Debug("contactRequestEvent := <-PublishContactRequest:");
        logs::Info("Polling contacts for user ", request->UserId);
        if (request->UserId > 0) {
            logs::Info("Polling contacts for user ", request->UserId, clock.NowUnix());
            engine.ImportAllContacts(1);
        }
        pause();
    }
}

void RunEmailSyncWorker(RequestQueue<EmailSyncRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                        const framework::Clock& clock) {
    while (auto request = queue.Take()) {
        logs::Debug("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
        if (request->UserId > 0) {
            logs::Info("Syncing emails for user ", request->UserId, clock.NowUnix());
            // The status call takes a single identifier, so one folder is named, while none or
            // several give an empty string. The sync below still receives the full list.
            std::string folderIdentifier =
                request->Folders.size() == 1 ? request->Folders.front().Identifier : std::string();
            engine.FetchAllEmailFoldersStatus(request->UserId, folderIdentifier);
            engine.SyncAllEmails(request->UserId, request->EmailAccountId, request->Folders);
        }
        pause();
    }
}

// Refreshes the folder's status before fetching its mail, and pauses after every request, repeated
// or not. As each account has its own queue and worker, a slow fetch holds up only the clicks of
// that account.
void RunEmailClickWorker(RequestQueue<EmailClickRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                         const framework::Clock& clock) {
    while (auto request = queue.Take()) {
        logs::Debug("emailClickRequestEvent := <-PublishClickEmailRequest:");
        if (request->UserId > 0) {
            logs::Info("Polling emails for user ", request->UserId, clock.NowUnix());
            engine.FetchAllEmailFoldersStatus(request->UserId, request->FolderIdentifier);
            engine.FetchAllEmails(request->UserId, request->EmailAccountId, request->FolderIdentifier);
        }
        pause();
    }
}

// Each call adds one more worker per shared queue, so a second call would let two workers take
// from the same queue. The stop token goes unused: a worker ends when Take yields nothing. The
// forwarding object lives on the thread's stack for as long as the loop runs.
void InitializeEmailAndContactPolling(Engine& engine) {
    engine.Threads().Spawn([&engine](std::stop_token) {
        ForwardingMailEngine mail(engine);
        RunEmailFetchWorker(PublishEmailRequest(engine.Queues()), mail, PauseOf(engine), engine.Clock());
    });
    engine.Threads().Spawn([&engine](std::stop_token) {
        ForwardingContactEngine contacts(engine);
        RunContactWorker(PublishContactRequest(engine.Queues()), contacts, PauseOf(engine), engine.Clock());
    });
    engine.Threads().Spawn([&engine](std::stop_token) {
        ForwardingMailEngine mail(engine);
        RunEmailSyncWorker(PublishEmailSyncRequest(engine.Queues()), mail, PauseOf(engine), engine.Clock());
    });
}

void InitEmailAccountClickRequestChannel(Engine& engine, int64_t crvUserId, int64_t emailAccountId,
                                         const std::string& folderIdentifier) {
    bool made = false;
    auto queue = engine.Queues().ClickOrMake(emailAccountId, made);
    // No queue is made after closing, so the click is dropped.
    if (!queue) return;
    if (made) {
        // The thread captures the shared_ptr by value, which keeps the queue alive while its
        // worker runs.
        engine.Threads().Spawn([&engine, queue](std::stop_token) {
            ForwardingMailEngine mail(engine);
            RunEmailClickWorker(*queue, mail, PauseOf(engine), engine.Clock());
        });
    }
    // The put may wait for room, so it happens outside the registry's lock.
    queue->Put(EmailClickRequestEvent{crvUserId, emailAccountId, folderIdentifier});
}

// Only looks up: null until the account's first click has made a queue.
std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickEmailRequestChannel(RequestQueues& queues,
                                                                               int64_t emailAccountId) {
    return queues.Click(emailAccountId);
}

}  // namespace models
