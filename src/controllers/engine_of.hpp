#pragma once
// The engine a request handler works with: the one the App serving the
// request holds (set at start-up; a test's App holds the test's engine).
#include "framework/app.hpp"
#include "models/engine/engine.hpp"

namespace controllers {

// The App holds it by its type (App::Services): no cast per request. Throws
// std::logic_error when the App holds no engine: a wiring fault that the App
// answers with 500.
models::Engine& EngineOf(const framework::Context& ctx);

}  // namespace controllers
