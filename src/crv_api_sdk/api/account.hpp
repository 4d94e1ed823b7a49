#pragma once
// Cloud operations on the account, its mail addresses and its social profile
// sites. Each answers a crv_api::Result (result.hpp), a success only on its
// own status: 200 for the reads, 201 for AddEmailUser and
// SubmitSocialMediaSite, 204 for the others. ChangePassword,
// DeleteCrvAccount, VerifyAccount, DeleteEmailAccount and
// DeleteSocialMediaSite are flags: their failure carries no error record.
#include <cstdint>
#include <string>
#include <vector>

#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/http_client.hpp"

namespace crv_api {

// The passwords are the lower-case hex SHA-256 digests of what the user typed.
Result<void> ChangePassword(framework::HttpClient& http, const std::string& token, const std::string& old_password,
                            const std::string& new_password);
Result<crv_api_model::CrvUser> GetAccountInfo(framework::HttpClient& http, const std::string& token);
Result<void> DeleteCrvAccount(framework::HttpClient& http, const std::string& token);
// The code comes first, the token second.
Result<void> VerifyAccount(framework::HttpClient& http, const std::string& code, const std::string& token);

Result<std::vector<crv_api_response::EmailAccount>> GetEmailAccounts(framework::HttpClient& http,
                                                                     const std::string& token);
Result<crv_api_response::EmailAccount> AddEmailUser(framework::HttpClient& http, const std::string& token,
                                                    const std::string& address, const std::string& personal);
Result<void> DeleteEmailAccount(framework::HttpClient& http, const std::string& token, int64_t id);

Result<std::vector<crv_api_model::SocialMediaSite>> GetSocialMediaSites(framework::HttpClient& http,
                                                                        const std::string& token);
Result<crv_api_model::SocialMediaSite> SubmitSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                             const std::string& site_type,
                                                             const std::string& profile_url);
Result<crv_api_model::SocialMediaSite> GetSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                          int64_t id);
Result<void> UpdateSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id,
                                   const std::string& site_type, const std::string& profile_url);
Result<void> DeleteSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id);

}  // namespace crv_api
