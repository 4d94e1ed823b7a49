#include "controllers/oauth2_controller.hpp"

#include "controllers/engine_of.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"

namespace controllers {

std::vector<framework::RouteRow<Oauth2Controller>> Oauth2Controller::Rows() {
    return {{"get", "/", "GetUrls", &Oauth2Controller::GetUrls}};
}

void Oauth2Controller::GetUrls() {
    const auto& clock = EngineOf(Ctx()).Clock();
    nlohmann::json urls = {
        {"google", oauth2utils::GetAuthorizationURL(clock, "google")},
        {"outlook", oauth2utils::GetAuthorizationURL(clock, "microsoft")},
        {"yahoo", oauth2utils::GetAuthorizationURL(clock, "yahoo")},
        {"linkedin", oauth2utils::GetAuthorizationURL(clock, "linkedin")},
        // Anyone may ask: one request token at a time, shared by the callers
        // that wait for it.
        {"twitter", oauth2utils::GetSharedTwitterAuthorizationURL(EngineOf(Ctx()).Http(), clock)},
    };
    ServeJSON(nlohmann::json{{"urls", std::move(urls)}});
}

}  // namespace controllers
