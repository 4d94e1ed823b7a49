#pragma once
// The user's secure contacts: /api/contacts.
//
//   POST   /api/contacts                       Post            submit people (form list "contacts")
//   GET    /api/contacts                       GetAll          default list (every status but
//                                                              "invited", "requested", "blocked")
//   GET    /api/contacts/friends|invited|not_invited|requested|blocked
//                                              GetFriends ...  the list of that status
//   GET    /api/contacts/sync                  Sync            queue a re-import now, 204
//   GET    /api/contacts/:id                   GetOne          one contact from the cloud (a cloud id)
//   GET    /api/contacts/:id/mutual_contacts   MutualContacts
//   PUT    /api/contacts/:id                   Put             200, empty body
//   PUT    /api/contacts/:id/trust_partial     TrustPartial
//   PUT    /api/contacts/:id/trust_full        TrustFull
//   DELETE /api/contacts/:id[,:id...]          Delete          201 with the counters
//
// Every handler acts for its own request's sign-in (Ctx().User()). Changes go
// to the cloud first; the handler then mirrors what it can and queues a
// delayed re-import (10 s after a submission or deletion, 5 s after a trust
// change), also after a failure once the cloud has changed anything. Ids
// other than GetOne's are local user ids; delete and trust act only on
// contacts of the signed-in user: the user's own id and anyone else's are
// answered 404 like a missing contact, before any cloud call.
//
// Lists answer {"contacts": [...], "meta": {"fully_trusted",
// "mostly_trusted", "requested", "total", "limit_start", "limit_end",
// "previous_page", "next_page"}}, ten contacts a page, "page" from 1.
#include <string>
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class ContactsController : public framework::Controller {
public:
    static constexpr const char* kName = "ContactsController";
    // Every route of the group, in the route table's order.
    static std::vector<framework::RouteRow<ContactsController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void GetFriends();
    void GetInvited();
    void GetNotInvited();
    void GetRequested();
    void GetBlocked();
    void Put();
    void Delete();
    void TrustPartial();
    void TrustFull();
    void MutualContacts();
    void Sync();

private:
    // One page of the owner's contacts in that status ("" = the default list).
    void FetchContactsByType(const std::string& status);
    void Trust(const std::string& level);
};

}  // namespace controllers
