#include "models/store_push.hpp"

#include <memory>
#include <mutex>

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
}  // namespace

void SetStorePushEvents(StorePushEvents events) {
    auto next = std::make_shared<const StorePushEvents>(std::move(events));
    std::lock_guard lock(hooksMutex);
    Slot() = std::move(next);
}

// The hooks run outside the lock: they may wait for room on the hub's queue.
void PushEmailStatus(int64_t crvUserId, const std::string& identifier, int isRead, int isFlagged) {
    if (auto hooks = Hooks(); hooks && hooks->EmailStatus) hooks->EmailStatus(crvUserId, identifier, isRead, isFlagged);
}

void PushEmailRemoved(int64_t crvUserId, const std::string& identifier) {
    if (auto hooks = Hooks(); hooks && hooks->EmailRemoved) hooks->EmailRemoved(crvUserId, identifier);
}

void PushNotifications(int64_t crvUserId, nlohmann::ordered_json data) {
    if (auto hooks = Hooks(); hooks && hooks->Notifications) hooks->Notifications(crvUserId, std::move(data));
}

void PushEmailAuthenticationFailed(int64_t crvUserId, int64_t emailAccountId, const std::string& address,
                                   bool useOauth) {
    if (auto hooks = Hooks(); hooks && hooks->EmailAuthenticationFailed)
        hooks->EmailAuthenticationFailed(crvUserId, emailAccountId, address, useOauth);
}

void PushContactDeleted(int64_t crvUserId, int64_t contactId, const std::string& contactType) {
    if (auto hooks = Hooks(); hooks && hooks->ContactDeleted) hooks->ContactDeleted(crvUserId, contactId, contactType);
}

void PushContacts(int64_t crvUserId, nlohmann::ordered_json data) {
    if (auto hooks = Hooks(); hooks && hooks->Contacts) hooks->Contacts(crvUserId, std::move(data));
}

void PushEmail(int64_t crvUserId, nlohmann::ordered_json item) {
    if (auto hooks = Hooks(); hooks && hooks->Email) hooks->Email(crvUserId, std::move(item));
}

void PushEmailFolders(int64_t crvUserId, const std::vector<nlohmann::ordered_json>& folders) {
    if (auto hooks = Hooks(); hooks && hooks->Folders) hooks->Folders(crvUserId, folders);
}

void PushEmailFolder(int64_t crvUserId, const nlohmann::ordered_json& folder) {
    if (auto hooks = Hooks(); hooks && hooks->Folder) hooks->Folder(crvUserId, folder);
}

void PushSignInEnded(const std::string& signInKey) {
    if (auto hooks = Hooks(); hooks && hooks->SignInEnded) hooks->SignInEnded(signInKey);
}

void PushEmailSetup(int64_t crvUserId, bool success, const std::string& step) {
    if (auto hooks = Hooks(); hooks && hooks->EmailSetup) hooks->EmailSetup(crvUserId, success, step);
}

}  // namespace models
