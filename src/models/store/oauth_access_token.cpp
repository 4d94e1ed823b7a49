/*
 * Finds sign-ins in their table by token and keeps the one last accepted in a slot shared by the
 * whole process. CheckOauthAccessToken takes an authorization value through BearerToken, a lookup
 * and an expiry check, then fills the slot that GetCurrentCrvUserId and GetCurrentServerToken
 * read. FindSignIn does a similar lookup but leaves the slot alone. DeleteOauthAccessTokensExcept
 * deletes rows and ends their sign-ins at the hub, naming each by SignInKey.
 */
#include "models/store/oauth_access_token.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <utility>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<OauthAccessToken>& OauthAccessToken::Meta() {
    using T = OauthAccessToken;
    static const orm::Schema<T> schema{
        "oauth_access_tokens",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, ResourceOwnerId, "resource_owner_id", "resource_owner_id"),
            ORM_FIELD(T, ServerToken, "server_token", "server_token", orm::Size(64) | orm::Unique),
            ORM_FIELD(T, ClientToken, "client_token", "client_token", orm::Size(128)),
            ORM_FIELD(T, ClientRefreshToken, "client_refresh_token", "client_refresh_token", orm::Size(128)),
            ORM_FIELD(T, ServerRefreshToken, "server_refresh_token", "server_refresh_token", orm::Size(128)),
            ORM_FIELD(T, ExpiresIn, "expires_in", "expires_in"),
            ORM_FIELD(T, CreatedAt, "created_at", "created_at"),
        },
        {},
        {{"ServerToken", "ClientToken"}},
    };
    return schema;
}

std::string OauthAccessToken::TableName() { return Meta().Info().table; }

// ---- Current session -------------------------------------------------------

namespace {
// Guards the slot below. Get hands out a copy of the shared pointer, so a reader's token stays
// alive and unchanged after another thread has replaced it.
std::mutex currentMutex;
std::shared_ptr<const OauthAccessToken>& CurrentSlot() {
    static std::shared_ptr<const OauthAccessToken> current;
    return current;
}
}  // namespace

std::shared_ptr<const OauthAccessToken> CurrentAccessToken::Get() {
    std::lock_guard lock(currentMutex);
    return CurrentSlot();
}

void CurrentAccessToken::Set(std::shared_ptr<const OauthAccessToken> token) {
    std::lock_guard lock(currentMutex);
    CurrentSlot() = std::move(token);
}

void CurrentAccessToken::Set(OauthAccessToken token) {
    Set(std::make_shared<const OauthAccessToken>(std::move(token)));
}

// The typed null pointer selects the overload that stores it as it is; readers then see no current
// sign-in.
void CurrentAccessToken::Clear() { Set(std::shared_ptr<const OauthAccessToken>()); }

// Returns 0 without a sign-in. Code that needs the user and the server token of the same sign-in
// should call CurrentAccessToken::Get once, since the slot may change between two calls.
int64_t GetCurrentCrvUserId() {
    auto current = CurrentAccessToken::Get();
    return current ? current->ResourceOwnerId : 0;
}

std::string GetCurrentServerToken() {
    auto current = CurrentAccessToken::Get();
    return current ? current->ServerToken : std::string();
}

// ---- Operations ------------------------------------------------------------

namespace {
// `field` is the member name given in Meta, such as "ClientToken", not the column name. No match
// becomes a NotFound error, which lets callers tell it from a failed query.
framework::Result<OauthAccessToken> FirstWhere(const std::string& field, const std::string& value) {
    orm::ListArgs args;
    args.query[field] = value;
    args.limit = 1;
    auto rows = orm::List<OauthAccessToken>(args);
    if (!rows) return framework::Fail(rows.error());
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}
}  // namespace

// Accepts exactly one blank: "Bearer abc" gives "abc", while "Bearer  abc" with two blanks is
// refused because the rest still holds one. The scheme's letter case is ignored. The result points
// into `authorization`, which must outlive it.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
    size_t blank = authorization.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view scheme = authorization.substr(0, blank);
    std::string_view token = authorization.substr(blank + 1);
    if (token.find(' ') != std::string_view::npos) return std::nullopt;
    if (framework::AsciiLower(scheme) != "bearer") return std::nullopt;
    // Stored tokens are 64 random characters; an empty one never matches.
    if (token.empty()) return std::nullopt;
    return token;
}

std::optional<OauthAccessToken> CheckOauthAccessToken(const framework::Clock& clock, std::string_view authorization) {
    auto token = BearerToken(authorization);
    if (!token) return std::nullopt;
    auto row = FirstWhere("ClientToken", std::string(*token));
    if (!row) {
        // Any caller can send an unknown token: counted, not one line each.
        logs::CountedError("db error", row.error());
        return std::nullopt;
    }
    // The end moment itself counts as expired: a row created at 1000 with 3600 seconds is good
    // through 4599 and refused at 4600.
    if (clock.NowUnix() >= row->CreatedAt + row->ExpiresIn) return std::nullopt;
    // The slot gets a copy; this must come before the return below, which moves the row away.
    CurrentAccessToken::Set(*row);
    return std::move(*row);
}

std::optional<OauthAccessToken> FindSignIn(const framework::Clock& clock, std::string_view clientToken) {
    if (clientToken.empty()) return std::nullopt;
    auto row = FirstWhere("ClientToken", std::string(clientToken));
    if (!row) {
        // An unknown token is an ordinary outcome here and goes unlogged; only a failed query is
        // counted.
        if (!row.error().Is(framework::ErrorKind::NotFound)) logs::CountedError("db error", row.error());
        return std::nullopt;
    }
    if (row->Id <= 0 || clock.NowUnix() >= row->CreatedAt + row->ExpiresIn) return std::nullopt;
    return std::move(*row);
}

// The SHA-256 of the token as 64 lower-case hex digits, so the hub can be told which sign-in is
// meant without being given the token. The same token always yields the same key.
std::string SignInKey(std::string_view clientToken) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(clientToken.data(), clientToken.size(), digest, &length, EVP_sha256(), nullptr);
    return framework::HexLower(digest, length);
}

// Neither checks the expiry nor touches the current slot, so a row whose access time is over is
// still found.
framework::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& refreshToken) {
    return FirstWhere("ClientRefreshToken", refreshToken);
}

// A keepId that no row has deletes all of them. When the statement fails, no sign-in is ended at
// the hub.
framework::Status DeleteOauthAccessTokensExcept(websocket_service::Hub& hub, int64_t keepId) {
    // The deleted tokens come back from the one statement, so a sign-in
    // stored meanwhile is either kept or ended, never lost between the two.
    auto deleted =
        framework::db::Query("DELETE FROM oauth_access_tokens WHERE id <> ? RETURNING client_token", {keepId});
    if (!deleted) return framework::Fail(deleted.error());
    // Column 0 is the client_token, the one column the statement returns.
    for (const auto& row : deleted->rows) hub.EndSignIn(SignInKey(row[0].AsText()));
    return {};
}

}  // namespace models
