#pragma once
// Cloud operations on the key directory. Every operation stores the received
// status in `status` (503 when no answer came).
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// Sends {"purpose": purpose} as the body of a GET.
Outcome<std::vector<crv_api_model::PgpKey>> GetPGPKeys(framework::HttpClient& http, const std::string& token,
                                                       const std::string& purpose, int& status);
Outcome<crv_api_model::PgpKey> GetPrivatePGPKeys(framework::HttpClient& http, const std::string& token, int& status);
Outcome<crv_api_response::PgpKeyExists> PrivateKeyExists(framework::HttpClient& http, const std::string& token,
                                                         int& status);
Outcome<crv_api_model::PgpKey> GetPgpKey(framework::HttpClient& http, const std::string& token, int64_t id,
                                         int& status);
Outcome<bool> UpdatePgpKey(framework::HttpClient& http, const std::string& token, int64_t id,
                           const std::string& content, int64_t time_to_live, int& status);
Outcome<crv_api_model::PgpKey> UploadNewPgpKey(framework::HttpClient& http, const std::string& token,
                                               const std::string& key_type, const std::string& key_id,
                                               const std::string& content, const std::string& purpose,
                                               int64_t time_to_live, int& status);
Outcome<bool> DeletePgpKey(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

}  // namespace crv_api
