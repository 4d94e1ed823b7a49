/*
 * Sends contact submissions, lookups, deletions and trust changes to the cloud and converts the
 * answers into results. The named list functions differ only in the filter they hand to
 * GetContacts, which builds the paged request for them all. Only SubmitContacts writes a trace
 * line; the other operations call no trace function.
 */
#include "crv_api_sdk/api/contacts.hpp"

#include "crv_api_sdk/api/call.hpp"

namespace crv_api {

using crv_api_sdk::ExecuteAuthJson;
using crv_api_sdk::ExecuteAuthJsonString;
using detail::ErrorForm;
using detail::Trace;
using detail::TraceCall;
using ContactList = std::vector<crv_api_model::GenericContact>;

Result<crv_api_response::ContactSubmit> SubmitContacts(framework::HttpClient& http, const std::string& token,
                                                       const std::vector<crv_api_request::Contact>& contacts) {
    // The vector is wrapped in a Contacts request before encoding. If encoding fails, the function
    // returns with status 0 and no contact has been sent.
    auto body = crv_api_sdk::Encode(crv_api_request::Contacts{contacts});
    if (!body) return detail::EncodingError();
    auto r = ExecuteAuthJsonString(http, "POST", "/contacts", token, *body);
    TraceCall(Trace::Name, "SubmitContacts", r);
    // Success here is 202, not 200 or 201; another status is read as an error record.
    return detail::Record<crv_api_response::ContactSubmit>(r, 202, ErrorForm::Bare);
}

Result<crv_api_model::GenericContact> GetContact(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJson(http, "GET", "/contacts/" + std::to_string(id), token, {});
    return detail::Record<crv_api_model::GenericContact>(r, 200, ErrorForm::Bare);
}

Result<void> DeleteContact(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJson(http, "DELETE", "/contacts/" + std::to_string(id), token, {});
    return detail::Flag(r, 204);
}

// The filter becomes part of the path unchanged, so it must be a ready path segment. Filter
// "friends" with page 2 and 50 per page requests "/contacts/friends?page=2&per_page=50". The page
// numbers are passed on as given, without a range check.
Result<ContactList> GetContacts(framework::HttpClient& http, const std::string& token, const std::string& filter,
                                int64_t page, int64_t per_page) {
    auto path = "/contacts/" + filter + "?page=" + std::to_string(page) + "&per_page=" + std::to_string(per_page);
    auto r = ExecuteAuthJson(http, "GET", path, token, {});
    return detail::Record<ContactList>(r, 200, ErrorForm::Bare);
}

// Errors, like the page itself, come back from GetContacts unaltered, so a change there affects
// this and the four list functions below.
Result<ContactList> GetFriends(framework::HttpClient& http, const std::string& token, int64_t page, int64_t per_page) {
    return GetContacts(http, token, "friends", page, per_page);
}

Result<ContactList> GetInvitedContacts(framework::HttpClient& http, const std::string& token, int64_t page,
                                       int64_t per_page) {
    return GetContacts(http, token, "invited", page, per_page);
}

// The filter is spelled with an underscore, as it appears in the request path.
Result<ContactList> GetNotInvitedContacts(framework::HttpClient& http, const std::string& token, int64_t page,
                                          int64_t per_page) {
    return GetContacts(http, token, "not_invited", page, per_page);
}

Result<ContactList> GetContactRequests(framework::HttpClient& http, const std::string& token, int64_t page,
                                       int64_t per_page) {
    return GetContacts(http, token, "requested", page, per_page);
}

Result<ContactList> GetBlockedContacts(framework::HttpClient& http, const std::string& token, int64_t page,
                                       int64_t per_page) {
    return GetContacts(http, token, "blocked", page, per_page);
}

// The trust level is carried by the last path segment and no body fields are given; for id 7 the
// path is "contacts/7/trust_partial". A failure reports the status but not the cloud's error text.
Result<void> SetPartialTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJson(http, "PUT", "contacts/" + std::to_string(id) + "/trust_partial", token, {});
    return detail::Flag(r, 204);
}

// Differs from the partial call only in the path's ending, so the two should be changed together.
Result<void> SetFullTrustOnContact(framework::HttpClient& http, const std::string& token, int64_t id) {
    auto r = ExecuteAuthJson(http, "PUT", "contacts/" + std::to_string(id) + "/trust_full", token, {});
    return detail::Flag(r, 204);
}

}  // namespace crv_api
