/*
 * Holds the steps the cloud operations share once a request has been answered: writing diagnostics
 * and turning a status into a success or a classified error. Flag builds its failures through
 * CloudError, which takes the kind from KindOfStatus.
 */
#include "crv_api_sdk/api/call.hpp"

#include <cstdio>
#include <mutex>

namespace crv_api::detail {

void TraceCall(Trace trace, std::string_view name, const crv_api_sdk::ApiResult& result) {
    if (trace == Trace::None) return;
    std::string text(name);
    text += " returned\n";
    if (trace == Trace::NameAndResult) {
        text += "{" + result.Error + " " + std::to_string(result.StatusCode) + " " + result.Response + "}\n";
    } else if (trace == Trace::NameAndResultSize) {
        text += "{" + result.Error + " " + std::to_string(result.StatusCode) + " <" +
                std::to_string(result.Response.size()) + " bytes>}\n";
    }
    // Each branch ends its text with a newline; the last is removed because WriteOut adds its own.
    text.pop_back();
    WriteOut(text);
}

void WriteOut(const std::string& line) {
    // One mutex serves all callers, so lines from concurrent operations do not mix.
    static std::mutex mutex;
    std::string text = line + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

framework::ErrorKind KindOfStatus(int status) {
    using framework::ErrorKind;
    switch (status) {
    case 0: return ErrorKind::Invalid;
    case 401:
    case 403: return ErrorKind::Unauthorized;
    case 404: return ErrorKind::NotFound;
    case 409: return ErrorKind::Conflict;
    case 413: return ErrorKind::TooLarge;
    case 502:
    case 503:
    case 504: return ErrorKind::Unavailable;
    // For example, 422 becomes Invalid and 500 becomes Other.
    default: return status >= 400 && status < 500 ? ErrorKind::Invalid : ErrorKind::Other;
    }
}

framework::Error CloudError(int status, std::string text, std::string description) {
    framework::Error error(std::move(text), KindOfStatus(status));
    error.status = status;
    error.description = std::move(description);
    return error;
}

Result<void> Flag(const crv_api_sdk::ApiResult& r, int success) {
    if (r.StatusCode == success) return Answer<void>{r.StatusCode};
    // An empty executor text with status 500 gives "unexpected status 500".
    std::string text = r.Error.empty() ? "unexpected status " + std::to_string(r.StatusCode) : r.Error;
    return framework::Fail(CloudError(r.StatusCode, std::move(text), ""));
}

}  // namespace crv_api::detail
