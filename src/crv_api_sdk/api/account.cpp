#include "crv_api_sdk/api/account.hpp"

#include "crv_api_sdk/api/call.hpp"
#include "crv_api_sdk/api/request/request.hpp"

namespace crv_api {

using crv_api_sdk::ExecuteAuthJson;
using crv_api_sdk::ExecuteAuthJsonString;
using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

bool ChangePassword(framework::HttpClient& http, const std::string& token, const std::string& old_password,
                    const std::string& new_password, int& status) {
    auto r = ExecuteAuthJson(http, "PUT", "account/password", token, {{"old", old_password}, {"new", new_password}});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "ChangePassword", r);
    return r.StatusCode == 204;
}

Outcome<crv_api_model::CrvUser> GetAccountInfo(framework::HttpClient& http, const std::string& token, int& status) {
    auto r = ExecuteAuthJson(http, "GET", "account", token, {});
    status = r.StatusCode;
    TraceCall(Trace::Name, "GetAccountInfo", r);
    auto result = detail::Record<crv_api_model::CrvUser>(r, 200, ErrorForm::Named);
    if (auto* user = std::get_if<crv_api_model::CrvUser>(&result)) {
        std::string line = crv_api_sdk::ToJson(user->Emails).dump(-1, ' ', false,
                                                                  nlohmann::ordered_json::error_handler_t::replace);
        detail::WriteOut(line);
    }
    return result;
}

bool DeleteCrvAccount(framework::HttpClient& http, const std::string& token, int& status) {
    auto r = ExecuteAuthJson(http, "DELETE", "account", token, {});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "DeleteCrvAccount", r);
    return r.StatusCode == 204;
}

bool VerifyAccount(framework::HttpClient& http, const std::string& code, const std::string& token, int& status) {
    auto r = ExecuteAuthJson(http, "PUT", "account/verify", token, {{"code", code}});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "VerifyAccount", r);
    return r.StatusCode == 204;
}

Outcome<std::vector<crv_api_response::EmailAccount>> GetEmailAccounts(framework::HttpClient& http,
                                                                      const std::string& token, int& status) {
    auto r = ExecuteAuthJson(http, "GET", "emails", token, {});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "GetEmailAccounts", r);
    return detail::Record<std::vector<crv_api_response::EmailAccount>>(r, 200, ErrorForm::Named);
}

Outcome<crv_api_response::EmailAccount> AddEmailUser(framework::HttpClient& http, const std::string& token,
                                                     const std::string& address, const std::string& personal,
                                                     int& status) {
    auto r = ExecuteAuthJson(http, "POST", "emails", token, {{"address", address}, {"personal", personal}});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "AddEmailUser", r);
    return detail::Record<crv_api_response::EmailAccount>(r, 201, ErrorForm::Named);
}

bool DeleteEmailAccount(framework::HttpClient& http, const std::string& token, int64_t id, int& status) {
    auto r = ExecuteAuthJsonString(http, "DELETE", "/emails/" + std::to_string(id), token, "");
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "DeleteEmailAccount(" + std::to_string(id) + ")", r);
    return r.StatusCode == 204;
}

Outcome<std::vector<crv_api_model::SocialMediaSite>> GetSocialMediaSites(framework::HttpClient& http,
                                                                         const std::string& token, int& status) {
    auto r = ExecuteAuthJson(http, "GET", "/sites", token, {});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "GetSocialMediaSites", r);
    return detail::Record<std::vector<crv_api_model::SocialMediaSite>>(r, 200, ErrorForm::Bare);
}

Outcome<crv_api_model::SocialMediaSite> SubmitSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                              const std::string& site_type,
                                                              const std::string& profile_url, int& status) {
    auto body = crv_api_sdk::Encode(crv_api_request::SocialMediaSite{site_type, profile_url});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "POST", "/sites", token, *body);
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "SubmitSocialMediaSite", r);
    return detail::Record<crv_api_model::SocialMediaSite>(r, 201, ErrorForm::Bare);
}

Outcome<crv_api_model::SocialMediaSite> GetSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                           int64_t id, int& status) {
    auto r = ExecuteAuthJson(http, "GET", "/sites/" + std::to_string(id), token, {});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "GetSocialMediaSite", r);
    return detail::Record<crv_api_model::SocialMediaSite>(r, 200, ErrorForm::Bare);
}

Outcome<bool> UpdateSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id,
                                    const std::string& site_type, const std::string& profile_url, int& status) {
    auto body = crv_api_sdk::Encode(crv_api_request::SocialMediaSite{site_type, profile_url});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "PUT", "/sites/" + std::to_string(id), token, *body);
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "UpdateSocialMediaSite", r);
    return detail::TrueOrError(r, 204, ErrorForm::Bare);
}

bool DeleteSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id, int& status) {
    auto r = ExecuteAuthJsonString(http, "DELETE", "/sites/" + std::to_string(id), token, "");
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "DeleteSocialMediaSite(" + std::to_string(id) + ")", r);
    return r.StatusCode == 204;
}

}  // namespace crv_api
