#pragma once
// Shared steps of the cloud operations (used by their .cpp files only).
#include <string>
#include <string_view>

#include "crv_api_sdk/api/json_fields.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "crv_api_sdk/client.hpp"

namespace crv_api::detail {

// How an executor failure text becomes an error record.
enum class ErrorForm {
    Named,  // {"Api Error", the text}
    Bare,   // {the text, ""}
};

// Which diagnostic lines an operation writes to standard output.
enum class Trace {
    None,
    Name,           // "<name> returned"
    NameAndResult,  // that line, then the executor's result triple
    // As NameAndResult with the answer's size in place of the answer: for
    // answers that carry the user's keys (a user record).
    NameAndResultSize,
};

// Writes the operation's diagnostic lines. The result triple is the status,
// the failure text and the answer; no operation passes its request here.
void TraceCall(Trace trace, std::string_view name, const crv_api_sdk::ApiResult& result);
// Writes one more diagnostic line to standard output.
void WriteOut(const std::string& line);

template <class E>
E MakeError(ErrorForm form, const std::string& text) {
    E error;
    if (form == ErrorForm::Named) {
        error.Error = "Api Error";
        error.ErrorDescription = text;
    } else {
        error.Error = text;
    }
    return error;
}

inline crv_api_error::CommonError EncodingError() {
    return {"JSON encoding Error", "JSON encoding Error"};
}

// Record operation: the decoded record on `success`, else the error record.
template <class T, class E = crv_api_error::CommonError>
Outcome<T, E> Record(const crv_api_sdk::ApiResult& r, int success, ErrorForm form) {
    if (!r.Error.empty()) return MakeError<E>(form, r.Error);
    if (r.StatusCode == success) return crv_api_sdk::Decode<T>(r.Response);
    return crv_api_sdk::Decode<E>(r.Response);
}

// True-or-error operation: true on `success` (the body is not read).
inline Outcome<bool> TrueOrError(const crv_api_sdk::ApiResult& r, int success, ErrorForm form) {
    if (!r.Error.empty()) return MakeError<crv_api_error::CommonError>(form, r.Error);
    if (r.StatusCode == success) return true;
    return crv_api_sdk::Decode<crv_api_error::CommonError>(r.Response);
}

}  // namespace crv_api::detail
