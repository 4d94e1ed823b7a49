#pragma once
// The user's own cloud account: /api/account, /api/accounts and (in
// UserController) /api/users/password.
//
//   POST   /api/account           Post            sign-up (app-id proof)
//   GET    /api/account(s)[/...]  GetAll          the account summary
//   GET    /api/account/:id       GetOne          200, empty body
//   PUT    /api/account[/:id]     Put             profile and avatar
//   PUT    /api/account/password  ChangePassword
//   PUT    /api/account/verify    Verify          account verification (app-id proof)
//   DELETE /api/account[/:id]     Delete          account deletion
//   GET    /api/account/settings  GetSettings
//   PUT    /api/account/settings  SaveSettings    one setting per request
//   DELETE /api/account/logout    Logout          sign-out
//
// Every handler acts for the sign-in its own request proved (Ctx().User()):
// its user and cloud token; a route guarded by the app-id proof has none
// (Verify uses the bearer token when the request carries a valid one).
// Cloud calls answer with the cloud's status and result; invalid input answers
// 401 with the validation error before any cloud call. Passwords reach the
// cloud only as their lower-case hex SHA-256 digests; no log record carries a
// password, a digest, a token or a passphrase.
#include <string>
#include <vector>

#include "framework/controller.hpp"
#include "models/store/validation.hpp"

namespace controllers {

struct AccountRegisterRequest {
    std::string FirstName;
    std::string LastName;
    std::string Email;
    std::string Password;
    static models::Rules<AccountRegisterRequest> ValidationRules() {
        namespace rule = models::rule;
        using R = AccountRegisterRequest;
        return {{"FirstName", &R::FirstName, {rule::Required}},
                {"LastName", &R::LastName, {rule::Required}},
                {"Email", &R::Email, {rule::Required, rule::Email}},
                {"Password", &R::Password, {rule::Required, rule::MinSize(8)}}};
    }
};

struct ChangePasswordRequest {
    std::string OldPassword;
    std::string NewPassword;
    static models::Rules<ChangePasswordRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"OldPassword", &ChangePasswordRequest::OldPassword, {rule::Required}},
                {"NewPassword", &ChangePasswordRequest::NewPassword, {rule::Required}}};
    }
};

struct VerifyAccountRequest {
    std::string Code;
    static models::Rules<VerifyAccountRequest> ValidationRules() {
        return {{"Code", &VerifyAccountRequest::Code, {models::rule::Required}}};
    }
};

struct AccountSettingsSaveRequest {
    std::string Name;
    std::string Value;
    static models::Rules<AccountSettingsSaveRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"Name", &AccountSettingsSaveRequest::Name, {rule::Required}},
                {"Value", &AccountSettingsSaveRequest::Value, {rule::Required}}};
    }
};

struct ResetPasswordRequest {
    std::string Email;
    static models::Rules<ResetPasswordRequest> ValidationRules() {
        namespace rule = models::rule;
        return {{"Email", &ResetPasswordRequest::Email, {rule::Required, rule::Email}}};
    }
};

class AccountController : public framework::Controller {
public:
    static constexpr const char* kName = "AccountController";
    // Post, GetOne, GetAll, Put and Delete by name.
    static std::vector<framework::RouteRow<AccountController>> Rows();

    void Post();
    void GetOne();
    void GetAll();
    void Put();
    void ChangePassword();
    void Verify();
    void Delete();
    void SaveSettings();
    void GetSettings();
    void Logout();

private:
    // Deletes the session's copy of the sign-in; false (logged as "Session
    // start error") when the request has no session.
    bool ForgetSessionSignIn();
};

}  // namespace controllers
