#pragma once
// In-process request queues and their workers.
//
// Slow work that touches remote servers (mail fetch, mail sync, contact
// re-import, on-demand checks of one account) is not done by the code that
// wants it: that code puts a small request on a queue, and one worker per queue
// takes the requests one at a time, hands them to the mail or contact engine
// and pauses before the next. Every queue holds at most 100 requests; a put
// waits while the queue is full. Queues, registry and workers live as long as
// the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// The pause of a worker after each request (1 s); replaceable for tests.
using WorkerPause = std::function<void()>;
void SetWorkerPause(WorkerPause pause);
void PauseWorker();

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

// The workers of the fixed queues, with the bound engines and the pause.
void InitEmailFetchChannel();
void InitContactChannel();
void InitEmailSyncRequestChannel();

// Starts the three fixed workers, each on a thread of its own. Called once at
// start-up, after the push-event hub has started.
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
