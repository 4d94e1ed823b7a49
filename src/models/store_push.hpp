#pragma once
// The seam through which the models hand their push events to the push-event
// hub, so that the models never include the hub and the hub never includes a
// model. Each hook takes what the model built (texts, numbers or the JSON
// payload); start-up binds the hub's builders
// (BroadcastEmailStatusNotification, BroadcastDeletedEmailNotification,
// BroadcastNotifications, BroadcastEmailAuthenticationFailedNotification,
// BroadcastDeletedContactResponse, BroadcastContactResponse,
// BroadcastSingleEmail, BroadcastEmailSetupManual, BroadcastEmailFolders,
// BroadcastEmailFolder) and the hub's end of a sign-in as the Push member of
// the engine's operations. Until then, and in tests that bind none, events
// are dropped. A hook may wait while the hub's queue is full.
//
// Every event names the user (cloud id) it belongs to, first: the hub sends it
// only to the websocket clients that proved that user's sign-in.
//
// Some events are built on a short background task of the engine's (the
// "CONTACTS" entry of a new or changed contact).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace models {

class Engine;

struct StorePushEvents {
    // "EMAIL_UPDATE": {"identifier", "is_read", "is_flagged"} of one message.
    std::function<void(int64_t crvUserId, const std::string& identifier, int isRead, int isFlagged)> EmailStatus;
    // "EMAIL_REMOVE": the message identifier as a bare JSON string.
    std::function<void(int64_t crvUserId, const std::string& identifier)> EmailRemoved;
    // "NOTIFICATIONS": the payload as the notifying model built it.
    std::function<void(int64_t crvUserId, nlohmann::ordered_json data)> Notifications;
    // "EMAIL_AUTHENTICATION_FAILED": a mail account's logins keep failing.
    std::function<void(int64_t crvUserId, int64_t emailAccountId, const std::string& address, bool useOauth)>
        EmailAuthenticationFailed = nullptr;
    // "CONTACT_DELETED": {"contact_id", "contact_type"}.
    std::function<void(int64_t crvUserId, int64_t contactId, const std::string& contactType)> ContactDeleted;
    // "CONTACTS": {"contacts": [entries], "meta": {counters}} as the contact
    // lists built it.
    std::function<void(int64_t crvUserId, nlohmann::ordered_json data)> Contacts;
    // "EMAIL": the list item of one new message.
    std::function<void(int64_t crvUserId, nlohmann::ordered_json item)> Email;
    // "EMAIL_SETUP_MANUAL": one step ("authentication", "auto-configure",
    // "completed") of a password set-up and whether it went well.
    std::function<void(int64_t crvUserId, bool success, const std::string& step)> EmailSetup;
    // "FOLDER": {"folders": the records}; the builder sends nothing for none.
    std::function<void(int64_t crvUserId, const std::vector<nlohmann::ordered_json>& folders)> Folders;
    // "FOLDER_UPDATE": {"folder": the record}.
    std::function<void(int64_t crvUserId, const nlohmann::ordered_json& folder)> Folder;
    // A sign-in ended (its stored row was deleted): the websocket clients
    // that proved it are closed. Takes the sign-in's key (SignInKey).
    std::function<void(const std::string& signInKey)> SignInEnded;
};

// Hand one event to the hook bound on the engine (an empty one drops it).
void PushEmailStatus(Engine& engine, int64_t crvUserId, const std::string& identifier, int isRead, int isFlagged);
void PushEmailRemoved(Engine& engine, int64_t crvUserId, const std::string& identifier);
void PushNotifications(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data);
void PushEmailAuthenticationFailed(Engine& engine, int64_t crvUserId, int64_t emailAccountId,
                                   const std::string& address, bool useOauth);
void PushContactDeleted(Engine& engine, int64_t crvUserId, int64_t contactId, const std::string& contactType);
void PushContacts(Engine& engine, int64_t crvUserId, nlohmann::ordered_json data);
void PushEmail(Engine& engine, int64_t crvUserId, nlohmann::ordered_json item);
void PushEmailFolders(Engine& engine, int64_t crvUserId, const std::vector<nlohmann::ordered_json>& folders);
void PushEmailFolder(Engine& engine, int64_t crvUserId, const nlohmann::ordered_json& folder);
void PushSignInEnded(Engine& engine, const std::string& signInKey);

void PushEmailSetup(Engine& engine, int64_t crvUserId, bool success, const std::string& step);

}  // namespace models
