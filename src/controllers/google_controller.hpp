#pragma once
// Google: the authorization URL, the OAuth callback, and the developer probes
// (token refresh of one of the user's mail accounts, the probe mailbox's
// folder list, and two probes that stop at their token step).
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class GoogleController : public framework::Controller {
public:
    static constexpr const char* kName = "GoogleController";
    static std::vector<framework::RouteRow<GoogleController>> Rows();

    // GET /api/google/AuthorizeUrl: {"authorize_url": the Google URL}.
    void AuthorizeUrl();
    // GET /google/request_token and /api/google/RequestToken: the value
    // "code" as a JSON string; 403 with an empty body when it is empty.
    void RequestToken();
    // GET /google/refresh_token: needs the bearer proof (checked here, the
    // route has no filter). Refreshes the Google token of the user's mail
    // account "email_account_id" (absent: the primary one) and stores it;
    // answers {"token_type", "expiry"} (never the tokens), or the error's text
    // as a JSON string.
    void RefreshToken();
    // GET /api/google/ContactList (and /oauth/contacts), /api/google/MailRead:
    // the token step of a record without a token, which fails.
    void ContactList();
    void MailRead();
    // GET /api/google/MailBoxes (and /oauth/mailbox): logs the probe
    // mailbox's folders; {"MAIL_BOXES": "Success"}.
    void MailBoxes();

private:
    // 500 with {"error": "probe_failed", "error_description": the error}.
    void ProbeFailed(const char* probe, const framework::Error& error);
    void TokenProbe(const char* probe);
};

}  // namespace controllers
