#pragma once
// The push events of the application. Each builder names its event by a fixed
// type text, attaches a payload and puts the event on the publish queue of
// the hub it is given (the engine's, in the program): an Event with Type
// EventJoin, empty User, Timestamp 0, the cloud id of the user it belongs to
// (only that user's clients receive it) and as Content {"data": payload,
// "type": type}. Objects built here list their keys in ascending order;
// records inside a payload keep their own JSON form. Builders wait only while
// the publish queue is full and never fail.
//
// Dependencies point one way: the builders take texts, numbers and the JSON
// that the models built (orm::ToJson of a record), never a model type; the
// models call them with the hub they are handed (the engine's, in the
// program).
#include <cstdint>
#include <string>
#include <vector>

#include "websocket_service/hub.hpp"

namespace websocket_service {

// The Content object {"data": data, "type": type}.
Json EventContent(const std::string& type, Json data);
// An application event of that user as it goes on the publish queue.
Event ApplicationEvent(int64_t crvUserId, const std::string& type, Json data);
// Puts an application event on the hub's publish queue (also used by
// the producers that build their own payloads: "EMAIL_SETUP_MANUAL").
void PublishApplicationEvent(Hub& hub, int64_t crvUserId, const std::string& type, Json data);

// "FOLDER": {"folders": the folder records}; nothing for an empty list.
void BroadcastEmailFolders(Hub& hub, int64_t crvUserId, const std::vector<Json>& folders);
// "FOLDER_UPDATE": {"folder": the folder record}.
void BroadcastEmailFolder(Hub& hub, int64_t crvUserId, const Json& folder);
// "EMAIL_UPDATE": {"identifier", "is_flagged", "is_read"} of one message.
void BroadcastEmailStatusNotification(Hub& hub, int64_t crvUserId, const std::string& identifier, int isRead,
                                      int isFlagged);
// "EMAIL_REMOVE": the message identifier as a bare JSON string.
void BroadcastDeletedEmailNotification(Hub& hub, int64_t crvUserId, const std::string& identifier);
// "NOTIFICATIONS": the payload as the notifying model built it
// ({"meta": {"total", "unread_count"}, "notification": [records]}).
void BroadcastNotifications(Hub& hub, int64_t crvUserId, Json data);
// "EMAIL_AUTHENTICATION_FAILED": {"email_account_id", "email_address",
// "success": false, "use_oauth"}.
void BroadcastEmailAuthenticationFailedNotification(Hub& hub, int64_t crvUserId, int64_t emailAccountId,
                                                    const std::string& emailAddress, bool useOauth);
// "EMAIL_SETUP_MANUAL": {"step", "success", "type": "email_setup"}, one step
// of a password set-up of a mail address.
void BroadcastEmailSetupManual(Hub& hub, int64_t crvUserId, bool success, const std::string& step);
// "CONTACT_DELETED": {"contact_id", "contact_type"}.
void BroadcastDeletedContactResponse(Hub& hub, int64_t crvUserId, int64_t contactId, const std::string& contactType);
// "CONTACTS": the payload as the contact lists built it ({"contacts": [one
// changed contact's list entry], "meta": {"fully_trusted", "mostly_trusted",
// "requested"}}). The contact model looks the contact and the owner up and
// logs "BroadcastContactResponse.exec".
void BroadcastContactResponse(Hub& hub, int64_t crvUserId, Json data);
// "EMAIL": the list item of one new message as the message list formatted it
// (the message model reads the message and its folder and logs the lookup).
void BroadcastSingleEmail(Hub& hub, int64_t crvUserId, Json item);
// "PGPKEY_GENERATING": {"step": step, "success": true}, one per step of a key
// generation ("generate", "storing", "uploading", "completed").
void BroadcastPgpKeyGenerating(Hub& hub, int64_t crvUserId, const std::string& step);
// Builds and sends nothing.
void BroadcastUnreadEmailNotification(Hub& hub);

}  // namespace websocket_service
