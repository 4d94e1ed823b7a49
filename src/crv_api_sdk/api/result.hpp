#pragma once
// Result values of the cloud operations. Every operation also stores the
// received HTTP status (503 when no answer came) in its `status` output
// parameter; callers test that first and then the kind of the value:
//   - record operations return Outcome<Record> (or Outcome<std::vector<Record>>):
//     the decoded record on the success status, else the error record;
//   - true-or-error operations return Outcome<bool>: true on the success
//     status, else the error record;
//   - flag operations return a plain bool: status == success status.
// The error record is crv_api_error::CommonError, except for the two token
// operations (crv_api_error::AccessToken).
#include <variant>

#include "crv_api_sdk/api/error/error.hpp"

namespace crv_api {

template <class T, class E = crv_api_error::CommonError>
using Outcome = std::variant<T, E>;

template <class T, class E>
bool IsError(const std::variant<T, E>& outcome) {
    return std::holds_alternative<E>(outcome);
}

}  // namespace crv_api
