#pragma once
// The cloud's token endpoint: grant and refresh. Sent as an HTML form with
// the client id and secret; the error record is crv_api_error::AccessToken.
// Both store the received status in `status` (503 when no answer came).
#include <string>

#include "crv_api_sdk/api/error/error.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

using TokenOutcome = Outcome<crv_api_response::AccessToken, crv_api_error::AccessToken>;

// `password` is the lower-case hex SHA-256 digest of what the user typed;
// sign-in passes the grant type "password".
TokenOutcome NewAccessToken(framework::HttpClient& http, const std::string& grant_type, const std::string& username,
                            const std::string& password, int& status);
// Sign-in passes the grant type "refresh_token".
TokenOutcome RefreshToken(framework::HttpClient& http, const std::string& grant_type, const std::string& refresh_token,
                          int& status);

}  // namespace crv_api
