/*
 * Turns each account, mail address or social site operation into one authenticated cloud request,
 * and its answer into a typed result. Data takes the same path throughout: an executor sends the
 * request with the caller's token, TraceCall writes a diagnostic line, and a helper from call.hpp
 * judges the status. The two calls that send a social site encode it first and stop there if that
 * fails. No state is kept between calls.
 */
#include "crv_api_sdk/api/account.hpp"

#include "crv_api_sdk/api/call.hpp"
#include "crv_api_sdk/api/request/request.hpp"

namespace crv_api {

using crv_api_sdk::ExecuteAuthJson;
using crv_api_sdk::ExecuteAuthJsonString;
using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

// Both digests travel in the JSON body. TraceCall writes the name and the result to standard
// output, so neither digest may be put into the name.
Result<void> ChangePassword(framework::HttpClient& http, const std::string& token, const std::string& old_password,
                            const std::string& new_password) {
    auto r = ExecuteAuthJson(http, "PUT", "account/password", token, {{"old", old_password}, {"new", new_password}});
    TraceCall(Trace::NameAndResult, "ChangePassword", r);
    return detail::Flag(r, 204);
}

Result<crv_api_model::CrvUser> GetAccountInfo(framework::HttpClient& http, const std::string& token) {
    auto r = ExecuteAuthJson(http, "GET", "account", token, {});
    // Only the name is traced here, since the answer is a whole user record.
    TraceCall(Trace::Name, "GetAccountInfo", r);
    auto result = detail::Record<crv_api_model::CrvUser>(r, 200, ErrorForm::Named);
    // The value exists only after a 200, so a failed call writes no second line.
    if (result) {
        // The arguments give one compact line with non-ASCII text left as it is. The replace
        // handler substitutes invalid UTF-8, where the default one would throw and lose an answer
        // already received.
        std::string line = crv_api_sdk::ToJson(result->Value.Emails)
                               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        detail::WriteOut(line);
    }
    return result;
}

// Flag looks at the status alone: 204 succeeds, while a 401, for instance, fails with the kind
// Unauthorized.
Result<void> DeleteCrvAccount(framework::HttpClient& http, const std::string& token) {
    auto r = ExecuteAuthJson(http, "DELETE", "account", token, {});
    TraceCall(Trace::NameAndResult, "DeleteCrvAccount", r);
    return detail::Flag(r, 204);
}

// Code and token are both plain strings, so swapped arguments still compile and would send the
// token as the code.
Result<void> VerifyAccount(framework::HttpClient& http, const std::string& code, const std::string& token) {
    auto r = ExecuteAuthJson(http, "PUT", "account/verify", token, {{"code", code}});
    TraceCall(Trace::NameAndResult, "VerifyAccount", r);
    return detail::Flag(r, 204);
}

Result<std::vector<crv_api_response::EmailAccount>> GetEmailAccounts(framework::HttpClient& http,
                                                                     const std::string& token) {
    auto r = ExecuteAuthJson(http, "GET", "emails", token, {});
    TraceCall(Trace::NameAndResult, "GetEmailAccounts", r);
    // With the Named form an executor failure keeps its text in the description, under the fixed
    // error text "Api Error".
    return detail::Record<std::vector<crv_api_response::EmailAccount>>(r, 200, ErrorForm::Named);
}

Result<crv_api_response::EmailAccount> AddEmailUser(framework::HttpClient& http, const std::string& token,
                                                    const std::string& address, const std::string& personal) {
    auto r = ExecuteAuthJson(http, "POST", "emails", token, {{"address", address}, {"personal", personal}});
    TraceCall(Trace::NameAndResult, "AddEmailUser", r);
    // Success is 201 alone; a 200 would have its body decoded as an error record.
    return detail::Record<crv_api_response::EmailAccount>(r, 201, ErrorForm::Named);
}

// The id selects the address in the path and also marks the trace: id 7 requests "/emails/7" and
// is traced as "DeleteEmailAccount(7) returned".
Result<void> DeleteEmailAccount(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJsonString(http, "DELETE", "/emails/" + std::to_string(id), token, "");
    TraceCall(Trace::NameAndResult, "DeleteEmailAccount(" + std::to_string(id) + ")", r);
    return detail::Flag(r, 204);
}

Result<std::vector<crv_api_model::SocialMediaSite>> GetSocialMediaSites(framework::HttpClient& http,
                                                                        const std::string& token) {
    auto r = ExecuteAuthJson(http, "GET", "/sites", token, {});
    TraceCall(Trace::NameAndResult, "GetSocialMediaSites", r);
    // The Bare form makes the executor's text the error itself and leaves the description empty,
    // unlike the mail address calls above.
    return detail::Record<std::vector<crv_api_model::SocialMediaSite>>(r, 200, ErrorForm::Bare);
}

Result<crv_api_model::SocialMediaSite> SubmitSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                             const std::string& site_type,
                                                             const std::string& profile_url) {
    auto body = crv_api_sdk::Encode(crv_api_request::SocialMediaSite{site_type, profile_url});
    // Nothing has been sent or traced at this point; the failure has status 0, which KindOfStatus
    // maps to Invalid.
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "POST", "/sites", token, *body);
    TraceCall(Trace::NameAndResult, "SubmitSocialMediaSite", r);
    return detail::Record<crv_api_model::SocialMediaSite>(r, 201, ErrorForm::Bare);
}

Result<crv_api_model::SocialMediaSite> GetSocialMediaSite(framework::HttpClient& http, const std::string& token,
                                                          int64_t id) {
    auto r = ExecuteAuthJson(http, "GET", "/sites/" + std::to_string(id), token, {});
    TraceCall(Trace::NameAndResult, "GetSocialMediaSite", r);
    return detail::Record<crv_api_model::SocialMediaSite>(r, 200, ErrorForm::Bare);
}

Result<void> UpdateSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id,
                                   const std::string& site_type, const std::string& profile_url) {
    auto body = crv_api_sdk::Encode(crv_api_request::SocialMediaSite{site_type, profile_url});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "PUT", "/sites/" + std::to_string(id), token, *body);
    TraceCall(Trace::NameAndResult, "UpdateSocialMediaSite", r);
    // TrueOrError ignores the body on 204, but on another status decodes the cloud's error record,
    // which Flag would drop.
    return detail::TrueOrError(r, 204, ErrorForm::Bare);
}

Result<void> DeleteSocialMediaSite(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJsonString(http, "DELETE", "/sites/" + std::to_string(id), token, "");
    TraceCall(Trace::NameAndResult, "DeleteSocialMediaSite(" + std::to_string(id) + ")", r);
    return detail::Flag(r, 204);
}

}  // namespace crv_api
