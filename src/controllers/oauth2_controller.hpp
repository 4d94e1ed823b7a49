#pragma once
// /api/oauth2: the providers' authorization URLs for the browser application.
// No sign-in is needed.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class Oauth2Controller : public framework::Controller {
public:
    static constexpr const char* kName = "Oauth2Controller";
    static std::vector<framework::RouteRow<Oauth2Controller>> Rows();

    // GET /api/oauth2 and /api/oauth2/urls: {"urls": {"google", "outlook",
    // "yahoo", "linkedin", "twitter"}}; each OAuth 2.0 URL carries a fresh
    // state, and "twitter" is "" when Twitter gave no request token. Callers
    // at the same time share one request token (one request to Twitter at a
    // time, bounded by oauth2utils::kRequestTokenTimeLimit).
    void GetUrls();
};

}  // namespace controllers
