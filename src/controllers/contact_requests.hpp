#pragma once
// What the contact and invitation endpoints share: the form list of people to
// submit or invite, the comma-separated id lists, the contact counters of a
// "meta" answer, and the lookup of a contact of the signed-in user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/controller.hpp"
#include "framework/http.hpp"
#include "framework/http_client.hpp"
#include "framework/orm.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/validation.hpp"

namespace controllers {

// One submitted or invited person as validated: only the address is checked
// (first its form, then that it is there).
struct ContactSubmitRequest {
    std::string Email;
    std::string FirstName;
    std::string LastName;
    std::string CompanyName;
    static models::Rules<ContactSubmitRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"Email", &ContactSubmitRequest::Email, {rule::Email, rule::Required}}};
    }
};

// The people of the form list `name` of a request (form body, then query
// string), each value named name[<index>][<key>] with a decimal index from 0;
// the keys read are "email", "first_name" and "last_name". The list has as
// many entries as the highest index plus one (an index no value names is an
// entry without values) and one more, without values, for each name with
// empty brackets in place of the index. Answers the cloud's request records
// in entry order, or the validation error to answer with 401: `noneText`
// when the list has no entry, else that of the first entry whose address
// fails ContactSubmitRequest.
using ContactList = std::variant<std::vector<crv_api_request::Contact>, models::ValidationError>;
ContactList BindContactList(const framework::Request& request, const std::string& name, const std::string& noneText);

// The answer of the handlers that send people to the cloud (contacts,
// invitations): binds the form list `name` (BindContactList; its error
// answers 401 with nothing else done), sends the people with `send` in one
// call, logs it (outcome "success" on 202, method "POST", logPath), answers
// the cloud's status with its result, and queues a delayed re-import after
// `delay` whatever the cloud answered (it may have taken some of them).
using PeopleSender = std::function<crv_api::Result<crv_api_response::ContactSubmit>(
    framework::HttpClient& http, const std::string& token, const std::vector<crv_api_request::Contact>& people)>;
void SendPeople(framework::Controller& controller, const std::string& name, const std::string& noneText,
                const PeopleSender& send, const std::string& logPath, std::chrono::seconds delay);

// The pieces of a comma-separated id list, each read as a whole decimal
// integer without trimming (anything else reads as 0, which no row has).
std::vector<int64_t> IdList(const std::string& text);

// The parameter set of the contact lists and counters: the request values
// "order_by", "order_dir", "limitstart", "limit" and "q" (empty when absent)
// and "user_id" = the owner's local id.
models::ContactParams ContactListParams(const framework::Request& request, int64_t ownerId);

// {"fully_trusted", "mostly_trusted", "requested", "total"}: the counters
// and the number of contacts in the default list, for that set.
framework::orm::Json ContactCounts(int64_t ownerId, models::ContactParams& params);

// The contact with that local id when it is a contact of the owner: a user
// row other than the owner's own to which the owner has a relation. None for
// anyone else, and always with no owner.
std::optional<models::CrvUser> OwnersContact(const std::optional<models::CrvUser>& owner, int64_t localId);

// The signed-in user's own user row; none when it has none.
std::optional<models::CrvUser> OwnRow(int64_t crvUserId);

// The answer of the handlers that act on a list of contacts (delete, accept,
// decline, block). For each id in order, the owner's contact (OwnersContact)
// goes to `act`, which makes the cloud call and, when the cloud took it, the
// local step, and answers whether the cloud took it. The first missing
// contact or refused call ends the walk: 404 with an empty body; the
// contacts handled before it stay handled. Otherwise 201 {"meta":
// ContactCounts}. A delayed re-import is queued after `delay` when every
// contact went through, and also after a failure once the cloud has taken
// any of them (the mirror must follow what the cloud changed).
using ContactAction = std::function<bool(const models::CrvUser& owner, const models::CrvUser& contact)>;
void ActOnContacts(framework::Controller& controller, const std::vector<int64_t>& ids,
                   const std::optional<models::CrvUser>& owner, std::chrono::seconds delay, const ContactAction& act);

}  // namespace controllers
