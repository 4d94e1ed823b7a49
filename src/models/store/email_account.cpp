/*
 * Keeps the mail accounts of local users in the email_account table and shapes them as JSON. The
 * schema drives the generic insert, read, list, update and delete, while the summary and address
 * queries spell out table and column names in SQL, so a renamed column has to change in both
 * places. Server settings live in rows of their own, found through the account's local id and
 * merged in at read time; an account without them gets defaults instead of an error. Functions
 * returning a Result or Status pass database errors on, whereas those returning plain vectors
 * answer with what they have so far.
 */
#include "models/store/email_account.hpp"

#include "framework/db.hpp"
#include "lib/helpers.hpp"
#include "models/store/email_settings.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;
using Json = nlohmann::ordered_json;

// The schema is a function-local static: built on the first call, with initialisation that is safe
// across threads, and shared by reference afterwards.
const orm::Schema<EmailAccount>& EmailAccount::Meta() {
    using T = EmailAccount;
    static const orm::Schema<T> schema{
        "email_account",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, EmailAccountCrvEmailAccountId, "email_account_crv_email_account_id",
                      "email_account_crv_email_account_id"),
            ORM_FIELD(T, EmailAccountEmail, "email_account_email", "email_account_email", orm::Size(128) | orm::Index),
            ORM_FIELD(T, EmailAccountCrvUserId, "email_account_crv_user_id", "email_account_crv_user_id", orm::Index),
            ORM_FIELD(T, EmailAccountPersonalString, "email_account_personal_string", "email_account_personal_string",
                      orm::Size(128)),
            ORM_FIELD(T, EmailAccountEmailSignature, "email_account_email_signature", "email_account_email_signature",
                      orm::Size(128)),
            ORM_FIELD(T, EmailAccountIsPrimary, "email_account_is_primary", "email_account_is_primary"),
            ORM_FIELD(T, EmailAccountEnabled, "email_account_enabled", "email_account_enabled"),
        },
    };
    return schema;
}

std::string EmailAccount::TableName() { return Meta().Info().table; }

namespace {

// Turns a missing domain into an empty string, so the "domain" entries built from it are present
// for a malformed address too.
std::string DomainOf(const std::string& address) {
    auto domain = lib::GetDomainFromEmailAddress(address);
    return domain ? *domain : std::string();
}

// Gives GetJson and GetSimpleJson the same leading keys. The JSON type keeps insertion order, so
// the order of these assignments is the order of the output. EmailAccountSummary::ToJson writes
// the same keys by hand and needs the same edit when one is added here.
void PutAccountKeys(Json& out, const EmailAccount& a) {
    out["id"] = a.Id;
    out["email_account_crv_email_account_id"] = a.EmailAccountCrvEmailAccountId;
    out["email_account_email"] = a.EmailAccountEmail;
    out["email_account_crv_user_id"] = a.EmailAccountCrvUserId;
    out["email_account_personal_string"] = a.EmailAccountPersonalString;
    out["email_account_email_signature"] = a.EmailAccountEmailSignature;
    out["email_account_is_primary"] = a.EmailAccountIsPrimary;
    out["email_account_enabled"] = a.EmailAccountEnabled;
    out["domain"] = DomainOf(a.EmailAccountEmail);
}

}  // namespace

// Nests the server settings under "settings" and queries the database on each call. No password is
// copied into the result.
Json EmailAccount::GetJson() const {
    Json out = Json::object();
    PutAccountKeys(out, *this);
    Json settings = Json::object();
    // Text rather than a number, and the same whether or not a settings row is found.
    settings["id"] = "0";
    auto s = GetEmailSettingsByEmailAccountId(Id);
    if (s) {
        settings["incoming_username"] = s->IncomingUsername;
        settings["incoming_server_type"] = s->IncomingServerType;
        settings["incoming_server_host"] = s->IncomingServerHost;
        settings["incoming_server_port"] = s->IncomingServerPort;
        settings["incoming_security_type"] = s->IncomingSecurityType;
        settings["outgoing_username"] = s->OutgoingUsername;
        settings["outgoing_server_type"] = s->OutgoingServerType;
        settings["outgoing_server_host"] = s->OutgoingServerHost;
        settings["outgoing_server_port"] = s->OutgoingServerPort;
        settings["outgoing_security_type"] = s->OutgoingSecurityType;
        settings["oauth_service_provider"] = s->OauthServiceProvider;
        settings["use_oauth"] = s->UseOauth;
    } else {
        // Writes the same keys as the branch above, so a reader finds the full set for an account
        // without settings. use_oauth is set apart because its default is a number, not text.
        for (const char* key :
             {"incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
              "incoming_security_type", "outgoing_username", "outgoing_server_type", "outgoing_server_host",
              "outgoing_server_port", "outgoing_security_type", "oauth_service_provider"})
            settings[key] = "";
        settings["use_oauth"] = 0;
    }
    out["settings"] = std::move(settings);
    return out;
}

// The flat form: two settings values sit beside the account's own keys instead of in a nested
// object.
Json EmailAccount::GetSimpleJson() const {
    Json out = Json::object();
    PutAccountKeys(out, *this);
    // Defaults go in before the lookup, so both keys exist without a settings row; when one is
    // found, the assignments below replace the values in place and the key order stays.
    out["is_authenticated"] = 0;
    out["oauth_service_provider"] = "";
    if (auto s = GetEmailSettingsByEmailAccountId(Id)) {
        out["is_authenticated"] = s->IsAuthenticated;
        out["oauth_service_provider"] = s->OauthServiceProvider;
    }
    return out;
}

// Yields the same keys in the same order as GetSimpleJson, but from values already gathered, so it
// needs no database access.
Json EmailAccountSummary::ToJson() const {
    Json out = Json::object();
    out["id"] = Id;
    out["email_account_crv_email_account_id"] = EmailAccountCrvEmailAccountId;
    out["email_account_email"] = EmailAccountEmail;
    out["email_account_crv_user_id"] = EmailAccountCrvUserId;
    out["email_account_personal_string"] = EmailAccountPersonalString;
    out["email_account_email_signature"] = EmailAccountEmailSignature;
    out["email_account_is_primary"] = EmailAccountIsPrimary;
    out["email_account_enabled"] = EmailAccountEnabled;
    out["domain"] = Domain;
    out["is_authenticated"] = IsAuthenticated;
    out["oauth_service_provider"] = OauthServiceProvider;
    return out;
}

// Found by the JSON library through argument-dependent lookup, which also lets whole vectors of
// summaries convert.
void to_json(Json& out, const EmailAccountSummary& summary) { out = summary.ToJson(); }
// The plain json type is distinct from the ordered one and needs its own overload; it sorts its
// keys, so the order set in ToJson is lost here.
void to_json(nlohmann::json& out, const EmailAccountSummary& summary) { out = summary.ToJson(); }

// ---- Data access -------------------------------------------------------------

framework::Result<int64_t> AddEmailAccount(EmailAccount& account) { return orm::Insert(account); }

framework::Result<EmailAccount> GetEmailAccountById(int64_t id) { return orm::Read<EmailAccount>(id); }

framework::Result<std::vector<orm::Json>> GetAllEmailAccount(const orm::QueryMap& query,
                                                             const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& sortby,
                                                             const std::vector<std::string>& order, int64_t offset,
                                                             int64_t limit) {
    return orm::ListValues<EmailAccount>({query, fields, sortby, order, offset, limit});
}

framework::Status UpdateEmailAccountById(const EmailAccount& account) { return orm::Update(account); }

// The account row goes first: if that fails, the error is returned and the settings stay
// untouched. The settings can still be found afterwards because they are looked up by account id.
// A failure to delete them is ignored, and the call still reports success.
framework::Status DeleteEmailAccount(int64_t id) {
    if (auto gone = orm::Delete<EmailAccount>(id); !gone) return gone;
    if (auto settings = GetEmailSettingsByEmailAccountId(id)) (void)DeleteEmailSettings(settings->Id);
    return {};
}

framework::Result<EmailAccount> GetPrimaryEmailAccount(int64_t crvUserId) {
    orm::ListArgs args;
    // Filters name the struct's members, not the table's columns, and take their values as text.
    args.query = {{"EmailAccountCrvUserId", std::to_string(crvUserId)}, {"EmailAccountIsPrimary", "1"}};
    args.limit = 1;
    auto rows = orm::List<EmailAccount>(args);
    if (!rows) return framework::Fail(rows.error());
    // A user without a primary account gives the not-found error, which callers can tell apart
    // from a failed query passed on above.
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

// Lists a user's accounts with the primary one first; an empty address means no filter. Each
// account costs one more settings lookup, so three accounts take four queries. A failed query
// gives an empty list, just like a user without accounts.
std::vector<EmailAccountSummary> GetAllEmailAccountSummary(int64_t crvUserId, const std::string& address) {
    std::string sql =
        "SELECT email_account.* FROM email_account email_account "
        "WHERE email_account.email_account_crv_user_id = ?";
    db::Params params{crvUserId};
    if (!address.empty()) {
        sql += " AND email_account.email_account_email = ?";
        // Appended together with its placeholder: parameters bind by position, user id first, then
        // address.
        params.emplace_back(address);
    }
    sql += " ORDER BY email_account.email_account_is_primary DESC";
    auto rows = orm::QueryRecords<EmailAccount>(sql, params);
    std::vector<EmailAccountSummary> out;
    if (!rows) return out;
    for (const auto& a : *rows) {
        EmailAccountSummary s;
        s.Id = a.Id;
        s.EmailAccountCrvEmailAccountId = a.EmailAccountCrvEmailAccountId;
        s.EmailAccountEmail = a.EmailAccountEmail;
        s.EmailAccountCrvUserId = a.EmailAccountCrvUserId;
        s.EmailAccountPersonalString = a.EmailAccountPersonalString;
        s.EmailAccountEmailSignature = a.EmailAccountEmailSignature;
        s.EmailAccountIsPrimary = a.EmailAccountIsPrimary;
        s.EmailAccountEnabled = a.EmailAccountEnabled;
        s.Domain = DomainOf(a.EmailAccountEmail);
        if (auto settings = GetEmailSettingsByEmailAccountId(a.Id)) {
            s.IsAuthenticated = settings->IsAuthenticated;
            s.OauthServiceProvider = settings->OauthServiceProvider;
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::map<std::string, std::string>> GetAllEmailAccountAddressesByCrvId(int64_t crvUserId) {
    std::vector<std::map<std::string, std::string>> out;
    // The user's primary address from the local user record (table of the
    // cloud identity store); no row, or no such table yet, gives none.
    std::string primary;
    if (auto p = db::Scalar("SELECT primary_email_address FROM crv_user WHERE crv_id = ? LIMIT 1", {crvUserId}))
        primary = p->AsText();
    if (!primary.empty()) out.push_back({{"email_address", primary}, {"domain", DomainOf(primary)}});
    // Leaving out the primary keeps it from being listed twice. With no primary known the
    // comparison is against an empty string, so every account with a non-empty address is
    // returned.
    auto rows = orm::QueryRecords<EmailAccount>(
        "SELECT * FROM email_account WHERE email_account_crv_user_id = ? AND email_account_email != ?",
        {crvUserId, primary});
    // If this query fails, the primary address found earlier is still returned.
    if (!rows) return out;
    for (const auto& a : *rows)
        out.push_back({{"email_address", a.EmailAccountEmail}, {"domain", DomainOf(a.EmailAccountEmail)}});
    return out;
}

}  // namespace models
