/*
 * Maps account sign-up, password reset and profile update each to one cloud request and one typed
 * result. The functions pick an executor of client.hpp, which returns a triple of error text,
 * status and body, and then turn that triple into a record, a flag or an error. Nothing is kept
 * between calls, so the HTTP client and any token come from the caller each time.
 */
#include "crv_api_sdk/api/users.hpp"

#include "crv_api_sdk/api/call.hpp"

namespace crv_api {

using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;

namespace {

// The description of a refused profile update, read from the answer as the
// cloud words it: a top-level "error" text, else a top-level "errors" list.
std::string UpdateErrorDescription(const std::string& body) {
    // A plain text search comes first, so a body without either key is never parsed. A hit may
    // still be nested or a value; the lookup on the parsed object decides.
    bool has_error = body.find("\"error\"") != std::string::npos;
    bool has_errors = !has_error && body.find("\"errors\"") != std::string::npos;
    if (!has_error && !has_errors) return {};
    // With exceptions off, malformed text gives a discarded value, which ends as an empty
    // description.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    if (has_error) {
        auto it = j.find("error");
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    auto it = j.find("errors");
    if (it == j.end() || !it->is_array()) return {};
    std::string joined;
    for (const auto& e : *it) {
        // One entry that is not a string drops the whole list: ["taken", 5] gives an empty text,
        // while ["taken", "too short"] gives "taken, too short".
        if (!e.is_string()) return {};
        if (!joined.empty()) joined += ", ";
        joined += e.get_ref<const std::string&>();
    }
    return joined;
}

}  // namespace

Result<crv_api_model::CrvUser> CreateNewUser(framework::HttpClient& http, const std::string& email,
                                             const std::string& first_name, const std::string& last_name,
                                             const std::string& password) {
    auto r = crv_api_sdk::ExecuteJson(
        http, "POST", "account",
        {{"email", email}, {"first_name", first_name}, {"last_name", last_name}, {"password", password}});
    TraceCall(Trace::NameAndResultSize, "CreateNewUser", r);
    return detail::Record<crv_api_model::CrvUser>(r, 201, ErrorForm::Named);
}

Result<void> ForgotPassword(framework::HttpClient& http, const std::string& email) {
    auto r = crv_api_sdk::Execute(http, "POST", "users/password", {{"user[email]", email}});
    return detail::Flag(r, 200);
}

Result<crv_api_model::CrvUser> UpdateUser(framework::HttpClient& http, const std::string& token,
                                          const std::map<std::string, std::string>& fields) {
    std::string body;
    try {
        // The map iterates in ascending key order and ordered_json keeps insertion order, which
        // fixes the order of the members sent. dump throws on text that is not valid UTF-8; the
        // catch then answers without any request being made.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : fields) object[key] = value;
        body = object.dump();
    } catch (const nlohmann::json::exception&) {
        return detail::EncodingError();
    }
    auto r = crv_api_sdk::ExecuteAuthJsonString(http, "PUT", "/account", token, body);
    TraceCall(Trace::NameAndResultSize, "UpdateUser", r);
    // Catches a missing answer and the fixed texts for 404 and 500. A 400 arrives with Error
    // empty, so it falls through to the last line, where the kept body supplies the description.
    if (!r.Error.empty()) return framework::Fail(detail::FormError(ErrorForm::Named, r.StatusCode, r.Error));
    if (r.StatusCode == 200)
        return Answer<crv_api_model::CrvUser>{r.StatusCode, crv_api_sdk::Decode<crv_api_model::CrvUser>(r.Response)};
    return framework::Fail(detail::CloudError(r.StatusCode, "Update Error", UpdateErrorDescription(r.Response)));
}

}  // namespace crv_api
