#pragma once
// The route table of the local API. Groups are registered in this order: the
// top-level routes, then "/v1" (object, user, shutdown), then the groups of
// "/api". A controller is added here, in its place in that order, when it is
// built: include its own rows and add the group's explicit routes, e.g.
//
//     api.Sub("/keys").Include<Pgp_keysController>()
//        .Route<Pgp_keysController>("get", "/sync", "Sync", &Pgp_keysController::Sync);
#include "framework/error.hpp"
#include "framework/router.hpp"

namespace routers {

// Fills the program's route table (framework::TheApp().Routes()). Called once
// during start-up; an error names a route that fails the check.
framework::Status RegisterRoutes();
framework::Status RegisterRoutes(framework::Router& router);

}  // namespace routers
