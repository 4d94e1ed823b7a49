#pragma once
// Invitations and contact requests: /api/invitations.
//
//   POST /api/invitations                          Post      invite people (form list "invites")
//   PUT  /api/invitations[/:id]/accept             Accept    the requests of the value "id"
//   PUT  /api/invitations[/:id]/decline            Decline
//   PUT  /api/invitations[/:id]/block              Block
//   GET  /api/invitations[/:id], PUT and DELETE /api/invitations/:id
//                                                  200, empty body
//
// Accept, decline and block take a comma-separated list of local user ids
// from the value "id" (never from the path) and act on each in turn through
// the cloud, then locally: accept reads the contact again from the cloud,
// decline removes the contact with everything stored for it, block marks the
// relation "blocked". They act only on contacts of the signed-in user: the
// user's own id and anyone else's are answered 404 like a missing contact.
// The first piece that fails ends the request with 404; the pieces before it
// stay done. All done: 201 {"meta": counters with "total"}.
//
// A delayed contact re-import follows 20 s after invitations were sent
// (whatever the cloud answered) and 5 s after accept, decline or block once
// the cloud has changed anything.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class InvitationsController : public framework::Controller {
public:
    static constexpr const char* kName = "InvitationsController";
    // Post, GetOne, GetAll, Put and Delete by name.
    static std::vector<framework::RouteRow<InvitationsController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void Delete();
    void Accept();
    void Decline();
    void Block();

private:
    enum class Answer { Accept, Decline, Block };
    void AnswerRequests(Answer answer);
};

}  // namespace controllers
