#pragma once
// Provider auto-configuration: a mail address's IMAP and SMTP servers looked
// up in the public mail-provider autoconfiguration database (format 1.1, the
// one Thunderbird uses), and the two set-ups built on it, which store the
// account's EmailSettings row:
//   - a password account: the password enciphered, both servers proved with it;
//   - an OAuth account: the grant's tokens stored, the cloud's server records
//     registered; also how the IMAP pool stores a refreshed token.
//
// The document is outside input. What it may set: host names, ports and
// whether a server speaks STARTTLS. What it may not: switch TLS off or make
// the program accept any certificate; its socket types are mapped with
// SecurityTypeFromRemote (email_settings.hpp). The mail domain is checked as
// a host name before it becomes part of the lookup URL.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "lib/oauth2utils/token.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

class MailPasswordKeeper;

// One "incomingServer" or "outgoingServer" element of the document.
struct IncomingOutgoingServer {
    std::string Type;  // attribute "type": the set-ups look for "imap" and "smtp"
    std::string Hostname;
    std::string Port;            // decimal text
    std::string SocketType;      // "SSL", "STARTTLS", "plain" as the document says
    std::string Username;        // a template of the database; not used
    std::string Authentication;  // not used
};

// The element "emailProvider".
struct EmailProvider {
    std::string Id;
    std::vector<std::string> Domain;
    std::vector<IncomingOutgoingServer> IncomingServer;  // in document order
    std::vector<IncomingOutgoingServer> OutgoingServer;
};

// The root element "clientConfig".
struct EmailDomainInfoResult {
    std::string Version;
    EmailProvider Provider;
};

// The lookup's result: the keys "incoming" and "outgoing", each the server
// found or an empty record.
using EmailProviderConfig = std::map<std::string, IncomingOutgoingServer>;

// Reads a document; the parser's error (kind Invalid) for text that is not
// XML or whose root element is not "clientConfig". Element texts are trimmed.
framework::Result<EmailDomainInfoResult> ParseEmailDomainInfo(std::string_view xml);

// Whether the text is a host name: labels of ASCII letters, digits and "-"
// (not first or last), 1 to 63 characters each, joined by ".", 253 at most.
bool IsMailDomainName(std::string_view domain);

// The database's answer for a mail domain: an HTTPS GET of
// ThunderbirdAutoconfigUrl followed by the domain in lower case (checked with
// IsMailDomainName and escaped; else "Invalid mail domain", kind Invalid, and
// nothing is sent), through the engine's HTTP client with a connect and a
// total time-out and a bound on the answer. "incoming" is the first incoming
// server of type exactly "imap", "outgoing" the first outgoing server of type
// exactly "smtp", whose port "465" is replaced by "587" (its socket type
// kept). Errors: the transport's, "Could not found the info" for any status
// but 200, the parser's.
framework::Result<EmailProviderConfig> GetEmailProviderConfig(framework::HttpClient& http, const std::string& domain);

// The text shown when the lookup of a password set-up fails.
inline constexpr const char* kAutoConfigureFailed =
    "We were unable to auto-configure your email account. Manually configure your incoming and outgoing server "
    "settings";

// The set-up of a password account for the owner `crvUserId` (the account's
// address is the one used, so a caller may pass a copy with another address):
// a new settings record for the account with the address as both user names,
// the password enciphered for both servers (by the engine's mail-password
// keeper, which holds it from then on) and the servers of the lookup. The
// cloud record ids of an existing row are kept, so that its records are
// updated and not made again; nothing else of it is carried over. The record
// is checked with the clear password (AuthenciateIncomingOutgoingServer) and
// stored in either case
// (over the existing row, else as a new one) with IsAuthenticated 1 or 0 and
// a zero failed-login counter. Returns the row's id, or the error:
// the enciphering error, "Invalid Email" (not one "@"), kAutoConfigureFailed
// (the lookup failed; nothing stored), the store's error, or
// EmailAccountSetupErrorMessage of the configuration when the check failed
// (kind Unauthorized; the check's own error is only logged). The IMAP check
// connects through the engine's IMAP dialer, the SMTP check through
// `smtpDialer` (null: a smtp::TcpDialer).
framework::Result<int64_t> AutoConfigureNonOauthEmailSettings(framework::HttpClient& http,
                                                              MailPasswordKeeper& passwords,
                                                              const std::shared_ptr<imap::Dialer>& imapDialer,
                                                              const EmailAccount& account, const std::string& password,
                                                              int64_t crvUserId,
                                                              const std::shared_ptr<smtp::Dialer>& smtpDialer);

// The set-up of an OAuth account from a grant of `provider` ("google",
// "microsoft"): the existing row (or a new record) with UseOauth 1,
// IsAuthenticated 1, the address, `login` as both user names, the grant's
// tokens (a grant without a refresh token keeps the stored one), the
// provider, a zero failed-login counter and the servers of the lookup (of
// Google's or Microsoft's consumer mail domain for those providers, else of
// the login's domain); the passwords and cloud ids of a stored row stay. The
// row is stored and then its server records are registered with the cloud
// (SetEmailSettingsIncomingOutgoingId with `serverToken`). Returns the row's
// id, or the error: "Invalid Email", the lookup's error or the store's error;
// nothing is stored after a failed lookup.
framework::Result<int64_t> AutoConfigureOauthEmailSettings(framework::HttpClient& http, const std::string& provider,
                                                           const oauth2utils::Token& token, const std::string& login,
                                                           const EmailAccount& account, const std::string& serverToken);

// The program's store of a refreshed token (an OauthTokenStore: start-up
// gives it to the engine for the mail logins): AutoConfigureOauthEmailSettings
// (with the stored incoming user name and the current session's cloud token);
// when that fails the token columns are still written, so a rotated refresh
// token is never lost.
framework::Status StoreRefreshedTokenBySetUp(framework::HttpClient& http, const std::string& provider,
                                             const RefreshedOauthToken& token, const std::string& username,
                                             const EmailAccount& account);

}  // namespace models
