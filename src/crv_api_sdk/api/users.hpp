#pragma once
// Cloud operations on user accounts: sign-up, password reset and the profile
// update. Each answers a crv_api::Result (result.hpp), a success only on its
// own status: 201 for CreateNewUser, 200 for ForgotPassword (a flag: its
// failure carries no error record) and UpdateUser.
#include <map>
#include <string>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// Sign-up (no token). `password` is the lower-case hex SHA-256 digest of what
// the user typed.
Result<crv_api_model::CrvUser> CreateNewUser(framework::HttpClient& http, const std::string& email,
                                             const std::string& first_name, const std::string& last_name,
                                             const std::string& password);
// Asks the cloud to mail a password-reset link.
Result<void> ForgotPassword(framework::HttpClient& http, const std::string& email);
// Sends the map as one JSON object of strings (ascending keys). A refused
// update gives {"Update Error", the cloud's "error" text or its "errors"
// joined by ", "}.
Result<crv_api_model::CrvUser> UpdateUser(framework::HttpClient& http, const std::string& token,
                                          const std::map<std::string, std::string>& fields);

}  // namespace crv_api
