#pragma once
// The OAuth stand-in (tests/support/oauth_standin.py) for one test, with the
// configuration pointed at it: every provider endpoint, the client ids and
// secrets it knows, and its test CA. The configuration is restored on
// destruction. Http() is an HTTP client as the program makes it, for the
// calls under test.
#include <string>

#include <nlohmann/json.hpp>

#include "conf/configuration.hpp"
#include "framework/http.hpp"
#include "framework/http_client.hpp"
#include "test_support.hpp"

namespace testing_support {

class OauthStandin {
public:
    OauthStandin() : saved_(conf::Configuration) {
        if (!process_.Ready()) return;
        auto& c = conf::Configuration;
        c.TLS.CaFile = (dir_.path() / "ca.pem").string();
        for (auto* callback : {&c.Oauth.Google.AuthorizedCallbackUrl, &c.Oauth.Microsoft.AuthorizedCallbackUrl,
                               &c.Oauth.Linkedin.AuthorizedCallbackUrl, &c.Oauth.Twitter.AuthorizedCallbackUrl})
            *callback = "http://localhost:59269";
        auto oauth2 = [this](auto& group, const std::string& name, const std::string& auth, const std::string& token,
                             const std::string& profile) {
            group.ClientId = name + "-client-id";
            group.ClientSecret = name + "-client-secret";
            group.AuthUrl = Url(auth);
            group.TokenUrl = Url(token);
            group.ProfileUrl = Url(profile);
        };
        oauth2(c.Oauth.Google, "google", "/google/o/oauth2/auth", "/google/o/oauth2/token",
               "/google/plus/v1/people/me");
        oauth2(c.Oauth.Microsoft, "microsoft", "/microsoft/oauth20_authorize.srf", "/microsoft/oauth20_token.srf",
               "/microsoft/api/v2.0/me");
        oauth2(c.Oauth.Linkedin, "linkedin", "/linkedin/uas/oauth2/authorization", "/linkedin/uas/oauth2/accessToken",
               "/linkedin/v1/people/~:(id,public-profile-url)?format=json");
        auto& t = c.Oauth.Twitter;
        t.ConsumerKey = "twitter-consumer-key";
        t.ConsumerSecret = "twitter-consumer-secret";
        t.RequestTokenUrl = Url("/twitter/oauth/request_token");
        t.AuthorizeUrl = Url("/twitter/oauth/authorize");
        t.AccessTokenUrl = Url("/twitter/oauth/access_token");
        t.VerifyCredentialsUrl = Url("/twitter/1.1/account/verify_credentials.json");
    }
    ~OauthStandin() { conf::Configuration = saved_; }
    OauthStandin(const OauthStandin&) = delete;
    OauthStandin& operator=(const OauthStandin&) = delete;

    bool Ready() const { return process_.Ready(); }
    // libcurl verifying against TLS.CaFile of the configuration as it stands
    // at each request, as the program's client does.
    framework::HttpClient& Http() { return http_; }
    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(process_.Port()) + path;
    }

    nlohmann::json Control(const std::string& method, const std::string& what, const nlohmann::json& body = {}) {
        auto answer =
            control_.Send(framework::JsonRequest(method, Url("/__standin/" + what), body.is_null() ? "" : body.dump()));
        if (!answer) return nullptr;
        return nlohmann::json::parse(answer->Body, nullptr, false);
    }
    // A ready grant of a provider: {"access_token", "refresh_token"}.
    nlohmann::json Grant(const std::string& provider) { return Control("POST", "grant", {{"provider", provider}}); }
    void Configure(const nlohmann::json& options) { Control("POST", "configure", options); }
    nlohmann::json Requests() { return Control("GET", "requests"); }

    // Opens a provider's authorization URL as the browser does once the user
    // agreed: the values of the redirect it answers (code and state, or
    // oauth_token and oauth_verifier); empty when it answered no redirect.
    framework::Values Visit(const std::string& url) {
        framework::Values values;
        auto answer = control_.Send(framework::HttpRequest("GET", url));
        if (!answer || answer->Status != 302) return values;
        std::string location = answer->Headers.Get("Location");
        if (auto q = location.find('?'); q != std::string::npos) framework::ParseQuery(location.substr(q + 1), values);
        return values;
    }

private:
    conf::ConfigurationRecord saved_;
    TempDir dir_;
    StandinProcess process_{{"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/support/oauth_standin.py",
                             "--cert-dir", dir_.path().string(), "--port", "0"}};
    framework::CurlHttpClient http_{[] { return conf::Configuration.TLS.CaFile; }};
    // The stand-in's own endpoints and the browser's visits trust its CA.
    framework::CurlHttpClient control_{[this] { return (dir_.path() / "ca.pem").string(); }};
};

}  // namespace testing_support
