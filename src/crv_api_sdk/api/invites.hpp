#pragma once
// Cloud operations on invitations. Every operation stores the received status
// in `status` (503 when no answer came).
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Outcome<crv_api_response::ContactSubmit> SendInvites(framework::HttpClient& http, const std::string& token,
                                                     const std::vector<crv_api_request::Contact>& contacts,
                                                     int& status);
bool AcceptInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status);
bool DeclineInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status);
bool BlockInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

}  // namespace crv_api
