#pragma once
// Cloud operations on the key directory. Each answers a crv_api::Result
// (result.hpp), a success only on its own status: 200 for the reads, 201 for
// UploadNewPgpKey, 204 for UpdatePgpKey and DeletePgpKey.
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// Sends {"purpose": purpose} as the body of a GET.
Result<std::vector<crv_api_model::PgpKey>> GetPGPKeys(framework::HttpClient& http, const std::string& token,
                                                      const std::string& purpose);
Result<crv_api_model::PgpKey> GetPrivatePGPKeys(framework::HttpClient& http, const std::string& token);
Result<crv_api_response::PgpKeyExists> PrivateKeyExists(framework::HttpClient& http, const std::string& token);
Result<crv_api_model::PgpKey> GetPgpKey(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> UpdatePgpKey(framework::HttpClient& http, const std::string& token, int64_t id, const std::string& content,
                          int64_t time_to_live);
Result<crv_api_model::PgpKey> UploadNewPgpKey(framework::HttpClient& http, const std::string& token,
                                              const std::string& key_type, const std::string& key_id,
                                              const std::string& content, const std::string& purpose,
                                              int64_t time_to_live);
Result<void> DeletePgpKey(framework::HttpClient& http, const std::string& token, int64_t id);

}  // namespace crv_api
