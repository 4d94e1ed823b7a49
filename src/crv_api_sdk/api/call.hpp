#pragma once
// Shared steps of the cloud operations (used by their .cpp files only).
#include <string>
#include <string_view>
#include <utility>

#include "crv_api_sdk/api/json_fields.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "crv_api_sdk/client.hpp"
#include "framework/error.hpp"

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

// The kind of a failure with this received status (0: no call was made).
framework::ErrorKind KindOfStatus(int status);

// The failure of an operation: the error record's two texts with the status.
framework::Error CloudError(int status, std::string text, std::string description);

// The error record made from an executor failure text.
inline framework::Error FormError(ErrorForm form, int status, const std::string& text) {
    if (form == ErrorForm::Named) return CloudError(status, "Api Error", text);
    return CloudError(status, text, "");
}

// A request body that could not be encoded: no call was made, so no status.
inline std::unexpected<framework::Error> EncodingError() {
    return framework::Fail(CloudError(0, "JSON encoding Error", "JSON encoding Error"));
}

// Record operation: the decoded record on `success`, else the error record
// (E: the record the cloud's error body is read as).
template <class T, class E = crv_api_error::CommonError>
Result<T> Record(const crv_api_sdk::ApiResult& r, int success, ErrorForm form) {
    if (!r.Error.empty()) return framework::Fail(FormError(form, r.StatusCode, r.Error));
    if (r.StatusCode == success) return Answer<T>{r.StatusCode, crv_api_sdk::Decode<T>(r.Response)};
    auto record = crv_api_sdk::Decode<E>(r.Response);
    return framework::Fail(CloudError(r.StatusCode, std::move(record.Error), std::move(record.ErrorDescription)));
}

// True-or-error operation: done on `success` (the body is not read), else
// the error record.
inline Result<void> TrueOrError(const crv_api_sdk::ApiResult& r, int success, ErrorForm form) {
    if (!r.Error.empty()) return framework::Fail(FormError(form, r.StatusCode, r.Error));
    if (r.StatusCode == success) return Answer<void>{r.StatusCode};
    auto record = crv_api_sdk::Decode<crv_api_error::CommonError>(r.Response);
    return framework::Fail(CloudError(r.StatusCode, std::move(record.Error), std::move(record.ErrorDescription)));
}

// Flag operation: done exactly on `success`; neither the executor's text nor
// the body is judged, and the failure carries no error record.
Result<void> Flag(const crv_api_sdk::ApiResult& r, int success);

}  // namespace crv_api::detail
