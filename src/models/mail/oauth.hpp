#pragma once
// The developer probes of a Google account: refresh and store the OAuth token
// of one of the signed-in user's mail accounts, and log the folder list of
// the probe mailbox (DeveloperProbe.* settings). They share nothing with the
// IMAP engine's pools but its IMAP dialer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "imap/client.hpp"
#include "lib/oauth2utils/config.hpp"
#include "lib/oauth2utils/token.hpp"

namespace models {

// The probes' record of a provider.
struct ServiceProvider {
    std::string ProviderName;
    oauth2utils::Config Oauth2Config;
    oauth2utils::TwitterConfig Oauth1Config;  // empty
    std::string Oauth2AuthorizeUrl;           // empty
    std::string Oauth1AuthorizeUrl;           // empty
    std::string ContactFeedUrl;               // empty
    std::optional<oauth2utils::Token> Oauth2Token;
    std::string RedirectUrl;
    std::string ImapHost;  // host, a colon and the port
};

// The record of "google": the Google client with only its first two scopes
// (mail, contacts), the redirect URL and the Google IMAP server. Any other
// key gives a record with only its name.
ServiceProvider GetOAuth2Conf(const std::string& key);

// The record with a valid token: its own while valid, else one refreshed
// with its refresh token. A record without a token fails with "oauth2: token
// expired and refresh token is not set".
framework::Result<ServiceProvider> GetClientToken(framework::HttpClient& http, const framework::Clock& clock,
                                                  ServiceProvider provider);

// A connection to "host:port" through the engine's IMAP dialer: TLS from the
// first byte, the server's certificate verified ("Connected" logged at debug
// level).
framework::Result<std::unique_ptr<imap::Client>> GetImapClient(const std::shared_ptr<imap::Dialer>& dialer,
                                                               const std::shared_ptr<const framework::Clock>& clock,
                                                               const std::string& address);
// GetImapClient to the record's ImapHost, then LOGIN; the connection is
// logged out again when the login fails.
framework::Result<std::unique_ptr<imap::Client>> AuthenticateClient(
    const std::shared_ptr<imap::Dialer>& dialer, const std::shared_ptr<const framework::Clock>& clock,
    const std::string& user, const std::string& password, const ServiceProvider& provider);
// Logs "Mailboxes:", then LIST "" "*" and "* " with each folder's name, in
// the order the server sent them, at debug level; a failed LIST is logged at
// error level instead. Returns "Success".
std::string GetMailBoxes(imap::Client& connection);

// The mailbox probe: AuthenticateClient with the probe mailbox of the
// settings and the Google record, GetMailBoxes, logout.
framework::Result<std::string> ProbeMailBoxes(const std::shared_ptr<imap::Dialer>& dialer,
                                              const std::shared_ptr<const framework::Clock>& clock);

// The token probe: refreshes the Google token of a mail account of the user
// (emailAccountId; 0: the user's primary account) and stores the new access
// token, refresh token and expiry in the account's settings. An account of
// another user, or one without settings, counts as having no refresh token.
framework::Result<oauth2utils::Token> RefreshAccountGoogleToken(framework::HttpClient& http,
                                                                const framework::Clock& clock, int64_t crvUserId,
                                                                int64_t emailAccountId);

}  // namespace models
