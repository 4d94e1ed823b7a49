#pragma once
// The local contact mirror brought level with the cloud account service,
// which keeps the user's contacts in five lists: "friends", "invited",
// "not_invited", "requested" and "blocked". A contact is its crv_user row
// (with its addresses, keys and sites) and the owner's friendship row to it.
//
// Every operation acts for one signed-in user, given by its caller as a
// CloudCaller: a request handler passes its own request's user and token,
// background work (the contact worker, the tasks after a sign-in) the current
// session's.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "models/engine/request_queues.hpp"

namespace models {

class Engine;

struct CrvUser;

// Who a contact operation acts for: the cloud id and the bearer token, which
// is asked for afresh before each cloud call.
struct CloudCaller {
    int64_t CrvId = 0;
    std::function<std::string()> Token;

    std::string CurrentToken() const { return Token ? Token() : std::string(); }
};
// A caller with a token fixed for the whole operation (a request's own).
CloudCaller FixedCloudCaller(int64_t crvId, std::string token);
// The current session's user. Its token is the session's at each call while
// the session still belongs to that user, and empty (refused by the cloud)
// once another user signed in or nobody is signed in: an import never mixes
// two users' lists.
CloudCaller CurrentSessionCaller();

// The cloud user id of the built-in support contact.
inline constexpr int64_t SupportContactId = 2;

// The cloud's user record of a contact list entry, as the upserts take it:
// for every status the id, cloud-user flag, avatars, names, company, status,
// trust level and "email" as the primary address; and by status
//   "friend":    accepted_at, addresses (the first primary one becomes the
//                primary address), keys, trust counters, mutual contacts, sites;
//   "invited":   invited_at, expires_at;
//   "blocked":   blocked_at;
//   "requested": requested_at, trust counters, mutual contacts, sites.
// Everything else stays empty: an empty address or site list removes the
// contact's local ones, an empty key list leaves its keys alone.
crv_api_model::CrvUser ContactUserRecord(const crv_api_model::GenericContact& contact);

struct ImportResult {
    std::vector<crv_api_model::GenericContact> Contacts;  // every entry read, list by list
    int Status = 0;  // of the last cloud call; 503 cloud unreadable; 500 no local owner row
};

// The full import: reads every page of the five lists (the friends list from
// firstFriendsPage, the others from page 1; ContactPageSize per page). A 503
// on any page ends the import at once with nothing changed. Another failing
// status ends that list. Without a local row for the caller nothing changes
// (500). When every list was read to its empty page, each local contact that
// no list holds any more is deleted with everything stored for it and pushed
// as "CONTACT_DELETED" with its last status. Then every contact read is
// upserted, in list and page order (a contact on two lists ends with the
// later list's status).
ImportResult ImportAllContacts(Engine& engine, const CloudCaller& caller, int firstFriendsPage);

// Upserts each contact (InsertOrUpdateContact of its mapped record), then,
// for each "friend" contact, records its relation to each mutual contact
// that has a local row. A contact that is the owner itself is skipped.
void InsertOrUpdateGenericContacts(Engine& engine, const CrvUser& owner,
                                   const std::vector<crv_api_model::GenericContact>& contacts);
// The contact's user row (InsertOrUpdateCrvUser) and the owner's relation to
// it (InsertOrUpdateFriendship); a new relation is pushed as "CONTACTS" from a
// background task. A contact whose user row cannot be written is skipped.
void InsertOrUpdateContact(Engine& engine, const CrvUser& owner, const crv_api_model::CrvUser& contact);
// Reads one contact from the cloud again and upserts it; any answer but 200
// changes nothing.
void UpdateSingleContact(Engine& engine, const CloudCaller& caller, const CrvUser& owner, const CrvUser& contact);
// Stores the support contact as a contact of the caller when the caller has a
// local row and the cloud answers it with 200.
void FetchSupportContact(Engine& engine, const CloudCaller& caller);

// The contact worker's engine: the full import for the current session.
class ContactImportEngine final : public ContactEngine {
public:
    explicit ContactImportEngine(Engine& engine) : engine_(engine) {}
    void ImportAllContacts(int firstPage) override;

private:
    Engine& engine_;
};

}  // namespace models
