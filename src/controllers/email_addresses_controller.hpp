#pragma once
// /api/email_addresses: the signed-in user's mail addresses. Each handler
// reads its request values, acts for the request's own sign-in
// (Ctx().User()) through one operation of models/mail/email_addresses.hpp and
// answers what that operation returns. Numbers (":id", "email_account_id",
// ports, "enable") are read as decimals; a missing or non-numeric one is 0.
#include <vector>

#include "framework/controller.hpp"
#include "models/mail/email_addresses.hpp"

namespace controllers {

class Email_addressesController : public framework::Controller {
public:
    static constexpr const char* kName = "Email_addressesController";
    static std::vector<framework::RouteRow<Email_addressesController>> Rows();

    // POST /api/email_addresses. "oauth_code" (with "oauth_service",
    // "oauth_state" and optionally "email_account_id"): the OAuth road.
    // Otherwise "email", "password", "personal" are validated (401
    // validation_error) and "email_account_id" > 0 re-configures that
    // account, 0 adds a new address.
    void Post();
    // GET /api/email_addresses/:id
    void GetOne();
    // GET /api/email_addresses
    void GetAll();
    // PUT /api/email_addresses/:id: server settings entered by hand.
    void Put();
    // DELETE /api/email_addresses/:id
    void Delete();
    // PUT /api/email_addresses/:id/enable with "enable" 0 or 1.
    void Enable();
    // GET /api/email_addresses/check_mail with "email_account_id" and "folder".
    void CheckMail();
    // POST and PUT /api/email_addresses/:id/make_primary
    void MakePrimary();

private:
    models::AddressCaller Caller();
    void Answer(const models::AddressReply& reply);
};

}  // namespace controllers
