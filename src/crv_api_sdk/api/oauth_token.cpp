/*
 * Obtains a cloud token from one endpoint, either with a user name and password digest or with a
 * refresh token. Neither call takes an access token. The grant type comes from the caller and is
 * not checked here against the fields sent with it.
 */
#include "crv_api_sdk/api/oauth_token.hpp"

#include "crv_api_sdk/api/call.hpp"

namespace crv_api {

// Neither operation writes a diagnostic line: the answer carries tokens.

TokenResult NewAccessToken(framework::HttpClient& http, const std::string& grant_type, const std::string& username,
                           const std::string& password) {
    auto r = crv_api_sdk::Execute(http, "POST", "oauth/token",
                                  {{"grant_type", grant_type}, {"username", username}, {"password", password}});
    // The error type is named because the token calls have their own record instead of
    // CommonError.
    return detail::Record<crv_api_response::AccessToken, crv_api_error::AccessToken>(r, 200, detail::ErrorForm::Named);
}

TokenResult RefreshToken(framework::HttpClient& http, const std::string& grant_type, const std::string& refresh_token) {
    auto r = crv_api_sdk::Execute(http, "POST", "oauth/token",
                                  {{"grant_type", grant_type}, {"refresh_token", refresh_token}});
    return detail::Record<crv_api_response::AccessToken, crv_api_error::AccessToken>(r, 200, detail::ErrorForm::Named);
}

}  // namespace crv_api
