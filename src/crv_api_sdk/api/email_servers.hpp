#pragma once
// Cloud operations on the mail-server records of the account's addresses.
// Each answers a crv_api::Result (result.hpp), a success only on its own
// status: 200 for the reads, 201 for AddEmailServer, 204 for UpdateEmailServer
// and for DeleteEmailServer, a flag (its failure carries no error record).
// The error records use the bare form: the failure text as "error".
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Result<std::vector<crv_api_response::EmailServer>> GetEmailServers(framework::HttpClient& http,
                                                                   const std::string& token);
Result<crv_api_response::EmailServer> AddEmailServer(framework::HttpClient& http, const std::string& token,
                                                     const std::string& email, const std::string& server_type,
                                                     const std::string& hostname, const std::string& ssl_level,
                                                     int64_t port, const std::string& username);
Result<crv_api_response::EmailServer> GetEmailServer(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> UpdateEmailServer(framework::HttpClient& http, const std::string& token, int64_t id,
                               const std::string& email, const std::string& server_type, const std::string& hostname,
                               const std::string& ssl_level, int64_t port, const std::string& username);
Result<void> DeleteEmailServer(framework::HttpClient& http, const std::string& token, int64_t id);

}  // namespace crv_api
