#include "controllers/engine_of.hpp"

#include <stdexcept>

namespace controllers {

models::Engine& EngineOf(const framework::Context& ctx) {
    auto* engine = dynamic_cast<models::Engine*>(ctx.app.Services());
    if (!engine) throw std::logic_error("the application holds no engine");
    return *engine;
}

}  // namespace controllers
