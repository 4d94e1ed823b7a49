#pragma once
// Stored sign-ins (table "oauth_access_tokens") and the process-wide current
// session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/orm.hpp"
#include "websocket_service/hub.hpp"

namespace models {

// One stored sign-in: the two local tokens handed to the browser application,
// the cloud's tokens and the signed-in user's cloud id. Valid while the
// current Unix time is below CreatedAt + ExpiresIn. Never updated: a sign-in
// deletes the stored rows and inserts its own.
struct OauthAccessToken {
    int64_t Id = 0;
    int64_t ResourceOwnerId = 0;
    std::string ServerToken;
    std::string ClientToken;
    std::string ClientRefreshToken;
    std::string ServerRefreshToken;
    int64_t ExpiresIn = 0;  // seconds
    int64_t CreatedAt = 0;  // Unix seconds

    static const framework::orm::Schema<OauthAccessToken>& Meta();
    static std::string TableName();
};

ORM_DATA_ACCESS(OauthAccessToken)

// The token of an "Authorization" header value that is exactly "<scheme>
// <token>" split at single blanks ("Bearer  x", " Bearer x" and "Bearer x y"
// all give other than two pieces), with the scheme "bearer" in any case and a
// token that is not empty; nullopt for any other value.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// Checks the value of an "Authorization" header: exactly "<scheme> <token>"
// split at single blanks, the scheme "bearer" in any case, a stored row whose
// ClientToken equals the token and that is not expired by the engine's clock.
// Returns that row, which also becomes the current session; a request acts
// for the returned row, never for the current session read back later
// (another request may have replaced it meanwhile). Never fails outward; a
// failed read is logged as "db error " and the error text (never the header
// or the token).
std::optional<OauthAccessToken> CheckOauthAccessToken(const framework::Clock& clock, std::string_view authorization);

// The stored, unexpired sign-in whose ClientToken equals the text exactly,
// without making it the current session (a websocket handshake proves its
// user by it). None for an empty, unknown or expired token; a failed read is
// logged as "db error" and the error text.
std::optional<OauthAccessToken> FindSignIn(const framework::Clock& clock, std::string_view clientToken);

// The key under which the push hub knows the websocket clients of one
// sign-in: the lower-case hex SHA-256 of its ClientToken, so that the token
// itself is kept nowhere else.
std::string SignInKey(std::string_view clientToken);

// The row whose ClientRefreshToken equals the text exactly.
framework::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& refreshToken);

// Deletes every stored row but the one with that id (0: every row) in one
// statement; what a new sign-in and a sign-out leave behind.
// Both deletes end the websocket clients of every sign-in they remove
// (PushSignInEnded with its SignInKey).
framework::Status DeleteOauthAccessTokensExcept(websocket_service::Hub& hub, int64_t keepId);

// The current session: one process-wide reference to an installed record, or
// none. An installed record is never changed; writers install another or
// clear it. Readers get a copy of the reference and keep a consistent record
// after the lock is released. Only background work (scheduled tasks, workers,
// start-up) reads it: a request handler takes its user from its own request
// (framework::Context::User()).
class CurrentAccessToken {
public:
    static std::shared_ptr<const OauthAccessToken> Get();
    static void Set(std::shared_ptr<const OauthAccessToken> token);
    static void Set(OauthAccessToken token);
    static void Clear();
};

// The signed-in user's cloud id (ResourceOwnerId of the current session), 0
// with nobody signed in. For background work only, like CurrentAccessToken.
int64_t GetCurrentCrvUserId();
// The cloud bearer token of the current session, empty with nobody signed in.
// For background work only, like CurrentAccessToken.
std::string GetCurrentServerToken();

}  // namespace models
