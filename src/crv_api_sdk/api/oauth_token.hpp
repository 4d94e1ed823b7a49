#pragma once
// The cloud's token endpoint: grant and refresh. Sent as an HTML form with
// the client id and secret; the error record is crv_api_error::AccessToken.
// Both answer a crv_api::Result (result.hpp): success only on 200.
#include <string>

#include "crv_api_sdk/api/error/error.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

using TokenResult = Result<crv_api_response::AccessToken>;

// `password` is the lower-case hex SHA-256 digest of what the user typed;
// sign-in passes the grant type "password".
TokenResult NewAccessToken(framework::HttpClient& http, const std::string& grant_type, const std::string& username,
                           const std::string& password);
// Sign-in passes the grant type "refresh_token".
TokenResult RefreshToken(framework::HttpClient& http, const std::string& grant_type, const std::string& refresh_token);

}  // namespace crv_api
