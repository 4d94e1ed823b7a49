#pragma once
// Cloud operations on user accounts: sign-up, password reset and the profile
// update. Every operation stores the received status in `status` (503 when no
// answer came).
#include <map>
#include <string>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// Sign-up (no token). `password` is the lower-case hex SHA-256 digest of what
// the user typed.
Outcome<crv_api_model::CrvUser> CreateNewUser(framework::HttpClient& http, const std::string& email,
                                              const std::string& first_name, const std::string& last_name,
                                              const std::string& password, int& status);
// Asks the cloud to mail a password-reset link; true only for 200.
bool ForgotPassword(framework::HttpClient& http, const std::string& email, int& status);
// Sends the map as one JSON object of strings (ascending keys). A refused
// update gives {"Update Error", the cloud's "error" text or its "errors"
// joined by ", "}.
Outcome<crv_api_model::CrvUser> UpdateUser(framework::HttpClient& http, const std::string& token,
                                           const std::map<std::string, std::string>& fields, int& status);

}  // namespace crv_api
