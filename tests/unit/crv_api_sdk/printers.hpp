#pragma once
// Readable test failures for the cloud client's error records.
#include <ostream>

#include "crv_api_sdk/api/error/error.hpp"

namespace crv_api_error {

inline void PrintTo(const CommonError& e, std::ostream* os) {
    *os << "CommonError{\"" << e.Error << "\", \"" << e.ErrorDescription << "\"}";
}
inline void PrintTo(const AccessToken& e, std::ostream* os) {
    *os << "AccessToken error{\"" << e.Error << "\", \"" << e.ErrorDescription << "\"}";
}

}  // namespace crv_api_error
