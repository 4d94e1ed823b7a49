#include "crv_api_sdk/api/invites.hpp"

#include "crv_api_sdk/api/call.hpp"

namespace crv_api {

using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

namespace {

bool AnswerInvite(framework::HttpClient& http, const std::string& token, int64_t id, const char* answer,
                  const char* name, int& status) {
    auto r = crv_api_sdk::ExecuteAuthJson(http, "PUT", "/invites/" + std::to_string(id) + "/" + answer, token, {});
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, name, r);
    return r.StatusCode == 204;
}

}  // namespace

Outcome<crv_api_response::ContactSubmit> SendInvites(framework::HttpClient& http, const std::string& token,
                                                     const std::vector<crv_api_request::Contact>& contacts,
                                                     int& status) {
    auto body = crv_api_sdk::Encode(crv_api_request::Invites{contacts});
    if (!body) return detail::EncodingError();
    auto r = crv_api_sdk::ExecuteAuthJsonString(http, "POST", "/invites", token, *body);
    status = r.StatusCode;
    TraceCall(Trace::NameAndResult, "SendInvites", r);
    return detail::Record<crv_api_response::ContactSubmit>(r, 202, ErrorForm::Bare);
}

bool AcceptInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status) {
    return AnswerInvite(http, token, id, "accept", "AcceptInvite", status);
}

bool DeclineInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status) {
    return AnswerInvite(http, token, id, "decline", "DeclineInvite", status);
}

bool BlockInvite(framework::HttpClient& http, const std::string& token, int64_t id, int& status) {
    return AnswerInvite(http, token, id, "block", "BlockInvite", status);
}

}  // namespace crv_api
