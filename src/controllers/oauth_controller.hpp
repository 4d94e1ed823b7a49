#pragma once
// POST /api/oauth/token: the sign-in, by password (grant "password" with
// "username" and "password") or by the local refresh token of an earlier
// sign-in (grant "refresh_token" with "refresh_token"). Guarded by the app-id
// proof only. The password reaches the cloud as its lower-case hex SHA-256
// digest and goes nowhere else.
//
// Answers: 401 "Invalid grant type" (a JSON string) for any other grant
// type; 401 with the validation error for a missing value; 401 invalid_grant
// "Invalid refresh token" for a refresh token that no stored sign-in holds
// (the cloud is not asked); else what models::CompleteSignIn replies. After a
// successful sign-in the scheduled tasks are planned again for the user, the
// sign-in's background jobs start and the request's session keeps a copy of
// the sign-in.
#include <string>
#include <vector>

#include "crv_api_sdk/api/oauth_token.hpp"
#include "framework/controller.hpp"
#include "framework/orm.hpp"
#include "models/store/validation.hpp"

namespace controllers {

struct OauthTokenRequest {
    std::string Username;
    std::string Password;
    static models::Rules<OauthTokenRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"Username", &OauthTokenRequest::Username, {rule::Required}},
                {"Password", &OauthTokenRequest::Password, {rule::Required}}};
    }
};

struct OauthRefreshTokenRequest {
    std::string RefreshToken;
    static models::Rules<OauthRefreshTokenRequest> ValidationRules() {
        return {{"RefreshToken", &OauthRefreshTokenRequest::RefreshToken, {models::rule::Required}}};
    }
};

class OauthController : public framework::Controller {
public:
    static constexpr const char* kName = "OauthController";

    void Token();
    // Completes the sign-in from the cloud's token answer:
    // sets the reply (status_, reply_) and, on success, starts the user's
    // background work and keeps the sign-in in the request's session.
    void HandleTokenResponse(const crv_api::TokenResult& answer);

private:
    int status_ = 200;
    framework::orm::Json reply_;
};

}  // namespace controllers
