/*
 * Compares the running version with the update feed, records a newer one in the version row and
 * tells the user about it. CheckForUpdate brings the row in line with the running version, applies
 * the daily limit, fetches and decodes the feed, picks the highest version and writes the row.
 * InsertVersionUpdateNotification then reads that row back through FirstVersion, so the write has
 * to come first. The row's Notified flag keeps later calls from announcing the same find again.
 */
#include "models/runtime/version.hpp"

#include <iostream>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "lib/semver.hpp"
#include "models/runtime/update_feed.hpp"
#include "models/store/crv_notification.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

// g++ 12 at -O3 reports a false "may be used uninitialized" inside the
// short-string copies of a long field list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const orm::Schema<Version>& Version::Meta() {
    static const orm::Schema<Version> schema{
        "version",
        {
            ORM_FIELD(Version, Id, "id", "id", orm::Pk),
            ORM_FIELD(Version, AppVersion, "app_version", "app_version", orm::Size(128)),
            ORM_FIELD(Version, LatestVersion, "latest_version", "latest_version", orm::Size(128)),
            ORM_FIELD(Version, LatestVersionType, "latest_version_type", "latest_version_type", orm::Size(128)),
            ORM_FIELD(Version, LatestVersionPath, "latest_version_path", "latest_version_path", orm::Size(128)),
            ORM_FIELD(Version, LastChecked, "last_checked", "last_checked"),
            ORM_FIELD(Version, Notified, "notified", "notified"),
        }};
    return schema;
}
#pragma GCC diagnostic pop

framework::Result<int64_t> AddVersion(Version& v) { return orm::Insert(v); }

framework::Status UpdateVersionById(const Version& v) { return orm::Update(v); }

framework::Result<Version> FirstVersion() {
    orm::ListArgs args;
    args.limit = 1;
    auto rows = orm::List<Version>(args);
    if (!rows) return framework::Fail(rows.error());
    // An empty table gets the not-found kind, while a failed query passes on its own error, so a
    // caller can tell the two apart.
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return rows->front();
}

namespace {

void Console(const std::string& line) { std::cout << line << std::endl; }

// The format with its first two "%s" replaced by a and b.
std::string FormatTwo(std::string format, const std::string& a, const std::string& b) {
    // Each round replaces the first "%s" still present: "%s to %s" with 1.2.0 and 1.3.0 gives
    // "1.2.0 to 1.3.0". A format with fewer placeholders leaves the remaining values out.
    for (const std::string* value : {&a, &b}) {
        size_t at = format.find("%s");
        if (at == std::string::npos) break;
        format.replace(at, 2, *value);
    }
    return format;
}

}  // namespace

bool UpdateCheckOff() { return conf::Configuration.CheckForUpdateUrl.empty(); }

framework::Result<Version> CheckForUpdate(const framework::Clock& clock, framework::HttpClient& http,
                                          websocket_service::Hub& hub, bool forced, int64_t crvUserId) {
    // The user turned the check off: no address to ask, and nothing to
    // report on every start or every day.
    if (UpdateCheckOff()) return framework::Fail("the update check is off", framework::ErrorKind::Conflict);
    const std::string& running = conf::Configuration.Version;
    Version row;
    // After an upgrade the row still names the old version; it has to carry the running one before
    // anything is compared.
    if (auto first = FirstVersion()) {
        row = *first;
        if (row.AppVersion != running) {
            row.AppVersion = running;
            (void)UpdateVersionById(row);
        }
    } else {
        row.AppVersion = running;
        row.LatestVersion = running;
        auto id = AddVersion(row);
        // An Id of 0 marks a row that could not be inserted. The check goes on, and its result is
        // then added as a new row instead of updating one.
        row.Id = id && *id > 0 ? *id : 0;
    }

    // Exactly 86400 s still counts as checked: with LastChecked 1000000, an unforced check is
    // refused at 1086400 and runs at 1086401. A fresh row has LastChecked 0 and so passes.
    if (!forced && clock.NowUnix() - row.LastChecked <= 86400) {
        Console("Already Checked.");
        return framework::Fail("Already Checked.", framework::ErrorKind::Conflict);
    }

    auto answer = FetchUpdateFeed(http, conf::Configuration.CheckForUpdateUrl);
    if (!answer) {
        Console("Http error " + answer.error().text);
        return framework::Fail(answer.error());
    }
    if (answer->Status != 200) return framework::Fail("Could not found the info");
    auto feed = DecodeUpdateFeed(answer->Body);
    if (!feed) {
        Console("error: " + feed.error().text);
        return framework::Fail(feed.error());
    }

    // The search starts from the running version, so older and equal entries cannot win. When that
    // version does not parse, the first feed version that does becomes the starting point.
    std::optional<lib::SemVer> newest = lib::ParseSemVer(row.AppVersion);
    const ApplicationUpdate* chosen = nullptr;
    for (const auto& update : feed->Updates) {
        auto v = lib::ParseSemVer(update.Version);
        if (!v) continue;
        // Strictly less keeps the earlier of two equal entries: from 1.2.0, a feed of 1.1.0,
        // 1.3.0, 1.3.0 chooses the second entry.
        if (!newest || *newest < *v) {
            newest = v;
            chosen = &update;
        }
    }
    if (chosen == nullptr) {
        Console("no update available!");
        return row;
    }

    Version found;
    found.AppVersion = running;
    found.LatestVersion = newest->String();
    found.LatestVersionType = chosen->UpdateType;
    found.LatestVersionPath = chosen->Paths.empty() ? std::string() : chosen->Paths.front().Url;
    found.LastChecked = clock.NowUnix();
    // Back to 0 on each find, or the flag of an earlier notification would silence this one.
    found.Notified = 0;
    if (row.Id > 0) {
        found.Id = row.Id;
        (void)UpdateVersionById(found);
    } else {
        (void)AddVersion(found);
    }

    // With nobody signed in the flag stays 0, so a later call for a signed-in user can still
    // notify.
    if (crvUserId >= 1) InsertVersionUpdateNotification(hub, crvUserId);
    return found;
}

void InsertVersionUpdateNotification(websocket_service::Hub& hub, int64_t crvUserId) {
    logs::Debug("InsertVersionUpdateNotification.Exe", crvUserId);
    auto first = FirstVersion();
    if (!first) return;
    Version row = *first;
    if (row.Notified == 1) {
        logs::Debug("Already Notified", row.Id);
        return;
    }
    // Guards against a row that has been caught up with: once 1.3.0 is running, a LatestVersion of
    // 1.3.0 is no longer news.
    if (!lib::VersionLess(row.AppVersion, row.LatestVersion)) return;

    orm::Json params = orm::Json::object();
    params["crvUserId"] = crvUserId;
    params["event"] = orm::ToJson(row);

    const auto& c = conf::Configuration;
    CrvNotification n;
    n.Title = c.NewVersionAvailableHeader;
    n.Content = FormatTwo(c.NewVersionAvailableContent, row.AppVersion, row.LatestVersion);
    n.NotificationType = "version_check";
    n.ResourceType = "Version";
    n.ResourceId = row.Id;
    n.Params = lib::HtmlSafeJson(params);
    n.CrvUserId = crvUserId;
    n.Status = 0;
    n.Icon = c.VersionUpdateIcon;
    n.Action = "/settings/about";
    auto stored = AddCrvNotification(n);

    row.Notified = 1;
    (void)UpdateVersionById(row);
    // Only a stored notification is pushed: the page would otherwise show one
    // that the list cannot find.
    if (stored) BroadcastVersionUpdateNotification(hub, n);
}

void BroadcastVersionUpdateNotification(websocket_service::Hub& hub, const CrvNotification& notification) {
    logs::Debug("BroadcastVersionUpdateNotification.Exec");
    websocket_service::BroadcastNotifications(hub, notification.CrvUserId, NotificationPayload(notification));
}

}  // namespace models
