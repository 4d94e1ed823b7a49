#include "models/store_push.hpp"

#include <memory>
#include <mutex>
#include <thread>

namespace models {

namespace {
std::mutex hooksMutex;
std::shared_ptr<const StorePushEvents>& Slot() {
    static std::shared_ptr<const StorePushEvents> hooks;
    return hooks;
}
std::shared_ptr<const StorePushEvents> Hooks() {
    std::lock_guard lock(hooksMutex);
    return Slot();
}
std::shared_ptr<const PushTaskRunner>& RunnerSlot() {
    static std::shared_ptr<const PushTaskRunner> runner;
    return runner;
}
}  // namespace

void SetStorePushEvents(StorePushEvents events) {
    auto next = std::make_shared<const StorePushEvents>(std::move(events));
    std::lock_guard lock(hooksMutex);
    Slot() = std::move(next);
}

// The hooks run outside the lock: they may wait for room on the hub's queue.
void PushEmailStatus(const std::string& identifier, int isRead, int isFlagged) {
    if (auto hooks = Hooks(); hooks && hooks->EmailStatus) hooks->EmailStatus(identifier, isRead, isFlagged);
}

void PushEmailRemoved(const std::string& identifier) {
    if (auto hooks = Hooks(); hooks && hooks->EmailRemoved) hooks->EmailRemoved(identifier);
}

void PushNotifications(nlohmann::ordered_json data) {
    if (auto hooks = Hooks(); hooks && hooks->Notifications) hooks->Notifications(std::move(data));
}

void PushEmailAuthenticationFailed(int64_t emailAccountId, const std::string& address, bool useOauth) {
    if (auto hooks = Hooks(); hooks && hooks->EmailAuthenticationFailed)
        hooks->EmailAuthenticationFailed(emailAccountId, address, useOauth);
}

void PushContactDeleted(int64_t contactId, const std::string& contactType) {
    if (auto hooks = Hooks(); hooks && hooks->ContactDeleted) hooks->ContactDeleted(contactId, contactType);
}

void PushContacts(nlohmann::ordered_json data) {
    if (auto hooks = Hooks(); hooks && hooks->Contacts) hooks->Contacts(std::move(data));
}

void PushEmail(nlohmann::ordered_json item) {
    if (auto hooks = Hooks(); hooks && hooks->Email) hooks->Email(std::move(item));
}

void PushEmailFolders(const std::vector<nlohmann::ordered_json>& folders) {
    if (auto hooks = Hooks(); hooks && hooks->Folders) hooks->Folders(folders);
}

void PushEmailFolder(const nlohmann::ordered_json& folder) {
    if (auto hooks = Hooks(); hooks && hooks->Folder) hooks->Folder(folder);
}

void SetPushTaskRunner(PushTaskRunner runner) {
    auto next = runner ? std::make_shared<const PushTaskRunner>(std::move(runner)) : nullptr;
    std::lock_guard lock(hooksMutex);
    RunnerSlot() = std::move(next);
}

void RunPushTask(std::function<void()> task) {
    std::shared_ptr<const PushTaskRunner> runner;
    {
        std::lock_guard lock(hooksMutex);
        runner = RunnerSlot();
    }
    if (runner) (*runner)(std::move(task));
    else std::thread(std::move(task)).detach();
}

void PushEmailSetup(bool success, const std::string& step) {
    if (auto hooks = Hooks(); hooks && hooks->EmailSetup) hooks->EmailSetup(success, step);
}

}  // namespace models
