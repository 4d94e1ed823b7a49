/*
 * Copies the signed-in user's contacts from the cloud into the local tables. The full import
 * collects the entries of five lists page by page, deletes local contacts that none of them holds,
 * and then upserts what was read. Reading a single contact again and fetching the support contact
 * join the same upsert path: ContactUserRecord maps an entry to a user record, from which the user
 * row is written first and the friendship row second. The token is requested from the CloudCaller
 * before each cloud call, so a session that changes during an import is noticed at the next call.
 */
#include "models/contacts/contact_import.hpp"

#include <set>

#include "conf/configuration.hpp"
#include "crv_api_sdk/api/contacts.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "models/contacts/friendship.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/engine/engine.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/oauth_access_token.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;
using crv_api_model::GenericContact;

CloudCaller FixedCloudCaller(int64_t crvId, std::string token) {
    // The closure owns the token and returns a copy at each call, so it may outlive the request
    // that supplied it.
    return {crvId, [token = std::move(token)] { return token; }};
}

CloudCaller CurrentSessionCaller() {
    // Read once, while the session is read again at each call: comparing the two is what notices a
    // change of user halfway through an import.
    const int64_t crvId = GetCurrentCrvUserId();
    return {crvId, [crvId]() -> std::string {
                auto session = CurrentAccessToken::Get();
                return session && session->ResourceOwnerId == crvId ? session->ServerToken : std::string();
            }};
}

crv_api_model::CrvUser ContactUserRecord(const GenericContact& contact) {
    crv_api_model::CrvUser r;
    r.Id = contact.Id;
    r.CrvUser = contact.CrvUser;
    r.Avatar = contact.Avatar;
    r.FirstName = contact.FirstName;
    r.LastName = contact.LastName;
    r.CompanyName = contact.CompanyName;
    r.Status = contact.Status;
    r.TrustLevel = contact.TrustLevel;
    r.PrimaryEmailAddress = contact.Email;
    // A status without a branch below, such as "not_invited", keeps just the common fields set
    // above.
    const std::string& status = contact.Status;
    if (status == "friend") {
        r.AcceptedAt = contact.AcceptedAt;
        r.Emails = contact.Emails;
        r.PgpKeys = contact.PgpKeys;
        r.Trusted = contact.Trusted;
        r.MutualContacts = contact.MutualContacts;
        r.VerificationLinks = contact.VerificationLinks;
        for (const auto& e : contact.Emails) {
            if (!e.Primary) continue;
            r.PrimaryEmailAddress = e.Address;
            break;
        }
    } else if (status == "invited") {
        r.InvitedAt = contact.InvitedAt;
        r.ExpiresAt = contact.ExpiresAt;
    } else if (status == "blocked") {
        r.BlockedAt = contact.BlockedAt;
    } else if (status == "requested") {
        r.RequestedAt = contact.RequestedAt;
        r.Trusted = contact.Trusted;
        r.MutualContacts = contact.MutualContacts;
        r.VerificationLinks = contact.VerificationLinks;
    }
    return r;
}

namespace {

// One of the five cloud lists.
struct CloudList {
    const char* name;   // the list's name in the cloud's path
    const char* label;  // of the count line in the log
};
constexpr CloudList kLists[] = {
    {"friends", "secure contacts"},      {"invited", "invited contacts"}, {"not_invited", "not invited contacts"},
    {"requested", "requested contacts"}, {"blocked", "blocked contacts"},
};

// The one log record of a GET of the cloud; a failure carries the cloud's
// error record.
template <class T>
void LogCall(const std::string& path, const crv_api::Result<T>& answer) {
    lib::ApiResponseLog entry{answer ? "success" : "error", "GET", path, nullptr, crv_api::StatusOf(answer)};
    // On success the response stays null, so the contacts' addresses and keys do not enter the
    // log.
    if (!answer) entry.Response = crv_api_sdk::ErrorToJson(answer.error());
    lib::LogApiResponse(entry);
}

// The contact read again from the cloud; none for any answer but 200.
std::optional<GenericContact> FetchContact(framework::HttpClient& http, const CloudCaller& caller, int64_t crvId) {
    auto answer = crv_api::GetContact(http, caller.CurrentToken(), crvId);
    LogCall("/contacts/" + std::to_string(crvId), answer);
    if (!answer) return std::nullopt;
    return std::move(answer->Value);
}

// A row of the removal scan.
struct CrvUserRecord {
    int64_t Id = 0;
    int64_t CrvId = 0;
    std::string FriendshipStatus;
};

// Lists the owner's related user rows with the local id, the cloud id and the status, which are
// what the removal needs to compare, delete and announce a contact.
std::vector<CrvUserRecord> OwnerContacts(int64_t ownerId) {
    ContactsWhere w = getContactsWhere({{"user_id", std::to_string(ownerId)}});
    std::string sql =
        "SELECT crv_user.id, crv_user.crv_id, friendship.friendship_status FROM crv_user "
        "INNER JOIN friendship ON crv_user.id = friendship.friend_user_id";
    // Joins the conditions in order: two conditions A and B give " WHERE A AND B", and none leaves
    // the query without a WHERE. Their order must stay that of w.Args, which fill the
    // placeholders.
    for (size_t i = 0; i < w.Conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + w.Conditions[i];
    auto rows = framework::db::Query(sql, w.Args);
    if (!rows) {
        logs::Error("contact scan failed", rows.error());
        // An empty list makes the removal do nothing, so a failed scan deletes no contact.
        return {};
    }
    std::vector<CrvUserRecord> out;
    for (const auto& row : rows->rows) out.push_back({row[0].AsInt(), row[1].AsInt(), row[2].AsText()});
    return out;
}

// Deletes the owner's contacts that none of the lists holds any more.
void RemoveUnlisted(Engine& engine, const CrvUser& owner, const std::vector<GenericContact>& listed) {
    // Holds cloud ids, so it is compared with CrvId below; the check for the owner's own row
    // compares local ids instead.
    std::set<int64_t> ids;
    for (const auto& c : listed) ids.insert(c.Id);
    for (const auto& row : OwnerContacts(owner.Id)) {
        // The owner's own row is never a contact to remove.
        if (ids.contains(row.CrvId) || row.Id == owner.Id) continue;
        (void)DeleteCrvUser(row.Id);
        AfterDeleteCrvUser(row.Id, row.CrvId);
        // The status comes from the scan made before the deletion, because the relation can no
        // longer be relied on to supply it here.
        websocket_service::BroadcastDeletedContactResponse(engine.Hub(), owner.CrvId, row.Id, row.FriendshipStatus);
    }
}

}  // namespace

ImportResult ImportAllContacts(Engine& engine, const CloudCaller& caller, int firstFriendsPage) {
    logs::Info("ImportAllContacts.Exec", engine.Clock().NowUnix());
    const int64_t perPage = conf::Configuration.ContactPageSize;
    ImportResult result;
    bool everyListRead = true;
    for (const auto& list : kLists) {
        // Only the friends list starts at the caller's page.
        int64_t page = std::string_view(list.name) == "friends" ? firstFriendsPage : 1;
        // Only an empty page or a failure ends a list; a short page does not. With 45 contacts and
        // 20 per page, pages 1 to 3 bring 20, 20 and 5, and the empty page 4 ends the loop.
        for (;; ++page) {
            // Used for the log record only; the call below gets the list name, page and page size
            // separately.
            const std::string path = std::string("/contacts/") + list.name + "?page=" + std::to_string(page);
            auto answer = crv_api::GetContacts(engine.Http(), caller.CurrentToken(), list.name, page, perPage);
            // Overwritten by each call, so the final status does not tell whether an earlier list
            // failed. If "friends" answers 500 and the later lists 200, the result says 200;
            // everyListRead is what remembers the failure.
            result.Status = crv_api::StatusOf(answer);
            LogCall(path, answer);
            if (result.Status == 503) {
                // The cloud could not be read: what was read so far is dropped.
                return {{}, 503};
            }
            if (!answer) {
                // Entries from this list's earlier pages are kept and still upserted. Only the
                // removal is given up, since a contact on an unread page would look as if it were
                // gone.
                everyListRead = false;
                break;
            }
            auto& contacts = answer->Value;
            logs::Info(list.label, contacts.size());
            if (contacts.empty()) break;
            for (auto& c : contacts) result.Contacts.push_back(std::move(c));
        }
    }

    auto owner = GetCrvUserByCrvId(caller.CrvId);
    if (caller.CrvId <= 0 || !owner) return {{}, 500};
    // Only lists read to their end say which contacts are gone.
    if (everyListRead) RemoveUnlisted(engine, *owner, result.Contacts);
    InsertOrUpdateGenericContacts(engine, *owner, result.Contacts);
    return result;
}

// Works in two passes, because relations between contacts need the user rows of both sides.
void InsertOrUpdateGenericContacts(Engine& engine, const CrvUser& owner, const std::vector<GenericContact>& contacts) {
    if (contacts.empty()) return;
    for (const auto& c : contacts) {
        // A user is never their own contact: the upsert would rewrite the
        // user's own addresses with a contact's.
        if (c.Id == owner.CrvId) continue;
        InsertOrUpdateContact(engine, owner, ContactUserRecord(c));
    }
    // Runs after all the upserts. If friend A names B as a mutual contact and B comes later in the
    // list, B has no row yet on a first import while A is being stored.
    for (const auto& c : contacts) {
        if (c.Status != "friend" || c.MutualContacts.empty() || c.Id == owner.CrvId) continue;
        auto contactRow = GetCrvUserByCrvId(c.Id);
        if (!contactRow) continue;
        for (const auto& mutual : c.MutualContacts) {
            auto mutualRow = GetCrvUserByCrvId(mutual.Id);
            if (!mutualRow) continue;
            // Copied because the list is const and the status must change:
            // InsertOrUpdateFriendship stores the record's status as that of the relation. The
            // relation runs from the contact to the mutual contact, not from the owner.
            crv_api_model::CrvUser record = mutual;
            record.Status = "friend";
            (void)InsertOrUpdateFriendship(engine.Hub(), engine.Workers(), *contactRow, mutualRow->Id, record);
        }
    }
}

void InsertOrUpdateContact(Engine& engine, const CrvUser& owner, const crv_api_model::CrvUser& contact) {
    // Comes first because the friendship row refers to the local id that this call returns.
    auto row = InsertOrUpdateCrvUser(engine.Tool(), contact, owner.CrvId);
    if (!row) {
        logs::Error("contact not stored", contact.Id, row.error());
        return;
    }
    // A failed notification is passed over: the contact itself is stored.
    if (!InsertOrUpdateFriendship(engine.Hub(), engine.Workers(), owner, row->Id, contact).IsNew) return;
    // Reached only for a new relation; status changes of an existing one are announced by
    // InsertOrUpdateFriendship itself. The ids are captured by value because owner and row may be
    // gone when the task runs, whereas the engine must outlive it. The row is read again, so a
    // contact deleted meanwhile is not pushed.
    engine.Workers().Run([&engine, id = row->Id, ownerCrvId = owner.CrvId] {
        if (auto stored = GetCrvUserById(id)) BroadcastContactResponse(engine.Hub(), *stored, ownerCrvId);
    });
}

void UpdateSingleContact(Engine& engine, const CloudCaller& caller, const CrvUser& owner, const CrvUser& contact) {
    // The local row supplies only the cloud id. The fetched entry goes through both passes, so a
    // friend's relations to mutual contacts are renewed too.
    if (auto fetched = FetchContact(engine.Http(), caller, contact.CrvId))
        InsertOrUpdateGenericContacts(engine, owner, {*fetched});
}

void FetchSupportContact(Engine& engine, const CloudCaller& caller) {
    // Checked before the fetch, so a caller without a local row costs no cloud call.
    auto owner = GetCrvUserByCrvId(caller.CrvId);
    if (caller.CrvId <= 0 || !owner) return;
    if (auto support = FetchContact(engine.Http(), caller, SupportContactId))
        InsertOrUpdateGenericContacts(engine, *owner, {*support});
}

// The models:: prefix is needed, since the member of the same name hides the free function here.
// The caller is built anew for each run, so each run acts for the user signed in when it starts.
void ContactImportEngine::ImportAllContacts(int firstPage) {
    (void)models::ImportAllContacts(engine_, CurrentSessionCaller(), firstPage);
}

}  // namespace models
