#pragma once
// Sample resource "users" under /v1/user, and the password reset of the
// user's cloud account, POST /api/users/password (app-id proof): "email" (a
// valid address) goes to the cloud, which mails a reset link; the answer is
// the cloud's status with an empty body, 401 with the validation error for a
// missing or malformed address.
#include <vector>

#include "framework/controller.hpp"

namespace controllers {

class UserController : public framework::Controller {
public:
    static constexpr const char* kName = "UserController";
    static std::vector<framework::RouteRow<UserController>> Rows();

    void Post();
    void GetAll();
    void Get();
    void Put();
    void Delete();
    void Login();
    void Logout();
    void ResetPassword();
};

}  // namespace controllers
