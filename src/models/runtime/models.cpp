#include "models/runtime/models.hpp"

#include <mutex>

#include "models/runtime/registry.hpp"

namespace models {

void InitModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every model is registered with the data layer in one fixed order
        // (registry.cpp names the place of each model still to come).
        RegisterAllModels();
    });
}

}  // namespace models
