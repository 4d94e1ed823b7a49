#pragma once
// POST /api/emails/send: send, sign, encrypt or save as a draft one message
// the browser composed (the handler `Send` of the messages resource, kept in
// a file of its own). Answers 201 with the JSON string "success"; 403 with an
// empty body when the user has no usable mail account of the given id (or no
// id and no primary account); 401 with a ValidationError body otherwise, with
// "bad_passphrase": true for a wrong passphrase and "no_privateKey": true when
// the user has no active private key. The user is the one the request's own
// token proved.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class Crv_emailsSendController : public framework::Controller {
public:
    static constexpr const char* kName = "Crv_emailsController";

    void Send();
};

}  // namespace controllers
