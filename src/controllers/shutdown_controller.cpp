/*
 * Registers one GET route whose handler replies with a fixed JSON string and touches no other
 * state.
 */
#include "controllers/shutdown_controller.hpp"

namespace controllers {

std::vector<framework::RouteRow<ShutdownController>> ShutdownController::Rows() {
    return {{"get", "/", "Shutdown", &ShutdownController::Shutdown}};
}

void ShutdownController::Shutdown() { ServeJSON(nlohmann::json("the server keeps running")); }

}  // namespace controllers
