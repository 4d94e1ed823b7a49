/*
 * Serves the Google authorization helpers and the developer probes, taking clock, HTTP client and
 * IMAP dialer from the engine on each request. The probes send their failures through ProbeFailed,
 * which logs and answers 500. RefreshToken goes its own way: it runs the bearer check itself, then
 * validates the account id, and only then asks for a new token.
 */
#include "controllers/google_controller.hpp"

#include <charconv>
#include <iostream>

#include "controllers/engine_of.hpp"
#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/mail/oauth.hpp"
#include "models/store/validation.hpp"
#include "rest_api_auth/auth.hpp"

namespace controllers {

// RefreshToken has no row here: its route is not one of this table's group and has no filter in
// front of it.
std::vector<framework::RouteRow<GoogleController>> GoogleController::Rows() {
    return {{"get", "/AuthorizeUrl", "AuthorizeUrl", &GoogleController::AuthorizeUrl},
            {"get", "/RequestToken", "RequestToken", &GoogleController::RequestToken},
            {"get", "/ContactList", "ContactList", &GoogleController::ContactList},
            {"get", "/MailBoxes", "MailBoxes", &GoogleController::MailBoxes},
            {"get", "/MailRead", "MailRead", &GoogleController::MailRead}};
}

void GoogleController::AuthorizeUrl() {
    ServeJSON(nlohmann::json{{"authorize_url", oauth2utils::GetAuthorizationURL(EngineOf(Ctx()).Clock(), "google")}});
}

void GoogleController::RequestToken() {
    std::string code = GetString("code");
    if (code.empty()) {
        Res().Write(403, "", "");
        return;
    }
    ServeJSON(nlohmann::json(code));
}

void GoogleController::RefreshToken() {
    // The route sits outside the filtered groups; the same bearer check runs
    // here and answers as the filter does.
    rest_api_auth::APIAccessTokenAuth(nullptr)(Ctx());
    // The check reports a refusal only by having written the reply. Going on would refresh without
    // a proven user and write a second reply.
    if (Res().written) return;
    int64_t accountId = 0;
    // Without the value, accountId stays 0, which stands for the primary account. A "0" that is
    // sent is refused below, so the two cases stay apart.
    if (std::string text = GetString("email_account_id"); !text.empty()) {
        // The whole text has to be the number: "12x" stops at the x and leaves end short of the
        // text's end, "-3" parses but is below 1, and a number too large for int64_t sets ec. All
        // three get the 400.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), accountId);
        if (ec != std::errc() || end != text.data() + text.size() || accountId < 1) {
            ServeJSON(models::ValidationError{"validation_error", "email_account_id Must be a positive whole number"}
                          .ToJson(),
                      400);
            return;
        }
    }
    auto token = models::RefreshAccountGoogleToken(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Clock(),
                                                   Ctx().User().CrvUserId, accountId);
    if (!token) {
        std::cout << "Refresh token error" << std::endl;
        // A failed refresh goes out without an explicit error status, unlike the probes' 500. A
        // caller tells the outcomes apart by the JSON type: a string is an error, an object is a
        // success.
        ServeJSON(nlohmann::json(token.error().text));
        return;
    }
    std::cout << "Refresh token success" << std::endl;
    // An Expiry of 0 means that none is known. Formatting it would give 1970-01-01T00:00:00Z, a
    // real past time, so the fixed year-one text is sent instead.
    ServeJSON(nlohmann::ordered_json{
        {"token_type", token->TokenType},
        {"expiry", token->Expiry ? framework::FormatRfc3339Utc(std::chrono::system_clock::from_time_t(token->Expiry))
                                 : std::string("0001-01-01T00:00:00Z")}});
}

void GoogleController::ContactList() { TokenProbe("ContactList"); }

void GoogleController::MailRead() { TokenProbe("MailRead"); }

void GoogleController::TokenProbe(const char* probe) {
    // The record carries no token and so no refresh token: this step fails,
    // and the probe goes no further.
    auto provider =
        models::GetClientToken(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Clock(), models::GetOAuth2Conf("google"));
    if (!provider) {
        ProbeFailed(probe, provider.error());
        return;
    }
    ServeJSON(nlohmann::json{{probe, "Success"}});
}

void GoogleController::MailBoxes() {
    auto listed = models::ProbeMailBoxes(EngineOf(Ctx()).ImapDialer(), EngineOf(Ctx()).SharedClock());
    if (!listed) {
        ProbeFailed("MailBoxes", listed.error());
        return;
    }
    ServeJSON(nlohmann::json{{"MAIL_BOXES", *listed}});
}

// The log gets the probe's name with the whole error, the reply only the error's text.
void GoogleController::ProbeFailed(const char* probe, const framework::Error& error) {
    logs::Error(probe, "probe failed:", error);
    ServeJSON(models::ValidationError{"probe_failed", error.text}.ToJson(), 500);
}

}  // namespace controllers
