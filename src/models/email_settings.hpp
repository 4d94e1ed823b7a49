#pragma once
// Incoming (IMAP) and outgoing (SMTP) server settings of one mail account
// (table "email_settings"). The record holds enciphered passwords and OAuth
// tokens; it is never answered to the browser as it stands.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "framework/orm.hpp"
#include "models/validation.hpp"

namespace models {

struct EmailSettings {
    int64_t Id = 0;
    int64_t EmailAccountId = 0;  // Id of the EmailAccount row; one settings row per account
    int64_t CrvIncomingId = 0;   // cloud id of the incoming server record, 0 until registered
    int64_t CrvOutgoingId = 0;   // cloud id of the outgoing server record, 0 until registered
    std::string EmailAddress;
    std::string IncomingUsername;
    std::string IncomingPassword;  // enciphered to the owner's "password" key pair
    std::string IncomingServerType;  // "imap"
    std::string IncomingServerHost;
    int64_t IncomingServerPort = 0;
    // Free text; only "plain" (any case, IMAP check), "ssl_accept_all" and
    // "starttls_accept_all" have a meaning of their own.
    std::string IncomingSecurityType;
    std::string OutgoingUsername;
    std::string OutgoingPassword;  // enciphered like the incoming one
    std::string OutgoingServerType;  // "smtp"
    std::string OutgoingServerHost;
    int64_t OutgoingServerPort = 0;
    // Free text; exactly "plain" means no TLS, "ssl_accept_all" and
    // "starttls_accept_all" accept any certificate, anything else verifies it.
    std::string OutgoingSecurityType;
    int64_t IsAuthenticated = 0;  // 1: a server check passed or an OAuth grant was stored
    int64_t UseOauth = 0;         // 1: SASL XOAUTH2 with AccessToken instead of a password
    std::string AccessToken;
    std::string RefreshToken;
    int64_t TokenExpiresAt = 0;  // Unix seconds
    std::string OauthServiceProvider;  // "google", "microsoft" or empty
    int64_t FailedLoginAttempt = 0;

    static const framework::orm::Schema<EmailSettings>& Meta();
    static std::string TableName();
    // Rules of a manually entered record (IsValid).
    static Rules<EmailSettings> ValidationRules();
};

// AddEmailSettings, GetEmailSettingsById, GetAllEmailSettings,
// GetAllEmailSettingsTotal, UpdateEmailSettingsById, DeleteEmailSettings.
ORM_DATA_ACCESS(EmailSettings)

// The first row whose EmailAccountId equals the id; the not-found error when
// the account has no settings.
framework::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId);

// Security-type texts with a meaning of their own.
inline constexpr const char* kSecurityPlain = "plain";
inline constexpr const char* kSecuritySslAcceptAll = "ssl_accept_all";
inline constexpr const char* kSecurityStarttlsAcceptAll = "starttls_accept_all";

// IMAP side of a one-off server check: "plain" in any letter case means no TLS.
bool ImapSecurityIsPlain(const std::string& securityType);
// SMTP side: exactly "plain" means no TLS.
bool SmtpSecurityIsPlain(const std::string& securityType);
// Either side: any server certificate is accepted.
bool SecurityAcceptsAnyCertificate(const std::string& securityType);

}  // namespace models
