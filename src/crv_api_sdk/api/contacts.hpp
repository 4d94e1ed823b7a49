#pragma once
// Cloud operations on the contact lists and trust. Each answers a
// crv_api::Result (result.hpp), a success only on its own status: 202 for
// SubmitContacts, 200 for the reads, 204 for DeleteContact and the two trust
// calls, which are flags: their failure carries no error record.
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Result<crv_api_response::ContactSubmit> SubmitContacts(framework::HttpClient& http, const std::string& token,
                                                       const std::vector<crv_api_request::Contact>& contacts);
Result<crv_api_model::GenericContact> GetContact(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> DeleteContact(framework::HttpClient& http, const std::string& token, int64_t id);
// One page of the contacts in the list `filter` ("friends", "invited",
// "not_invited", "requested", "blocked").
Result<std::vector<crv_api_model::GenericContact>> GetContacts(framework::HttpClient& http, const std::string& token,
                                                               const std::string& filter, int64_t page,
                                                               int64_t per_page);
Result<std::vector<crv_api_model::GenericContact>> GetFriends(framework::HttpClient& http, const std::string& token,
                                                              int64_t page, int64_t per_page);
Result<std::vector<crv_api_model::GenericContact>> GetInvitedContacts(framework::HttpClient& http,
                                                                      const std::string& token, int64_t page,
                                                                      int64_t per_page);
Result<std::vector<crv_api_model::GenericContact>> GetNotInvitedContacts(framework::HttpClient& http,
                                                                         const std::string& token, int64_t page,
                                                                         int64_t per_page);
Result<std::vector<crv_api_model::GenericContact>> GetContactRequests(framework::HttpClient& http,
                                                                      const std::string& token, int64_t page,
                                                                      int64_t per_page);
Result<std::vector<crv_api_model::GenericContact>> GetBlockedContacts(framework::HttpClient& http,
                                                                      const std::string& token, int64_t page,
                                                                      int64_t per_page);
Result<void> SetPartialTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id);
Result<void> SetFullTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id);

}  // namespace crv_api
