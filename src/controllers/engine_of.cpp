/*
 * Finds the engine by type in the App that the request's context refers to.
 */
#include "controllers/engine_of.hpp"

namespace controllers {

models::Engine& EngineOf(const framework::Context& ctx) { return ctx.app.Services<models::Engine>(); }

}  // namespace controllers
