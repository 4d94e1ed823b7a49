#pragma once
// Incoming (IMAP) and outgoing (SMTP) server settings of one mail account
// (table "email_settings"). The record holds enciphered passwords and OAuth
// tokens; it is never answered to the browser as it stands.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/orm.hpp"
#include "models/store/validation.hpp"

namespace imap {
class Dialer;
}
namespace smtp {
class Dialer;
}

namespace models {

struct EmailSettings {
    int64_t Id = 0;
    int64_t EmailAccountId = 0;  // Id of the EmailAccount row; one settings row per account
    int64_t CrvIncomingId = 0;   // cloud id of the incoming server record, 0 until registered
    int64_t CrvOutgoingId = 0;   // cloud id of the outgoing server record, 0 until registered
    std::string EmailAddress;
    std::string IncomingUsername;
    std::string IncomingPassword;    // enciphered to the owner's "password" key pair
    std::string IncomingServerType;  // "imap"
    std::string IncomingServerHost;
    int64_t IncomingServerPort = 0;
    // Free text read by lib::ReadSecurityType; only the one-off server check
    // honours it, the engine's own connections always verify TLS.
    std::string IncomingSecurityType;
    std::string OutgoingUsername;
    std::string OutgoingPassword;    // enciphered like the incoming one
    std::string OutgoingServerType;  // "smtp"
    std::string OutgoingServerHost;
    int64_t OutgoingServerPort = 0;
    // Free text read by lib::ReadSecurityType, for every delivery and check.
    std::string OutgoingSecurityType;
    int64_t IsAuthenticated = 0;  // 1: a server check passed or an OAuth grant was stored
    int64_t UseOauth = 0;         // 1: SASL XOAUTH2 with AccessToken instead of a password
    std::string AccessToken;
    std::string RefreshToken;
    int64_t TokenExpiresAt = 0;        // Unix seconds
    std::string OauthServiceProvider;  // "google", "microsoft" or empty
    int64_t FailedLoginAttempt = 0;

    static const framework::orm::Schema<EmailSettings>& Meta();
    static std::string TableName();
    // Rules of a manually entered record (IsValid).
    static Rules<EmailSettings> ValidationRules();

    // The server check that proves a password account before it is marked
    // authenticated. A zero incoming port becomes 993 and a zero outgoing
    // port 587 in this record (a caller that stores the record afterwards
    // stores them); nothing is stored here. Fails with "Not enough
    // information" (kind Invalid, no server contacted) unless both hosts,
    // ports, user names and enciphered passwords are set (every OAuth account
    // fails so); then logs in to the IMAP server (ValidateImapServer) with
    // `incomingPassword` and to the SMTP server (ValidateSMTPServer) with
    // `outgoingPassword`: the clear texts of IncomingPassword and
    // OutgoingPassword, which the caller has (from the request that set them,
    // or from the engine's MailPasswordKeeper). The first failure is returned
    // unchanged; the SMTP server is not contacted when the IMAP check fails.
    // `imapDialer` opens the IMAP connection, `smtpDialer` the SMTP one
    // (null: a smtp::TcpDialer).
    framework::Status AuthenciateIncomingOutgoingServer(const std::string& incomingPassword,
                                                        const std::string& outgoingPassword,
                                                        const std::shared_ptr<imap::Dialer>& imapDialer,
                                                        const std::shared_ptr<smtp::Dialer>& smtpDialer);
};

// AddEmailSettings, GetEmailSettingsById, GetAllEmailSettings,
// GetAllEmailSettingsTotal, UpdateEmailSettingsById, DeleteEmailSettings.
ORM_DATA_ACCESS(EmailSettings)

// The first row whose EmailAccountId equals the id; the not-found error when
// the account has no settings.
framework::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId);

// The two security types a remote source can set: TLS from the first byte (SMTP: on
// port 465, STARTTLS elsewhere) and STARTTLS, both with the certificate
// verified.
inline constexpr const char* kSecurityTls = "SSL";
inline constexpr const char* kSecurityStarttls = "STARTTLS";

// The security type stored for one named by a source the user did not
// choose (a provider's autoconfig document, a server record of the cloud):
// "STARTTLS" in any letter case stays kSecurityStarttls, and everything else
// ("SSL", "plain", the accept-all types, unknown or empty text) becomes
// kSecurityTls. Only a request of the user may switch TLS off or accept any
// certificate.
std::string SecurityTypeFromRemote(std::string_view remote);

// Makes the cloud's two server records of an address match the settings row
// `settingsId` (incoming first, then outgoing; each call independent of the
// other): a record whose id the row holds (CrvIncomingId, CrvOutgoingId) is
// updated, a missing one (id 0) is created and its new id stored in the row
// (one update of the row for both). Every cloud call is followed by one
// LogApiResponse record; a refusal or a failed store is only logged. The
// cloud calls carry `serverToken`: the request's own cloud token, or the
// current session's for background work. A missing row is logged and
// nothing is sent.
void SetEmailSettingsIncomingOutgoingId(framework::HttpClient& http, int64_t settingsId, const std::string& address,
                                        const std::string& serverToken);

}  // namespace models
