/*
 * Builds OAuth settings from the program's configuration, read anew on each call. GetConfig joins
 * a provider's configured credentials and URLs with a scope list fixed in the code, so changing
 * what is asked of users means changing this code. GetTwitterConfig serves a flow with a request
 * token and carries no scopes.
 */
#include "lib/oauth2utils/config.hpp"

#include "conf/configuration.hpp"

namespace oauth2utils {

// Keys match exactly, case included: "google" gives a Config, "Google" gives nullopt. Config is
// filled by position, so each branch must keep the order of its fields.
std::optional<Config> GetConfig(const std::string& key) {
    const auto& c = conf::Configuration;
    if (key == "google") {
        const auto& g = c.Oauth.Google;
        return Config{g.ClientId,
                      g.ClientSecret,
                      g.AuthorizedCallbackUrl,
                      {
                          "https://mail.google.com/",                                 // IMAP and SMTP
                          "https://www.google.com/m8/feeds",                          // contacts feed
                          "https://www.googleapis.com/auth/plus.login",               // sign-in
                          "https://www.googleapis.com/auth/plus.profile.emails.read"  // profile addresses
                      },
                      g.AuthUrl,
                      g.TokenUrl};
    }
    if (key == "microsoft") {
        const auto& m = c.Oauth.Microsoft;
        return Config{m.ClientId,
                      m.ClientSecret,
                      m.AuthorizedCallbackUrl,
                      {"wl.offline_access", "wl.basic", "wl.imap", "wl.emails", "wl.photos"},
                      m.AuthUrl,
                      m.TokenUrl};
    }
    if (key == "linkedin") {
        const auto& l = c.Oauth.Linkedin;
        return Config{l.ClientId, l.ClientSecret, l.AuthorizedCallbackUrl, {"r_basicprofile"}, l.AuthUrl, l.TokenUrl};
    }
    if (key == "yahoo") {
        // Yahoo's settings come from YahooApp, not from the Oauth section the other providers use.
        const auto& y = c.YahooApp;
        return Config{y.ClientId, y.ClientSecret, y.AuthorizedCallbackUrl, {"openid", "sdct-r", "sdps-w"},
                      y.AuthUrl,  y.TokenUrl};
    }
    return std::nullopt;
}

TwitterConfig GetTwitterConfig() {
    const auto& t = conf::Configuration.Oauth.Twitter;
    // Filled by position as well, so the URLs must keep this order.
    return {t.ConsumerKey,  t.ConsumerSecret, t.AuthorizedCallbackUrl, t.RequestTokenUrl,
            t.AuthorizeUrl, t.AccessTokenUrl, t.VerifyCredentialsUrl};
}

}  // namespace oauth2utils
