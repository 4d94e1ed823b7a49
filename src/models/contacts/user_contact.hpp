#pragma once
// The read side of the local contact store. A contact is a crv_user row
// joined with the friendship row that relates the owner's own crv_user row to
// it; the lists add each contact's mail addresses and social sites.
//
// The list and count operations take a parameter set of text keys and text
// values; a key counts only when its value is not empty:
//   "user_id"            owner's local crv_user id (the counts by trust level
//                        and in status "requested")
//   "friendship_status"  status of the relation (the same counts)
//   "trust_level"        trust level of the relation (the same counts)
//   "q"                  search text, trimmed of blanks: matched (LIKE, ASCII
//                        case ignored, "%" and "_" act as wildcards) against
//                        "first_name last_name", the primary address and
//                        every mail address the contact owns
//   "crv_id"             only the contact with this cloud id (list, total)
//   "email"              only contacts owning a mail account with exactly
//                        this address (list, total)
//   "order_by"           "first_name", "last_name" or "email" (list)
//   "order_dir"          exactly "desc" for descending (list)
//   "limitstart"         rows to skip, decimal (list; default 0)
//   "limit"              rows to take, decimal (list; default
//                        ContactPageSize); a value that is not a decimal
//                        integer counts as 0, digits past the 64-bit range
//                        as its end
// Query failures are not reported: a list is then empty, a count 0.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/db.hpp"
#include "framework/orm.hpp"
#include "models/store/social_media.hpp"
#include "websocket_service/hub.hpp"

namespace models {

struct CrvUser;

using ContactParams = std::map<std::string, std::string>;

// One contact as the lists serve it: the contact's crv_user columns (but its
// key ids), the relation's columns, its addresses and its sites.
struct UserContact {
    int64_t Id = 0;  // the contact's local id
    int64_t CrvId = 0;
    std::string FirstName;
    std::string LastName;
    std::string PrimaryEmailAddress;
    std::string AvatarFileName;
    std::string AvatarUrl;
    std::string MediumAvatarUrl;
    int64_t IsCrvUser = 0;
    int64_t PrimaryEmailId = 0;
    std::string CrvUserStatus;
    int64_t FullyTrustedBy = 0;
    int64_t PartiallyTrusts = 0;
    int64_t FullyTrusts = 0;
    int64_t UserId = 0;              // the relation's owner (local id)
    int64_t FriendUserId = 0;        // the contact (local id)
    int64_t ServerFriendUserId = 0;  // the contact's cloud id; JSON "server_friend_id"
    int64_t InvitedAt = 0;
    int64_t FriendshipExpiresAt = 0;
    int64_t AcceptedAt = 0;
    int64_t EndedAt = 0;
    std::string TrustLevel;
    int64_t BlockedAt = 0;
    int64_t RequestedAt = 0;
    std::string FriendshipStatus;
    int64_t NumMutualContacts = 0;
    // {"domain", "email_address"} of the primary address first, then of the
    // other addresses; filled by the lists only.
    std::vector<std::map<std::string, std::string>> Emails;
    std::vector<SocialMedia> SocialMedias;  // filled by the lists only

    // The query row's columns (no table of its own).
    static const framework::orm::Schema<UserContact>& Meta();
};

// The JSON form: the columns under their keys ("server_friend_id" for
// ServerFriendUserId), then "emails" and "social_medias" ([] when none).
void to_json(nlohmann::ordered_json& out, const UserContact& contact);

// One mutual contact.
struct MutualContact {
    int64_t Id = 0;
    int64_t CrvId = 0;
    std::string FirstName;
    std::string LastName;
    std::string PrimaryEmailAddress;

    static const framework::orm::Schema<MutualContact>& Meta();
};
void to_json(nlohmann::ordered_json& out, const MutualContact& contact);

// The owner's contacts in that status (empty: every status but "invited",
// "requested" and "blocked"), filtered by "q", "crv_id" and "email", ordered
// and windowed by "order_by", "order_dir", "limitstart" and "limit"; each with
// its addresses and sites.
std::vector<UserContact> GetUserContactsByType(int64_t ownerId, const std::string& status, const ContactParams& params);
// The number of rows the same list would hold without order and window.
int64_t GetTotalUserContactsByType(int64_t ownerId, const std::string& status, const ContactParams& params);

// The conditions built from "user_id", "friendship_status", "trust_level"
// and "q" (in this order, each only with a non-empty value) and their
// arguments in the same order. Shared by the two counts below and the
// import's removal scan.
struct ContactsWhere {
    std::vector<std::string> Conditions;
    framework::db::Params Args;
};
ContactsWhere getContactsWhere(const ContactParams& params);

// Sets "trust_level" = level in the caller's set, then counts the contacts
// matching the set's conditions (getContactsWhere).
int64_t GetTrustedContactsTotal(ContactParams& params, const std::string& level);
// Sets "trust_level" to "" and "friendship_status" to "requested" in the
// caller's set, then counts the same way: the owner comes from the set's
// "user_id" (ownerId is not read), any trust level counts.
int64_t GetRequestedContactsTotal(int64_t ownerId, ContactParams& params);

// The counters of a "meta" object, computed in this order with the one set:
// {"fully_trusted", "mostly_trusted", "requested"}. Callers that also answer
// "total" add it afterwards.
framework::orm::Json GetContactCounters(int64_t ownerId, ContactParams& params);

// The users that both the owner and the contact (local ids) have as "friend".
std::vector<MutualContact> GetMutualContacts(int64_t ownerId, int64_t contactId);

// The contact record of a sender address for the user with that local id: the
// first contact of the user who owns a mail account with exactly that address;
// nothing when none or on failure. Emails and SocialMedias stay empty.
std::optional<UserContact> GetEmailSenderDetails(int64_t userId, const std::string& address);
// The same for several addresses at once (a page of messages): the contact
// record of each address that has one.
std::map<std::string, UserContact> GetEmailSendersDetails(int64_t userId, const std::vector<std::string>& addresses);

// "CONTACTS" for one new or changed contact, for the signed-in user (a cloud
// id): the user's counters and the contact's entry in the list of its
// CrvUserStatus. Nothing when the user has no local row.
void BroadcastContactResponse(websocket_service::Hub& hub, const CrvUser& contact, int64_t signedInCrvId);

}  // namespace models
