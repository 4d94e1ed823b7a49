#pragma once
// The program's one place for talking OAuth to outside providers: the
// authorization URLs the browser application opens, the code exchange, the
// refresh grant, the user's profile, and Twitter's OAuth 1.0a sign-in.
//
// Every exchange goes through the HTTP client the caller hands in (HTTPS only,
// with a connect and a total time-out). No token, secret, code or profile body is
// written to the log; errors name the step and the provider's answer. Each
// call reads the time (token expiry, the lifetime of a pending grant, the
// OAuth 1.0a timestamp) from the clock its caller hands it.
//
// Callers:
//   - the OAuth URL endpoints: GetAuthorizationURL, GetTwitterAuthorizationURL;
//   - adding a mail address from a code: GetOauthUserProfileByCode (with the
//     state that came back with the code), then GetOauthNormalizedProfile,
//     and store the token's four fields;
//   - the IMAP and SMTP logins of an OAuth account: when the stored token is
//     no longer Valid(now), GetClientAccessTokenByRefreshToken with the stored
//     refresh token, then store all four fields of the answer;
//   - the social-site registration: GetClientAuthorizationTokenFromCode,
//     GetClientAccessToken and GetOauthProfile with "linkedin"
//     (LinkedinOauthProfile::PublicProfileUrl); GetTwitterAuthorizationURL and
//     ParseTwitterAuthorizationURL (the record's "screen_name").
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/single_flight.hpp"
#include "lib/oauth2utils/config.hpp"
#include "lib/oauth2utils/profile.hpp"
#include "lib/oauth2utils/token.hpp"

namespace oauth2utils {

// The authorization URL of a provider key: the endpoint, "?" (or "&" when it
// already holds one) and, in order of their names, access_type=offline,
// approval_prompt=force, client_id, redirect_uri (left out when empty),
// response_type=code, scope (joined by blanks; left out when none) and a
// fresh random state, which is remembered for kGrantLifetime for that key.
// A key outside the four gives the URL of an empty configuration.
std::string GetAuthorizationURL(const framework::Clock& clock, const std::string& key);

// Exchanges an authorization code at the key's token endpoint. The state
// must be one that GetAuthorizationURL issued for this key and that was not
// used before; it is used up by this call, whatever the outcome. Errors:
// Invalid (unknown key, no request made), Unauthorized (unknown, expired or
// used state, no request made; or the provider refused the code),
// Unavailable (no answer), Other (an answer without an access token).
framework::Result<Token> GetClientAuthorizationTokenFromCode(framework::HttpClient& http, const framework::Clock& clock,
                                                             const std::string& key, const std::string& code,
                                                             const std::string& state);

// The token itself while it is Valid at the clock's time, else a refresh with
// its refresh token.
framework::Result<Token> GetClientAccessToken(framework::HttpClient& http, const framework::Clock& clock,
                                              const std::string& key, const Token& token);

// A new token from a refresh token (the refresh grant; always a request).
// When the answer carries no refresh token, the result keeps the one given.
// An empty refresh token fails at once with "oauth2: token expired and
// refresh token is not set". Errors as for the code exchange.
framework::Result<Token> GetClientAccessTokenByRefreshToken(framework::HttpClient& http, const framework::Clock& clock,
                                                            const std::string& key, const std::string& refreshToken);

// The user's profile at the key's ProfileUrl ("google", "microsoft",
// "linkedin"; any other key: "Invalid Service", no request), asked with the
// token (refreshed first when it is no longer valid). The answer's status is
// not looked at: a body that does not decode gives the empty record.
framework::Result<OauthProfile> GetOauthProfile(framework::HttpClient& http, const framework::Clock& clock,
                                                const std::string& key, const Token& token);

struct ProfileAndToken {
    oauth2utils::OauthProfile Profile;
    oauth2utils::Token Token;  // the valid token the profile was read with: store it
};

// Code exchange (with its state check), then GetClientAccessToken, then
// GetOauthProfile.
framework::Result<ProfileAndToken> GetOauthUserProfileByCode(framework::HttpClient& http, const framework::Clock& clock,
                                                             const std::string& key, const std::string& code,
                                                             const std::string& state);

// Twitter's authorization URL: a request token is asked for (signed with the
// consumer credentials, carrying the callback URL), its secret remembered for
// kGrantLifetime, and the authorize endpoint returned with the token as
// "oauth_token". The request is bounded by kRequestTokenConnectLimit and
// kRequestTokenTimeLimit. The empty text on any failure (logged, counted:
// logs::CountedError).
std::string GetTwitterAuthorizationURL(framework::HttpClient& http, const framework::Clock& clock);

// GetTwitterAuthorizationURL for a route that needs no sign-in: at most one
// request token is asked for at a time in the whole process; a caller that
// comes while one is being asked for waits for it (at most the request's time
// limit) and gets the same URL instead of asking for another.
std::string GetSharedTwitterAuthorizationURL(framework::HttpClient& http, const framework::Clock& clock);
// The run of GetSharedTwitterAuthorizationURL (its callers can be counted).
framework::SingleFlight<std::string>& SharedTwitterUrlFlight();

// The bounds of the request-token step: short, for its callers wait for it,
// and a route that needs no sign-in makes it.
inline constexpr std::chrono::milliseconds kRequestTokenConnectLimit{3000};
inline constexpr std::chrono::milliseconds kRequestTokenTimeLimit{5000};

// Finishes a Twitter flow with the request token and the verifier that
// Twitter passed to the callback: exchanges them for an access token (signed
// with the secret issued with that request token, used up here) and returns
// Twitter's user record from the account verification (skip_status and
// include_email). The access token and its secret are neither kept nor
// logged. Errors: Unauthorized for a request token this program did not
// issue or whose flow expired or was finished (no request made) or a refused
// step, Unavailable when Twitter did not answer.
framework::Result<nlohmann::json> ParseTwitterAuthorizationURL(framework::HttpClient& http,
                                                               const framework::Clock& clock,
                                                               const std::string& requestToken,
                                                               const std::string& verifier);

}  // namespace oauth2utils
