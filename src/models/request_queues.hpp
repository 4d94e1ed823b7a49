#pragma once
// In-process request queues and their workers.
//
// Slow work that touches remote servers (mail fetch, mail sync, contact
// re-import, on-demand checks of one account) is not done by the code that
// wants it: that code puts a small request on a queue, and one worker per queue
// takes the requests one at a time, hands them to the mail or contact engine
// and pauses before the next. Every queue holds at most 100 requests; a put
// waits while the queue is full. RequestQueues owns the queues, the registry
// of on-demand queues and the worker threads; the program's one
// (TheRequestQueues) is stopped at the end of the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "framework/bounded_queue.hpp"
#include "models/email_folder.hpp"

namespace models {

inline constexpr size_t kRequestQueueCapacity = 100;

// A mail-fetch request. EmailAccountId below 1 or an empty FolderIdentifier
// means every folder of every mail account of the user. OnlyFetchInbox is
// carried along; the work does not depend on it.
struct EmailRequestEvent {
    int64_t UserId = 0;  // cloud id of the user
    int64_t EmailAccountId = 0;
    std::string FolderIdentifier;
    bool OnlyFetchInbox = false;
};

// A contact re-import request.
struct ContactRequestEvent {
    int64_t UserId = 0;
};

// A mail-sync request; EmailAccountId below 1 means every account of the user,
// an empty folder list every folder of each account.
struct EmailSyncRequestEvent {
    int64_t UserId = 0;
    int64_t EmailAccountId = 0;
    std::vector<EmailFolder> Folders;
};

// An on-demand check of one mail account; an empty FolderIdentifier means
// every folder of the account.
struct EmailClickRequestEvent {
    int64_t UserId = 0;
    int64_t EmailAccountId = 0;
    std::string FolderIdentifier;
};

template <class T>
using RequestQueue = framework::BoundedQueue<T>;

// The three fixed queues.
RequestQueue<EmailRequestEvent>& PublishEmailRequest();
RequestQueue<ContactRequestEvent>& PublishContactRequest();
RequestQueue<EmailSyncRequestEvent>& PublishEmailSyncRequest();

// The work the workers hand on. The mail engine and the contact engine bind
// their implementations at start-up; until then the work is skipped.
class MailEngine {
public:
    virtual ~MailEngine() = default;
    virtual void FetchAllEmailFolders(int64_t userId, bool fetchMessages) = 0;
    virtual void FetchAllEmails(int64_t userId, int64_t emailAccountId,
                                const std::string& folderIdentifier) = 0;
    virtual void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) = 0;
    virtual void SyncAllEmails(int64_t userId, int64_t emailAccountId,
                               const std::vector<EmailFolder>& folders) = 0;
};

class ContactEngine {
public:
    virtual ~ContactEngine() = default;
    // Re-imports the signed-in user's contacts from the given page on.
    virtual void ImportAllContacts(int firstPage) = 0;
};

void BindMailEngine(std::shared_ptr<MailEngine> engine);
void BindContactEngine(std::shared_ptr<ContactEngine> engine);
// Engines that forward every call to the engine bound at the time of the call.
MailEngine& BoundMailEngine();
ContactEngine& BoundContactEngine();

// The pause of a worker after each request (1 s on the process clock);
// replaceable for tests.
using WorkerPause = std::function<void()>;
void SetWorkerPause(WorkerPause pause);
// The pause: the one set for tests, else 1 s that `stop` ends early.
void PauseWorker(std::stop_token stop = {});

// Worker loops over a given queue and engine. Each returns only when its queue
// is closed (the process's own queues never are).
void RunEmailFetchWorker(RequestQueue<EmailRequestEvent>& queue, MailEngine& engine,
                         const WorkerPause& pause);
void RunContactWorker(RequestQueue<ContactRequestEvent>& queue, ContactEngine& engine,
                      const WorkerPause& pause);
void RunEmailSyncWorker(RequestQueue<EmailSyncRequestEvent>& queue, MailEngine& engine,
                        const WorkerPause& pause);
void RunEmailClickWorker(RequestQueue<EmailClickRequestEvent>& queue, MailEngine& engine,
                         const WorkerPause& pause);

// The queues and their workers: the three fixed queues, each with one worker
// once started, and one queue of on-demand checks per mail account, with its
// worker made on the account's first check. Every worker thread is joined by
// Stop.
class RequestQueues {
public:
    // The engines the workers hand on to (they must outlive Stop), and their
    // pause after each request (none: PauseWorker, which Stop ends early).
    RequestQueues(MailEngine& mail, ContactEngine& contacts, WorkerPause pause = {});
    // Stops (see Stop).
    ~RequestQueues();
    RequestQueues(const RequestQueues&) = delete;
    RequestQueues& operator=(const RequestQueues&) = delete;

    RequestQueue<EmailRequestEvent>& EmailRequests() { return fetch_; }
    RequestQueue<ContactRequestEvent>& ContactRequests() { return contacts_; }
    RequestQueue<EmailSyncRequestEvent>& SyncRequests() { return sync_; }

    // Starts the three fixed workers, each on a thread of its own; nothing
    // when they run already or the queues were stopped.
    void Start();
    // Queues an on-demand check (see InitEmailAccountClickRequestChannel);
    // false, and nothing queued or made, once stopped.
    bool Click(int64_t crvUserId, int64_t emailAccountId, const std::string& folderIdentifier);
    // The account's on-demand queue, or null when it has none.
    std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickChannel(int64_t emailAccountId);

    // Closes every queue: the requests still waiting are dropped, every put
    // (also one waiting for room) is refused, and every worker ends after the
    // request it is handling (a pause ends at once). Waits for the workers
    // and joins them. Idempotent.
    void Stop();

private:
    void Pause();
    struct ClickWorker {
        std::shared_ptr<RequestQueue<EmailClickRequestEvent>> queue;
        std::thread thread;
    };

    MailEngine& mail_;
    ContactEngine& contactEngine_;
    WorkerPause pause_;
    std::stop_source stop_;
    RequestQueue<EmailRequestEvent> fetch_{kRequestQueueCapacity};
    RequestQueue<ContactRequestEvent> contacts_{kRequestQueueCapacity};
    RequestQueue<EmailSyncRequestEvent> sync_{kRequestQueueCapacity};
    std::mutex mutex_;  // guards what follows
    bool started_ = false;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
    std::map<int64_t, ClickWorker> clicks_;
};

// The program's queues (never destroyed), over the bound engines and
// PauseWorker; the functions of this file that take no queue use them.
RequestQueues& TheRequestQueues();

// The workers of the fixed queues on the caller's thread, with the bound
// engines and the pause.
void InitEmailFetchChannel();
void InitContactChannel();
void InitEmailSyncRequestChannel();

// Starts the three fixed workers of the program's queues, each on a thread of
// its own. Called once at start-up, after the push-event hub has started.
void InitializeEmailAndContactPolling();

// Queues an on-demand check of one mail account for the user (a cloud id: a
// request handler passes its own request's user, Context::User(); 0 means
// nobody and the worker drops the request). The account's queue and worker are
// created on its first check.
void InitEmailAccountClickRequestChannel(int64_t crvUserId, int64_t emailAccountId,
                                         const std::string& folderIdentifier);

// The account's on-demand queue, or null when it has none yet.
std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickEmailRequestChannel(int64_t emailAccountId);

}  // namespace models
