/*
 * Serves the account endpoints: registration, profile, password, verification, settings, logout
 * and deletion. Handlers that concern the cloud account check the form fields where there are any,
 * call the cloud API with the user's ServerToken (registration has none) and pass its status on to
 * the client. The settings handlers work on the local store instead. Delete and Logout also take
 * down what the process keeps for a sign-in: stored tokens, the session entry, background tasks
 * and the engine's secrets. Validation failures are answered with 401 before any cloud call or
 * store access.
 */
#include "controllers/account_controller.hpp"

#include <map>

#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "crv_api_sdk/api/users.hpp"
#include "crv_api_sdk/client.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "framework/text.hpp"
#include "lib/base64.hpp"
#include "lib/helpers.hpp"
#include "lib/netpgp/temp_file.hpp"
#include "models/account/account_summary.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "tasks/tasks.hpp"

namespace controllers {

using crv_api_sdk::PasswordDigest;
using framework::orm::Json;

namespace {

// The caller decides what reaches the log: GetAll passes null on success and ChangePassword an
// empty string, so neither the user record nor the password answer is written there.
void LogCall(bool success, const char* method, const char* endpoint, Json response, int status) {
    lib::LogApiResponse({success ? "success" : "error", method, endpoint, std::move(response), status});
}

// A status whose answer carries no body (1xx, 204, 304).
bool NoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

// Shared by SaveSettings and GetSettings, which both send it with status 401.
const models::ValidationError kSettingsNotFound{"DB error", "Settings not found for the user"};

// The upload's name without any folder part a client may have sent.
std::string BaseName(const std::string& name) {
    auto slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Expects the dot and lower case, which Put provides; an empty extension, from a name without a
// dot, is refused.
bool AvatarExtension(const std::string& extension) {
    return extension == ".jpg" || extension == ".png" || extension == ".gif" || extension == ".jpeg";
}

// The uploaded bytes, passed through a private temporary copy (a fixed
// prefix and a unique name, mode 0600, removed when read back): the upload's
// own name never becomes a path.
framework::Result<std::string> ThroughTemporaryCopy(const std::string& data) {
    auto copy = netpgp::TempFile::Create("corvane-avatar-");
    if (!copy) return framework::Fail(copy.error());
    if (auto written = copy->Write(data); !written) return framework::Fail(written.error());
    return copy->Read();
}

}  // namespace

std::vector<framework::RouteRow<AccountController>> AccountController::Rows() {
    using C = AccountController;
    return framework::StandardRows<C>();
}

// Sends the result of PasswordDigest to the cloud, not the password as typed. The cloud's status
// and body are relayed whether the call succeeded or not.
void AccountController::Post() {
    AccountRegisterRequest request{GetString("first_name"), GetString("last_name"), GetString("email"),
                                   GetString("password")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto created = crv_api::CreateNewUser(EngineOf(Ctx()).Http(), request.Email, request.FirstName, request.LastName,
                                          PasswordDigest(request.Password));
    // StatusOf and ResultToJson accept either outcome, so success and failure share the path
    // below.
    const int status = crv_api::StatusOf(created);
    Json result = crv_api_sdk::ResultToJson(created);
    // Registration needs no sign-in: counted, not one line each.
    lib::LogCountedApiResponse({created.has_value() ? "success" : "error", "POST", "/account", result, status});
    // Comes after the logging so that these answers are counted too, and before ServeJSON because
    // HTTP allows no body with such a status.
    if (NoBodyStatus(status)) return Res().Write(status, "", "");
    ServeJSON(result, status);
}

void AccountController::GetOne() { Res().Write(200, "", ""); }

// Fetches the user record from the cloud, mirrors it locally and answers with a summary. A failed
// call or an unusable record returns before SyncCrvUser, so neither overwrites the local copy.
void AccountController::GetAll() {
    const auto& user = Ctx().User();
    auto answer = crv_api::GetAccountInfo(EngineOf(Ctx()).Http(), user.ServerToken);
    if (!answer) {
        const int status = answer.error().status;
        Json result = crv_api_sdk::ErrorToJson(answer.error());
        LogCall(false, "GET", "/account", result, status);
        if (NoBodyStatus(status)) return Res().Write(status, "", "");
        return ServeJSON(result, status);
    }
    // Only Value is moved out; answer->Status is still read below.
    auto record = std::move(answer->Value);
    if (record.Id <= 0) {
        // Not a user record: nothing to mirror.
        LogCall(false, "GET", "/account", Json{{"id", record.Id}}, answer->Status);
        return ServeJSON(models::ValidationError{"api_error", "Failed to connect crv server"}.ToJson(), 503);
    }
    LogCall(true, "GET", "/account", nullptr, answer->Status);
    // Runs ahead of SyncCrvUser and AccountSummary so that both receive the record after this
    // step.
    models::MarkVerified(record);
    models::SyncCrvUser(EngineOf(Ctx()).Tool(), record);
    Json summary = models::AccountSummary(record, models::SummaryFor::AccountEndpoint, GetString("q"));
    std::optional<std::string> authCode;
    // Without a session, or without this entry in it, authCode stays empty and the client gets
    // "auth_code": null, so the field is present in either case.
    if (auto session = Ctx().StartSession()) authCode = session->Get<std::string>("AuthCode");
    summary["auth_code"] = authCode ? Json(*authCode) : Json(nullptr);
    ServeJSON(Json{{"account", std::move(summary)}});
}

// Collects only the fields that were sent and are not empty, so a blank value means "leave
// unchanged" and cannot clear a name or address.
void AccountController::Put() {
    std::map<std::string, std::string> fields;
    for (const char* key : {"email", "first_name", "last_name"})
        if (auto value = GetString(key); !value.empty()) fields[key] = value;
    if (const auto* file = Req().File("avatar")) {
        // Strips the folder before looking for the dot, so a dot in a folder name cannot pass for
        // an extension. A name ending in "pics/Me.JPG" becomes "Me.JPG" with extension ".jpg".
        const std::string name = BaseName(file->filename);
        const auto dot = name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : framework::AsciiLower(name.substr(dot));
        if (!AvatarExtension(extension))
            return ServeJSON(models::ValidationError{"upload", "Invalid extension. " + extension}.ToJson(), 401);
        // Follows the extension check, so a refused upload never creates a temporary file.
        auto bytes = ThroughTemporaryCopy(file->data);
        if (!bytes) return ServeJSON(models::ValidationError{"upload", bytes.error().text}.ToJson(), 401);
        // The field map holds text for the request, so the image bytes travel as Base64 beside
        // their file name, which keeps its original case.
        fields["avatar"] = lib::Base64Encode(*bytes);
        fields["avatar_filename"] = name;
    } else {
        logs::Debug("No avatar file was uploaded");
    }
    // An upload alone is enough to pass, as it adds two entries to the map.
    if (fields.empty())
        return ServeJSON(models::ValidationError{"validation_error", "No Update field found"}.ToJson(), 401);
    auto updated = crv_api::UpdateUser(EngineOf(Ctx()).Http(), Ctx().User().ServerToken, fields);
    const int status = crv_api::StatusOf(updated);
    Json result = crv_api_sdk::ResultToJson(updated);
    LogCall(updated.has_value(), "PUT", "/account", result, status);
    if (NoBodyStatus(status)) return Res().Write(status, "", "");
    ServeJSON(result, status);
}

// Both passwords are digested before the call. The client gets a bare true or false as the body,
// so the reason for a refusal shows only in the status.
void AccountController::ChangePassword() {
    ChangePasswordRequest request{GetString("old_password"), GetString("new_password")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto changed = crv_api::ChangePassword(EngineOf(Ctx()).Http(), Ctx().User().ServerToken,
                                           PasswordDigest(request.OldPassword), PasswordDigest(request.NewPassword));
    const int status = crv_api::StatusOf(changed);
    LogCall(changed.has_value(), "PUT", "account/password", Json(""), status);
    if (NoBodyStatus(status)) return Res().Write(status, "", "");
    ServeJSON(Json(changed.has_value()), status);
}

void AccountController::Verify() {
    VerifyAccountRequest request{GetString("code")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    // The route passes on the app-id proof alone; a request that also carries
    // a valid bearer token verifies the account of that sign-in.
    if (!Req().Header("Authorization").empty()) rest_api_auth::ProveBearer(Ctx());
    // Ctx().User() is read only at this point, after the bearer proof above, because the token has
    // to come from the sign-in that the proof established.
    auto verified = crv_api::VerifyAccount(EngineOf(Ctx()).Http(), request.Code, Ctx().User().ServerToken);
    const int status = crv_api::StatusOf(verified);
    if (NoBodyStatus(status)) return Res().Write(status, "", "");
    ServeJSON(Json(verified.has_value()), status);
}

// Removes just the sign-in entry; other session values, such as the AuthCode that GetAll reads,
// are not touched. On failure it logs and returns false without writing a response.
bool AccountController::ForgetSessionSignIn() {
    auto session = Ctx().StartSession();
    if (!session) {
        logs::Error("Session start error");
        return false;
    }
    session->Delete(rest_api_auth::kSessionKey);
    return true;
}

// The cloud account is closed first. If that fails, its status is relayed and the local data,
// sign-ins and tasks remain, so the user can try again.
void AccountController::Delete() {
    const auto& user = Ctx().User();
    logs::Info("Deleteing account Delete", user.CrvUserId);
    auto closed = crv_api::DeleteCrvAccount(EngineOf(Ctx()).Http(), user.ServerToken);
    if (!closed) {
        LogCall(false, "DELETE", "account/", Json(""), closed.error().status);
        return Res().Write(closed.error().status, "", "");
    }
    LogCall(true, "DELETE", "account/", Json(""), closed->Status);
    // The sign-ins, tasks and secrets are taken down only once the local user data is reported
    // deleted. A failure to delete the sign-ins is logged and does not hold up the other steps.
    if (models::DeleteCrvUserAndData(user.CrvUserId)) {
        if (auto deleted = models::DeleteOauthAccessTokensExcept(EngineOf(Ctx()).Hub(), 0); !deleted)
            logs::Error("sign-ins not deleted:", deleted.error());
        tasks::StopBackgroundTasks(EngineOf(Ctx()).Tasks());
        EngineOf(Ctx()).DropSecrets();
    }
    if (!ForgetSessionSignIn()) return;
    Res().Write(204, "", "");
}

// Checks run from cheap to costly: the form, then the setting's name (403 if unknown), then the
// stored record. The new value is applied to the loaded record, which is then written back.
void AccountController::SaveSettings() {
    AccountSettingsSaveRequest request{GetString("name"), GetString("value")};
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    if (!models::IsAccountSettingName(request.Name)) return Res().Write(403, "", "");
    auto settings = models::GetAccountSettingsByCrvUserId(Ctx().User().CrvUserId);
    if (!settings) return ServeJSON(kSettingsNotFound.ToJson(), 401);
    // A true result means that the mail check interval has to be passed on to the running tasks;
    // for other settings they are left alone.
    if (models::ApplyAccountSetting(EngineOf(Ctx()).Passphrases(), *settings, request.Name, request.Value,
                                    GetString("passphrase")))
        tasks::ChangeEmailCheckInterval(EngineOf(Ctx()), settings->CheckForNewEmailInterval);
    if (auto stored = models::UpdateAccountSettingsById(*settings); !stored) {
        logs::Error("settings not stored:", stored.error());
        return ServeJSON(models::ValidationError{"DB error", "Failed to store the settings"}.ToJson(), 500);
    }
    Res().Write(204, "", "");
}

void AccountController::GetSettings() {
    auto view = models::AccountSettingsView(Ctx().User().CrvUserId);
    if (!view) return ServeJSON(kSettingsNotFound.ToJson(), 401);
    ServeJSON(*view);
}

// Works in two stages around the 204: sign-ins, session entry and secrets go before it, background
// tasks and connection pools after it.
void AccountController::Logout() {
    logs::Info("Logout for ", Ctx().User().CrvUserId);
    // Ends only the idle connections for now; the pools follow in the last step.
    tasks::StopImapIdle(EngineOf(Ctx()), models::ImapTeardown::IdleConnections);
    // The stored sign-ins, the current session and this browser's copy go
    // together: the old token is refused by the very next request.
    if (auto deleted = models::DeleteOauthAccessTokensExcept(EngineOf(Ctx()).Hub(), 0); !deleted)
        logs::Error("sign-ins not deleted:", deleted.error());
    models::CurrentAccessToken::Clear();
    // Kept for the end of the function: a missing session does not stop the logout, it only skips
    // the pool teardown.
    const bool hadSession = ForgetSessionSignIn();
    // The remembered passphrase and the mail passwords stay on disk,
    // enciphered; what the engine held of them in clear goes now.
    EngineOf(Ctx()).DropSecrets();
    // The answer is settled here, so nothing in the remaining teardown can turn the logout into an
    // error.
    Res().Write(204, "", "");
    tasks::StopBackgroundTasks(EngineOf(Ctx()).Tasks());
    if (!hadSession) return;
    tasks::StopImapIdle(EngineOf(Ctx()), models::ImapTeardown::IdleConnectionsAndPools);
}

}  // namespace controllers
