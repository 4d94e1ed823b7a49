/*
 * Forwards model events to the callbacks bound in the engine's operations. Each Push function
 * names one member of StorePushEvents, and the shared Run helper looks that member up and calls it
 * before returning. No event is queued or kept here, so an event pushed before a hook is bound is
 * not replayed later.
 */
#include "models/store_push.hpp"

#include <utility>

#include "models/engine.hpp"

namespace models {

namespace {

// Runs one hook on the caller's thread, where it may wait for room on the
// hub's queue; the snapshot of the operations keeps it alive meanwhile. An
// empty hook drops the event.
template <class Hook, class... Args>
void Run(Engine& engine, Hook StorePushEvents::*hook, Args&&... args) {
    const auto ops = engine.Ops();
    // The pointer to member selects the hook, so one template serves every signature. Binding by
    // reference avoids copying the std::function, and forwarding lets moved JSON reach a by-value
    // parameter without a copy.
    if (const auto& run = ops->Push.*hook) run(std::forward<Args>(args)...);
}

}  // namespace

// Both flags are int, so the compiler would not notice them swapped; keep the order the hook
// declares.
void PushEmailStatus(Engine& engine, int64_t crvUserId, const std::string& identifier, int isRead, int isFlagged) {
    Run(engine, &StorePushEvents::EmailStatus, crvUserId, identifier, isRead, isFlagged);
}

void PushEmailRemoved(Engine& engine, int64_t crvUserId, const std::string& identifier) {
    Run(engine, &StorePushEvents::EmailRemoved, crvUserId, identifier);
}

void PushNotifications(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data) {
    Run(engine, &StorePushEvents::Notifications, crvUserId, std::move(data));
}

void PushEmailAuthenticationFailed(Engine& engine, int64_t crvUserId, int64_t emailAccountId,
                                   const std::string& address, bool useOauth) {
    Run(engine, &StorePushEvents::EmailAuthenticationFailed, crvUserId, emailAccountId, address, useOauth);
}

void PushContactDeleted(Engine& engine, int64_t crvUserId, int64_t contactId, const std::string& contactType) {
    Run(engine, &StorePushEvents::ContactDeleted, crvUserId, contactId, contactType);
}

void PushContacts(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data) {
    Run(engine, &StorePushEvents::Contacts, crvUserId, std::move(data));
}

void PushEmail(Engine& engine, int64_t crvUserId, nlohmann::ordered_json item) {
    Run(engine, &StorePushEvents::Email, crvUserId, std::move(item));
}

// The hook receives a reference to the caller's vector, so one that works on the folders after
// returning needs its own copy.
void PushEmailFolders(Engine& engine, int64_t crvUserId, const std::vector<nlohmann::ordered_json>& folders) {
    Run(engine, &StorePushEvents::Folders, crvUserId, folders);
}

void PushEmailFolder(Engine& engine, int64_t crvUserId, const nlohmann::ordered_json& folder) {
    Run(engine, &StorePushEvents::Folder, crvUserId, folder);
}

// Unlike the other events, this one carries a sign-in key instead of a user id.
void PushSignInEnded(Engine& engine, const std::string& signInKey) {
    Run(engine, &StorePushEvents::SignInEnded, signInKey);
}

void PushEmailSetup(Engine& engine, int64_t crvUserId, bool success, const std::string& step) {
    Run(engine, &StorePushEvents::EmailSetup, crvUserId, success, step);
}

}  // namespace models
