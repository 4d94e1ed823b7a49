/*
 * Stores the relation between two local users and tells the browser when its status changes.
 * InsertOrUpdateFriendship merges a cloud record into the stored row, lets Decide choose what to
 * announce from the old and new status, and stores a notification if one is due, all under one
 * process-wide mutex. The pushes follow once the mutex is released. TrustContact and
 * UpdateContactStatusDirectly change one field under the same mutex and announce nothing.
 */
#include "models/contacts/friendship.hpp"

#include <mutex>
#include <optional>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

// g++ 12 at -O3 reports a false "may be used uninitialized" inside the
// short-string copies of a long field list.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const orm::Schema<Friendship>& Friendship::Meta() {
    using T = Friendship;
    // Built on the first call and shared afterwards; the language makes this initialisation of a
    // local static thread-safe.
    static const orm::Schema<T> schema{
        "friendship",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, UserId, "user_id", "user_id"),
            ORM_FIELD(T, FriendUserId, "friend_user_id", "friend_user_id", orm::Index),
            ORM_FIELD(T, ServerFriendUserId, "server_friend_user_id", "server_friend_user_id"),
            ORM_FIELD(T, InvitedAt, "invited_at", "invited_at"),
            ORM_FIELD(T, FriendshipExpiresAt, "friendship_expires_at", "friendship_expires_at"),
            ORM_FIELD(T, AcceptedAt, "accepted_at", "accepted_at"),
            ORM_FIELD(T, EndedAt, "ended_at", "ended_at"),
            ORM_FIELD(T, TrustLevel, "trust_level", "trust_level", orm::Size(128)),
            ORM_FIELD(T, BlockedAt, "blocked_at", "blocked_at"),
            ORM_FIELD(T, RequestedAt, "requested_at", "requested_at"),
            ORM_FIELD(T, FriendshipStatus, "friendship_status", "friendship_status", orm::Size(128)),
            ORM_FIELD(T, NumMutualContacts, "num_mutual_contacts", "num_mutual_contacts"),
        },
        {
            // The owner's relations, and the one relation of a pair. Not
            // unique: databases written before may hold duplicates, and
            // start-up must not fail on them.
            {"UserId", "FriendUserId"},
        },
    };
    return schema;
}
#pragma GCC diagnostic pop

std::string Friendship::TableName() { return Meta().Info().table; }

// Text that does not parse in the configured format becomes kZeroTime instead of an error, so one
// bad time does not stop a contact from being stored.
int64_t CloudTime(const std::string& text) {
    auto seconds = lib::ParseTime(text, conf::Configuration.CrvTimeFormat);
    return seconds ? *seconds : kZeroTime;
}

// Directional: the relation of user 3 to user 8 is another row than that of 8 to 3. Both arguments
// are local ids, not cloud ids.
framework::Result<Friendship> GetFriendship(int64_t userId, int64_t friendUserId) {
    return orm::First<Friendship>({{"UserId", std::to_string(userId)}, {"FriendUserId", std::to_string(friendUserId)}});
}

namespace {

// Serialises every read-then-write of a relation: the import worker and
// request threads may write the same pair at once, and the table has no
// unique index to keep one row per pair.
std::mutex& RelationMutex() {
    // Not recursive: code that holds it must not call another function here that locks it, or the
    // thread blocks itself.
    static std::mutex m;
    return m;
}

// What a status change announces.
struct Announcement {
    bool notify = false;
    bool broadcast = false;
};

// Chooses by old and new status. A new relation notifies only when "requested" and never
// broadcasts, since the caller learns of it through IsNew. For an existing one, "invited" to
// "friend" does both, "requested" to "friend" does neither, and "friend" to "blocked" only
// broadcasts. An unchanged status does nothing, which keeps repeated imports quiet.
Announcement Decide(bool existed, const std::string& oldStatus, const std::string& newStatus) {
    if (!existed) return {newStatus == "requested", false};
    if (oldStatus == newStatus) return {};
    if (newStatus == "requested") return {true, true};
    if (newStatus == "friend") return oldStatus == "invited" ? Announcement{true, true} : Announcement{};
    return {false, true};
}

// The format with its first "%s" replaced by the value.
std::string FormatOne(std::string format, const std::string& value) {
    // A format without "%s" is returned unchanged. Only one replacement is made, so a "%s" inside
    // the inserted name stays as text.
    if (size_t at = format.find("%s"); at != std::string::npos) format.replace(at, 2, value);
    return format;
}

// The notification's parameters: {"crvUserId":<id>,"event":"<status>"}.
std::string NotificationParams(int64_t contactCrvId, const std::string& status) {
    // This text is also the key by which an earlier notification is found, as in
    // {"crvUserId":7,"event":"friend"}. Another key name, order or spacing would no longer match
    // stored rows, and the same event would be notified again.
    orm::Json params = orm::Json::object();
    params["crvUserId"] = contactCrvId;
    params["event"] = status;
    return lib::HtmlSafeJson(params);
}

CrvNotification ContactNotification(int64_t ownerCrvId, const crv_api_model::CrvUser& contact,
                                    const std::string& params) {
    const auto& c = conf::Configuration;
    // Decide asks for a notification only for "friend" and "requested", so anything but "friend"
    // is a request here.
    const bool accepted = contact.Status == "friend";
    CrvNotification n;
    n.Title = contact.FirstName + " " + contact.LastName;
    n.Content =
        FormatOne(accepted ? c.FriendshipAcceptedNotificationText : c.FriendshipRequestedNotificationText, n.Title);
    n.NotificationType = "contact";
    n.ResourceType = "CrvUser";
    // The contact's cloud id, not its local row id; the search for a known notification compares
    // the same value.
    n.ResourceId = contact.Id;
    n.Params = params;
    n.CrvUserId = ownerCrvId;
    // Status 0 counts as unread in the account summary.
    n.Status = 0;
    n.Icon = contact.Avatar.Thumb;
    n.Action = accepted ? "/contacts/secure?order_by=first_name" : "/contacts/requests?order_by=first_name";
    return n;
}

// "CONTACT_DELETED" for the old status now, "CONTACTS" for the new entry
// from a background task.
void BroadcastChange(websocket_service::Hub& hub, framework::WorkerPool& workers, int64_t friendId,
                     const std::string& oldStatus, int64_t ownerCrvId) {
    // The removal under the old status is sent before the task for the new entry is queued, so the
    // browser is not told to drop the entry it has just received.
    websocket_service::BroadcastDeletedContactResponse(hub, ownerCrvId, friendId, oldStatus);
    // The ids are copied into the task, but the hub is held by reference and must outlive it. The
    // row is read when the task runs, so it carries the values stored by then.
    workers.Run([&hub, friendId, ownerCrvId] {
        if (auto row = GetCrvUserById(friendId)) BroadcastContactResponse(hub, *row, ownerCrvId);
    });
}

// Reads or rewrites the relation under the caller's lock.
template <class Change>
void ChangeStoredRelation(const CrvUser& user, const CrvUser& contact, Change change) {
    // The lock is taken here, so callers must not hold it already. It spans the read and the
    // write; otherwise an import could change the row in between and one of the two updates would
    // be lost. A missing relation is not created.
    std::lock_guard lock(RelationMutex());
    auto row = GetFriendship(user.Id, contact.Id);
    if (!row) return;
    change(*row);
    (void)UpdateFriendshipById(*row);
}

}  // namespace

FriendshipUpsert InsertOrUpdateFriendship(websocket_service::Hub& hub, framework::WorkerPool& workers,
                                          const CrvUser& user, int64_t friendId,
                                          const crv_api_model::CrvUser& contact) {
    const std::string& newStatus = contact.Status;
    std::string oldStatus;
    bool existed = false;
    // Declared outside the locked block so that the pushes below can use them after the mutex is
    // released.
    std::optional<CrvNotification> notification;
    Announcement announce;
    {
        // Covers the notification's lookup and insert as well as the relation, so two threads
        // bringing the same request cannot both find nothing and add it twice.
        std::lock_guard lock(RelationMutex());
        Friendship row;
        row.UserId = user.Id;
        row.FriendUserId = friendId;
        row.ServerFriendUserId = contact.Id;
        // A failing lookup counts as no row.
        if (auto stored = GetFriendship(user.Id, friendId)) {
            // Replaces the prepared row whole, including its Id, so the update reaches the stored
            // row and fields the record does not carry, such as EndedAt, keep their values.
            row = *stored;
            oldStatus = row.FriendshipStatus;
            existed = true;
        }
        const std::pair<const std::string*, int64_t*> times[] = {
            {&contact.InvitedAt, &row.InvitedAt},     {&contact.ExpiresAt, &row.FriendshipExpiresAt},
            {&contact.AcceptedAt, &row.AcceptedAt},   {&contact.BlockedAt, &row.BlockedAt},
            {&contact.RequestedAt, &row.RequestedAt},
        };
        // An empty time keeps the stored one. A contact that goes from "invited" to "friend"
        // arrives without InvitedAt, and the row still remembers when the invitation was made.
        for (const auto& [text, field] : times)
            if (!text->empty()) *field = CloudTime(*text);
        // Unlike the times, the count, trust level and status are overwritten each time: a record
        // without mutual contacts sets the count to 0.
        row.NumMutualContacts = static_cast<int64_t>(contact.MutualContacts.size());
        row.TrustLevel = contact.TrustLevel;
        row.FriendshipStatus = newStatus;
        if (existed) (void)UpdateFriendshipById(row);
        else (void)AddFriendship(row);

        announce = Decide(existed, oldStatus, newStatus);
        if (announce.notify) {
            // At most one notification per owner, contact and status while it
            // is kept; the same status asked again raises nothing new.
            const std::string params = NotificationParams(contact.Id, newStatus);
            auto known = orm::First<CrvNotification>({{"CrvUserId", std::to_string(user.CrvId)},
                                                      {"ResourceType", "CrvUser"},
                                                      {"ResourceId", std::to_string(contact.Id)},
                                                      {"Params", params}});
            if (!known) {
                CrvNotification n = ContactNotification(user.CrvId, contact, params);
                auto added = AddCrvNotification(n);
                // The relation has been written by now, so IsNew is still reported along with the
                // error.
                if (!added) return {!existed, framework::Fail(added.error())};
                // Copied after the insert, because the reload below looks the row up by its Id.
                notification = n;
            }
        }
    }

    if (notification) {
        auto stored = GetCrvNotificationById(notification->Id);
        if (!stored) {
            logs::Error("Notification reload failed for " + std::to_string(notification->Id));
            return {!existed, framework::Fail(stored.error())};
        }
        orm::Json payload = NotificationPayload(*stored);
        orm::Json content = orm::Json::object();
        content["type"] = "NOTIFICATIONS";
        // Copies the payload for the log entry, which leaves the original free to be moved into
        // the push.
        content["data"] = payload;
        logs::Info("pushing at websocket", content);
        websocket_service::BroadcastNotifications(hub, user.CrvId, std::move(payload));
    }
    // A new relation always leaves here, since Decide never broadcasts for one; IsNew then tells
    // the caller to push it. Past this line the relation existed before, hence the fixed false
    // below.
    if (!announce.broadcast) return {!existed, {}};
    BroadcastChange(hub, workers, friendId, oldStatus, user.CrvId);
    return {false, {}};
}

void TrustContact(const CrvUser& user, const CrvUser& contact, const std::string& level) {
    ChangeStoredRelation(user, contact, [&](Friendship& row) { row.TrustLevel = level; });
}

// Bypasses Decide, so nothing is notified or pushed. A later upsert with the same status finds no
// change and stays silent too, which leaves any announcement to the caller.
void UpdateContactStatusDirectly(const CrvUser& user, const CrvUser& contact, const std::string& status) {
    ChangeStoredRelation(user, contact, [&](Friendship& row) { row.FriendshipStatus = status; });
}

}  // namespace models
