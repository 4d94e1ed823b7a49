/*
 * Serves two developer probes of a Google account. The mailbox probe takes the IMAP address from
 * the "google" record, dials, logs in, lists the folders to the log and logs out. The token probe
 * finds the settings row of an account the user owns, trades its refresh token for a new token and
 * writes that back. A connection handed out by the functions here belongs to the caller, who has
 * to log it out.
 */
#include "models/mail/oauth.hpp"

#include <algorithm>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"

namespace models {

namespace {

// The account's settings row when the account belongs to the user; none for
// a missing account, another user's account or an account without settings.
std::optional<EmailSettings> OwnSettings(int64_t crvUserId, int64_t emailAccountId) {
    // Zero or a negative id selects the user's primary account.
    auto account = emailAccountId > 0 ? GetEmailAccountById(emailAccountId) : GetPrimaryEmailAccount(crvUserId);
    // The owner is compared on both roads, the primary account included. User 0 is refused
    // outright, so an account row with owner 0 can never match.
    if (!account || crvUserId == 0 || account->EmailAccountCrvUserId != crvUserId) return std::nullopt;
    auto settings = GetEmailSettingsByEmailAccountId(account->Id);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

}  // namespace

ServiceProvider GetOAuth2Conf(const std::string& key) {
    ServiceProvider provider;
    provider.ProviderName = key;
    if (key != "google") return provider;
    // A missing configuration becomes an empty one, so the record is still filled and no error is
    // raised here.
    auto config = oauth2utils::GetConfig("google").value_or(oauth2utils::Config{});
    // The minimum keeps resize from growing the list: five scopes become two, while one stays one
    // instead of gaining an empty second.
    config.Scopes.resize(std::min<std::size_t>(config.Scopes.size(), 2));
    provider.Oauth2Config = std::move(config);
    provider.RedirectUrl = conf::Configuration.Oauth.Google.AuthorizedCallbackUrl;
    provider.ImapHost = conf::Configuration.Oauth.Google.ImapHost;
    return provider;
}

framework::Result<ServiceProvider> GetClientToken(framework::HttpClient& http, const framework::Clock& clock,
                                                  ServiceProvider provider) {
    auto token = oauth2utils::GetClientAccessToken(http, clock, provider.ProviderName,
                                                   provider.Oauth2Token.value_or(oauth2utils::Token{}));
    if (!token) return framework::Fail(token.error());
    // The record was taken by value, so the new token goes into this copy and the caller's own
    // record stays as it was.
    provider.Oauth2Token = std::move(*token);
    return provider;
}

framework::Result<std::unique_ptr<imap::Client>> GetImapClient(const std::shared_ptr<imap::Dialer>& dialer,
                                                               const std::shared_ptr<const framework::Clock>& clock,
                                                               const std::string& address) {
    // Splits at the last colon, so colons inside the host do no harm: "[::1]:993" gives host
    // "[::1]" and port "993".
    auto colon = address.rfind(':');
    if (colon == std::string::npos)
        return framework::Fail("missing port in address " + address, framework::ErrorKind::Invalid);
    imap::ConnectOptions options;
    options.Dialer = dialer;
    options.Clock = clock;
    options.Host = address.substr(0, colon);
    options.Port = address.substr(colon + 1);
    auto connection = imap::Client::Dial(options);
    if (connection) logs::Debug("Connected");
    return connection;
}

framework::Result<std::unique_ptr<imap::Client>> AuthenticateClient(
    const std::shared_ptr<imap::Dialer>& dialer, const std::shared_ptr<const framework::Clock>& clock,
    const std::string& user, const std::string& password, const ServiceProvider& provider) {
    auto connection = GetImapClient(dialer, clock, provider.ImapHost);
    if (!connection) return connection;
    // After a failed login the caller receives only the error and could not close the connection,
    // so it is ended here.
    if (auto login = (*connection)->Login(user, password); !login) {
        (*connection)->Logout();
        return framework::Fail(login.error());
    }
    return connection;
}

std::string GetMailBoxes(imap::Client& connection) {
    logs::Debug("Mailboxes:");
    // The pattern "*" matches folders at every level of the hierarchy, where "%" would stop at the
    // first.
    auto listed = connection.List("", "*");
    if (!listed) {
        logs::Error("LIST failed", listed.error());
        return "Success";
    }
    for (const auto& box : *listed) logs::Debug("* " + box.Name);
    return "Success";
}

framework::Result<std::string> ProbeMailBoxes(const std::shared_ptr<imap::Dialer>& dialer,
                                              const std::shared_ptr<const framework::Clock>& clock) {
    const auto& probe = conf::Configuration.DeveloperProbe;
    auto connection =
        AuthenticateClient(dialer, clock, probe.MailboxAddress, probe.MailboxPassword, GetOAuth2Conf("google"));
    if (!connection) return framework::Fail(connection.error());
    // The text is kept in a variable so that the logout can come before the return.
    std::string result = GetMailBoxes(**connection);
    (*connection)->Logout();
    return result;
}

framework::Result<oauth2utils::Token> RefreshAccountGoogleToken(framework::HttpClient& http,
                                                                const framework::Clock& clock, int64_t crvUserId,
                                                                int64_t emailAccountId) {
    auto settings = OwnSettings(crvUserId, emailAccountId);
    auto token = oauth2utils::GetClientAccessTokenByRefreshToken(http, clock, "google",
                                                                 settings ? settings->RefreshToken : std::string());
    // Without a stored row the refresh token was empty, so no refresh happened.
    if (!token || !settings) return token;
    // The three values belong together: a new access token beside the old expiry would be judged
    // by the wrong time.
    settings->AccessToken = token->AccessToken;
    settings->RefreshToken = token->RefreshToken;
    settings->TokenExpiresAt = token->Expiry;
    // A failed write is only logged, and the caller still receives the refreshed token.
    if (auto stored = UpdateEmailSettingsById(*settings); !stored)
        logs::Error("storing the refreshed token of mail account", settings->EmailAccountId, "failed:", stored.error());
    return token;
}

}  // namespace models
