/*
 * Reads, uploads, changes and deletes keys in the cloud's directory, one authorized HTTP request
 * per call. Calls with a record body encode it first and return early if that fails, before any
 * request or trace line. After the request the call is traced, then its status is compared with
 * the one success status, so failed requests are traced too.
 */
#include "crv_api_sdk/api/pgp_key.hpp"

#include "crv_api_sdk/api/call.hpp"
#include "crv_api_sdk/api/request/request.hpp"

namespace crv_api {

using crv_api_sdk::ExecuteAuthJson;
using crv_api_sdk::ExecuteAuthJsonString;
using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

// The answers of most key calls carry key material: those calls write only
// their name.

Result<std::vector<crv_api_model::PgpKey>> GetPGPKeys(framework::HttpClient& http, const std::string& token,
                                                      const std::string& purpose) {
    // The purpose travels in the JSON body, not in a query string.
    auto r = ExecuteAuthJson(http, "GET", "keys", token, {{"purpose", purpose}});
    TraceCall(Trace::Name, "GetPGPKeys", r);
    return detail::Record<std::vector<crv_api_model::PgpKey>>(r, 200, ErrorForm::Named);
}

Result<crv_api_model::PgpKey> GetPrivatePGPKeys(framework::HttpClient& http, const std::string& token) {
    // Asks for no id and decodes a single record, not a list, despite the plural in the name.
    auto r = ExecuteAuthJson(http, "GET", "keys/private_key", token, {});
    TraceCall(Trace::Name, "GetPrivatePGPKeys", r);
    return detail::Record<crv_api_model::PgpKey>(r, 200, ErrorForm::Named);
}

Result<crv_api_response::PgpKeyExists> PrivateKeyExists(framework::HttpClient& http, const std::string& token) {
    auto r = ExecuteAuthJson(http, "GET", "keys/private_key/exists", token, {});
    // This answer holds only a yes or no and no key, so its result may be traced as well.
    TraceCall(Trace::NameAndResult, "PrivateKeyExists", r);
    return detail::Record<crv_api_response::PgpKeyExists>(r, 200, ErrorForm::Named);
}

Result<crv_api_model::PgpKey> GetPgpKey(framework::HttpClient& http, const std::string& token, int64_t id) {
    // With id 5 the path is keys/5.
    auto r = ExecuteAuthJson(http, "GET", "keys/" + std::to_string(id), token, {});
    TraceCall(Trace::Name, "GetPgpKey", r);
    return detail::Record<crv_api_model::PgpKey>(r, 200, ErrorForm::Named);
}

Result<void> UpdatePgpKey(framework::HttpClient& http, const std::string& token, int64_t id, const std::string& content,
                          int64_t time_to_live) {
    // Only the content and the time to live are sent; the id goes into the path, and the key's
    // type, id text and purpose are not part of the request.
    auto body = crv_api_sdk::Encode(crv_api_request::UpdatePgpKey{content, time_to_live});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "PUT", "/keys/" + std::to_string(id), token, *body);
    TraceCall(Trace::Name, "UpdatePgpKey", r);
    // Unlike the invitation answers, which are flags, a failure here keeps the cloud's error
    // record.
    return detail::TrueOrError(r, 204, ErrorForm::Named);
}

Result<crv_api_model::PgpKey> UploadNewPgpKey(framework::HttpClient& http, const std::string& token,
                                              const std::string& key_type, const std::string& key_id,
                                              const std::string& content, const std::string& purpose,
                                              int64_t time_to_live) {
    // The values are matched to members by position, so this order must follow the declaration of
    // UploadPgpKey.
    auto body = crv_api_sdk::Encode(crv_api_request::UploadPgpKey{key_type, key_id, content, purpose, time_to_live});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "POST", "/keys", token, *body);
    TraceCall(Trace::Name, "UploadNewPgpKey", r);
    // Success gives back the cloud's record of the key, including the id that GetPgpKey,
    // UpdatePgpKey and DeletePgpKey take.
    return detail::Record<crv_api_model::PgpKey>(r, 201, ErrorForm::Named);
}

Result<void> DeletePgpKey(framework::HttpClient& http, const std::string& token, int64_t id) {
    // Passes an empty string as the body, so there is no encoding step that could fail.
    auto r = ExecuteAuthJsonString(http, "DELETE", "/keys/" + std::to_string(id), token, "");
    TraceCall(Trace::NameAndResult, "DeletePgpKey", r);
    return detail::TrueOrError(r, 204, ErrorForm::Named);
}

}  // namespace crv_api
