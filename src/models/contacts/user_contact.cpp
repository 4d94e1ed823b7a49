/*
 * Builds and runs the SQL that reads an owner's contacts from the local store and turns the rows
 * into records, counts and a "CONTACTS" push. A text parameter set becomes condition strings and
 * bound arguments in two lists that must grow together, because the arguments are matched to the
 * placeholders by position. The list and its total take their conditions from one helper, so they
 * agree on which rows belong. The counters write into the caller's set, which makes their order
 * matter. Failed queries end as empty results or 0, not as errors.
 */
#include "models/contacts/user_contact.hpp"

#include <algorithm>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "framework/numbers.hpp"
#include "framework/text.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// These columns are the ones kContactColumns selects, in the same order, so a new column has to go
// into both. Emails and SocialMedias are not mapped here: no column holds them, and they are
// filled and serialised separately.
const orm::Schema<UserContact>& UserContact::Meta() {
    using T = UserContact;
    static const orm::Schema<T> schema{
        "user_contact",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, CrvId, "crv_id", "crv_id"),
            ORM_FIELD(T, FirstName, "first_name", "first_name"),
            ORM_FIELD(T, LastName, "last_name", "last_name"),
            ORM_FIELD(T, PrimaryEmailAddress, "primary_email_address", "primary_email_address"),
            ORM_FIELD(T, AvatarFileName, "avatar_file_name", "avatar_file_name"),
            ORM_FIELD(T, AvatarUrl, "avatar_url", "avatar_url"),
            ORM_FIELD(T, MediumAvatarUrl, "medium_avatar_url", "medium_avatar_url"),
            ORM_FIELD(T, IsCrvUser, "is_crv_user", "is_crv_user"),
            ORM_FIELD(T, PrimaryEmailId, "primary_email_id", "primary_email_id"),
            ORM_FIELD(T, CrvUserStatus, "crv_user_status", "crv_user_status"),
            ORM_FIELD(T, FullyTrustedBy, "fully_trusted_by", "fully_trusted_by"),
            ORM_FIELD(T, PartiallyTrusts, "partially_trusts", "partially_trusts"),
            ORM_FIELD(T, FullyTrusts, "fully_trusts", "fully_trusts"),
            ORM_FIELD(T, UserId, "user_id", "user_id"),
            ORM_FIELD(T, FriendUserId, "friend_user_id", "friend_user_id"),
            ORM_FIELD(T, ServerFriendUserId, "server_friend_user_id", "server_friend_id"),
            ORM_FIELD(T, InvitedAt, "invited_at", "invited_at"),
            ORM_FIELD(T, FriendshipExpiresAt, "friendship_expires_at", "friendship_expires_at"),
            ORM_FIELD(T, AcceptedAt, "accepted_at", "accepted_at"),
            ORM_FIELD(T, EndedAt, "ended_at", "ended_at"),
            ORM_FIELD(T, TrustLevel, "trust_level", "trust_level"),
            ORM_FIELD(T, BlockedAt, "blocked_at", "blocked_at"),
            ORM_FIELD(T, RequestedAt, "requested_at", "requested_at"),
            ORM_FIELD(T, FriendshipStatus, "friendship_status", "friendship_status"),
            ORM_FIELD(T, NumMutualContacts, "num_mutual_contacts", "num_mutual_contacts"),
        },
    };
    return schema;
}
#pragma GCC diagnostic pop

void to_json(nlohmann::ordered_json& out, const UserContact& contact) {
    // This assignment replaces the whole value, so the two lists can only be added after it. Each
    // starts as an explicit array, which makes a contact without entries show [] and not null.
    out = orm::ToJson(contact);
    out["emails"] = nlohmann::ordered_json::array();
    for (const auto& address : contact.Emails) out["emails"].push_back(nlohmann::ordered_json(address));
    out["social_medias"] = nlohmann::ordered_json::array();
    for (const auto& site : contact.SocialMedias) out["social_medias"].push_back(orm::ToJson(site));
}

const orm::Schema<MutualContact>& MutualContact::Meta() {
    using T = MutualContact;
    // Matches the five columns that GetMutualContacts selects.
    static const orm::Schema<T> schema{
        "mutual_contact",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, CrvId, "crv_id", "crv_id"),
            ORM_FIELD(T, FirstName, "first_name", "first_name"),
            ORM_FIELD(T, LastName, "last_name", "last_name"),
            ORM_FIELD(T, PrimaryEmailAddress, "primary_email_address", "primary_email_address"),
        },
    };
    return schema;
}

void to_json(nlohmann::ordered_json& out, const MutualContact& contact) { out = orm::ToJson(contact); }

namespace {

// Every query reads one relation together with the user it points to.
constexpr const char* kJoin = " FROM crv_user INNER JOIN friendship ON crv_user.id = friendship.friend_user_id";

// The contact's columns (but its key ids) and the relation's columns.
constexpr const char* kContactColumns =
    "SELECT crv_user.id, crv_user.crv_id, crv_user.first_name, crv_user.last_name, "
    "crv_user.primary_email_address, crv_user.avatar_file_name, crv_user.avatar_url, crv_user.medium_avatar_url, "
    "crv_user.is_crv_user, crv_user.primary_email_id, crv_user.crv_user_status, crv_user.fully_trusted_by, "
    "crv_user.partially_trusts, crv_user.fully_trusts, friendship.user_id, friendship.friend_user_id, "
    "friendship.server_friend_user_id, friendship.invited_at, friendship.friendship_expires_at, "
    "friendship.accepted_at, friendship.ended_at, friendship.trust_level, friendship.blocked_at, "
    "friendship.requested_at, friendship.friendship_status, friendship.num_mutual_contacts";

// The value of a key, empty when absent.
std::string Value(const ContactParams& params, const std::string& key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// The search group of a "q" that is not blank once its blanks are trimmed,
// with its three pattern arguments.
void AddSearch(const ContactParams& params, std::vector<std::string>& conditions, db::Params& args) {
    // The view below points into this string, so it has to stay a named local while the view is
    // used.
    const std::string q = Value(params, "q");
    const std::string_view text = framework::TrimChars(q, " ");
    if (text.empty()) return;
    const std::string pattern = "%" + std::string(text) + "%";
    // The outer parentheses keep the ORs together once Where adds other conditions with AND;
    // without them a match on the address alone would let in other owners' relations. Mail
    // addresses are matched in a subquery and not a join, so a contact with two matching addresses
    // still gives one row and counts once.
    conditions.push_back(
        "(crv_user.first_name || ' ' || crv_user.last_name LIKE ? OR crv_user.primary_email_address LIKE ? "
        "OR crv_user.crv_id IN (SELECT email_account_crv_user_id FROM email_account "
        "WHERE email_account_email LIKE ?))");
    // One copy for each of the three placeholders above: " ann " is bound three times as "%ann%".
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
}

std::string Where(const std::vector<std::string>& conditions) {
    // An empty list gives an empty string, so the query then runs without a WHERE. Two conditions
    // a and b give " WHERE a AND b".
    std::string out;
    for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
}

// The conditions of the list and the total by status.
ContactsWhere ByType(int64_t ownerId, const std::string& status, const ContactParams& params) {
    ContactsWhere w;
    w.Conditions.push_back("friendship.user_id = ?");
    w.Args.emplace_back(ownerId);
    // An empty status stands for the ordinary contacts: "friend" and any other text the cloud
    // gave, with the three special states left out. This branch has no placeholder and so adds no
    // argument.
    if (status.empty()) {
        w.Conditions.push_back("friendship.friendship_status NOT IN ('invited', 'requested', 'blocked')");
    } else {
        w.Conditions.push_back("friendship.friendship_status = ?");
        w.Args.emplace_back(status);
    }
    AddSearch(params, w.Conditions, w.Args);
    if (auto crvId = Value(params, "crv_id"); !crvId.empty()) {
        w.Conditions.push_back("crv_user.crv_id = ?");
        w.Args.emplace_back(crvId);
    }
    if (auto email = Value(params, "email"); !email.empty()) {
        w.Conditions.push_back(
            "crv_user.crv_id IN (SELECT email_account_crv_user_id FROM email_account WHERE email_account_email = ?)");
        w.Args.emplace_back(email);
    }
    return w;
}

// Counts over the same join as the list, so a relation counts only when the user it points to has
// a row. A failure is logged and gives 0, which the caller can't tell from a real zero.
int64_t CountWhere(const ContactsWhere& w) {
    auto total = db::Scalar(std::string("SELECT COUNT(*) AS total") + kJoin + Where(w.Conditions), w.Args);
    if (!total) {
        logs::Error("contact count failed", total.error());
        return 0;
    }
    return total->AsInt();
}

}  // namespace

std::vector<UserContact> GetUserContactsByType(int64_t ownerId, const std::string& status,
                                               const ContactParams& params) {
    ContactsWhere w = ByType(ownerId, status, params);
    std::string sql = std::string(kContactColumns) + kJoin + Where(w.Conditions);
    // Only the three known names order the list: the column is never taken
    // from the request.
    static const std::map<std::string, std::string> orderColumns = {
        {"first_name", "crv_user.first_name"},
        {"last_name", "crv_user.last_name"},
        {"email", "crv_user.primary_email_address"},
    };
    // An unknown or missing "order_by" adds no ORDER BY at all, and the rows then come in whatever
    // order the store gives. Any direction other than exactly "desc" sorts ascending.
    if (auto order = orderColumns.find(Value(params, "order_by")); order != orderColumns.end())
        sql += " ORDER BY " + order->second + (Value(params, "order_dir") == "desc" ? " DESC" : " ASC");
    sql += " LIMIT ? OFFSET ?";
    const std::string limit = Value(params, "limit"), offset = Value(params, "limitstart");
    // The window's two arguments go in last because their placeholders end the statement. An
    // absent "limit" takes the configured page size, while a text such as "abc" becomes 0 and
    // gives an empty list.
    w.Args.emplace_back(limit.empty() ? conf::Configuration.ContactPageSize : framework::SaturatedDecimalOrZero(limit));
    w.Args.emplace_back(offset.empty() ? 0 : framework::SaturatedDecimalOrZero(offset));

    auto rows = orm::QueryRecords<UserContact>(sql, w.Args);
    if (!rows) {
        logs::Error("contact list failed", rows.error());
        return {};
    }
    // Addresses and sites are looked up by the contact's cloud id as the relation holds it, not by
    // the local id. Both lookups run for each row, so the work grows with the page size.
    for (auto& row : *rows) {
        row.Emails = GetAllEmailAccountAddressesByCrvId(row.ServerFriendUserId);
        row.SocialMedias = GetAllSocialMediaByCrvId(row.ServerFriendUserId);
    }
    return std::move(*rows);
}

int64_t GetTotalUserContactsByType(int64_t ownerId, const std::string& status, const ContactParams& params) {
    return CountWhere(ByType(ownerId, status, params));
}

ContactsWhere getContactsWhere(const ContactParams& params) {
    ContactsWhere w;
    const std::pair<const char*, const char*> equal[] = {
        {"user_id", "friendship.user_id = ?"},
        {"friendship_status", "friendship.friendship_status = ?"},
        {"trust_level", "friendship.trust_level = ?"},
    };
    // Each condition is added together with its argument, so a key with an empty value leaves out
    // both and the positions still match.
    for (const auto& [key, condition] : equal) {
        if (auto value = Value(params, key); !value.empty()) {
            w.Conditions.push_back(condition);
            w.Args.emplace_back(value);
        }
    }
    AddSearch(params, w.Conditions, w.Args);
    return w;
}

int64_t GetTrustedContactsTotal(ContactParams& params, const std::string& level) {
    // The value stays in the caller's set after the call. With only "user_id" set besides it, the
    // count takes in relations of every status, blocked ones too.
    params["trust_level"] = level;
    return CountWhere(getContactsWhere(params));
}

int64_t GetRequestedContactsTotal(int64_t /*ownerId*/, ContactParams& params) {
    // An empty value switches the trust filter off; otherwise the level left by an earlier trust
    // count would still narrow this one. The "requested" status stays in the set afterwards.
    params["trust_level"] = "";
    params["friendship_status"] = "requested";
    return CountWhere(getContactsWhere(params));
}

orm::Json GetContactCounters(int64_t ownerId, ContactParams& params) {
    orm::Json meta = orm::Json::object();
    // The two trust counts must run before the requested count. That one leaves
    // "friendship_status" as "requested" in the shared set, and a trust count after it would see
    // only requested relations.
    meta["fully_trusted"] = GetTrustedContactsTotal(params, "full");
    meta["mostly_trusted"] = GetTrustedContactsTotal(params, "partial");
    meta["requested"] = GetRequestedContactsTotal(ownerId, params);
    return meta;
}

std::vector<MutualContact> GetMutualContacts(int64_t ownerId, int64_t contactId) {
    // Both subqueries read relations in the direction owner to contact, so the second one depends
    // on the rows stored from the contact to its own contacts. If the owner's friends are 5 and 7
    // and the contact's are 7 and 9, the result is user 7.
    static const std::string sql =
        "SELECT id, crv_id, first_name, last_name, primary_email_address FROM crv_user "
        "WHERE id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend') "
        "AND id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend')";
    auto rows = orm::QueryRecords<MutualContact>(sql, {ownerId, contactId});
    return rows ? std::move(*rows) : std::vector<MutualContact>{};
}

std::map<std::string, UserContact> GetEmailSendersDetails(int64_t userId, const std::vector<std::string>& addresses) {
    std::map<std::string, UserContact> found;
    // Bounded lists of bound values, far below the store's limit.
    constexpr size_t kChunk = 500;
    // 1200 addresses are read in rounds of 500, 500 and 200; an empty list runs no query.
    for (size_t from = 0; from < addresses.size(); from += kChunk) {
        const size_t n = std::min(kChunk, addresses.size() - from);
        db::Params args(addresses.begin() + static_cast<std::ptrdiff_t>(from),
                        addresses.begin() + static_cast<std::ptrdiff_t>(from + n));
        // The users owning a mail account of each address...
        const std::string marks = db::InPlaceholders(args);
        auto owners = db::Query(
            "SELECT email_account_email, email_account_crv_user_id FROM email_account "
            "WHERE email_account_email IN (" +
                marks + ")",
            args);
        // A failed or empty round is skipped alone, and matches from the other rounds are kept.
        if (!owners || owners->rows.empty()) continue;
        // ...that are contacts of the user.
        db::Params ids;
        for (const auto& row : owners->rows) ids.push_back(row[1]);
        // The marks are made before the user id joins the list, because they must cover the cloud
        // ids only. The user id then goes to the front, as its placeholder comes first in the
        // statement.
        const std::string idMarks = db::InPlaceholders(ids);
        ids.insert(ids.begin(), userId);
        auto contacts =
            orm::QueryRecords<UserContact>(std::string(kContactColumns) + kJoin +
                                               " WHERE friendship.user_id = ? AND crv_user.crv_id IN (" + idMarks + ")",
                                           ids);
        if (!contacts) continue;
        // The pointers refer to elements of this round's contacts, so that vector must not change
        // while the map is in use. The result receives copies and outlives it.
        std::map<int64_t, const UserContact*> byCrvId;
        for (const auto& c : *contacts) byCrvId.emplace(c.CrvId, &c);
        // An address may have several owners, and emplace keeps the first one that is a contact.
        // If cloud ids 40 and 41 both own it and only 41 is a contact, 41 is returned.
        for (const auto& row : owners->rows) {
            auto contact = byCrvId.find(row[1].AsInt());
            if (contact != byCrvId.end()) found.emplace(row[0].AsText(), *contact->second);
        }
    }
    return found;
}

std::optional<UserContact> GetEmailSenderDetails(int64_t userId, const std::string& address) {
    // With a single address asked for, the first entry of the map is the answer.
    auto found = GetEmailSendersDetails(userId, {address});
    if (found.empty()) return std::nullopt;
    return std::move(found.begin()->second);
}

void BroadcastContactResponse(websocket_service::Hub& hub, const CrvUser& contact, int64_t signedInCrvId) {
    logs::Debug("BroadcastContactResponse.exec", contact.CrvId);
    if (signedInCrvId <= 0) return;
    // The caller passes a cloud id, but relations are keyed by local ids, so the user's own row is
    // needed first.
    auto owner = GetCrvUserByCrvId(signedInCrvId);
    if (!owner) return;
    ContactParams params{{"user_id", std::to_string(owner->Id)}};
    // The counters leave "trust_level" and "friendship_status" behind in the set. The list below
    // reads neither, as it takes its status from its own argument.
    orm::Json meta = GetContactCounters(owner->Id, params);
    params["crv_id"] = std::to_string(contact.CrvId);
    orm::Json contacts = orm::Json::array();
    // The entry appears only when the relation's status equals the contact's CrvUserStatus. If
    // they differ, "contacts" is empty and the push still goes out with the counters.
    for (const auto& entry : GetUserContactsByType(owner->Id, contact.CrvUserStatus, params))
        contacts.push_back(orm::Json(entry));
    orm::Json data = orm::Json::object();
    data["contacts"] = std::move(contacts);
    data["meta"] = std::move(meta);
    websocket_service::BroadcastContactResponse(hub, signedInCrvId, std::move(data));
}

}  // namespace models
