#pragma once
// Cloud operations on the mail-server records of the account's addresses.
// Every operation stores the received status in `status` (503 when no answer
// came). Their error records use the bare form: the failure text as "error".
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Outcome<std::vector<crv_api_response::EmailServer>> GetEmailServers(framework::HttpClient& http,
                                                                    const std::string& token, int& status);
Outcome<crv_api_response::EmailServer> AddEmailServer(framework::HttpClient& http, const std::string& token,
                                                      const std::string& email, const std::string& server_type,
                                                      const std::string& hostname, const std::string& ssl_level,
                                                      int64_t port, const std::string& username, int& status);
Outcome<crv_api_response::EmailServer> GetEmailServer(framework::HttpClient& http, const std::string& token, int64_t id,
                                                      int& status);
Outcome<bool> UpdateEmailServer(framework::HttpClient& http, const std::string& token, int64_t id,
                                const std::string& email, const std::string& server_type, const std::string& hostname,
                                const std::string& ssl_level, int64_t port, const std::string& username, int& status);
bool DeleteEmailServer(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

}  // namespace crv_api
