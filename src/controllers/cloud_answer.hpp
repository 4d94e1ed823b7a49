#pragma once
// Passing a cloud answer through: the cloud's status with its record or error
// record as the JSON body (crv_api_sdk::ResultToJson), and the one log record
// after each cloud call.
#include <string>

#include "crv_api_sdk/api/result.hpp"
#include "framework/controller.hpp"
#include "framework/orm.hpp"
#include "lib/helpers.hpp"

namespace controllers {

// LogApiResponse with outcome "success" or "error".
inline void LogCloudCall(bool success, const std::string& method, const std::string& endpoint,
                         framework::orm::Json answer, int status) {
    lib::LogApiResponse({success ? "success" : "error", method, endpoint, std::move(answer), status});
}

// The status with the value as the JSON body; a status that carries no body
// (1xx, 204, 304) is answered without one.
inline void PassThrough(framework::Controller& controller, int status, const framework::orm::Json& value) {
    if (status < 200 || status == 204 || status == 304) return controller.Res().Write(status, "", "");
    controller.ServeJSON(value, status);
}

}  // namespace controllers
