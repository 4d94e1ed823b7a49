/*
 * Serves the stored version row, and on request runs a forced update check with the engine's
 * clock, HTTP client and hub.
 */
#include "controllers/version_controller.hpp"

#include "controllers/engine_of.hpp"
#include "models/runtime/version.hpp"

namespace controllers {

void VersionController::GetAll() {
    auto row = models::FirstVersion();
    if (!row) {
        // The early return matters, because the row is dereferenced below.
        Res().Write(404, "", "");
        return;
    }
    ServeJSON(framework::orm::ToJson(*row));
}

void VersionController::Recheck() {
    auto checked = models::CheckForUpdate(EngineOf(Ctx()).Clock(), EngineOf(Ctx()).Http(), EngineOf(Ctx()).Hub(), true,
                                          Ctx().User().CrvUserId);
    ServeJSON(checked ? framework::orm::ToJson(*checked) : framework::orm::Json(nullptr));
}

}  // namespace controllers
