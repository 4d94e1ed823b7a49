#pragma once
// The Microsoft OAuth callback: echoes the code a redirect brought.
#include "framework/controller.hpp"

namespace controllers {

class HotmailController : public framework::Controller {
public:
    static constexpr const char* kName = "HotmailController";

    // GET /outlook/request_token: the value "code" as a JSON string (200),
    // also when it is empty.
    void RequestToken();
};

}  // namespace controllers
