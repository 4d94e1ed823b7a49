/*
 * Signs a user in and answers with the outcome. Token picks the cloud call by grant type and gives
 * its result to HandleTokenResponse, which leaves status and body in status_ and reply_; Token
 * then sends them. Input errors are answered directly and never reach those fields.
 */
#include "controllers/oauth_controller.hpp"

#include "controllers/engine_of.hpp"
#include "crv_api_sdk/client.hpp"
#include "models/account/sign_in.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "tasks/sign_in_jobs.hpp"
#include "tasks/tasks.hpp"

namespace controllers {

using framework::orm::Json;

void OauthController::Token() {
    const std::string grantType = GetString("grant_type");
    if (grantType == "password") {
        OauthTokenRequest request{GetString("username"), GetString("password")};
        if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
        HandleTokenResponse(crv_api::NewAccessToken(EngineOf(Ctx()).Http(), "password", request.Username,
                                                    crv_api_sdk::PasswordDigest(request.Password)));
    } else if (grantType == "refresh_token") {
        OauthRefreshTokenRequest request{GetString("refresh_token")};
        if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
        // The caller holds a local refresh token, not the cloud's. The stored sign-in found by it
        // supplies the ServerRefreshToken that the cloud is asked with.
        auto stored = models::GetOauthAccessTokenByRefreshToken(request.RefreshToken);
        if (!stored) return ServeJSON(models::ValidationError{"invalid_grant", "Invalid refresh token"}.ToJson(), 401);
        HandleTokenResponse(crv_api::RefreshToken(EngineOf(Ctx()).Http(), "refresh_token", stored->ServerRefreshToken));
    } else {
        return ServeJSON(Json("Invalid grant type"), 401);
    }
    ServeJSON(reply_, status_);
}

void OauthController::HandleTokenResponse(const crv_api::TokenResult& answer) {
    auto reply = models::CompleteSignIn(EngineOf(Ctx()), answer);
    status_ = reply.Status;
    reply_ = std::move(reply.Body);
    // Without a sign-in the reply is already set and Token still sends it; only the background
    // work and the session are left out.
    if (!reply.SignIn) return;
    // Copied out first, because the sign-in is moved into the session at the end.
    const int64_t crvUserId = reply.SignIn->ResourceOwnerId;
    tasks::RescheduleTasksAfterSignIn(EngineOf(Ctx()), crvUserId);
    tasks::StartSignInJobs(EngineOf(Ctx()), crvUserId);
    // When no session can be started, the sign-in still stands and only the session's copy is
    // missing.
    if (auto session = Ctx().StartSession()) session->Set(rest_api_auth::kSessionKey, std::move(*reply.SignIn));
}

}  // namespace controllers
