/*
 * Answers the contact requests from two sources: lists, counters and mutual contacts come from the
 * local user rows, while single contacts, submissions, deletions and trust levels go through the
 * cloud. The handlers that need the user's own row get it from OwnRow, and deletion and trust pass
 * each id through OwnersContact before the cloud is called. A local change follows only once the
 * cloud has accepted its call. The queued re-import later brings the local rows in line with the
 * cloud.
 */
#include "controllers/contacts_controller.hpp"

#include <algorithm>
#include <chrono>

#include "controllers/cloud_answer.hpp"
#include "controllers/contact_requests.hpp"
#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/contacts.hpp"
#include "framework/paging.hpp"
#include "framework/text.hpp"
#include "models/contacts/friendship.hpp"
#include "models/engine/request_queues.hpp"
#include "models/store/pgp_key.hpp"
#include "tasks/contact_reimport.hpp"

namespace controllers {

using framework::orm::Json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kPageSize = 10;

}  // namespace

std::vector<framework::RouteRow<ContactsController>> ContactsController::Rows() {
    using C = ContactsController;
    return {
        {"post", "/", "Post", &C::Post},
        {"get", "/:id", "GetOne", &C::GetOne},
        {"get", "/", "GetAll", &C::GetAll},
        {"get", "/friends", "GetFriends", &C::GetFriends},
        {"get", "/invited", "GetInvited", &C::GetInvited},
        {"get", "/not_invited", "GetNotInvited", &C::GetNotInvited},
        {"get", "/requested", "GetRequested", &C::GetRequested},
        {"get", "/blocked", "GetBlocked", &C::GetBlocked},
        {"put", "/:id", "Put", &C::Put},
        {"delete", "/:id", "Delete", &C::Delete},
        {"put", "/:id/trust_partial", "TrustPartial", &C::TrustPartial},
        {"put", "/:id/trust_full", "TrustFull", &C::TrustFull},
        {"get", "/:id/mutual_contacts", "MutualContacts", &C::MutualContacts},
        {"get", "/sync", "Sync", &C::Sync},
    };
}

void ContactsController::Post() {
    SendPeople(*this, "contacts", "No contact found", crv_api::SubmitContacts, "contacts/", 10s);
}

void ContactsController::GetOne() {
    // The id goes to the cloud as it came, without OwnersContact, because it is a cloud id and not
    // a local row id. Text that is not a decimal number asks for contact 0.
    auto contact =
        crv_api::GetContact(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, framework::DecimalOrZero(Param(":id")));
    PassThrough(*this, crv_api::StatusOf(contact), crv_api_sdk::ResultToJson(contact));
}

void ContactsController::GetAll() { FetchContactsByType(""); }
void ContactsController::GetFriends() { FetchContactsByType("friend"); }
void ContactsController::GetInvited() { FetchContactsByType("invited"); }
// The status is spelled with a hyphen, the route with an underscore.
void ContactsController::GetNotInvited() { FetchContactsByType("not-invited"); }
void ContactsController::GetRequested() { FetchContactsByType("requested"); }
void ContactsController::GetBlocked() { FetchContactsByType("blocked"); }

void ContactsController::FetchContactsByType(const std::string& status) {
    // Without an own row nothing is the user's: every list is empty.
    auto owner = OwnRow(Ctx().User().CrvUserId);
    const int64_t ownerId = owner ? owner->Id : 0;
    auto params = ContactListParams(Req(), ownerId);
    Json meta = models::GetContactCounters(ownerId, params);
    // Counted for the status of this list, since the page counters below depend on it;
    // ContactCounts, by contrast, counts the default list.
    const int64_t total = models::GetTotalUserContactsByType(ownerId, status, params);
    meta["total"] = total;

    // Ten a page whatever "limit" says; a page past the end is empty.
    const auto page = framework::ReadListPage(GetString("page"), "", kPageSize);
    const auto counters = framework::CountPage(page, total);
    Json contacts = Json::array();
    meta["limit_start"] = counters.LimitStart;
    meta["limit_end"] = counters.LimitEnd;
    if (total >= 1) {
        // These replace the request's own "limitstart" and "limit", so a client cannot widen the
        // page: page 3 reads ten rows from offset 20. They are set after the two counts above,
        // which ran with the request's values.
        params["limitstart"] = std::to_string(page.Offset());
        params["limit"] = std::to_string(page.Limit);
        for (const auto& contact : models::GetUserContactsByType(ownerId, status, params))
            contacts.push_back(Json(contact));
    }
    meta["previous_page"] = counters.PreviousPage;
    meta["next_page"] = counters.NextPage;
    Json answer = Json::object();
    answer["contacts"] = std::move(contacts);
    answer["meta"] = std::move(meta);
    ServeJSON(answer);
}

void ContactsController::Put() { Res().Write(200, "", ""); }

void ContactsController::Delete() {
    const auto& user = Ctx().User();
    auto& http = EngineOf(Ctx()).Http();
    // The action holds user and http by reference, which works because ActOnContacts runs it
    // before returning and does not hand it to the queued re-import.
    ActOnContacts(*this, IdList(Param(":id")), OwnRow(user.CrvUserId), 10s,
                  [&user, &http](const models::CrvUser&, const models::CrvUser& contact) {
                      // The cloud knows the contact by CrvId, the local rows by Id; the two must
                      // not be swapped.
                      auto deleted = crv_api::DeleteContact(http, user.ServerToken, contact.CrvId);
                      const int status = crv_api::StatusOf(deleted);
                      const std::string path = "contacts/" + std::to_string(contact.CrvId);
                      if (!deleted) {
                          LogCloudCall(false, "DELETE", path, Json(""), status);
                          return false;
                      }
                      (void)models::DeleteCrvUser(contact.Id);
                      models::AfterDeleteCrvUser(contact.Id, contact.CrvId);
                      LogCloudCall(true, "DELETE", path, Json(""), status);
                      // True reports that the cloud took the deletion, whatever the local delete
                      // gave, so the walk goes on to the next id.
                      return true;
                  });
}

void ContactsController::TrustPartial() { Trust("partial"); }
void ContactsController::TrustFull() { Trust("full"); }

void ContactsController::Trust(const std::string& level) {
    const auto& user = Ctx().User();
    auto owner = OwnRow(user.CrvUserId);
    auto contact = OwnersContact(owner, framework::DecimalOrZero(Param(":id")));
    if (!contact) return Res().Write(404, "", "");
    // A level other than "full" sets partial trust in the cloud, yet the local step and the log
    // path use the text as given, so callers must pass "partial" or "full".
    auto trusted = level == "full"
                       ? crv_api::SetFullTrustOnContact(EngineOf(Ctx()).Http(), user.ServerToken, contact->CrvId)
                       : crv_api::SetPartialTrustOnContact(EngineOf(Ctx()).Http(), user.ServerToken, contact->CrvId);
    const int status = crv_api::StatusOf(trusted);
    // The owner is known to be there, since OwnersContact gave a contact. A refused call leaves
    // the local trust as it was.
    if (trusted) models::TrustContact(*owner, *contact, level);
    LogCloudCall(trusted.has_value(), "PUT", "contacts/" + std::to_string(contact->CrvId) + "/trust_" + level, Json(""),
                 status);
    Res().Write(status, "", "");
    // Reached after a refused call too; only the 404 above skips it.
    tasks::QueueContactReimportAfter(EngineOf(Ctx()).Workers(), EngineOf(Ctx()).Queues(), 5s);
}

void ContactsController::MutualContacts() {
    auto owner = OwnRow(Ctx().User().CrvUserId);
    auto contact = models::GetCrvUserById(framework::DecimalOrZero(Param(":id")));
    if (!owner || !contact) return Res().Write(404, "", "");
    if (contact->Id == owner->Id) return Res().Write(401, "", "");
    Json mutual = Json::array();
    for (const auto& m : models::GetMutualContacts(owner->Id, contact->Id)) mutual.push_back(Json(m));
    auto key = models::GetPgpKeyById(contact->ActivePublicKeyId);
    Json answer = Json::object();
    answer["mutual_contacts"] = std::move(mutual);
    // Without a stored key the field is still sent, as empty text.
    answer["fingerprint"] = key ? key->Fingerprint : std::string();
    ServeJSON(answer);
}

void ContactsController::Sync() {
    // The worker drops a request for user 0 (nobody signed in).
    models::PublishContactRequest(EngineOf(Ctx()).Queues()).Put(models::ContactRequestEvent{Ctx().User().CrvUserId});
    // The 204 says that the request was put on the queue, not that the import has run.
    Res().Write(204, "", "");
}

}  // namespace controllers
