/*
 * Manages the user's mail server settings in the cloud: list, add, read, update and delete. Adding
 * and updating encode the same request record and send it as a ready string, while the reads pass
 * an empty field list. Every operation traces its result and then lets a call.hpp helper decide
 * success by the exact status. Executor failures in the record operations use the Bare form, so
 * their text becomes the error itself.
 */
#include "crv_api_sdk/api/email_servers.hpp"

#include "crv_api_sdk/api/call.hpp"
#include "crv_api_sdk/api/request/request.hpp"

namespace crv_api {

using crv_api_sdk::ExecuteAuthJson;
using crv_api_sdk::ExecuteAuthJsonString;
using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

Result<std::vector<crv_api_response::EmailServer>> GetEmailServers(framework::HttpClient& http,
                                                                   const std::string& token) {
    auto r = ExecuteAuthJson(http, "GET", "/email_servers", token, {});
    TraceCall(Trace::NameAndResult, "GetEmailServers", r);
    return detail::Record<std::vector<crv_api_response::EmailServer>>(r, 200, ErrorForm::Bare);
}

Result<crv_api_response::EmailServer> AddEmailServer(framework::HttpClient& http, const std::string& token,
                                                     const std::string& email, const std::string& server_type,
                                                     const std::string& hostname, const std::string& ssl_level,
                                                     int64_t port, const std::string& username) {
    // The record is filled by position, and five of its six fields are strings, so a changed order
    // would compile and send values under the wrong names.
    auto body =
        crv_api_sdk::Encode(crv_api_request::EmailServer{email, server_type, hostname, ssl_level, port, username});
    // Returning here keeps the empty body from being dereferenced below.
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "POST", "/email_servers", token, *body);
    TraceCall(Trace::NameAndResult, "AddEmailServer", r);
    // The created server is decoded from the answer on 201 only.
    return detail::Record<crv_api_response::EmailServer>(r, 201, ErrorForm::Bare);
}

Result<crv_api_response::EmailServer> GetEmailServer(framework::HttpClient& http, const std::string& token,
                                                     int64_t id) {
    // The id is appended in decimal, so id 12 reads "/email_servers/12".
    auto r = ExecuteAuthJson(http, "GET", "/email_servers/" + std::to_string(id), token, {});
    TraceCall(Trace::NameAndResult, "GetEmailServer", r);
    return detail::Record<crv_api_response::EmailServer>(r, 200, ErrorForm::Bare);
}

// The caller passes the full set of fields, not just the changed ones, since all six go into the
// body. The id stays out of the body and only selects the server in the path.
Result<void> UpdateEmailServer(framework::HttpClient& http, const std::string& token, int64_t id,
                               const std::string& email, const std::string& server_type, const std::string& hostname,
                               const std::string& ssl_level, int64_t port, const std::string& username) {
    auto body =
        crv_api_sdk::Encode(crv_api_request::EmailServer{email, server_type, hostname, ssl_level, port, username});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "PUT", "/email_servers/" + std::to_string(id), token, *body);
    TraceCall(Trace::NameAndResult, "UpdateEmailServer", r);
    // Success returns no record; a caller that needs the stored values has to read the server
    // again.
    return detail::TrueOrError(r, 204, ErrorForm::Bare);
}

// The body is an empty string, and the trace name includes the id so that deletions can be told
// apart in the output. A server that does not exist, answered with 404, is reported as a failure
// of kind NotFound.
Result<void> DeleteEmailServer(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJsonString(http, "DELETE", "/email_servers/" + std::to_string(id), token, "");
    TraceCall(Trace::NameAndResult, "DeleteEmailServer(" + std::to_string(id) + ")", r);
    return detail::Flag(r, 204);
}

}  // namespace crv_api
