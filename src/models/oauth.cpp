/*
 * Supplies the Google OAuth settings, obtains and refreshes tokens, and probes a mailbox over
 * IMAP. The probe takes its login from the configuration, connects through a dialer that must have
 * been bound beforehand, and writes the folder names to the debug log. That dialer is the one
 * piece of state shared between calls, and a mutex guards it. Refreshing is a separate path: it
 * reads the settings row of an account, trades the refresh token for a new token and writes that
 * back to the row.
 */
#include "models/oauth.hpp"

#include <algorithm>
#include <mutex>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/email_account.hpp"
#include "models/engine.hpp"
#include "models/email_settings.hpp"
#include "models/engine.hpp"

namespace models {

namespace {

// The dialer stays empty until one is bound, and both binding and reading it take the mutex.
struct DialerSlot {
    std::mutex mutex;
    ProbeImapDialer dialer;
};

DialerSlot& Slot() {
    // Built on first use, which C++ makes thread-safe, so binding does not depend on the order in
    // which static objects are initialised.
    static DialerSlot slot;
    return slot;
}

// The account's settings row when the account belongs to the user; none for
// a missing account, another user's account or an account without settings.
std::optional<EmailSettings> OwnSettings(int64_t crvUserId, int64_t emailAccountId) {
    // An id of zero or below selects the user's primary account.
    auto account = emailAccountId > 0 ? GetEmailAccountById(emailAccountId) : GetPrimaryEmailAccount(crvUserId);
    // The test for user 0 keeps a caller without a user id from matching an account whose owner
    // field is also 0.
    if (!account || crvUserId == 0 || account->EmailAccountCrvUserId != crvUserId) return std::nullopt;
    auto settings = GetEmailSettingsByEmailAccountId(account->Id);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

}  // namespace

// A key other than "google" is not an error: the result then carries the name and otherwise
// default fields.
ServiceProvider GetOAuth2Conf(const std::string& key) {
    ServiceProvider provider;
    provider.ProviderName = key;
    if (key != "google") return provider;
    auto config = oauth2utils::GetConfig("google").value_or(oauth2utils::Config{});
    // Keeps at most the first two scopes. The minimum stops resize from padding a shorter list
    // with empty entries: three scopes become two, one stays one.
    config.Scopes.resize(std::min<std::size_t>(config.Scopes.size(), 2));
    provider.Oauth2Config = std::move(config);
    provider.RedirectUrl = conf::Configuration.Oauth.Google.AuthorizedCallbackUrl;
    provider.ImapHost = conf::Configuration.Oauth.Google.ImapHost;
    return provider;
}

// The provider is taken by value and handed back with its token replaced, so the caller's own
// object changes only if it stores the result. A provider without a token sends an empty one.
framework::Result<ServiceProvider> GetClientToken(Engine& engine, ServiceProvider provider) {
    auto token = oauth2utils::GetClientAccessToken(engine.Http(), engine.Clock(), provider.ProviderName,
                                                   provider.Oauth2Token.value_or(oauth2utils::Token{}));
    if (!token) return framework::Fail(token.error());
    provider.Oauth2Token = std::move(*token);
    return provider;
}

void BindProbeImapDialer(ProbeImapDialer dialer) {
    std::lock_guard lock(Slot().mutex);
    Slot().dialer = std::move(dialer);
}

framework::Result<std::unique_ptr<ProbeImapConnection>> GetImapClient(const std::string& address) {
    ProbeImapDialer dialer;
    {
        // The dialer is copied under the lock and called after its release, so a slow connection
        // does not hold up binding, and a rebind does not disturb a dial under way.
        std::lock_guard lock(Slot().mutex);
        dialer = Slot().dialer;
    }
    if (!dialer) return framework::Fail("no IMAP client is available", framework::ErrorKind::Unavailable);
    auto connection = dialer(address);
    if (connection) logs::Debug("Connected");
    return connection;
}

framework::Result<std::unique_ptr<ProbeImapConnection>> AuthenticateClient(const std::string& user,
                                                                           const std::string& password,
                                                                           const ServiceProvider& provider) {
    auto connection = GetImapClient(provider.ImapHost);
    if (!connection) return connection;
    // After a refused login the connection is closed here, because the caller receives only the
    // error. On success the caller owns the connection and logs out itself, as ProbeMailBoxes
    // does.
    if (auto login = (*connection)->Login(user, password); !login) {
        (*connection)->Logout();
        return framework::Fail(login.error());
    }
    return connection;
}

std::string GetMailBoxes(ProbeImapConnection& connection) {
    logs::Debug("Mailboxes:");
    auto listed = connection.List([](const std::string& name) { logs::Debug("* " + name); });
    if (!listed) logs::Error("LIST failed", listed.error());
    return "Success";
}

framework::Result<std::string> ProbeMailBoxes() {
    const auto& probe = conf::Configuration.DeveloperProbe;
    auto connection = AuthenticateClient(probe.MailboxAddress, probe.MailboxPassword, GetOAuth2Conf("google"));
    if (!connection) return framework::Fail(connection.error());
    std::string result = GetMailBoxes(**connection);
    (*connection)->Logout();
    return result;
}

framework::Result<oauth2utils::Token> RefreshAccountGoogleToken(Engine& engine, int64_t crvUserId,
                                                                int64_t emailAccountId) {
    // The ownership test happens in this lookup, so another user's account yields no row and its
    // refresh token is neither sent nor overwritten.
    auto settings = OwnSettings(crvUserId, emailAccountId);
    auto token = oauth2utils::GetClientAccessTokenByRefreshToken(engine.Http(), engine.Clock(), "google",
                                                                 settings ? settings->RefreshToken : std::string());
    // Without a stored row the refresh token was empty, so no refresh happened.
    if (!token || !settings) return token;
    settings->AccessToken = token->AccessToken;
    settings->RefreshToken = token->RefreshToken;
    settings->TokenExpiresAt = token->Expiry;
    // A failed write is only logged: the caller still gets the new token, while the stored row may
    // keep its previous values.
    if (auto stored = UpdateEmailSettingsById(*settings); !stored)
        logs::Error("storing the refreshed token of mail account", settings->EmailAccountId, "failed:", stored.error());
    return token;
}

}  // namespace models
