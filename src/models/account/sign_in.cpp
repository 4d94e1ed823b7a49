#include "models/account/sign_in.hpp"

#include <utility>

#include "crv_api_sdk/api/account.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "models/account/account_summary.hpp"
#include "models/engine/engine.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/validation.hpp"

namespace models {

using framework::orm::Json;

namespace {

constexpr const char* kConnectFailed = "Failed to connect crv server";

SignInReply Failure(int status, const char* error, const char* description) {
    return {status, ValidationError{error, description}.ToJson(), std::nullopt};
}

// One read of the user's own record with the cloud token. A record of another
// shape than a user (no id) counts as a failed read.
struct AccountRead {
    crv_api::Result<crv_api_model::CrvUser> Answer;
    bool Ok() const { return Answer && Answer->Value.Id > 0; }
};

AccountRead ReadAccount(framework::HttpClient& http, const std::string& token) {
    return {crv_api::GetAccountInfo(http, token)};
}

// The answer of a failed read as the log record carries it: the error record,
// or only the id of a record (a user record holds the user's keys).
Json LoggedAnswer(const AccountRead& read) {
    if (!read.Answer) return crv_api_sdk::ErrorToJson(read.Answer.error());
    return Json{{"id", read.Answer->Value.Id}};
}

void LogAccountRead(const char* result, const AccountRead& read) {
    lib::LogApiResponse({result, "GET", "/account", LoggedAnswer(read), crv_api::StatusOf(read.Answer)});
}

}  // namespace

SignInReply CompleteSignIn(Engine& engine, const crv_api::TokenResult& answer) {
    if (!answer) {
        const int status = answer.error().status;
        // Anyone may try a password: counted, not one line each.
        lib::LogCountedApiResponse({"error", "POST", "/oauth/token", crv_api_sdk::ErrorToJson(answer.error()), status});
        if (status == 401) return Failure(401, "invalid_grant", "Incorrect email or password. Please try again.");
        return Failure(status, "api_error", kConnectFailed);
    }
    const auto& granted = answer->Value;
    lib::LogApiResponse({"success", "POST", "/oauth/token", nullptr, answer->Status});

    OauthAccessToken row;
    row.ClientToken = lib::RandStringBytesRmndr(64);
    row.ClientRefreshToken = lib::RandStringBytesRmndr(64);

    AccountRead first = ReadAccount(engine.Http(), granted.AccessToken);
    if (!first.Ok()) {
        LogAccountRead("error", first);
        return Failure(503, "api_error", kConnectFailed);
    }

    row.ResourceOwnerId = first.Answer->Value.Id;
    row.ServerToken = granted.AccessToken;
    row.ServerRefreshToken = granted.RefreshToken;
    row.CreatedAt = granted.CreatedAt;
    row.ExpiresIn = granted.ExpiresIn;
    auto stored = AddOauthAccessToken(row);
    if (!stored) {
        logs::Error("the sign-in could not be stored:", stored.error());
        return Failure(500, "db_error", "Failed to store the sign-in");
    }
    row.Id = *stored;
    // Only now are the earlier sign-ins replaced.
    if (auto deleted = DeleteOauthAccessTokensExcept(engine.Hub(), row.Id); !deleted)
        logs::Error("earlier sign-ins not deleted:", deleted.error());

    AccountRead second = ReadAccount(engine.Http(), granted.AccessToken);
    if (!second.Ok()) return Failure(401, "invalid_grant", kConnectFailed);

    auto signIn = CheckOauthAccessToken(engine.Clock(), "bearer " + row.ClientToken);
    if (!signIn) {
        LogAccountRead("error", second);
        return Failure(401, "invalid_grant", "Failed to login at local database");
    }
    LogAccountRead("success", second);

    auto record = std::move(second.Answer->Value);
    MarkVerified(record);
    SyncCrvUser(engine.Tool(), record);

    Json body = Json::object();
    body["account"] = AccountSummary(record, SummaryFor::SignIn);
    body["access_token"] = row.ClientToken;
    body["token_type"] = granted.TokenType;
    body["expires_in"] = granted.ExpiresIn;
    body["refresh_token"] = row.ClientRefreshToken;
    body["created_at"] = granted.CreatedAt;
    return {200, std::move(body), std::move(*signIn)};
}

}  // namespace models
