#include "rest_api_auth/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cors.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/secret.hpp"
#include "models/engine/engine.hpp"
#include "models/store/oauth_access_token.hpp"

namespace rest_api_auth {

const char* const kSessionKey = "CurrentAccessToken";
const char* const kWebSocketTokenKey = "access_token";

const char* const kInvalidAccessTokenBody =
    "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}";

std::string Signature(const std::string& appId, const std::string& appSecret) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), appId.data(), static_cast<int>(appId.size()),
         reinterpret_cast<const unsigned char*>(appSecret.data()), appSecret.size(), mac, &macLen);
    std::string out(4 * ((macLen + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(macLen));
    out.resize(static_cast<size_t>(n));
    return out;
}

namespace {

// The clock of the engine of the App serving the request, which says whether
// a sign-in has expired. Throws std::logic_error when the App holds no
// engine: a wiring fault that the App answers with 500.
const framework::Clock& ClockOf(const framework::Context& ctx) { return ctx.app.Services<models::Engine>().Clock(); }

// The app-id check; true when the request may pass, else the answer is written.
bool CheckAppId(framework::Context& ctx, const AppIDToAppSecret& lookup) {
    std::string appId = ctx.request.Value("appid");
    if (appId.empty()) {
        ctx.response.Text(403, "miss query param: appid");
        return false;
    }
    std::string secret = lookup ? lookup(appId) : std::string();
    if (secret.empty()) {
        ctx.response.Text(403, "not exist this appid");
        return false;
    }
    std::string signature = ctx.request.Value("signature");
    if (signature.empty()) {
        ctx.response.Text(403, "miss query param: signature");
        return false;
    }
    if (!framework::ConstantTimeEquals(Signature(appId, secret), signature)) {
        ctx.response.Text(403, "auth failed");
        return false;
    }
    return true;
}

framework::RequestUser UserOf(const models::OauthAccessToken& signIn) {
    return {signIn.ResourceOwnerId, signIn.ServerToken};
}

// The bearer check; passes by writing nothing, else answers 401.
void CheckBearer(framework::Context& ctx) {
    if (!ProveBearer(ctx)) ctx.response.JsonText(401, kInvalidAccessTokenBody);
}

}  // namespace

bool ProveBearer(framework::Context& ctx) {
    std::string authorization = ctx.request.Header("Authorization");
    if (CheckOauthAccessTokenFromSession(ctx, authorization)) return true;
    // Counted, not one line each: every request without a proof comes here.
    logs::CountedError("Authorization failed by session");
    if (auto signIn = models::CheckOauthAccessToken(ClockOf(ctx), authorization)) {
        ctx.SetUser(UserOf(*signIn));
        // The row this request's token matched: the current session may hold
        // another request's by now.
        if (auto session = ctx.StartSession()) session->Set(kSessionKey, *signIn);
        return true;
    }
    return false;
}

namespace {

// The copy of a sign-in in the request's session when it is unexpired and its
// row is still stored: a sign-in that was signed out or replaced stops working
// at once, in every browser session.
std::optional<models::OauthAccessToken> SessionSignIn(framework::Context& ctx) {
    auto session = ctx.StartSession();
    if (!session) {
        logs::Error("Session start error");
        return std::nullopt;
    }
    auto copy = session->Get<models::OauthAccessToken>(kSessionKey);
    if (!copy) return std::nullopt;
    if (copy->Id <= 0 || ClockOf(ctx).NowUnix() >= copy->CreatedAt + copy->ExpiresIn) return std::nullopt;
    auto stored =
        framework::db::Scalar("SELECT COUNT(*) FROM oauth_access_tokens WHERE client_token = ?", {copy->ClientToken});
    if (!stored || stored->AsInt() == 0) return std::nullopt;
    return copy;
}

}  // namespace

bool CheckOauthAccessTokenFromSession(framework::Context& ctx, const std::string& authorization) {
    auto copy = SessionSignIn(ctx);
    if (!copy) return false;
    auto token = models::BearerToken(authorization);
    if (!token || !framework::ConstantTimeEquals(*token, copy->ClientToken)) return false;
    ctx.SetUser(UserOf(*copy));
    models::CurrentAccessToken::Set(std::move(*copy));
    logs::Info("authenticated by session");
    return true;
}

std::optional<models::OauthAccessToken> WebSocketSignIn(framework::Context& ctx) {
    if (ctx.request.query.Has(kWebSocketTokenKey))
        return models::FindSignIn(ClockOf(ctx), ctx.request.query.Get(kWebSocketTokenKey));
    return SessionSignIn(ctx);
}

framework::RequestUser SessionOrBearerUser(framework::Context& ctx) {
    if (!ctx.request.Header("Authorization").empty()) return ProveBearer(ctx) ? ctx.User() : framework::RequestUser{};
    if (auto copy = SessionSignIn(ctx)) return UserOf(*copy);
    return {};
}

framework::FilterFunc APISecretAuth(AppIDToAppSecret lookup) {
    return [lookup = std::move(lookup)](framework::Context& ctx) { CheckAppId(ctx, lookup); };
}

framework::FilterFunc APIAccessTokenAuth(AppIDToAppSecret) {
    return [](framework::Context& ctx) { CheckBearer(ctx); };
}

namespace {

// The two requests of the app-id-or-bearer groups that take the app-id proof.
bool TakesAppIdOfItsGroup(const framework::Request& request) {
    std::string path = request.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string& method = request.method;
    return (method == "POST" && path == "/api/account") || (method == "PUT" && path == "/api/account/verify");
}

// The groups of the bearer proof, and those of the app-id-or-bearer choice.
constexpr const char* kBearerGroups[] = {"contacts",        "invitations",      "keys",          "email_servers",
                                         "email_addresses", "emails",           "sites",         "folders",
                                         "google",          "email_attachment", "notifications", "version"};
constexpr const char* kEitherGroups[] = {"account", "accounts"};

std::string GroupPattern(const char* group) { return std::string("api/") + group + "/*"; }

// Whether the filters hold the request to the bearer proof.
bool TakesBearer(const framework::Request& request) {
    // The groups' patterns, split once (every request's header meets them);
    // the either-groups come last.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (const char* group : kBearerGroups) all.push_back(GroupPattern(group));
        for (const char* group : kEitherGroups) all.push_back(GroupPattern(group));
        return all;
    }();
    static const std::vector<std::vector<std::string_view>> patterns = [] {
        std::vector<std::vector<std::string_view>> all;
        for (const auto& text : texts) all.push_back(framework::SplitPath(text));
        return all;
    }();
    const auto path = framework::SplitPath(request.path);
    for (size_t i = 0; i < patterns.size(); ++i)
        if (framework::PatternMatches(patterns[i], path))
            return i < std::size(kBearerGroups) || !TakesAppIdOfItsGroup(request);
    return false;
}

// The session's unexpired copy of a sign-in, looked up only when the request
// carries a session cookie (no session is made for one that does not). The
// database is not asked whether the copy's row is still stored: the filters
// ask that when the request runs, so a copy that outlived its sign-out lets
// a request past the header only for its filter to refuse it.
std::optional<models::OauthAccessToken> SessionCopy(framework::Context& ctx) {
    const auto* sessions = ctx.app.Sessions();
    if (!sessions || framework::CookieValue(ctx.request.Header("Cookie"), sessions->Options().cookieName).empty())
        return std::nullopt;
    auto session = ctx.StartSession();
    auto copy = session ? session->Get<models::OauthAccessToken>(kSessionKey) : std::nullopt;
    if (!copy || copy->Id <= 0 || ClockOf(ctx).NowUnix() >= copy->CreatedAt + copy->ExpiresIn) return std::nullopt;
    return copy;
}

// What ProveBearer accepts, without its effects: the header's token is that
// of the session's copy of a sign-in (the browser's case), or names a
// stored, unexpired sign-in.
bool ShowsBearer(framework::Context& ctx) {
    const std::string authorization = ctx.request.Header("Authorization");
    auto token = models::BearerToken(authorization);
    if (!token) return false;
    if (auto copy = SessionCopy(ctx); copy && framework::ConstantTimeEquals(*token, copy->ClientToken)) return true;
    return models::FindSignIn(ClockOf(ctx), *token).has_value();
}

}  // namespace

framework::FilterFunc APISecretOrAccessTokenAuth(AppIDToAppSecret lookup) {
    return [lookup = std::move(lookup)](framework::Context& ctx) {
        if (TakesAppIdOfItsGroup(ctx.request)) {
            CheckAppId(ctx, lookup);
            return;
        }
        CheckBearer(ctx);
    };
}

framework::HeaderCheck CheckHeader(framework::FilterFunc cors) {
    return [cors = std::move(cors)](framework::Context& ctx) {
        const bool bearer = ShowsBearer(ctx);
        if (TakesBearer(ctx.request) && !bearer) {
            if (cors) cors(ctx);
            // A preflight: the CORS filter answers it when the request runs.
            if (ctx.response.written) return framework::Admission::Anonymous;
            ctx.response.JsonText(401, kInvalidAccessTokenBody);
            return framework::Admission::Refused;
        }
        if (bearer) return framework::Admission::SignedIn;
        if (ctx.request.webSocketUpgrade && ctx.request.query.Has(kWebSocketTokenKey))
            return models::FindSignIn(ClockOf(ctx), ctx.request.query.Get(kWebSocketTokenKey))
                       ? framework::Admission::SignedIn
                       : framework::Admission::Anonymous;
        return SessionCopy(ctx) ? framework::Admission::SignedIn : framework::Admission::Anonymous;
    };
}

void InstallFilters(framework::App& app, int64_t port, AppIDToAppSecret lookup) {
    // Where another site may send the browser: the index page and the mail
    // providers' sign-in callbacks.
    for (const char* target : {"/", "/google/request_token", "/google/refresh_token", "/outlook/request_token"})
        app.AllowCrossSiteNavigation(target);
    std::string p = std::to_string(port);
    framework::CorsOptions cors;
    cors.allowOrigins = {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p};
    cors.allowCredentials = true;
    cors.allowMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    cors.allowHeaders = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
    cors.exposeHeaders = {"Content-Length", "Access-Control-Allow-Origin"};
    auto corsFilter = framework::CorsFilter(std::move(cors));
    app.InsertFilter("*", corsFilter);
    app.InsertFilter("api/oauth/*", APISecretAuth(lookup));
    app.InsertFilter("api/users/*", APISecretAuth(lookup));
    for (const char* group : kEitherGroups) app.InsertFilter(GroupPattern(group), APISecretOrAccessTokenAuth(lookup));
    for (const char* group : kBearerGroups) app.InsertFilter(GroupPattern(group), APIAccessTokenAuth(lookup));
    app.SetHeaderCheck(CheckHeader(std::move(corsFilter)));
}

}  // namespace rest_api_auth
