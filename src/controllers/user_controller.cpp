/*
 * Answers simple user routes from the store functions in models. Their failures are told by a JSON
 * string at ServeJSON's default status, so a caller must look at the body to tell them from
 * success. ResetPassword differs: it validates an email, calls the cloud and returns only the
 * status.
 */
#include "controllers/user_controller.hpp"

#include "controllers/account_controller.hpp"
#include "controllers/engine_of.hpp"
#include "crv_api_sdk/api/users.hpp"
#include "lib/helpers.hpp"
#include "models/runtime/sample_store.hpp"

namespace controllers {

std::vector<framework::RouteRow<UserController>> UserController::Rows() {
    using C = UserController;
    return {
        {"post", "/", "Post", &C::Post},           {"get", "/", "GetAll", &C::GetAll},
        {"get", "/:uid", "Get", &C::Get},          {"put", "/:uid", "Put", &C::Put},
        {"delete", "/:uid", "Delete", &C::Delete}, {"get", "/login", "Login", &C::Login},
        {"get", "/logout", "Logout", &C::Logout},
    };
}

void UserController::Post() {
    auto id = models::AddUser(models::UserFromJson(Req().body));
    if (!id) return ServeJSON(nlohmann::json(id.error().text));
    ServeJSON(nlohmann::ordered_json{{"uid", *id}});
}

void UserController::GetAll() {
    // Starts as an object because a default JSON value is null; with no users the answer is {} and
    // not null.
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& [id, user] : models::GetAllUsers()) all[id] = models::ToJson(user);
    ServeJSON(all);
}

void UserController::Get() {
    auto user = models::GetUser(Param(":uid"));
    if (!user) return ServeJSON(nlohmann::json("User not exists"));
    ServeJSON(models::ToJson(*user));
}

void UserController::Put() {
    auto updated = models::UpdateUser(Param(":uid"), models::UserFromJson(Req().body));
    if (!updated) return ServeJSON(nlohmann::json(updated.error().text));
    // Serves the record the store returned, not the body the caller sent.
    ServeJSON(models::ToJson(*updated));
}

void UserController::Delete() {
    models::DeleteUser(Param(":uid"));
    ServeJSON(nlohmann::json("delete success!"));
}

void UserController::Login() {
    bool ok = models::Login(Req().query.Get("username"), Req().query.Get("password"));
    ServeJSON(nlohmann::json(ok ? "login success" : "user not exist"));
}

void UserController::Logout() { ServeJSON(nlohmann::json("logout success")); }

void UserController::ResetPassword() {
    ResetPasswordRequest request{GetString("email")};
    // An email that breaks the rules ends here with 401, before the cloud is called.
    if (auto invalid = models::IsValid(request)) return ServeJSON(invalid->ToJson(), 401);
    auto sent = crv_api::ForgotPassword(EngineOf(Ctx()).Http(), request.Email);
    const int status = crv_api::StatusOf(sent);
    // The reset needs no sign-in: counted, not one line each.
    lib::LogCountedApiResponse(
        {sent ? "success" : "error", "POST", "users/password", nlohmann::ordered_json(""), status});
    // The cloud's status is passed on without a body, on failure too.
    Res().Write(status, "", "");
}

}  // namespace controllers
