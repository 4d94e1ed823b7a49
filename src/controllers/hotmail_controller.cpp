/*
 * Wraps the code in a JSON string, so quotes in it arrive escaped.
 */
#include "controllers/hotmail_controller.hpp"

namespace controllers {

void HotmailController::RequestToken() { ServeJSON(nlohmann::json(GetString("code"))); }

}  // namespace controllers
