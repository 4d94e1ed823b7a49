#pragma once
// In-process request queues and their workers.
//
// Slow work that touches remote servers (mail fetch, mail sync, contact
// re-import, on-demand checks of one account) is not done by the code that
// wants it: that code puts a small request on a queue, and one worker per queue
// takes the requests one at a time, hands them to the mail or contact engine
// and pauses before the next (the mail-fetch worker only before a request
// that repeats the one it handled last, see RunEmailFetchWorker). Every queue
// holds at most 100 requests; a put
// waits while the queue is full. The queues and the registry of on-demand
// queues belong to the engine (Engine::Queues), the workers are threads of the
// engine's; the engine's stop closes every queue, and a put on a closed queue
// drops its request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/bounded_queue.hpp"
#include "framework/clock.hpp"
#include "models/store/email_folder.hpp"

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

class Engine;

// The queues of one engine: the three fixed ones and the on-demand queue of
// each mail account, made on the account's first check. Thread-safe.
class RequestQueues {
public:
    RequestQueues();
    RequestQueues(const RequestQueues&) = delete;
    RequestQueues& operator=(const RequestQueues&) = delete;

    RequestQueue<EmailRequestEvent>& Fetch() { return fetch_; }
    RequestQueue<ContactRequestEvent>& Contacts() { return contacts_; }
    RequestQueue<EmailSyncRequestEvent>& Sync() { return sync_; }
    // The account's on-demand queue, or null when it has none yet.
    std::shared_ptr<RequestQueue<EmailClickRequestEvent>> Click(int64_t emailAccountId) const;
    // The account's on-demand queue; `made` tells whether this call made it
    // (none once the queues are closed).
    std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickOrMake(int64_t emailAccountId, bool& made);
    // Closes every queue: the requests still waiting are dropped, every put
    // (also one waiting for room) is refused, and every worker ends after the
    // request it is handling. Idempotent.
    void Close();

private:
    RequestQueue<EmailRequestEvent> fetch_;
    RequestQueue<ContactRequestEvent> contacts_;
    RequestQueue<EmailSyncRequestEvent> sync_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<int64_t, std::shared_ptr<RequestQueue<EmailClickRequestEvent>>> click_;
};

// The engine's three fixed queues.
RequestQueue<EmailRequestEvent>& PublishEmailRequest(RequestQueues& queues);
RequestQueue<ContactRequestEvent>& PublishContactRequest(RequestQueues& queues);
RequestQueue<EmailSyncRequestEvent>& PublishEmailSyncRequest(RequestQueues& queues);

// The work the workers hand on. Start-up binds the mail engine and the
// contact engine (Engine::Operations); unbound, the work is skipped.
class MailEngine {
public:
    virtual ~MailEngine() = default;
    virtual void FetchAllEmailFolders(int64_t userId, bool fetchMessages) = 0;
    virtual void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) = 0;
    virtual void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) = 0;
    virtual void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) = 0;
};

class ContactEngine {
public:
    virtual ~ContactEngine() = default;
    // Re-imports the signed-in user's contacts from the given page on.
    virtual void ImportAllContacts(int firstPage) = 0;
};

// The pause of a worker after each request.
inline constexpr std::chrono::seconds kWorkerPause{1};
using WorkerPause = std::function<void()>;

// Worker loops over a given queue and engine; log records carry the time of
// `clock`. Each returns once its queue is closed and empty.
//
// The mail-fetch worker pauses only in front of a request for the same user,
// account and folder as the last one it handled (a burst of equal requests,
// each a full download pass over the same folders, is spaced out); any other
// request, such as the first fetch of a newly set-up account after the
// sign-in's fetch of every account, runs at once. A request without a user
// does nothing and is not waited for.
void RunEmailFetchWorker(RequestQueue<EmailRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                         const framework::Clock& clock);
void RunContactWorker(RequestQueue<ContactRequestEvent>& queue, ContactEngine& engine, const WorkerPause& pause,
                      const framework::Clock& clock);
void RunEmailSyncWorker(RequestQueue<EmailSyncRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                        const framework::Clock& clock);
void RunEmailClickWorker(RequestQueue<EmailClickRequestEvent>& queue, MailEngine& engine, const WorkerPause& pause,
                         const framework::Clock& clock);

// Starts the workers of the engine's three fixed queues, each on a thread of
// the engine's, with the bound engines and the pause. Called once at start-up,
// after the push-event hub has started.
void InitializeEmailAndContactPolling(Engine& engine);

// Queues an on-demand check of one mail account for the user (a cloud id: a
// request handler passes its own request's user, Context::User(); 0 means
// nobody and the worker drops the request). The account's queue and worker are
// created on its first check.
void InitEmailAccountClickRequestChannel(Engine& engine, int64_t crvUserId, int64_t emailAccountId,
                                         const std::string& folderIdentifier);

// The account's on-demand queue, or null when it has none yet.
std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickEmailRequestChannel(RequestQueues& queues,
                                                                               int64_t emailAccountId);

}  // namespace models
