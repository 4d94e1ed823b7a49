#pragma once
// Cloud operations on invitations. Each answers a crv_api::Result
// (result.hpp), a success only on its own status: 202 for SendInvites, 204
// for the three answers, which are flags: their failure carries no error
// record.
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Result<crv_api_response::ContactSubmit> SendInvites(framework::HttpClient& http, const std::string& token,
                                                    const std::vector<crv_api_request::Contact>& contacts);
Result<void> AcceptInvite(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> DeclineInvite(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> BlockInvite(framework::HttpClient& http, const std::string& token, int64_t id);

}  // namespace crv_api
