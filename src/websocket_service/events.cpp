#include "websocket_service/events.hpp"

#include "framework/log.hpp"

namespace websocket_service {

Json EventContent(const std::string& type, Json data) {
    Json content = Json::object();
    content["data"] = std::move(data);
    content["type"] = type;
    return content;
}

Event ApplicationEvent(const std::string& type, Json data) {
    Event e;
    e.Type = EventJoin;
    e.Content = EventContent(type, std::move(data));
    return e;
}

void PublishApplicationEvent(const std::string& type, Json data) {
    PublishWebSocketEvent().Put(ApplicationEvent(type, std::move(data)));
}

void BroadcastEmailFolders(const std::vector<Json>& folders) {
    logs::Info("BroadcastEmailFolders.Exec");
    logs::Info("broadcasting folders  ", folders.size());
    if (folders.empty()) return;
    Json data = Json::object();
    data["folders"] = Json(folders);
    PublishApplicationEvent("FOLDER", std::move(data));
}

void BroadcastPgpKeyGenerating(const std::string& step) {
    Json data = Json::object();
    data["step"] = step;
    data["success"] = true;
    PublishApplicationEvent("PGPKEY_GENERATING", std::move(data));
}

void BroadcastEmailFolder(const Json& folder) {
    logs::Info("BroadcastEmailFolder.Exec");
    Json data = Json::object();
    data["folder"] = folder;
    PublishApplicationEvent("FOLDER_UPDATE", std::move(data));
}

void BroadcastEmailStatusNotification(const std::string& identifier, int isRead, int isFlagged) {
    logs::Debug("BroadcastEmailStatusNotification.Exec");
    Json data = Json::object();
    data["identifier"] = identifier;
    data["is_flagged"] = isFlagged;
    data["is_read"] = isRead;
    PublishApplicationEvent("EMAIL_UPDATE", std::move(data));
}

void BroadcastDeletedEmailNotification(const std::string& identifier) {
    logs::Debug("BroadcastDeletedEmailNotification.Exec");
    PublishApplicationEvent("EMAIL_REMOVE", Json(identifier));
}

void BroadcastNotifications(Json data) {
    PublishApplicationEvent("NOTIFICATIONS", std::move(data));
}

void BroadcastEmailAuthenticationFailedNotification(int64_t emailAccountId,
                                                    const std::string& emailAddress, bool useOauth) {
    logs::Debug("BroadcastEmailAuthenticationFailedNotification.exec", emailAccountId);
    Json data = Json::object();
    data["email_account_id"] = emailAccountId;
    data["email_address"] = emailAddress;
    data["success"] = false;
    data["use_oauth"] = useOauth;
    PublishApplicationEvent("EMAIL_AUTHENTICATION_FAILED", std::move(data));
}

void BroadcastDeletedContactResponse(int64_t contactId, const std::string& contactType) {
    logs::Debug("BroadcastDeletedContactResponse.exec", contactId);
    Json data = Json::object();
    data["contact_id"] = contactId;
    data["contact_type"] = contactType;
    PublishApplicationEvent("CONTACT_DELETED", std::move(data));
}

void BroadcastContactResponse(Json data) { PublishApplicationEvent("CONTACTS", std::move(data)); }

void BroadcastSingleEmail(Json item) { PublishApplicationEvent("EMAIL", std::move(item)); }

void BroadcastUnreadEmailNotification() {}

}  // namespace websocket_service
