#pragma once
// Authentication filters of the local API. Two proofs are accepted:
//  - the app-id proof: request values "appid" and "signature", where the
//    signature is Signature(appid, secret of that app id);
//  - the bearer proof: "Authorization: Bearer <local access token>" of a
//    stored sign-in. A request that passes it carries that sign-in on its
//    Context (ctx.User(): the user's cloud id and the cloud token), which is
//    what its handler acts for; the sign-in also becomes the process-wide
//    current session, which only background work reads.
// A filter that lets a request pass writes nothing; one that refuses writes
// 403 with a plain-text reason (app id) or 401 with the invalid_access_token
// error (bearer).
//
// The bearer proof needs the header alone, so a request that must show it
// and does not is refused on its header, before its body is read
// (CheckHeader, which InstallFilters hands the App).
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "models/store/oauth_access_token.hpp"

namespace rest_api_auth {

// Looks up the secret of an app id; the empty text for an unknown one.
using AppIDToAppSecret = std::function<std::string(const std::string& appId)>;

// Base64 (standard alphabet, padded) of HMAC-SHA256 keyed by the app id over
// the app secret.
std::string Signature(const std::string& appId, const std::string& appSecret);

framework::FilterFunc APISecretAuth(AppIDToAppSecret lookup);
framework::FilterFunc APIAccessTokenAuth(AppIDToAppSecret lookup);
// POST /api/account (registration) and PUT /api/account/verify take the
// app-id proof, every other request of the group the bearer proof.
framework::FilterFunc APISecretOrAccessTokenAuth(AppIDToAppSecret lookup);

// The bearer check by the copy of the sign-in in the request's session: true
// when the header is "<bearer> <token>" with the copy's ClientToken, the copy
// is unexpired and its row is still stored. The copy then becomes the
// request's user (ctx.User()) and the current session.
bool CheckOauthAccessTokenFromSession(framework::Context& ctx, const std::string& authorization);

// The whole bearer proof (by the session's copy, else by the stored rows)
// without an answer: true when the request's "Authorization" header proves a
// sign-in, which then is the request's user (ctx.User()), the current session
// and kept in the request's session. The filters answer 401 when it is false;
// a handler of a route that the app-id proof guards may ask for it to learn
// whether the request also acts for a sign-in.
bool ProveBearer(framework::Context& ctx);

// Who a request outside every filter acts for: the sign-in its bearer header
// proves when it sends one, else the sign-in kept in its session (the
// browser's session cookie: image and download addresses send no header).
// The empty record when neither proves one.
framework::RequestUser SessionOrBearerUser(framework::Context& ctx);

// The sign-in a websocket handshake proves: the one whose local access token
// the query value "access_token" carries (a browser cannot set headers on a
// websocket), else, without that value, the one kept in the request's session
// (the browser's session cookie). It must be stored and unexpired; none when
// nothing proves one. Unlike the bearer proof it leaves the current session as
// it is.
std::optional<models::OauthAccessToken> WebSocketSignIn(framework::Context& ctx);

// The query value that carries the token of a websocket handshake.
extern const char* const kWebSocketTokenKey;

// The session key under which a copy of the sign-in (a
// models::OauthAccessToken) is kept.
extern const char* const kSessionKey;

// The 401 body of a failed bearer proof, byte for byte.
extern const char* const kInvalidAccessTokenBody;

// The look at a request's header that the server takes before it reads the
// body (App::SetHeaderCheck): a request that the filters would hold to the
// bearer proof and whose header does not prove a sign-in is refused there,
// with the answer its filter gives (401, kInvalidAccessTokenBody, and the
// CORS filter's headers); a CORS preflight goes on to the CORS filter. A
// request whose header proves a sign-in (the bearer proof; the session
// cookie of a signed-in browser; the token of a websocket handshake) is
// SignedIn, any other Anonymous. It logs nothing and changes neither the
// session store nor the current session (the filters do that when the
// request runs): it reads the stored sign-ins and the sessions only.
framework::HeaderCheck CheckHeader(framework::FilterFunc cors);

// Installs the CORS filter (admitting the server's own origins on port) and
// the sixteen authentication filters, in their order, and the header check
// that goes with them.
void InstallFilters(framework::App& app, int64_t port, AppIDToAppSecret lookup);

}  // namespace rest_api_auth
