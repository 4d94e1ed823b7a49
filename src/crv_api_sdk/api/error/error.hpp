#pragma once
// Error records of the cloud API client.
#include <string>
#include <tuple>

#include "crv_api_sdk/api/json_fields.hpp"

namespace crv_api_error {

using crv_api_sdk::Field;

// The failure result of every cloud operation but the two token calls:
// decoded from the cloud's answer or made by the client ("Api Error",
// "JSON encoding Error", "Update Error"). Handlers pass it on unchanged.
struct CommonError {
    std::string Error;
    std::string ErrorDescription;

    static constexpr auto Fields() {
        using R = CommonError;
        return std::tuple{Field{"error", &R::Error}, Field{"error_description", &R::ErrorDescription}};
    }
    bool operator==(const CommonError&) const = default;
};

// The failure result of the token grant and the token refresh.
struct AccessToken {
    std::string Error;
    std::string ErrorDescription;

    static constexpr auto Fields() {
        using R = AccessToken;
        return std::tuple{Field{"error", &R::Error}, Field{"error_description", &R::ErrorDescription}};
    }
    bool operator==(const AccessToken&) const = default;
};

}  // namespace crv_api_error
