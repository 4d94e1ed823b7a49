#pragma once
// The update check: its state (the first row of table "version"), the check
// against the update feed and the new-version notification.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/orm.hpp"
#include "websocket_service/hub.hpp"

namespace models {

struct CrvNotification;

struct Version {
    int64_t Id = 0;
    std::string AppVersion;         // the running version when the row was last written
    std::string LatestVersion;      // newest known version, normal form
    std::string LatestVersionType;  // "type" of that feed entry
    std::string LatestVersionPath;  // "URL" of that entry's first "path"
    int64_t LastChecked = 0;        // Unix seconds of the last check that found a newer version
    int Notified = 0;               // 1 once the notification for LatestVersion was made

    static const framework::orm::Schema<Version>& Meta();
};

// The data-access roles of this model: add and update by id; the list role
// is FirstVersion, since the table holds one row.
framework::Result<int64_t> AddVersion(Version& v);
framework::Status UpdateVersionById(const Version& v);

// The first row, or an error ("<QuerySeter> no row found" when there is none).
framework::Result<Version> FirstVersion();

// An empty CheckForUpdateUrl turns the update check off: CheckForUpdate then
// asks nobody.
bool UpdateCheckOff();

// Fetches the feed and keeps the newest version in the version row. Not
// forced, it does nothing within 86400 s (by the engine's clock) of the last
// check that found a newer version ("Already Checked.", kind Conflict). With
// the check off (UpdateCheckOff), forced or not, it sends no request, writes
// nothing and says nothing: the error "the update check is off" of kind
// Conflict. A newer version is also turned
// into a notification for crvUserId (a cloud id; 0: nobody is signed in): a
// request passes its own user (Context::User()), background work the current
// session's. Writes its console lines to standard output.
framework::Result<Version> CheckForUpdate(const framework::Clock& clock, framework::HttpClient& http,
                                          websocket_service::Hub& hub, bool forced, int64_t crvUserId);

// Stores and pushes the new-version notification for the user (a cloud id)
// when the version row holds a newer version that was not notified yet.
void InsertVersionUpdateNotification(websocket_service::Hub& hub, int64_t crvUserId);

// "NOTIFICATIONS": {"meta": {"total", "unread_count"}, "notification": [N]}
// with the counts of N's owner (hidden ones left out), taken now; handed to
// the hub's builder (BroadcastNotifications).
void BroadcastVersionUpdateNotification(websocket_service::Hub& hub, const CrvNotification& notification);

}  // namespace models
