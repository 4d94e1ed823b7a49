/*
 * Translates requests about mail addresses into calls of the model's operations and writes back
 * what they return. A handler gathers its request values, adds the caller's identity and the
 * engine parts the operation needs, and passes the reply to one common writer. The handlers keep
 * no state of their own between requests. Adding an address is the one place with a real choice,
 * between an OAuth code, an existing account and a new one.
 */
#include "controllers/email_addresses_controller.hpp"

#include "controllers/engine_of.hpp"
#include "framework/text.hpp"

namespace controllers {

std::vector<framework::RouteRow<Email_addressesController>> Email_addressesController::Rows() {
    using C = Email_addressesController;
    auto rows = framework::StandardRows<C>();
    // MakePrimary is bound to both POST and PUT, so either verb reaches the same handler.
    rows.insert(rows.end(), {
                                {"put", "/:id/enable", "Enable", &C::Enable},
                                {"post", "/:id/make_primary", "MakePrimary", &C::MakePrimary},
                                {"get", "/check_mail", "CheckMail", &C::CheckMail},
                                {"put", "/:id/make_primary", "MakePrimary", &C::MakePrimary},
                            });
    return rows;
}

// The operations learn whom they act for from this pair alone. It comes from the request's
// sign-in, so an account id in the path or the form never changes the caller.
models::AddressCaller Email_addressesController::Caller() {
    const auto& user = Ctx().User();
    return {user.CrvUserId, user.ServerToken};
}

// A reply without a body is sent as its bare status with empty content, so an operation can answer
// with a status alone.
void Email_addressesController::Answer(const models::AddressReply& reply) {
    if (reply.Body) ServeJSON(*reply.Body, reply.Status);
    else Res().Write(reply.Status, "", "");
}

// The account id is read first because both the OAuth branch and the password branch use it.
void Email_addressesController::Post() {
    const int64_t accountId = framework::DecimalOrZero(GetString("email_account_id"));
    // A non-empty code decides the branch: email and password sent along with it are neither read
    // nor validated.
    if (std::string code = GetString("oauth_code"); !code.empty()) {
        return Answer(models::CreateFromOauthCode(
            EngineOf(Ctx()), Caller(),
            {std::move(code), GetString("oauth_service"), GetString("oauth_state"), accountId}));
    }
    models::NewEmailRequest request{GetString("email"), GetString("password"), GetString("personal")};
    // Validation comes before either password operation, so a refused request changes nothing.
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    // "7" configures account 7, while a missing id or "abc" is read as 0 and falls through to
    // adding a new address.
    if (accountId > 0) return Answer(models::ConfigurePrimaryEmail(EngineOf(Ctx()), Caller(), accountId, request));
    Answer(models::AddNewEmailAddress(EngineOf(Ctx()), Caller(), request));
}

void Email_addressesController::GetOne() {
    Answer(models::GetEmailAddress(Caller(), framework::DecimalOrZero(Param(":id"))));
}

void Email_addressesController::GetAll() { Answer(models::ListEmailAddresses(EngineOf(Ctx()).Http(), Caller())); }

void Email_addressesController::Put() {
    models::ManualSettingsRequest r;
    r.Personal = GetString("personal");
    r.IncomingUsername = GetString("incoming_username");
    r.IncomingServerType = GetString("incoming_server_type");
    r.IncomingServerHost = GetString("incoming_server_host");
    // A port such as "abc" arrives as 0, so the model cannot tell it from a missing port or a sent
    // 0.
    r.IncomingServerPort = framework::DecimalOrZero(GetString("incoming_server_port"));
    r.IncomingSecurityType = GetString("incoming_security_type");
    r.IncomingPassword = GetString("incoming_password");
    r.OutgoingUsername = GetString("outgoing_username");
    r.OutgoingServerType = GetString("outgoing_server_type");
    r.OutgoingServerHost = GetString("outgoing_server_host");
    r.OutgoingServerPort = framework::DecimalOrZero(GetString("outgoing_server_port"));
    r.OutgoingSecurityType = GetString("outgoing_security_type");
    r.OutgoingPassword = GetString("outgoing_password");
    Answer(models::SaveManualSettings(EngineOf(Ctx()), Caller(), framework::DecimalOrZero(Param(":id")), r));
}

void Email_addressesController::Delete() {
    Answer(models::DeleteEmailAddress(EngineOf(Ctx()).Http(), EngineOf(Ctx()).Tool(), EngineOf(Ctx()).MailPasswords(),
                                      Caller(), framework::DecimalOrZero(Param(":id"))));
}

void Email_addressesController::Enable() {
    // A missing "enable" reaches the model as 0, the same as an explicit 0.
    Answer(models::EnableEmailAddress(EngineOf(Ctx()).MailPasswords(), Caller(), framework::DecimalOrZero(Param(":id")),
                                      framework::DecimalOrZero(GetString("enable"))));
}

void Email_addressesController::CheckMail() {
    // The account comes from the request values here, since this route has no ":id" part.
    Answer(models::CheckEmailAddress(EngineOf(Ctx()), Caller(), framework::DecimalOrZero(GetString("email_account_id")),
                                     GetString("folder")));
}

void Email_addressesController::MakePrimary() {
    Answer(models::MakePrimaryEmailAddress(EngineOf(Ctx()).Http(), Caller(), framework::DecimalOrZero(Param(":id"))));
}

}  // namespace controllers
