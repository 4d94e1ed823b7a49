/*
 * Stores notifications and limits reading, changing and deleting by id to the user who owns the
 * row. The three user functions share one ownership check, made before the generated functions,
 * which take no owner, change anything. The payload builder counts the owner's rows afresh and
 * joins the counts with the notification.
 */
#include "models/store/crv_notification.hpp"

namespace models {

namespace orm = framework::orm;

// g++ 12 at -O3 reports a false "may be used uninitialized" inside the
// short-string copies of a long field list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const orm::Schema<CrvNotification>& CrvNotification::Meta() {
    // The JSON names equal the column names here, while the filters further down use member names
    // such as CrvUserId.
    static const orm::Schema<CrvNotification> schema{
        "notifications",
        {
            ORM_FIELD(CrvNotification, Id, "id", "id", orm::Pk),
            ORM_FIELD(CrvNotification, Title, "title", "title", orm::Size(128)),
            ORM_FIELD(CrvNotification, Content, "content", "content"),
            ORM_FIELD(CrvNotification, NotificationType, "notification_type", "notification_type", orm::Size(128)),
            ORM_FIELD(CrvNotification, ResourceType, "resource_type", "resource_type", orm::Size(128)),
            ORM_FIELD(CrvNotification, ResourceId, "resource_id", "resource_id"),
            ORM_FIELD(CrvNotification, Params, "params", "params"),
            ORM_FIELD(CrvNotification, CrvUserId, "crv_user_id", "crv_user_id"),
            ORM_FIELD(CrvNotification, Status, "status", "status"),
            ORM_FIELD(CrvNotification, CreatedAt, "created_at", "created_at", orm::AutoNowAdd),
            ORM_FIELD(CrvNotification, Icon, "icon", "icon"),
            ORM_FIELD(CrvNotification, Action, "action", "action", orm::Size(128)),
        }};
    return schema;
}
#pragma GCC diagnostic pop

framework::Result<CrvNotification> GetUserCrvNotificationById(int64_t id, int64_t crvUserId) {
    auto row = GetCrvNotificationById(id);
    if (!row) return row;
    if (row->CrvUserId != crvUserId) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return row;
}

framework::Status UpdateUserCrvNotificationById(CrvNotification record, int64_t crvUserId) {
    // The check reads the stored row, because the owner inside the record passed in is only what
    // the caller filled in.
    auto own = GetUserCrvNotificationById(record.Id, crvUserId);
    if (!own) return framework::Fail(own.error());
    // Set before the write, so an owner left at 0 or naming someone else in the record cannot move
    // the row to another user.
    record.CrvUserId = crvUserId;
    return UpdateCrvNotificationById(record);
}

framework::Status DeleteUserCrvNotification(int64_t id, int64_t crvUserId) {
    auto own = GetUserCrvNotificationById(id, crvUserId);
    if (!own) return framework::Fail(own.error());
    return DeleteCrvNotification(id);
}

orm::Json NotificationPayload(const CrvNotification& notification) {
    const std::string owner = std::to_string(notification.CrvUserId);
    // Greater than -1 takes in unread and read rows but no hidden ones: statuses 0, 0, 1 and -1
    // give a total of 3 and an unread count of 2.
    auto total = GetAllCrvNotificationTotal({{"Status__gt", "-1"}, {"CrvUserId", owner}});
    auto unread = GetAllCrvNotificationTotal({{"Status", "0"}, {"CrvUserId", owner}});
    orm::Json meta = orm::Json::object();
    meta["total"] = total ? *total : 0;
    meta["unread_count"] = unread ? *unread : 0;
    orm::Json data = orm::Json::object();
    data["meta"] = std::move(meta);
    data["notification"] = orm::Json::array({orm::ToJson(notification)});
    return data;
}

}  // namespace models
