/*
 * Runs OAuth sign-ins against outside providers through the HTTP client handed in. For an OAuth
 * 2.0 key, GetAuthorizationURL remembers a random state, the code exchange takes it back, and
 * TokenFromAnswer turns the provider's answer into the token that GetOauthProfile presents. For
 * Twitter, GetTwitterAuthorizationURL remembers the secret of a request token, and
 * ParseTwitterAuthorizationURL takes it back to sign the access-token step before it asks for the
 * user record. AuthorizationStates() and TwitterRequestSecrets() carry a flow from its first call
 * to its second, so the URL call must come first. Failures come back as errors, except in the
 * Twitter URL calls, which log them and return an empty text.
 */
#include "lib/oauth2utils/oauth2utils.hpp"

#include <charconv>
#include <functional>
#include <optional>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/http.hpp"
#include "framework/http_client.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "lib/oauth2utils/oauth1.hpp"
#include "lib/oauth2utils/pending.hpp"

namespace oauth2utils {

namespace {

using framework::ErrorKind;
using framework::HttpRequest;
using framework::HttpResponse;
using nlohmann::json;

constexpr std::size_t kMaxAnswerBytes = 1u << 20;
// How much of a provider's reason an error carries.
constexpr std::size_t kErrorReasonBytes = 256;

// Every exchange with a provider: HTTPS only, bounded in time and size.
HttpRequest Bounded(HttpRequest request) {
    // These four settings replace whatever the request held before, so a shorter limit has to be
    // set after this call, as SendSigned does.
    request.Options.HttpsOnly = true;
    request.Options.ConnectTimeout = std::chrono::seconds(10);
    request.Options.TotalTimeout = std::chrono::seconds(30);
    request.Options.MaxBodyBytes = kMaxAnswerBytes;
    return request;
}

framework::Result<HttpResponse> Send(framework::HttpClient& http, HttpRequest request) {
    return http.Send(Bounded(std::move(request)));
}

std::string AppendQuery(const std::string& url, const std::string& query) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// A form-encoded answer (OAuth 1.0a, and some OAuth 2.0 token endpoints).
framework::Values FormAnswer(const std::string& body) {
    framework::Values values;
    framework::ParseQuery(body, values);
    return values;
}

// What a refusal says of itself: the "error" and "error_description" of an
// OAuth 2.0 error (RFC 6749 5.2) or the first message of a Twitter error
// list, clipped. Nothing else of the body is repeated: an error text may be
// logged or answered, and a body of unknown form might echo what was sent.
std::string Reason(const std::string& body) {
    // With exceptions switched off, a body that is not JSON parses to a discarded value; it is no
    // object, so both branches are skipped and the reason stays empty.
    json j = json::parse(body, nullptr, false);
    std::string reason;
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        reason = j["error"].get<std::string>();
        if (j.contains("error_description") && j["error_description"].is_string())
            reason += ": " + j["error_description"].get<std::string>();
    } else if (j.is_object() && j.contains("errors") && j["errors"].is_array() && !j["errors"].empty() &&
               j["errors"][0].is_object() && j["errors"][0].value("message", json()).is_string()) {
        // Reached only when "message" is a text: the condition above reads a missing one as null,
        // which fails is_string.
        reason = j["errors"][0]["message"].get<std::string>();
    }
    // The limit counts bytes, so a clipped reason is 256 bytes plus the three dots.
    if (reason.size() > kErrorReasonBytes) reason = reason.substr(0, kErrorReasonBytes) + "...";
    // The leading blank lets callers append the result straight after the status: "400" becomes
    // "400 invalid_grant: Bad code", and stays "400" when nothing was recognised.
    return reason.empty() ? "" : " " + reason;
}

// Seconds from "expires_in", a number or a numeric text; 0 when absent.
int64_t ExpiresIn(const json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    // A number with a fraction loses it: 3599.9 counts as 3599.
    if (value.is_number()) return static_cast<int64_t>(value.get<double>());
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        int64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text has to be one number in range: "3600" gives 3600, while "3600s", "" and a
        // value too large for 64 bits fall through to 0.
        if (ec == std::errc() && end == s.data() + s.size()) return n;
    }
    return 0;
}

// The token of a token endpoint's answer (RFC 6749 5.1 and 5.2).
framework::Result<Token> TokenFromAnswer(const framework::Clock& clock, const framework::Result<HttpResponse>& answer) {
    // No answer at all: the client's own error is passed on with its kind unchanged.
    if (!answer) return framework::Fail(answer.error());
    // A 4xx counts as the provider refusing the grant, and the rest outside 2xx as the provider
    // being out of order: 400 gives Unauthorized, while 302 and 503 give Unavailable.
    if (answer->Status < 200 || answer->Status > 299)
        return framework::Fail(
            "oauth2: cannot fetch token: " + std::to_string(answer->Status) + Reason(answer->Body),
            answer->Status >= 400 && answer->Status < 500 ? ErrorKind::Unauthorized : ErrorKind::Unavailable);
    json fields = json::parse(answer->Body, nullptr, false);
    if (!fields.is_object()) {
        // Some providers answer a form instead of JSON.
        fields = json::object();
        framework::Values form = FormAnswer(answer->Body);
        // Values from a form are texts, which is why ExpiresIn also reads numeric text. emplace
        // keeps the first value when a name comes twice.
        for (const auto& [k, v] : form.Items()) fields.emplace(k, v);
    }
    // A missing field and one that is not a text both read as empty; for access_token that is an
    // error, for the other two it is accepted.
    auto text = [&fields](const char* key) {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Token token{text("access_token"), text("token_type"), text("refresh_token"), 0};
    if (token.AccessToken.empty()) return framework::Fail("oauth2: server response missing access_token");
    // The provider gives a lifetime, the token stores a point in time: 3600 received at 1000 gives
    // an Expiry of 4600. An absent, unreadable, zero or negative lifetime leaves Expiry at 0.
    if (auto it = fields.find("expires_in"); it != fields.end())
        if (int64_t seconds = ExpiresIn(*it); seconds > 0) token.Expiry = clock.NowUnix() + seconds;
    return token;
}

framework::Result<Token> TokenRequest(framework::HttpClient& http, const framework::Clock& clock, const Config& config,
                                      framework::HeaderList fields) {
    // The client credentials travel as form fields beside those of the grant, so callers pass just
    // the grant's own fields. Both the code exchange and the refresh end here and share the error
    // rules of TokenFromAnswer.
    fields.emplace_back("client_id", config.ClientId);
    fields.emplace_back("client_secret", config.ClientSecret);
    return TokenFromAnswer(
        clock, Send(http, framework::FormPost(config.TokenURL, std::move(fields), {{"Accept", "application/json"}})));
}

// Turns the empty optional of an unknown key into an Invalid error, so the token calls stop before
// they send anything.
framework::Result<Config> ConfigOf(const std::string& key) {
    auto config = GetConfig(key);
    if (!config) return framework::Fail("oauth2: unknown provider \"" + key + "\"", ErrorKind::Invalid);
    return *config;
}

// "yahoo" has an OAuth client but no entry here, so its tokens can be fetched and refreshed while
// GetOauthProfile answers "Invalid Service" for it.
std::optional<std::string> ProfileUrl(const std::string& key) {
    const auto& o = conf::Configuration.Oauth;
    if (key == "google") return o.Google.ProfileUrl;
    if (key == "linkedin") return o.Linkedin.ProfileUrl;
    if (key == "microsoft") return o.Microsoft.ProfileUrl;
    return std::nullopt;
}

// One signed OAuth 1.0a exchange with Twitter; `limits` may shorten the
// bounds of Bounded().
framework::Result<HttpResponse> SendSigned(framework::HttpClient& http, const framework::Clock& clock,
                                           oauth1::Request request, const oauth1::Credentials& credentials,
                                           std::function<void(framework::HttpOptions&)> limits = {}) {
    // The nonce and the timestamp are drawn anew for each exchange. The header signs request.Url
    // and request.Form, so the request built below must send exactly these two.
    std::string header =
        oauth1::AuthorizationHeader(request, credentials, lib::RandStringBytesRmndr(32), clock.NowUnix());
    // Any method other than "GET" goes out as a form post; request.Extra is not put in the body,
    // since the header already carries it.
    HttpRequest outbound =
        request.Method == "GET"
            ? HttpRequest("GET", request.Url, {{"Authorization", header}})
            : framework::FormPost(request.Url, framework::HeaderList(request.Form.begin(), request.Form.end()),
                                  {{"Authorization", header}});
    outbound = Bounded(std::move(outbound));
    // Must run after Bounded, which would overwrite the shorter limits. For the same reason the
    // request goes straight to http.Send and not through Send above, which applies Bounded once
    // more.
    if (limits) limits(outbound.Options);
    return http.Send(outbound);
}

// A refused or failed OAuth 1.0a step as an error.
framework::Error StepError(const std::string& step, const framework::Result<HttpResponse>& answer) {
    // Callers come here after a missing answer or a status other than 200. A success status such
    // as 201 is therefore reported as well, and as Unavailable.
    if (!answer) return answer.error();
    return framework::Error(
        step + ": " + std::to_string(answer->Status) + Reason(answer->Body),
        answer->Status >= 400 && answer->Status < 500 ? ErrorKind::Unauthorized : ErrorKind::Unavailable);
}

}  // namespace

std::string GetAuthorizationURL(const framework::Clock& clock, const std::string& key) {
    auto known = GetConfig(key);
    // An unknown key still yields a URL, built from empty fields. Its state is not remembered, so
    // no code exchange will accept it.
    Config config = known.value_or(Config{});
    std::string state = lib::RandStringBytesRmndr(32);
    // Stored together with the key, so that a state issued for "google" cannot finish a flow for
    // "microsoft".
    if (known) AuthorizationStates().Remember(state, key, clock.NowUnix());
    framework::HeaderList params{{"access_type", "offline"},
                                 {"approval_prompt", "force"},
                                 {"client_id", config.ClientId},
                                 {"response_type", "code"},
                                 {"state", state}};
    if (!config.RedirectURL.empty()) params.emplace_back("redirect_uri", config.RedirectURL);
    if (!config.Scopes.empty()) {
        std::string scope;
        // The scopes "a" and "b" become "a b", one parameter that FormEncode then encodes as a
        // whole.
        for (const auto& s : config.Scopes) scope += (scope.empty() ? "" : " ") + s;
        params.emplace_back("scope", scope);
    }
    return AppendQuery(config.AuthURL, framework::FormEncode(std::move(params)));
}

framework::Result<Token> GetClientAuthorizationTokenFromCode(framework::HttpClient& http, const framework::Clock& clock,
                                                             const std::string& key, const std::string& code,
                                                             const std::string& state) {
    // Checked before the state is taken: an unknown key ends here and leaves the remembered state
    // alone.
    auto config = ConfigOf(key);
    if (!config) return framework::Fail(config.error());
    // A code is taken only back from a flow this program started for this
    // provider, and only once: a code planted by another page is refused.
    auto issuedFor = AuthorizationStates().Take(state, clock.NowUnix());
    if (state.empty() || !issuedFor || *issuedFor != key)
        return framework::Fail("oauth2: unknown, expired or already used state", ErrorKind::Unauthorized);
    framework::HeaderList fields{{"grant_type", "authorization_code"}, {"code", code}};
    // The token endpoint compares this with the redirect_uri of the authorization request (RFC
    // 6749 4.1.3). Both come from GetConfig, and both are left out when empty.
    if (!config->RedirectURL.empty()) fields.emplace_back("redirect_uri", config->RedirectURL);
    return TokenRequest(http, clock, *config, std::move(fields));
}

framework::Result<Token> GetClientAccessToken(framework::HttpClient& http, const framework::Clock& clock,
                                              const std::string& key, const Token& token) {
    // A token that is still valid comes back unchanged and without a request; the key is not even
    // looked up then.
    if (token.Valid(clock.NowUnix())) return token;
    return GetClientAccessTokenByRefreshToken(http, clock, key, token.RefreshToken);
}

framework::Result<Token> GetClientAccessTokenByRefreshToken(framework::HttpClient& http, const framework::Clock& clock,
                                                            const std::string& key, const std::string& refreshToken) {
    // Comes before the key check, so an empty refresh token is reported as Unauthorized even when
    // the key is unknown as well.
    if (refreshToken.empty())
        return framework::Fail("oauth2: token expired and refresh token is not set", ErrorKind::Unauthorized);
    auto config = ConfigOf(key);
    if (!config) return framework::Fail(config.error());
    auto token = TokenRequest(http, clock, *config, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    // A provider may leave the refresh token out when the old one stays in use. Callers store all
    // the fields of the result, so without this line they would overwrite the stored refresh token
    // with an empty one.
    if (token && token->RefreshToken.empty()) token->RefreshToken = refreshToken;
    return token;
}

framework::Result<OauthProfile> GetOauthProfile(framework::HttpClient& http, const framework::Clock& clock,
                                                const std::string& key, const Token& token) {
    logs::Info("service = ", key);
    // Looked up before the token is touched, so a key without a profile URL costs no refresh.
    auto url = ProfileUrl(key);
    if (!url) return framework::Fail("Invalid Service", ErrorKind::Invalid);
    // A token refreshed here serves this request only and is not handed back. A caller that has to
    // store the token calls GetClientAccessToken first, as GetOauthUserProfileByCode does.
    auto valid = GetClientAccessToken(http, clock, key, token);
    if (!valid) {
        logs::Error("oauth erro", valid.error());
        return framework::Fail(valid.error());
    }
    auto answer = Send(http, HttpRequest("GET", *url, {{"Authorization", valid->AuthorizationHeader()}}));
    if (!answer) {
        logs::Error("oauth erro", answer.error());
        return framework::Fail(answer.error());
    }
    // The body describes the person: its size goes to the log, not its text.
    logs::Info("oauthProfileLink = ", *url);
    logs::Info("oauthProfileLink Content = ", answer->Body.size(), "bytes, status", answer->Status);
    return DecodeProfile(key, answer->Body);
}

framework::Result<ProfileAndToken> GetOauthUserProfileByCode(framework::HttpClient& http, const framework::Clock& clock,
                                                             const std::string& key, const std::string& code,
                                                             const std::string& state) {
    auto token = GetClientAuthorizationTokenFromCode(http, clock, key, code, state);
    if (!token) return framework::Fail(token.error());
    // Fetched here so that the token returned is the one to store. GetOauthProfile repeats the
    // check on it, which needs no request while the token stays valid.
    auto valid = GetClientAccessToken(http, clock, key, *token);
    if (!valid) return framework::Fail(valid.error());
    auto profile = GetOauthProfile(http, clock, key, *valid);
    if (!profile) return framework::Fail(profile.error());
    return ProfileAndToken{std::move(*profile), std::move(*valid)};
}

std::string GetTwitterAuthorizationURL(framework::HttpClient& http, const framework::Clock& clock) {
    TwitterConfig config = GetTwitterConfig();
    // The callback goes in Extra and the form stays empty, so it is signed and sent in the header.
    // No token exists yet, so the credentials carry two empty texts and the header has no
    // oauth_token.
    auto answer =
        SendSigned(http, clock, {"POST", config.RequestTokenURL, {}, {{"oauth_callback", config.CallbackURL}}},
                   {config.ConsumerKey, config.ConsumerSecret, "", ""}, [](framework::HttpOptions& options) {
                       options.ConnectTimeout = kRequestTokenConnectLimit;
                       options.TotalTimeout = kRequestTokenTimeLimit;
                   });
    // A route that needs no sign-in comes here: its failures are counted.
    if (!answer || answer->Status != 200) {
        logs::CountedError("request token error", StepError("oauth1: request token", answer));
        return "";
    }
    auto values = FormAnswer(answer->Body);
    std::string token = values.Get("oauth_token");
    std::string secret = values.Get("oauth_token_secret");
    // RFC 5849 2.1: a provider that did not take the callback must not be
    // used (OAuth 1.0a's fix of the session-fixation flaw).
    if (token.empty() || secret.empty() || values.Get("oauth_callback_confirmed") != "true") {
        logs::CountedError("request token error",
                           "oauth1: the answer lacks oauth_token, oauth_token_secret or "
                           "oauth_callback_confirmed=true");
        return "";
    }
    // Tested before the secret is remembered, so a flow that cannot go on leaves no entry behind.
    if (config.AuthorizeURL.empty()) {
        logs::CountedError("authorizationURL error", "oauth1: no authorize endpoint is set");
        return "";
    }
    // Keyed by the request token, which comes back to ParseTwitterAuthorizationURL with the
    // verifier. The entry has to exist before the URL is handed out, for without it the callback
    // is refused.
    TwitterRequestSecrets().Remember(token, std::move(secret), clock.NowUnix());
    return AppendQuery(config.AuthorizeURL, "oauth_token=" + framework::QueryEscape(token));
}

std::string GetSharedTwitterAuthorizationURL(framework::HttpClient& http, const framework::Clock& clock) {
    // Callers that join a running request get its result whatever it is, the empty text of a
    // failure included.
    return SharedTwitterUrlFlight().Do([&] { return GetTwitterAuthorizationURL(http, clock); });
}

framework::SingleFlight<std::string>& SharedTwitterUrlFlight() {
    // Created on the first call, which C++ makes thread-safe, and shared by the whole process. A
    // flight made per call would have nobody to join it.
    static framework::SingleFlight<std::string> flight;
    return flight;
}

framework::Result<nlohmann::json> ParseTwitterAuthorizationURL(framework::HttpClient& http,
                                                               const framework::Clock& clock,
                                                               const std::string& requestToken,
                                                               const std::string& verifier) {
    TwitterConfig config = GetTwitterConfig();
    // Taken before any request, so a second call with the same token fails, and so does a retry
    // after a failed exchange: the user needs a new authorization URL.
    auto secret = TwitterRequestSecrets().Take(requestToken, clock.NowUnix());
    if (requestToken.empty() || !secret) {
        framework::Error error("oauth1: unknown, expired or finished request token", ErrorKind::Unauthorized);
        logs::Error("authorizationURL error", error);
        return framework::Fail(error);
    }
    // The verifier travels in the signed header; the key joins the consumer secret with the secret
    // remembered for this request token.
    auto answer = SendSigned(http, clock, {"POST", config.AccessTokenURL, {}, {{"oauth_verifier", verifier}}},
                             {config.ConsumerKey, config.ConsumerSecret, requestToken, *secret});
    // A failed exchange is turned into empty values, so the one check below catches it together
    // with a 200 answer that lacks a field; the error is then chosen by the status.
    auto values = answer && answer->Status == 200 ? FormAnswer(answer->Body) : framework::Values();
    oauth1::Credentials access{config.ConsumerKey, config.ConsumerSecret, values.Get("oauth_token"),
                               values.Get("oauth_token_secret")};
    if (access.Token.empty() || access.TokenSecret.empty()) {
        framework::Error error = answer && answer->Status == 200
                                     ? framework::Error("oauth1: the answer lacks oauth_token or oauth_token_secret")
                                     : StepError("oauth1: access token", answer);
        logs::Error("authorizationURL error", error);
        return framework::Fail(error);
    }
    // The query is appended before signing because it is part of the signature: SendSigned passes
    // this same URL to the signer and to the client. From here on the access token signs, no
    // longer the request token.
    auto verified = SendSigned(
        http, clock, {"GET", AppendQuery(config.VerifyCredentialsURL, "include_email=true&skip_status=true"), {}, {}},
        access);
    // A failed request gives null and a broken body gives a discarded value. Neither is an object,
    // so the check below covers both, and an array or a plain text as well.
    json user = verified && verified->Status == 200 ? json::parse(verified->Body, nullptr, false) : json();
    if (!user.is_object()) {
        framework::Error error = verified && verified->Status == 200
                                     ? framework::Error("Accounts.VerifyCredentials: the answer is not a user record")
                                     : StepError("Accounts.VerifyCredentials", verified);
        logs::Error("Accounts.VerifyCredentials error", error);
        return framework::Fail(error);
    }
    return user;
}

}  // namespace oauth2utils
