#pragma once
// What the cloud operations answer: crv_api::Result<T>, a framework::Result
// whose value is an Answer<T>.
//   - On the operation's success status the Answer holds that status and the
//     value: the decoded record or list for a record operation, nothing
//     (Answer<void>) for an operation that only says whether the cloud did it.
//   - On any other outcome the framework::Error holds in `status` the received
//     HTTP status (503 when no answer came; 0 when no call was made because
//     the request body could not be encoded) and a kind read from that status.
//     It also holds the cloud's error record: its "error" as `text`, its
//     "error_description" as `description` (the record is
//     crv_api_error::CommonError, for the two token operations
//     crv_api_error::AccessToken: the same two texts). Only the flags, the
//     operations that judge the status alone (their headers name them), hold
//     no record: their `text` is the executor's failure text or names the
//     status, and callers never pass it on.
// StatusOf gives the received status whatever the outcome.
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "crv_api_sdk/api/error/error.hpp"
#include "crv_api_sdk/api/json_fields.hpp"
#include "framework/error.hpp"

namespace crv_api {

template <class T>
struct Answer {
    int Status = 0;  // the received success status
    T Value{};
};
template <>
struct Answer<void> {
    int Status = 0;
};

template <class T>
using Result = framework::Result<Answer<T>>;

// The received HTTP status (503 when no answer came, 0 when no call was made).
template <class T>
int StatusOf(const Result<T>& result) {
    return result ? result->Status : result.error().status;
}

// The cloud's error record that a failed operation carries.
inline crv_api_error::CommonError ErrorRecord(const framework::Error& error) { return {error.text, error.description}; }

}  // namespace crv_api

namespace crv_api_sdk {

// The error record as JSON: {"error", "error_description"}.
inline nlohmann::ordered_json ErrorToJson(const framework::Error& error) { return ToJson(crv_api::ErrorRecord(error)); }

// The error record of a failed operation as JSON, an empty object when the
// operation succeeded.
template <class T>
nlohmann::ordered_json ErrorToJson(const crv_api::Result<T>& result) {
    if (!result) return ErrorToJson(result.error());
    return nlohmann::ordered_json::object();
}

// What an operation gave, as the answers carry it: the record or list, true
// for a success without a value, else the error record.
template <class T>
nlohmann::ordered_json ResultToJson(const crv_api::Result<T>& result) {
    if (!result) return ErrorToJson(result.error());
    if constexpr (std::is_void_v<T>) {
        return true;
    } else {
        return ToJson(result->Value);
    }
}

}  // namespace crv_api_sdk
