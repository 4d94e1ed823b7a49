#pragma once
// Notifications shown in the browser (table "notifications"): contact
// requests and acceptances, and the new-version notice.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct CrvNotification {
    int64_t Id = 0;
    std::string Title;
    std::string Content;
    std::string NotificationType;  // "contact" or "version_check"
    std::string ResourceType;      // "CrvUser" or "Version"
    int64_t ResourceId = 0;
    std::string Params;     // JSON text
    int64_t CrvUserId = 0;  // cloud id of the user the notification is for
    int Status = 0;         // 0 unread, 1 read, -1 hidden
    std::string CreatedAt;  // set on insert
    std::string Icon;
    std::string Action;

    static const framework::orm::Schema<CrvNotification>& Meta();
};

ORM_DATA_ACCESS(CrvNotification)

// The row with that id when it belongs to the user (a cloud id); a row of
// another user is answered exactly like a missing one.
framework::Result<CrvNotification> GetUserCrvNotificationById(int64_t id, int64_t crvUserId);
// Rewrites the user's row with the record's id from the record; the owner
// stays the user. Another user's row is left alone and answered as missing.
framework::Status UpdateUserCrvNotificationById(CrvNotification record, int64_t crvUserId);
// Deletes the user's row; another user's row is answered as missing.
framework::Status DeleteUserCrvNotification(int64_t id, int64_t crvUserId);

// The "NOTIFICATIONS" payload of one stored notification, counted now:
// {"meta": {"total": the owner's notifications not hidden, "unread_count": the
// unread ones}, "notification": [its JSON form]}. A failed count counts 0.
framework::orm::Json NotificationPayload(const CrvNotification& notification);

}  // namespace models
