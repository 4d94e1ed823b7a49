#include "models/mail/email_addresses.hpp"

#include <chrono>
#include <utility>

#include "conf/configuration.hpp"
#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "crv_api_sdk/api/users.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "lib/helpers.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/request_queues.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/mail/email_autoconfig.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/secret_keepers.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

namespace {

using Json = nlohmann::ordered_json;

// An OAuth grant that re-configures an address the cloud already held starts
// IDLE this much later.
constexpr std::chrono::seconds kOauthIdleDelay{180};

// ---- Small pieces shared by the roads ---------------------------------------------

AddressReply Reply(int status) { return {status, std::nullopt}; }
AddressReply Reply(int status, Json body) { return {status, std::move(body)}; }

Json ErrorBody(const std::string& error, const std::string& description) {
    return ValidationError{error, description}.ToJson();
}

void LogCall(bool success, const std::string& method, const std::string& path, Json answer, int status) {
    lib::LogApiResponse({success ? "success" : "error", method, path, std::move(answer), status});
}

// The caller's row with that id, or none (also for another user's row).
std::optional<EmailAccount> OwnAccount(const AddressCaller& caller, int64_t id) {
    auto row = GetEmailAccountById(id);
    if (!row || row->EmailAccountCrvUserId != caller.CrvUserId) return std::nullopt;
    return std::move(*row);
}

// The answer for a row that is missing (`missing`) or another user's (`foreign`).
std::optional<AddressReply> RefuseUnlessOwn(const AddressCaller& caller, const framework::Result<EmailAccount>& row,
                                            int missing, int foreign) {
    if (!row) return Reply(missing);
    if (row->EmailAccountCrvUserId != caller.CrvUserId) return Reply(foreign);
    return std::nullopt;
}

void PushSetupStep(Engine& engine, const AddressCaller& caller, bool success, const char* step) {
    websocket_service::BroadcastEmailSetupManual(engine.Hub(), caller.CrvUserId, success, step);
}

void QueueMailFetch(Engine& engine, const AddressCaller& caller, int64_t accountId) {
    PublishEmailRequest(engine.Queues()).Put(EmailRequestEvent{caller.CrvUserId, accountId, "", true});
}

// IDLE for the user signed in when the task runs, after `delay`.
void StartIdleTask(Engine& engine, std::chrono::seconds delay) {
    engine.Workers().RunAfter(delay, [&engine] {
        auto ops = engine.Ops();
        if (int64_t user = GetCurrentCrvUserId(); user != 0 && ops->StartIdle) ops->StartIdle(user);
    });
}

// Ends every IDLE watch of the account (the StopAccountIdle operation).
void StopAccountIdle(Engine& engine, int64_t accountId) {
    if (auto ops = engine.Ops(); ops->StopAccountIdle) ops->StopAccountIdle(accountId);
}

// The caller's row of the cloud's new address record: the caller's row with
// that address updated from the record, else a new, enabled row.
framework::Result<EmailAccount> StoreCloudAddress(const AddressCaller& caller,
                                                  const crv_api_response::EmailAccount& record) {
    EmailAccount row;
    auto existing = orm::First<EmailAccount>(
        {{"EmailAccountEmail", record.Address}, {"EmailAccountCrvUserId", std::to_string(caller.CrvUserId)}});
    if (existing) row = std::move(*existing);
    row.EmailAccountCrvEmailAccountId = record.Id;
    row.EmailAccountEmail = record.Address;
    row.EmailAccountCrvUserId = caller.CrvUserId;
    row.EmailAccountPersonalString = record.Personal;
    row.EmailAccountIsPrimary = record.Primary ? 1 : 0;
    row.EmailAccountEnabled = 1;
    if (row.Id != 0) {
        if (auto updated = UpdateEmailAccountById(row); !updated) return framework::Fail(updated.error());
        return row;
    }
    if (auto added = AddEmailAccount(row); !added) return framework::Fail(added.error());
    return row;
}

// Re-reads the row so that the answer shows it after the configuration.
Json ShortView(const EmailAccount& row) {
    auto now = GetEmailAccountById(row.Id);
    return (now ? *now : row).GetSimpleJson();
}

// The password configuration of ConfigurePrimaryEmail and AddNewEmailAddress,
// with its three progress events.
// `target` carries the address to configure; `row` is the stored account.
AddressReply ConfigureByPassword(Engine& engine, const AddressCaller& caller, const EmailAccount& row,
                                 const EmailAccount& target, const std::string& password, bool registerServers) {
    PushSetupStep(engine, caller, true, "authentication");
    PushSetupStep(engine, caller, true, "auto-configure");
    auto configured = AutoConfigureNonOauthEmailSettings(engine.Http(), engine.MailPasswords(), engine.ImapDialer(),
                                                         target, password, caller.CrvUserId, engine.SmtpDialer());
    if (!configured) {
        // A failed check is stored as settings that are not authenticated:
        // the watches on the settings before end with them.
        if (auto now = GetEmailSettingsByEmailAccountId(row.Id); !now || now->IsAuthenticated != 1)
            StopAccountIdle(engine, row.Id);
        PushSetupStep(engine, caller, false, "completed");
        Json body = Json::object();
        body["email_address"] = ShortView(row);
        body["error"] = ErrorBody("autoconfigure_error", configured.error().text);
        return Reply(203, std::move(body));
    }
    if (registerServers)
        SetEmailSettingsIncomingOutgoingId(engine.Http(), *configured, target.EmailAccountEmail, caller.ServerToken);
    PushSetupStep(engine, caller, true, "completed");
    if (auto settings = GetEmailSettingsById(*configured); settings && settings->IsAuthenticated == 1) {
        QueueMailFetch(engine, caller, row.Id);
        StartIdleTask(engine, std::chrono::seconds(0));
    }
    Json body = Json::object();
    body["email_address"] = ShortView(row);
    return Reply(201, std::move(body));
}

// The OAuth configuration of a row; 201 or 203 with the short view.
AddressReply ConfigureByOauth(Engine& engine, const AddressCaller& caller, const EmailAccount& row,
                              const std::string& provider, const oauth2utils::Token& token, const std::string& login,
                              std::optional<std::chrono::seconds> idleDelay) {
    auto configured = AutoConfigureOauthEmailSettings(engine.Http(), provider, token, login, row, caller.ServerToken);
    Json body = Json::object();
    if (!configured) {
        logs::Error("oauth set-up failed", row.Id, configured.error());
        body["email_address"] = ShortView(row);
        body["error"] = configured.error().text;
        return Reply(203, std::move(body));
    }
    QueueMailFetch(engine, caller, row.Id);
    if (idleDelay) StartIdleTask(engine, *idleDelay);
    body["email_address"] = ShortView(row);
    return Reply(201, std::move(body));
}

// The OAuth road for an account that the request names.
AddressReply UpdateEmailSettingsFromOauth(Engine& engine, const AddressCaller& caller, int64_t accountId,
                                          const std::string& provider, const oauth2utils::Token& token,
                                          const std::string& address) {
    auto row = OwnAccount(caller, accountId);
    if (!row) return Reply(401);
    auto configured =
        AutoConfigureOauthEmailSettings(engine.Http(), provider, token, address, *row, caller.ServerToken);
    if (!configured) {
        Json body = Json::object();
        body["error"] = ErrorBody("mail", configured.error().text);
        return Reply(203, std::move(body));
    }
    QueueMailFetch(engine, caller, row->Id);
    Json body = Json::object();
    body["email_address"] = orm::ToJson(*row);
    return Reply(201, std::move(body));
}

Json DbError(const framework::Error& error) { return ErrorBody("db_error", error.text); }

// A password as a request gave it in clear, else the clear text of the stored
// one (`enciphered`; empty stays empty, for the check to refuse).
framework::Result<std::string> ClearPassword(MailPasswordKeeper& passwords, int64_t crvUserId, const std::string& given,
                                             const std::string& enciphered) {
    if (!given.empty() || enciphered.empty()) return given;
    return passwords.Decipher(crvUserId, enciphered);
}

// The account's mail passwords are no longer held (a deleted or disabled
// account).
void ForgetAccountPasswords(MailPasswordKeeper& passwords, int64_t crvUserId, int64_t accountId) {
    auto settings = GetEmailSettingsByEmailAccountId(accountId);
    if (!settings) return;
    passwords.Drop(crvUserId, settings->IncomingPassword);
    passwords.Drop(crvUserId, settings->OutgoingPassword);
}

// The fields a manual setup sets, from the account and the request: one list
// for the settings that are checked and those that are stored.
void SetManualFields(EmailSettings& settings, const EmailAccount& account, const ManualSettingsRequest& request) {
    settings.EmailAccountId = account.Id;
    settings.EmailAddress = account.EmailAccountEmail;
    settings.IncomingUsername = request.IncomingUsername;
    settings.IncomingServerType = request.IncomingServerType;
    settings.IncomingServerHost = request.IncomingServerHost;
    settings.IncomingServerPort = request.IncomingServerPort;
    settings.IncomingSecurityType = request.IncomingSecurityType;
    settings.OutgoingUsername = request.OutgoingUsername;
    settings.OutgoingServerType = request.OutgoingServerType;
    settings.OutgoingServerHost = request.OutgoingServerHost;
    settings.OutgoingServerPort = request.OutgoingServerPort;
    settings.OutgoingSecurityType = request.OutgoingSecurityType;
}

// An account without settings needs both passwords (403).
std::optional<AddressReply> RefuseMissingPasswords(bool hasSettings, const ManualSettingsRequest& request) {
    if (hasSettings) return std::nullopt;
    if (request.IncomingPassword.empty())
        return Reply(403, ErrorBody("Validation Error", "Incoming Password is required"));
    if (request.OutgoingPassword.empty())
        return Reply(403, ErrorBody("Validation Error", "Outgoing Password is required"));
    return std::nullopt;
}

// The passwords a request gives, enciphered for the settings row; none for
// one it leaves out.
struct EncipheredPasswords {
    std::optional<std::string> incoming;
    std::optional<std::string> outgoing;
};

// Refused (403) when a given password cannot be enciphered.
std::optional<AddressReply> EncipherPasswords(MailPasswordKeeper& passwords, int64_t crvUserId,
                                              const ManualSettingsRequest& request, EncipheredPasswords& out) {
    const auto encipher = [&](const std::string& given, std::optional<std::string>& into) {
        if (given.empty()) return true;
        auto enciphered = passwords.Encipher(crvUserId, given);
        if (!enciphered) return false;
        into = std::move(*enciphered);
        return true;
    };
    if (!encipher(request.IncomingPassword, out.incoming) || !encipher(request.OutgoingPassword, out.outgoing))
        return Reply(403);
    return std::nullopt;
}

// The display name the request gives (none: kept); a 500 when it cannot be
// stored.
std::optional<AddressReply> StorePersonalName(const EmailAccount& row, const std::string& personal) {
    if (personal.empty()) return std::nullopt;
    EmailAccount account = row;
    account.EmailAccountPersonalString = personal;
    if (auto stored = UpdateEmailAccountById(account); !stored) return Reply(500, DbError(stored.error()));
    return std::nullopt;
}

// Logs in to both servers with the request's passwords (one the request
// leaves out is the stored one) and marks the settings authenticated, or
// not; the answer's body when the login failed.
std::optional<Json> CheckServerLogins(Engine& engine, int64_t crvUserId, const ManualSettingsRequest& request,
                                      bool hadSettings, EmailSettings& settings) {
    auto& passwords = engine.MailPasswords();
    settings.UseOauth = 0;
    auto incomingClear = ClearPassword(passwords, crvUserId, request.IncomingPassword, settings.IncomingPassword);
    auto outgoingClear = ClearPassword(passwords, crvUserId, request.OutgoingPassword, settings.OutgoingPassword);
    framework::Status checked = !incomingClear ? framework::Fail(incomingClear.error())
                                : !outgoingClear
                                    ? framework::Fail(outgoingClear.error())
                                    : settings.AuthenciateIncomingOutgoingServer(
                                          *incomingClear, *outgoingClear, engine.ImapDialer(), engine.SmtpDialer());
    settings.IsAuthenticated = checked ? 1 : 0;
    if (checked) return std::nullopt;
    logs::Error("email auth error", checked.error());
    return hadSettings ? ErrorBody("authentication", conf::Configuration.EmailAccountManualSetupErrorMessage)
                       : ErrorBody("incoming_server", conf::Configuration.EmailAccountSetupErrorMessage);
}

// Stores the settings, over the existing row or as a new one, and lets go
// of the passwords they replaced; a 500 when the row cannot be stored.
std::optional<AddressReply> StoreManualSettings(MailPasswordKeeper& passwords, int64_t crvUserId,
                                                const EmailSettings* existing, EmailSettings& settings) {
    if (existing) {
        if (auto stored = UpdateEmailSettingsById(settings); !stored) return Reply(500, DbError(stored.error()));
    } else {
        settings.Id = 0;
        if (auto stored = AddEmailSettings(settings); !stored) return Reply(500, DbError(stored.error()));
    }
    if (existing) {
        // A replaced password is not held any longer.
        if (existing->IncomingPassword != settings.IncomingPassword)
            passwords.Drop(crvUserId, existing->IncomingPassword);
        if (existing->OutgoingPassword != settings.OutgoingPassword)
            passwords.Drop(crvUserId, existing->OutgoingPassword);
    }
    return std::nullopt;
}

// Points the address at its settings; then fetches and watches its mail
// once the servers took the login, else stops watching it.
void StartOrStopMailWatch(Engine& engine, const AddressCaller& caller, const EmailAccount& row,
                          const EmailSettings& settings) {
    SetEmailSettingsIncomingOutgoingId(engine.Http(), settings.Id, row.EmailAccountEmail, caller.ServerToken);
    if (settings.IsAuthenticated == 1) {
        QueueMailFetch(engine, caller, row.Id);
        StartIdleTask(engine, std::chrono::seconds(0));
    } else {
        StopAccountIdle(engine, row.Id);
    }
}

}  // namespace

// ---- Adding an address and configuring it ------------------------------------------

AddressReply CreateFromOauthCode(Engine& engine, const AddressCaller& caller, const OauthCodeRequest& request) {
    const std::string& provider = request.Service;
    auto grant =
        oauth2utils::GetOauthUserProfileByCode(engine.Http(), engine.Clock(), provider, request.Code, request.State);
    if (!grant) return Reply(401, ErrorBody("oauth", grant.error().text));
    auto [address, name] = oauth2utils::GetOauthNormalizedProfile(grant->Profile);
    if (address.empty()) return Reply(401, ErrorBody("oauth", "No email found by oauth"));
    if (request.EmailAccountId > 0)
        return UpdateEmailSettingsFromOauth(engine, caller, request.EmailAccountId, provider, grant->Token, address);

    auto answer = crv_api::AddEmailUser(engine.Http(), caller.ServerToken, address, name);
    if (answer) {
        LogCall(true, "POST", "emails/", nullptr, answer->Status);
        auto row = StoreCloudAddress(caller, answer->Value);
        if (!row) return Reply(500, DbError(row.error()));
        AddMissingMailKeyUserIds(engine.Tool(), engine.Passphrases(), caller.CrvUserId);
        return ConfigureByOauth(engine, caller, *row, provider, grant->Token, address, std::nullopt);
    }
    const int status = answer.error().status;
    LogCall(false, "POST", "emails/", crv_api_sdk::ErrorToJson(answer.error()), status);
    if (status != 400) return Reply(status, crv_api_sdk::ErrorToJson(answer.error()));
    // The cloud holds the address already: configure it when it is the caller's.
    auto own = orm::First<EmailAccount>(
        {{"EmailAccountEmail", address}, {"EmailAccountCrvUserId", std::to_string(caller.CrvUserId)}});
    if (!own) return Reply(400, crv_api_sdk::ErrorToJson(answer.error()));
    return ConfigureByOauth(engine, caller, *own, provider, grant->Token, address, kOauthIdleDelay);
}

AddressReply ConfigurePrimaryEmail(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                                   const NewEmailRequest& request) {
    auto row = OwnAccount(caller, emailAccountId);
    if (!row) return Reply(404);
    EmailAccount target = *row;
    target.EmailAccountEmail = request.Email;
    return ConfigureByPassword(engine, caller, *row, target, request.Password, true);
}

AddressReply AddNewEmailAddress(Engine& engine, const AddressCaller& caller, const NewEmailRequest& request) {
    auto answer = crv_api::AddEmailUser(engine.Http(), caller.ServerToken, request.Email, request.Personal);
    if (!answer) {
        LogCall(false, "POST", "emails/", crv_api_sdk::ErrorToJson(answer.error()), answer.error().status);
        return Reply(answer.error().status, crv_api_sdk::ErrorToJson(answer.error()));
    }
    LogCall(true, "POST", "emails/", nullptr, answer->Status);
    auto row = StoreCloudAddress(caller, answer->Value);
    if (!row) return Reply(500, DbError(row.error()));
    // The user id of the new address, once its row is stored.
    AddMissingMailKeyUserIds(engine.Tool(), engine.Passphrases(), caller.CrvUserId);
    return ConfigureByPassword(engine, caller, *row, *row, request.Password, false);
}

// ---- Managing addresses ------------------------------------------------------------

AddressReply GetEmailAddress(const AddressCaller& caller, int64_t emailAccountId) {
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 404, 403)) return *refused;
    Json body = Json::object();
    body["email_address"] = row->GetJson();
    return Reply(200, std::move(body));
}

AddressReply ListEmailAddresses(framework::HttpClient& http, const AddressCaller& caller) {
    auto answer = crv_api::GetAccountInfo(http, caller.ServerToken);
    if (!answer) {
        LogCall(false, "GET", "account/", crv_api_sdk::ErrorToJson(answer.error()), answer.error().status);
        return Reply(answer.error().status, crv_api_sdk::ErrorToJson(answer.error()));
    }
    LogCall(true, "GET", "account/", nullptr, answer->Status);
    if (auto user = GetCrvUserByCrvId(caller.CrvUserId)) user->SyncEmails(answer->Value.Emails, caller.CrvUserId);
    Json list = Json::array();
    for (const auto& summary : GetAllEmailAccountSummary(caller.CrvUserId, "")) list.push_back(summary.ToJson());
    Json body = Json::object();
    body["email_addresses"] = std::move(list);
    return Reply(200, std::move(body));
}

AddressReply SaveManualSettings(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                                const ManualSettingsRequest& request) {
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 401, 403)) return *refused;
    EmailSettings candidate;
    SetManualFields(candidate, *row, request);
    if (auto invalid = IsValid(candidate)) return Reply(401, invalid->ToJson());
    auto existing = GetEmailSettingsByEmailAccountId(row->Id);
    if (auto refused = RefuseMissingPasswords(existing.has_value(), request)) return *refused;
    auto& passwords = engine.MailPasswords();
    EncipheredPasswords enciphered;
    if (auto refused = EncipherPasswords(passwords, caller.CrvUserId, request, enciphered)) return *refused;

    // Everything is checked: from here on the request is carried out.
    if (auto refused = StorePersonalName(*row, request.Personal)) return *refused;
    EmailSettings settings = existing ? *existing : candidate;
    SetManualFields(settings, *row, request);
    if (enciphered.incoming) settings.IncomingPassword = *enciphered.incoming;
    if (enciphered.outgoing) settings.OutgoingPassword = *enciphered.outgoing;
    std::optional<Json> failure;
    const bool staysOauth = existing && existing->UseOauth == 1 && !enciphered.incoming && !enciphered.outgoing;
    if (!staysOauth) failure = CheckServerLogins(engine, caller.CrvUserId, request, existing.has_value(), settings);
    if (auto refused = StoreManualSettings(passwords, caller.CrvUserId, existing ? &*existing : nullptr, settings))
        return *refused;
    StartOrStopMailWatch(engine, caller, *row, settings);
    if (failure) return Reply(203, std::move(*failure));
    return Reply(201, Json(nullptr));
}

AddressReply DeleteEmailAddress(framework::HttpClient& http, netpgp::ToolRunner& tool, MailPasswordKeeper& passwords,
                                const AddressCaller& caller, int64_t emailAccountId) {
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 404, 404)) return *refused;
    if (row->EmailAccountIsPrimary == 1) return Reply(403);
    auto deleted = crv_api::DeleteEmailAccount(http, caller.ServerToken, row->EmailAccountCrvEmailAccountId);
    const int status = crv_api::StatusOf(deleted);
    const std::string path = "/emails/" + std::to_string(row->EmailAccountCrvEmailAccountId);
    LogCall(deleted.has_value(), "DELETE", path, nullptr, status);
    if (deleted) {
        if (auto user = GetCrvUserByCrvId(caller.CrvUserId)) user->DeleteUserIdFromKey(tool, row->EmailAccountEmail);
    }
    // The local copy goes whatever the cloud said; the next listing mirrors
    // the cloud's list again.
    ForgetAccountPasswords(passwords, caller.CrvUserId, row->Id);
    if (auto gone = DeleteEmailAccount(row->Id); !gone) logs::Error("email account not deleted", row->Id, gone.error());
    return Reply(status);
}

AddressReply EnableEmailAddress(MailPasswordKeeper& passwords, const AddressCaller& caller, int64_t emailAccountId,
                                int64_t enable) {
    if (enable != 0 && enable != 1) return Reply(401, ErrorBody("validation_error", "Invalid param"));
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 404, 403)) return *refused;
    if (row->EmailAccountIsPrimary == 1)
        return Reply(403, ErrorBody("validation_error", "Primary email can't be disabled."));
    row->EmailAccountEnabled = enable;
    if (auto stored = UpdateEmailAccountById(*row); !stored) return Reply(500, DbError(stored.error()));
    if (enable == 0) ForgetAccountPasswords(passwords, caller.CrvUserId, row->Id);
    return Reply(204);
}

AddressReply CheckEmailAddress(Engine& engine, const AddressCaller& caller, int64_t emailAccountId,
                               const std::string& folder) {
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 401, 403)) return *refused;
    InitEmailAccountClickRequestChannel(engine, caller.CrvUserId, row->Id, folder);
    return Reply(201, Json("done"));
}

AddressReply MakePrimaryEmailAddress(framework::HttpClient& http, const AddressCaller& caller, int64_t emailAccountId) {
    auto row = GetEmailAccountById(emailAccountId);
    if (auto refused = RefuseUnlessOwn(caller, row, 404, 403)) return *refused;
    auto answer = crv_api::UpdateUser(http, caller.ServerToken, {{"email", row->EmailAccountEmail}});
    if (!answer) return Reply(answer.error().status, crv_api_sdk::ErrorToJson(answer.error()));
    // One statement, so that the user never has two primary rows.
    auto switched = framework::db::Exec(
        "UPDATE email_account SET email_account_is_primary = CASE WHEN id = ? THEN 1 ELSE 0 END "
        "WHERE email_account_crv_user_id = ?",
        {row->Id, caller.CrvUserId});
    if (!switched) return Reply(500, DbError(switched.error()));
    if (auto user = GetCrvUserByCrvId(caller.CrvUserId)) {
        user->PrimaryEmailAddress = row->EmailAccountEmail;
        if (auto stored = UpdateCrvUserById(*user); !stored)
            logs::Error("primary address of the user not stored", stored.error());
    }
    return Reply(200, Json(true));
}

}  // namespace models
