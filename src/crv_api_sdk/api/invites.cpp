/*
 * Sends a batch of invitations or answers a single one, each through one authorized HTTP request
 * whose status decides the outcome. The three answers share one helper and differ only in the last
 * path segment and the name used for tracing. SendInvites encodes its contacts first and makes no
 * request when that fails.
 */
#include "crv_api_sdk/api/invites.hpp"

#include "crv_api_sdk/api/call.hpp"

namespace crv_api {

using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

namespace {

// With id 7 and answer "accept" the path is /invites/7/accept; `answer` is inserted unescaped, so
// it must be a plain path segment.
Result<void> AnswerInvite(framework::HttpClient& http, const std::string& token, int64_t id, const char* answer,
                          const char* name) {
    auto r = crv_api_sdk::ExecuteAuthJson(http, "PUT", "/invites/" + std::to_string(id) + "/" + answer, token, {});
    TraceCall(Trace::NameAndResult, name, r);
    return detail::Flag(r, 204);
}

}  // namespace

Result<crv_api_response::ContactSubmit> SendInvites(framework::HttpClient& http, const std::string& token,
                                                    const std::vector<crv_api_request::Contact>& contacts) {
    auto body = crv_api_sdk::Encode(crv_api_request::Invites{contacts});
    // Reached when a contact holds text that is not valid UTF-8.
    if (!body) return detail::EncodingError();
    auto r = crv_api_sdk::ExecuteAuthJsonString(http, "POST", "/invites", token, *body);
    TraceCall(Trace::NameAndResult, "SendInvites", r);
    return detail::Record<crv_api_response::ContactSubmit>(r, 202, ErrorForm::Bare);
}

Result<void> AcceptInvite(framework::HttpClient& http, const std::string& token, int64_t id) {
    return AnswerInvite(http, token, id, "accept", "AcceptInvite");
}

Result<void> DeclineInvite(framework::HttpClient& http, const std::string& token, int64_t id) {
    return AnswerInvite(http, token, id, "decline", "DeclineInvite");
}

Result<void> BlockInvite(framework::HttpClient& http, const std::string& token, int64_t id) {
    return AnswerInvite(http, token, id, "block", "BlockInvite");
}

}  // namespace crv_api
