/*
 * Sends invitations and answers contact requests through the cloud, with shared helpers doing the
 * list handling. Accept, Decline and Block differ only in the Answer they give to AnswerRequests,
 * which hands ActOnContacts a function to run for a contact. That function calls the cloud first
 * and changes local data only after the cloud agreed, so a refused call leaves the local contact
 * as it was.
 */
#include "controllers/invitations_controller.hpp"

#include <chrono>

#include "controllers/cloud_answer.hpp"
#include "controllers/contact_requests.hpp"
#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/invites.hpp"
#include "models/contacts/contact_import.hpp"
#include "models/contacts/friendship.hpp"
#include "tasks/contact_reimport.hpp"

namespace controllers {

using framework::orm::Json;
using namespace std::chrono_literals;

std::vector<framework::RouteRow<InvitationsController>> InvitationsController::Rows() {
    using C = InvitationsController;
    return framework::StandardRows<C>();
}

void InvitationsController::Post() {
    SendPeople(*this, "invites", "No invitation found", crv_api::SendInvites, "/invites/", 20s);
}

// StandardRows picks up the five standard methods by name, so these four exist to fill their
// routes.
void InvitationsController::GetOne() { Res().Write(200, "", ""); }
void InvitationsController::GetAll() { Res().Write(200, "", ""); }
void InvitationsController::Put() { Res().Write(200, "", ""); }
void InvitationsController::Delete() { Res().Write(200, "", ""); }

void InvitationsController::Accept() { AnswerRequests(Answer::Accept); }
void InvitationsController::Decline() { AnswerRequests(Answer::Decline); }
void InvitationsController::Block() { AnswerRequests(Answer::Block); }

// The function passed on returns false to report a failed contact and true to let the work go on.
// Its captured references point at the request's user and engine, so it must not be kept beyond
// this request.
void InvitationsController::AnswerRequests(Answer answer) {
    const auto& user = Ctx().User();
    auto& engine = EngineOf(Ctx());
    ActOnContacts(*this, IdList(GetString("id")), OwnRow(user.CrvUserId), 5s,
                  [&user, &engine, answer](const models::CrvUser& owner, const models::CrvUser& contact) {
                      std::string path = "/invites/" + std::to_string(contact.CrvId);
                      // Called on the spot, this picks the cloud call and completes path for the
                      // log in one switch. For Accept and a CrvId of 42, path ends as
                      // "/invites/42/accept". The branches must return the same type, since the
                      // return type is deduced.
                      auto answered = [&] {
                          switch (answer) {
                          case Answer::Accept:
                              path += "/accept";
                              return crv_api::AcceptInvite(engine.Http(), user.ServerToken, contact.CrvId);
                          case Answer::Decline:
                              path += "/decline";
                              return crv_api::DeclineInvite(engine.Http(), user.ServerToken, contact.CrvId);
                          // Block leaves the switch and is handled after it, so the function ends
                          // in a return whatever the value.
                          case Answer::Block: break;
                          }
                          path += "/block";
                          return crv_api::BlockInvite(engine.Http(), user.ServerToken, contact.CrvId);
                      }();
                      const int status = crv_api::StatusOf(answered);
                      // Leaving here keeps the local steps below from running for an answer that
                      // the cloud did not take.
                      if (!answered) {
                          LogCloudCall(false, "PUT", path, Json(""), status);
                          return false;
                      }
                      switch (answer) {
                      case Answer::Accept:
                          // The cloud call above only accepted the invite; the local record is
                          // brought up to date by this second step, made with the token of the
                          // same user.
                          models::UpdateSingleContact(
                              engine, models::FixedCloudCaller(user.CrvUserId, user.ServerToken), owner, contact);
                          LogCloudCall(true, "PUT", path, Json(""), status);
                          break;
                      case Answer::Decline:
                          (void)models::DeleteCrvUser(contact.Id);
                          // The cleanup needs both numbers, the local Id and the cloud's CrvId,
                          // and follows the deletion. The deletion's own result is dropped, so it
                          // does not alter what the request answers.
                          models::AfterDeleteCrvUser(contact.Id, contact.CrvId);
                          LogCloudCall(true, "PUT", path, Json(""), status);
                          break;
                      case Answer::Block:
                          LogCloudCall(true, "PUT", path, Json(""), status);
                          // Sets the relation's status without reading the contact from the cloud
                          // again, unlike Accept.
                          models::UpdateContactStatusDirectly(owner, contact, "blocked");
                          break;
                      }
                      return true;
                  });
}

}  // namespace controllers
