#include "routers/router.hpp"

#include "controllers/main_controller.hpp"
#include "controllers/object_controller.hpp"
#include "controllers/shutdown_controller.hpp"
#include "controllers/user_controller.hpp"
#include "framework/app.hpp"
#include "framework/controller.hpp"

namespace routers {

using namespace controllers;

framework::Status RegisterRoutes(framework::Router& router) {
    // Top-level routes.
    if (auto st = framework::AddAllVerbs<MainController>(router, "/"); !st) return st;
    framework::Namespace top(router, "");
    // "/google/request_token", "/google/refresh_token", "/outlook/request_token",
    // "/websocket", "/websocket_test" and "/attachment/download/:id" join here
    // with their controllers.

    framework::Namespace v1(router, "/v1");
    v1.Sub("/object").Include<ObjectController>();
    v1.Sub("/user").Include<UserController>();
    v1.Sub("/shutdown").Include<ShutdownController>();
    if (auto st = v1.Result(); !st) return st;

    framework::Namespace api(router, "/api");
    // The groups of "/api", in this order, join here with their controllers:
    // oauth2, oauth, account, accounts, users, google, contacts, invitations,
    // keys, email_servers, email_addresses, sites, folders, emails,
    // email_attachment, notifications, version.
    if (auto st = api.Result(); !st) return st;
    return top.Result();
}

framework::Status RegisterRoutes() { return RegisterRoutes(framework::TheApp().Routes()); }

}  // namespace routers
