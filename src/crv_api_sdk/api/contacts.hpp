#pragma once
// Cloud operations on the contact lists and trust. Every operation stores the
// received status in `status` (503 when no answer came).
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

Outcome<crv_api_response::ContactSubmit> SubmitContacts(framework::HttpClient& http, const std::string& token,
                                                        const std::vector<crv_api_request::Contact>& contacts,
                                                        int& status);
Outcome<crv_api_model::GenericContact> GetContact(framework::HttpClient& http, const std::string& token, int64_t id,
                                                  int& status);
bool DeleteContact(framework::HttpClient& http, const std::string& token, int64_t id, int& status);
// One page of the contacts in the list `filter` ("friends", "invited",
// "not_invited", "requested", "blocked").
Outcome<std::vector<crv_api_model::GenericContact>> GetContacts(framework::HttpClient& http, const std::string& token,
                                                                const std::string& filter, int64_t page,
                                                                int64_t per_page, int& status);
Outcome<std::vector<crv_api_model::GenericContact>> GetFriends(framework::HttpClient& http, const std::string& token,
                                                               int64_t page, int64_t per_page, int& status);
Outcome<std::vector<crv_api_model::GenericContact>> GetInvitedContacts(framework::HttpClient& http,
                                                                       const std::string& token, int64_t page,
                                                                       int64_t per_page, int& status);
Outcome<std::vector<crv_api_model::GenericContact>> GetNotInvitedContacts(framework::HttpClient& http,
                                                                          const std::string& token, int64_t page,
                                                                          int64_t per_page, int& status);
Outcome<std::vector<crv_api_model::GenericContact>> GetContactRequests(framework::HttpClient& http,
                                                                       const std::string& token, int64_t page,
                                                                       int64_t per_page, int& status);
Outcome<std::vector<crv_api_model::GenericContact>> GetBlockedContacts(framework::HttpClient& http,
                                                                       const std::string& token, int64_t page,
                                                                       int64_t per_page, int& status);
bool SetPartialTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id, int& status);
bool SetFullTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

}  // namespace crv_api
