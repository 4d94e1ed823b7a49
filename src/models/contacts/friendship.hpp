#pragma once
// Relations between local users (table "friendship"): from the signed-in user
// to each contact, and from a contact to each mutual contact. A row carries
// what the cloud account service says about the relation: its status
// ("friend", "invited", "requested", "blocked", or whatever text the cloud
// gives), the trust level the owner gave ("full", "partial" or empty), the
// times of each change in Unix seconds and the number of mutual contacts.
//
// Rows point to users by their local crv_user ids. At most one row exists per
// (UserId, FriendUserId): the writers here look the pair up under one lock
// before they write. Rows go away only with their users (AfterDeleteCrvUser).
//
// The upsert turns a status change into what the browser needs: a stored
// contact notification with a "NOTIFICATIONS" push when someone asks to
// become a contact or accepts the owner's invitation, and a "CONTACT_DELETED"
// push for the old status followed by a "CONTACTS" push of the new entry.
#include <cstdint>
#include <string>

#include "crv_api_sdk/api/models/models.hpp"
#include "framework/error.hpp"
#include "framework/orm.hpp"
#include "framework/worker_pool.hpp"
#include "websocket_service/hub.hpp"

namespace models {

struct CrvUser;

struct Friendship {
    int64_t Id = 0;
    int64_t UserId = 0;              // owner's local crv_user id
    int64_t FriendUserId = 0;        // the other user's local crv_user id
    int64_t ServerFriendUserId = 0;  // the other user's cloud id; set when the row is made
    int64_t InvitedAt = 0;
    int64_t FriendshipExpiresAt = 0;
    int64_t AcceptedAt = 0;
    int64_t EndedAt = 0;  // never written; stays 0
    std::string TrustLevel;
    int64_t BlockedAt = 0;
    int64_t RequestedAt = 0;
    std::string FriendshipStatus;
    int64_t NumMutualContacts = 0;

    static const framework::orm::Schema<Friendship>& Meta();
    static std::string TableName();
};

// AddFriendship, GetFriendshipById, GetAllFriendship, GetAllFriendshipTotal,
// UpdateFriendshipById, DeleteFriendship. The JSON form uses the column names;
// the contact lists serve the columns through UserContact.
ORM_DATA_ACCESS(Friendship)

// The stored value of a cloud time text that does not parse: the Unix seconds
// of 1 January of year 1, UTC.
inline constexpr int64_t kZeroTime = -62135596800;
// Unix seconds of a cloud time text (the layout CrvTimeFormat), kZeroTime when
// it does not parse.
int64_t CloudTime(const std::string& text);

// The owner's row for the contact (local ids); the not-found error when none.
framework::Result<Friendship> GetFriendship(int64_t userId, int64_t friendUserId);

// Writes the relation from the owner `user` to the contact with the local id
// friendId as the cloud record describes it: ServerFriendUserId from the
// record's id (new rows only), each non-empty time text converted (an empty
// one keeps the stored time), NumMutualContacts from "mutual_contacts", and
// TrustLevel and FriendshipStatus from the record even when empty. Then, by
// the old and new status:
//   none -> "requested", or another status -> "requested", or "invited" ->
//   "friend": the contact notification (texts of the configuration,
//   CrvUserId = user.CrvId) is stored and pushed as "NOTIFICATIONS", unless a
//   notification with the same owner, contact and parameters is still stored;
//   an existing row whose status changed (not to "friend" from anything but
//   "invited"): "CONTACT_DELETED" with the old status, then, from a short
//   background task, "CONTACTS" with the contact's current entry.
// A notification that already exists only skips the notification. Returns
// whether the row is new and, as the only error, a failed notification insert
// or read-back, after which nothing is pushed. Write failures of the row are
// passed over.
struct FriendshipUpsert {
    bool IsNew = false;
    framework::Status Notification;
};
FriendshipUpsert InsertOrUpdateFriendship(websocket_service::Hub& hub, framework::WorkerPool& workers,
                                          const CrvUser& user, int64_t friendId, const crv_api_model::CrvUser& contact);

// Sets the trust level ("full", "partial") of the owner's row for the
// contact after the cloud confirmed it. No row: nothing. Errors are ignored;
// nothing is pushed.
void TrustContact(const CrvUser& user, const CrvUser& contact, const std::string& level);
// The same with the relation's status (the block endpoint: "blocked").
void UpdateContactStatusDirectly(const CrvUser& user, const CrvUser& contact, const std::string& status);

}  // namespace models
