#include "models/request_queues.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "framework/clock.hpp"
#include "framework/log.hpp"

namespace models {

namespace {

// The queues and the registry are never destroyed: workers wait on them until
// the process ends.
template <class T>
RequestQueue<T>& LeakedQueue() {
    static auto* queue = new RequestQueue<T>(kRequestQueueCapacity);
    return *queue;
}

struct Bindings {
    std::mutex mutex;
    std::shared_ptr<MailEngine> mail;
    std::shared_ptr<ContactEngine> contacts;
    WorkerPause pause;
};

Bindings& TheBindings() {
    static auto* bindings = new Bindings;
    return *bindings;
}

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

struct ClickRegistry {
    std::mutex mutex;
    std::map<int64_t, std::shared_ptr<RequestQueue<EmailClickRequestEvent>>> channels;
};

ClickRegistry& ClickEmailRequestChannels() {
    static auto* registry = new ClickRegistry;
    return *registry;
}

WorkerPause ThePause() {
    return [] { PauseWorker(); };
}

}  // namespace

RequestQueue<EmailRequestEvent>& PublishEmailRequest() { return LeakedQueue<EmailRequestEvent>(); }
RequestQueue<ContactRequestEvent>& PublishContactRequest() { return LeakedQueue<ContactRequestEvent>(); }
RequestQueue<EmailSyncRequestEvent>& PublishEmailSyncRequest() {
    return LeakedQueue<EmailSyncRequestEvent>();
}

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

void PauseWorker() {
    WorkerPause pause;
    {
        auto& b = TheBindings();
        std::lock_guard lock(b.mutex);
        pause = b.pause;
    }
    if (pause) pause();
    else std::this_thread::sleep_for(std::chrono::seconds(1));
}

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
        pause();
    }
}

void RunContactWorker(RequestQueue<ContactRequestEvent>& queue, ContactEngine& engine,
                      const WorkerPause& pause) {
    while (auto request = queue.Take()) {
        logs::Debug("contactRequestEvent := <-PublishContactRequest:");
        logs::Info("Polling contacts for user ", request->UserId);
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

void InitializeEmailAndContactPolling() {
    std::thread(InitEmailFetchChannel).detach();
    std::thread(InitContactChannel).detach();
    std::thread(InitEmailSyncRequestChannel).detach();
}

void InitEmailAccountClickRequestChannel(int64_t crvUserId, int64_t emailAccountId,
                                         const std::string& folderIdentifier) {
    std::shared_ptr<RequestQueue<EmailClickRequestEvent>> queue;
    {
        auto& registry = ClickEmailRequestChannels();
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.channels[emailAccountId];
        if (!slot) {
            slot = std::make_shared<RequestQueue<EmailClickRequestEvent>>(kRequestQueueCapacity);
            std::thread([q = slot] { RunEmailClickWorker(*q, BoundMailEngine(), ThePause()); }).detach();
        }
        queue = slot;
    }
    // The put may wait for room, so it happens outside the registry's lock.
    queue->Put(EmailClickRequestEvent{crvUserId, emailAccountId, folderIdentifier});
}

std::shared_ptr<RequestQueue<EmailClickRequestEvent>> ClickEmailRequestChannel(int64_t emailAccountId) {
    auto& registry = ClickEmailRequestChannels();
    std::lock_guard lock(registry.mutex);
    auto it = registry.channels.find(emailAccountId);
    return it == registry.channels.end() ? nullptr : it->second;
}

}  // namespace models
