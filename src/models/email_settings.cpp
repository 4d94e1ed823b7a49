/*
 * Maps the mail server settings record to its table, states which fields a manually entered record
 * must fill, looks up the settings of an account and interprets the security-type texts. The
 * schema from Meta is the single source of the table name and columns. The lookup goes through the
 * generic list query, and the security checks are plain text comparisons that touch no stored
 * state.
 */
#include "models/email_settings.hpp"

#include "framework/text.hpp"

namespace models {

namespace orm = framework::orm;

// The schema is a function-local static: built on the first call, with initialisation that is safe
// across threads, and then shared, so the returned reference stays valid between calls.
const orm::Schema<EmailSettings>& EmailSettings::Meta() {
    using T = EmailSettings;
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

// Each entry pairs a field's name with its member and its rules. The passwords, the incoming
// security type and the OAuth fields have no entry, so leaving them empty does not fail validation
// here, whereas the outgoing security type is required.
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

// Asks for at most one row, filtering by the member name EmailAccountId with the id as decimal
// text (7 becomes "7"). A failed query passes its own error on, so callers can tell it from an
// account without settings.
framework::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId) {
    orm::ListArgs args;
    args.query["EmailAccountId"] = std::to_string(emailAccountId);
    args.limit = 1;
    auto rows = orm::List<EmailSettings>(args);
    if (!rows) return framework::Fail(rows.error());
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

// The length test rejects most other texts before a lower-cased copy is made; 5 is the length of
// "plain" and must change with that constant. "PLAIN" gives true, "plain " with a trailing space
// gives false.
bool ImapSecurityIsPlain(const std::string& securityType) {
    if (securityType.size() != 5) return false;
    return framework::AsciiLower(securityType) == kSecurityPlain;
}

// Case matters here, unlike on the IMAP side: "PLAIN" in both fields of one record counts as plain
// for incoming mail but not for outgoing.
bool SmtpSecurityIsPlain(const std::string& securityType) { return securityType == kSecurityPlain; }

// Also an exact match: "ssl_accept_all" gives true, while "SSL_ACCEPT_ALL", "plain" and an empty
// text give false.
bool SecurityAcceptsAnyCertificate(const std::string& securityType) {
    return securityType == kSecuritySslAcceptAll || securityType == kSecurityStarttlsAcceptAll;
}

}  // namespace models
