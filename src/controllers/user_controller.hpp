#pragma once
// Sample resource "users" under /v1/user.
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
};

}  // namespace controllers
