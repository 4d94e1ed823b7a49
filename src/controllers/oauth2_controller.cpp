#include "controllers/oauth2_controller.hpp"

#include "controllers/engine_of.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"

namespace controllers {

std::vector<framework::RouteRow<Oauth2Controller>> Oauth2Controller::Rows() {
    return {{"get", "/", "GetUrls", &Oauth2Controller::GetUrls}};
}

void Oauth2Controller::GetUrls() {
    nlohmann::json urls = {
        {"google", oauth2utils::GetAuthorizationURL("google")},
        {"outlook", oauth2utils::GetAuthorizationURL("microsoft")},
        {"yahoo", oauth2utils::GetAuthorizationURL("yahoo")},
        {"linkedin", oauth2utils::GetAuthorizationURL("linkedin")},
        {"twitter", oauth2utils::GetTwitterAuthorizationURL(EngineOf(Ctx()).Http())},
    };
    ServeJSON(nlohmann::json{{"urls", std::move(urls)}});
}

}  // namespace controllers
