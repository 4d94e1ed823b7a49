/*
 * Keeps the server settings of mail accounts, proves them by logging in to both servers, and
 * registers them with the cloud. The login check works on the record in memory and needs the
 * clear-text passwords from its caller, since the record holds only enciphered ones. Registration
 * works from a row id instead: it reads the row, sends the incoming and then the outgoing server,
 * and writes back just the ids the cloud assigned. Cloud failures end in the log and do not reach
 * the caller.
 */
#include "models/store/email_settings.hpp"

#include "crv_api_sdk/api/email_servers.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/helpers.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/smtp_utils.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<EmailSettings>& EmailSettings::Meta() {
    using T = EmailSettings;
    // Column names here are also used in the hand-written UPDATE of
    // SetEmailSettingsIncomingOutgoingId, so renaming an id column means changing both places.
    static const orm::Schema<T> schema{
        "email_settings",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, EmailAccountId, "email_account_id", "email_account_id", orm::Index),
            ORM_FIELD(T, CrvIncomingId, "crv_incoming_id", "crv_incoming_id"),
            ORM_FIELD(T, CrvOutgoingId, "crv_outgoing_id", "crv_outgoing_id"),
            ORM_FIELD(T, EmailAddress, "email_address", "email_address", orm::Size(128)),
            ORM_FIELD(T, IncomingUsername, "incoming_username", "incoming_username", orm::Size(128)),
            ORM_FIELD(T, IncomingPassword, "incoming_password", "incoming_password", orm::Size(128)),
            ORM_FIELD(T, IncomingServerType, "incoming_server_type", "incoming_server_type", orm::Size(128)),
            ORM_FIELD(T, IncomingServerHost, "incoming_server_host", "incoming_server_host", orm::Size(128)),
            ORM_FIELD(T, IncomingServerPort, "incoming_server_port", "incoming_server_port"),
            ORM_FIELD(T, IncomingSecurityType, "incoming_security_type", "incoming_security_type"),
            ORM_FIELD(T, OutgoingUsername, "outgoing_username", "outgoing_username", orm::Size(128)),
            ORM_FIELD(T, OutgoingPassword, "outgoing_password", "outgoing_password", orm::Size(128)),
            ORM_FIELD(T, OutgoingServerType, "outgoing_server_type", "outgoing_server_type", orm::Size(128)),
            ORM_FIELD(T, OutgoingServerHost, "outgoing_server_host", "outgoing_server_host", orm::Size(128)),
            ORM_FIELD(T, OutgoingServerPort, "outgoing_server_port", "outgoing_server_port"),
            ORM_FIELD(T, OutgoingSecurityType, "outgoing_security_type", "outgoing_security_type"),
            ORM_FIELD(T, IsAuthenticated, "is_authenticated", "is_authenticated"),
            ORM_FIELD(T, UseOauth, "use_oauth", "use_oauth"),
            ORM_FIELD(T, AccessToken, "access_token", "access_token", orm::Size(128)),
            ORM_FIELD(T, RefreshToken, "refresh_token", "refresh_token", orm::Size(128)),
            ORM_FIELD(T, TokenExpiresAt, "token_expires_at", "token_expires_at"),
            ORM_FIELD(T, OauthServiceProvider, "oauth_service_provider", "oauth_service_provider", orm::Size(128)),
            ORM_FIELD(T, FailedLoginAttempt, "failed_login_attempt", "failed_login_attempt"),
        },
    };
    return schema;
}

std::string EmailSettings::TableName() { return Meta().Info().table; }

// Each entry ties a reported field name to a member and its rules. The passwords have no rule
// here; AuthenciateIncomingOutgoingServer tests for their presence itself.
Rules<EmailSettings> EmailSettings::ValidationRules() {
    using T = EmailSettings;
    return {
        {"EmailAddress", &T::EmailAddress, {rule::Email, rule::Required}},
        {"IncomingUsername", &T::IncomingUsername, {rule::Required}},
        {"IncomingServerType", &T::IncomingServerType, {rule::Required}},
        {"IncomingServerHost", &T::IncomingServerHost, {rule::Required}},
        {"IncomingServerPort", &T::IncomingServerPort, {rule::Required}},
        {"OutgoingUsername", &T::OutgoingUsername, {rule::Required}},
        {"OutgoingServerType", &T::OutgoingServerType, {rule::Required}},
        {"OutgoingServerHost", &T::OutgoingServerHost, {rule::Required}},
        {"OutgoingServerPort", &T::OutgoingServerPort, {rule::Required}},
        {"OutgoingSecurityType", &T::OutgoingSecurityType, {rule::Required}},
    };
}

framework::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId) {
    orm::ListArgs args;
    // The filter is keyed by the field name, not the column name, and takes its value as text:
    // account 7 becomes "7".
    args.query["EmailAccountId"] = std::to_string(emailAccountId);
    args.limit = 1;
    auto rows = orm::List<EmailSettings>(args);
    if (!rows) return framework::Fail(rows.error());
    // A successful query without rows is turned into the not-found error, so callers can tell an
    // account without settings from a failed query by the error kind.
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

std::string SecurityTypeFromRemote(std::string_view remote) {
    // Returns one of the two constants, not the caller's spelling: "starttls" is stored as
    // "STARTTLS", while "plain" or an empty text is stored as "SSL". The fallback must stay the
    // TLS value, or a remote source could turn encryption off.
    return framework::EqualsNoCase(remote, kSecurityStarttls) ? kSecurityStarttls : kSecurityTls;
}

// ---- Server check ------------------------------------------------------------

framework::Status EmailSettings::AuthenciateIncomingOutgoingServer(const std::string& incomingPassword,
                                                                   const std::string& outgoingPassword,
                                                                   const std::shared_ptr<imap::Dialer>& imapDialer,
                                                                   const std::shared_ptr<smtp::Dialer>& smtpDialer) {
    // The defaults are written into the record before anything is tested, so they remain there
    // even when the check fails. A record with incoming port 0 and no host returns the error below
    // but now holds port 993.
    if (IncomingServerPort == 0) IncomingServerPort = 993;
    if (OutgoingServerPort == 0) OutgoingServerPort = 587;
    // IncomingPassword and OutgoingPassword are the enciphered members and are tested only for
    // presence; the logins below use the clear-text parameters. The ports need no test here
    // because zero has just been replaced.
    if (IncomingServerHost.empty() || IncomingUsername.empty() || IncomingPassword.empty() ||
        OutgoingServerHost.empty() || OutgoingUsername.empty() || OutgoingPassword.empty())
        return framework::Fail("Not enough information", framework::ErrorKind::Invalid);
    // IMAP goes first, and its error is returned as it is, so a caller sees the SMTP result only
    // after the IMAP login has worked.
    auto checked = ValidateImapServer(IncomingServerPort, IncomingServerHost, IncomingSecurityType, IncomingUsername,
                                      incomingPassword, imapDialer);
    if (!checked) return checked;
    smtp::SendOptions smtpOptions;
    smtpOptions.ConnectWith = smtpDialer;
    return ValidateSMTPServer(OutgoingServerPort, OutgoingServerHost, OutgoingSecurityType, OutgoingUsername,
                              outgoingPassword, smtpOptions);
}

// ---- Cloud registration of the server records -----------------------------------

namespace {

// What the cloud stores about one server, in a shape that serves both directions. It is filled by
// position further down, and type, host and security are all strings, so reordering these members
// would mix up values without a compile error.
struct ServerRecord {
    std::string type;
    std::string host;
    std::string security;
    int64_t port = 0;
    std::string username;
};

// Creates (id 0) or updates the cloud's record; true when a new id was stored in `id`.
bool RegisterServerRecord(framework::HttpClient& http, int64_t& id, const std::string& address, const ServerRecord& r,
                          const std::string& token) {
    // The id is a reference into the caller's settings record and decides the path: nonzero
    // updates that cloud record, zero creates one. A refused update does not fall back to
    // creating, so the stored id is kept.
    if (id != 0) {
        const std::string path = "/email_servers/" + std::to_string(id);
        auto answer =
            crv_api::UpdateEmailServer(http, token, id, address, r.type, r.host, r.security, r.port, r.username);
        // The log entry starts with a null response; only a refusal fills it in on this path.
        lib::ApiResponseLog entry{answer ? "success" : "error", "PUT", path, nullptr, crv_api::StatusOf(answer)};
        if (!answer) entry.Response = crv_api_sdk::ErrorToJson(answer.error());
        lib::LogApiResponse(entry);
        // False even after a successful update, because the result means "a new id must be
        // stored", not "the call worked".
        return false;
    }
    auto answer = crv_api::AddEmailServer(http, token, address, r.type, r.host, r.security, r.port, r.username);
    // Starts as "error" and is changed to "success" only once an answer has arrived, so the
    // refusal branch need not set it.
    lib::ApiResponseLog entry{"error", "POST", "/email_servers", nullptr, crv_api::StatusOf(answer)};
    bool created = false;
    if (!answer) {
        entry.Response = crv_api_sdk::ErrorToJson(answer.error());
    } else {
        entry.Response = crv_api_sdk::ToJson(answer->Value);
        entry.Status = "success";
        id = answer->Value.Id;
        // An answer carrying id 0 does not count as created. Nothing is then written for this
        // server, and the next call takes the create path again.
        created = id != 0;
    }
    lib::LogApiResponse(entry);
    return created;
}

}  // namespace

void SetEmailSettingsIncomingOutgoingId(framework::HttpClient& http, int64_t settingsId, const std::string& address,
                                        const std::string& serverToken) {
    // Reads the row anew, so the cloud receives the stored values and not those of a record the
    // caller may have changed.
    auto settings = GetEmailSettingsById(settingsId);
    if (!settings) {
        logs::Error("email settings not found for the server records", settingsId, settings.error());
        return;
    }
    logs::Debug("email_settings.id", settings->Id);
    logs::Debug("email_settings.IncomingUsername", settings->IncomingUsername);
    logs::Debug("email_settings.CrvIncomingId", settings->CrvIncomingId);
    logs::Debug("email_settings.CrvOutgoingId", settings->CrvOutgoingId);
    const ServerRecord incoming{settings->IncomingServerType, settings->IncomingServerHost,
                                settings->IncomingSecurityType, settings->IncomingServerPort,
                                settings->IncomingUsername};
    const ServerRecord outgoing{settings->OutgoingServerType, settings->OutgoingServerHost,
                                settings->OutgoingSecurityType, settings->OutgoingServerPort,
                                settings->OutgoingUsername};
    // On creation the call writes the new id straight into the local settings record, from which
    // the UPDATE below takes it.
    bool changed = RegisterServerRecord(http, settings->CrvIncomingId, address, incoming, serverToken);
    // The call must stand left of the ||. With "changed || RegisterServerRecord(...)", a newly
    // created incoming record would make the outgoing one be skipped.
    changed = RegisterServerRecord(http, settings->CrvOutgoingId, address, outgoing, serverToken) || changed;
    // When both records already had ids, the calls were plain updates and the row has nothing new
    // to store.
    if (!changed) return;
    // Only the two id columns: the rest of the row may have changed meanwhile
    // (a login counted, a token refreshed).
    auto stored = framework::db::Exec("UPDATE email_settings SET crv_incoming_id = ?, crv_outgoing_id = ? WHERE id = ?",
                                      {settings->CrvIncomingId, settings->CrvOutgoingId, settings->Id});
    if (!stored) logs::Error("server record ids not stored", settings->Id, stored.error());
}

}  // namespace models
