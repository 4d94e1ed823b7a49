#include "models/store_push.hpp"

#include "models/engine.hpp"

namespace models {

// The hooks run on the caller's thread: they may wait for room on the hub's
// queue. The snapshot of the operations keeps them alive meanwhile.
void PushEmailStatus(Engine& engine, int64_t crvUserId, const std::string& identifier, int isRead, int isFlagged) {
    if (auto ops = engine.Ops(); ops->Push.EmailStatus) ops->Push.EmailStatus(crvUserId, identifier, isRead, isFlagged);
}

void PushEmailRemoved(Engine& engine, int64_t crvUserId, const std::string& identifier) {
    if (auto ops = engine.Ops(); ops->Push.EmailRemoved) ops->Push.EmailRemoved(crvUserId, identifier);
}

void PushNotifications(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data) {
    if (auto ops = engine.Ops(); ops->Push.Notifications) ops->Push.Notifications(crvUserId, std::move(data));
}

void PushEmailAuthenticationFailed(Engine& engine, int64_t crvUserId, int64_t emailAccountId,
                                   const std::string& address, bool useOauth) {
    if (auto ops = engine.Ops(); ops->Push.EmailAuthenticationFailed)
        ops->Push.EmailAuthenticationFailed(crvUserId, emailAccountId, address, useOauth);
}

void PushContactDeleted(Engine& engine, int64_t crvUserId, int64_t contactId, const std::string& contactType) {
    if (auto ops = engine.Ops(); ops->Push.ContactDeleted) ops->Push.ContactDeleted(crvUserId, contactId, contactType);
}

void PushContacts(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data) {
    if (auto ops = engine.Ops(); ops->Push.Contacts) ops->Push.Contacts(crvUserId, std::move(data));
}

void PushEmail(Engine& engine, int64_t crvUserId, nlohmann::ordered_json item) {
    if (auto ops = engine.Ops(); ops->Push.Email) ops->Push.Email(crvUserId, std::move(item));
}

void PushEmailFolders(Engine& engine, int64_t crvUserId, const std::vector<nlohmann::ordered_json>& folders) {
    if (auto ops = engine.Ops(); ops->Push.Folders) ops->Push.Folders(crvUserId, folders);
}

void PushEmailFolder(Engine& engine, int64_t crvUserId, const nlohmann::ordered_json& folder) {
    if (auto ops = engine.Ops(); ops->Push.Folder) ops->Push.Folder(crvUserId, folder);
}

void PushSignInEnded(Engine& engine, const std::string& signInKey) {
    if (auto ops = engine.Ops(); ops->Push.SignInEnded) ops->Push.SignInEnded(signInKey);
}

void PushEmailSetup(Engine& engine, int64_t crvUserId, bool success, const std::string& step) {
    if (auto ops = engine.Ops(); ops->Push.EmailSetup) ops->Push.EmailSetup(crvUserId, success, step);
}

}  // namespace models
