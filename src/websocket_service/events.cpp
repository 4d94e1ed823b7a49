/*
 * Turns texts, numbers and ready-made JSON into events for one user's clients. The builders shape
 * a payload, and control then runs through PublishApplicationEvent to ApplicationEvent and
 * EventContent before the result lands on the hub's queue. No state is kept here, and the frames
 * are written later, on the hub's own thread.
 */
#include "websocket_service/events.hpp"

#include "framework/log.hpp"

namespace websocket_service {

// Inserts "data" before "type" to keep the ascending key order; new keys belong at their sorted
// place.
Json EventContent(const std::string& type, Json data) {
    Json content = Json::object();
    content["data"] = std::move(data);
    content["type"] = type;
    return content;
}

// User and Timestamp keep their defaults, unlike in NewEvent. Only Content is written to the
// client, so receivers tell events apart by its "type" text, not by EventJoin. The hub matches the
// id exactly and skips 0, so an event with id 0 reaches nobody.
Event ApplicationEvent(int64_t crvUserId, const std::string& type, Json data) {
    Event e;
    e.Type = EventJoin;
    e.CrvUserId = crvUserId;
    e.Content = EventContent(type, std::move(data));
    return e;
}

// Must not run on the hub's thread: that thread empties the queue, so a wait for room in a full
// one would be a wait on itself.
void PublishApplicationEvent(Hub& hub, int64_t crvUserId, const std::string& type, Json data) {
    hub.Publish(ApplicationEvent(crvUserId, type, std::move(data)));
}

void BroadcastEmailFolders(Hub& hub, int64_t crvUserId, const std::vector<Json>& folders) {
    logs::Info("BroadcastEmailFolders.Exec");
    logs::Info("broadcasting folders  ", folders.size());
    // Comes after the log lines, so an empty list still leaves a count of 0 in the log.
    if (folders.empty()) return;
    Json data = Json::object();
    data["folders"] = Json(folders);
    PublishApplicationEvent(hub, crvUserId, "FOLDER", std::move(data));
}

void BroadcastPgpKeyGenerating(Hub& hub, int64_t crvUserId, const std::string& step) {
    Json data = Json::object();
    data["step"] = step;
    // Fixed to true, so a failed step cannot be reported through this builder.
    data["success"] = true;
    PublishApplicationEvent(hub, crvUserId, "PGPKEY_GENERATING", std::move(data));
}

void BroadcastEmailFolder(Hub& hub, int64_t crvUserId, const Json& folder) {
    logs::Info("BroadcastEmailFolder.Exec");
    Json data = Json::object();
    data["folder"] = folder;
    PublishApplicationEvent(hub, crvUserId, "FOLDER_UPDATE", std::move(data));
}

void BroadcastEmailStatusNotification(Hub& hub, int64_t crvUserId, const std::string& identifier, int isRead,
                                      int isFlagged) {
    logs::Debug("BroadcastEmailStatusNotification.Exec");
    Json data = Json::object();
    data["identifier"] = identifier;
    // An int goes out as a JSON number: 1 stays 1 and does not become true.
    data["is_flagged"] = isFlagged;
    data["is_read"] = isRead;
    PublishApplicationEvent(hub, crvUserId, "EMAIL_UPDATE", std::move(data));
}

void BroadcastDeletedEmailNotification(Hub& hub, int64_t crvUserId, const std::string& identifier) {
    logs::Debug("BroadcastDeletedEmailNotification.Exec");
    // No object around the identifier: "abc" gives {"data": "abc", "type": "EMAIL_REMOVE"}.
    PublishApplicationEvent(hub, crvUserId, "EMAIL_REMOVE", Json(identifier));
}

void BroadcastNotifications(Hub& hub, int64_t crvUserId, Json data) {
    PublishApplicationEvent(hub, crvUserId, "NOTIFICATIONS", std::move(data));
}

void BroadcastEmailAuthenticationFailedNotification(Hub& hub, int64_t crvUserId, int64_t emailAccountId,
                                                    const std::string& emailAddress, bool useOauth) {
    logs::Debug("BroadcastEmailAuthenticationFailedNotification.exec", emailAccountId);
    Json data = Json::object();
    data["email_account_id"] = emailAccountId;
    data["email_address"] = emailAddress;
    data["success"] = false;
    data["use_oauth"] = useOauth;
    PublishApplicationEvent(hub, crvUserId, "EMAIL_AUTHENTICATION_FAILED", std::move(data));
}

void BroadcastEmailSetupManual(Hub& hub, int64_t crvUserId, bool success, const std::string& step) {
    Json data = Json::object();
    data["step"] = step;
    data["success"] = success;
    // Sits inside the payload, next to "step"; the outer "type" is still "EMAIL_SETUP_MANUAL".
    data["type"] = "email_setup";
    PublishApplicationEvent(hub, crvUserId, "EMAIL_SETUP_MANUAL", std::move(data));
}

void BroadcastDeletedContactResponse(Hub& hub, int64_t crvUserId, int64_t contactId, const std::string& contactType) {
    logs::Debug("BroadcastDeletedContactResponse.exec", contactId);
    Json data = Json::object();
    data["contact_id"] = contactId;
    data["contact_type"] = contactType;
    PublishApplicationEvent(hub, crvUserId, "CONTACT_DELETED", std::move(data));
}

void BroadcastContactResponse(Hub& hub, int64_t crvUserId, Json data) {
    PublishApplicationEvent(hub, crvUserId, "CONTACTS", std::move(data));
}

// The item itself becomes "data", with no wrapping key as in "FOLDER_UPDATE".
void BroadcastSingleEmail(Hub& hub, int64_t crvUserId, Json item) {
    PublishApplicationEvent(hub, crvUserId, "EMAIL", std::move(item));
}

void BroadcastUnreadEmailNotification(Hub&) {}

}  // namespace websocket_service
