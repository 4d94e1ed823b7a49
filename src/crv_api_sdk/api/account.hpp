#pragma once
// Cloud operations on the account, its mail addresses and its social profile
// sites. Every operation stores the received status in `status` (503 when no
// answer came); see result.hpp for the kinds of result value.
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// The passwords are the lower-case hex SHA-256 digests of what the user typed.
bool ChangePassword(framework::HttpClient& http, const std::string& token, const std::string& old_password,
                    const std::string& new_password, int& status);
Outcome<crv_api_model::CrvUser> GetAccountInfo(framework::HttpClient& http, const std::string& token, int& status);
bool DeleteCrvAccount(framework::HttpClient& http, const std::string& token, int& status);
// The code comes first, the token second.
bool VerifyAccount(framework::HttpClient& http, const std::string& code, const std::string& token, int& status);

Outcome<std::vector<crv_api_response::EmailAccount>> GetEmailAccounts(framework::HttpClient& http,
                                                                      const std::string& token, int& status);
Outcome<crv_api_response::EmailAccount> AddEmailUser(framework::HttpClient& http, const std::string& token,
                                                     const std::string& address, const std::string& personal,
                                                     int& status);
bool DeleteEmailAccount(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

Outcome<std::vector<crv_api_model::SocialMediaSite>> GetSocialMediaSites(framework::HttpClient& http,
                                                                         const std::string& token, int& status);
Outcome<crv_api_model::SocialMediaSite> SubmitSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                              const std::string& site_type,
                                                              const std::string& profile_url, int& status);
Outcome<crv_api_model::SocialMediaSite> GetSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                           int64_t id, int& status);
Outcome<bool> UpdateSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id,
                                    const std::string& site_type, const std::string& profile_url, int& status);
bool DeleteSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id, int& status);

}  // namespace crv_api
