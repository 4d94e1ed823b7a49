#pragma once
// Completing a sign-in from the cloud's token answer: two fresh local tokens,
// the stored sign-in (the one row left in "oauth_access_tokens"), the current
// session, the user's local records and the reply with the account summary.
//
// Failure replies (status; body {"error", "error_description"}):
//   token call answered 401      401 invalid_grant "Incorrect email or password. Please try again."
//   token call failed otherwise  its status (503: no answer) api_error "Failed to connect crv server"
//   first account read failed    503 api_error "Failed to connect crv server"
//   the row could not be stored  500 db_error "Failed to store the sign-in"
//   second account read failed   401 invalid_grant "Failed to connect crv server"
//   the row fails the token check
//   (expired by the local clock) 401 invalid_grant "Failed to login at local database"
// The earlier sign-ins are deleted only once the new row is stored: until
// then a failing cloud or database leaves them (and their refresh tokens)
// working. No log record carries a password, its digest or a token.
#include <optional>

#include "crv_api_sdk/api/oauth_token.hpp"
#include "framework/orm.hpp"
#include "models/store/oauth_access_token.hpp"

namespace models {

class Engine;

struct SignInReply {
    int Status = 200;
    framework::orm::Json Body;
    // The stored sign-in, now the current session; none when the sign-in failed.
    std::optional<OauthAccessToken> SignIn;
};

// The cloud's answer to a token grant or refresh, with the status of that call.
// On success the reply is 200 {"account": the summary (SummaryFor::SignIn),
// "access_token", "token_type", "expires_in", "refresh_token", "created_at"}
// with the new local tokens and the cloud's type and times.
SignInReply CompleteSignIn(Engine& engine, const crv_api::TokenResult& answer);

}  // namespace models
