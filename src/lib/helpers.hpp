#pragma once
// Small helpers shared by every subsystem. The functions keep no state of
// their own and are safe to call from any thread; a FreeFileNames is one
// folder's names, used by one thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"

namespace lib {

// What happened in one cloud API call, built by the caller.
struct ApiResponseLog {
    std::string Status;               // "success" when the expected status came, else "error"
    std::string Method;               // e.g. "POST"
    std::string Endpoint;             // e.g. "/account"
    nlohmann::ordered_json Response;  // decoded answer or error record
    int64_t StatusCode = 0;
};

// The one log record after a cloud API call: on "error" an error record
// "api error" Method Endpoint StatusCode Response; otherwise an info record
// "api success" Method Endpoint StatusCode (the answer is not logged).
void LogApiResponse(const ApiResponseLog& entry);
// The same record for a call that a caller who proves no sign-in can cause
// (sign-in, registration, password reset): counted per status, method and
// endpoint (logs::CountedError, CountedInfo), not one line per call. Method
// and endpoint are texts of the code, never of a request.
void LogCountedApiResponse(const ApiResponseLog& entry);

// n characters drawn from "abcdefghijklmnopqrstuvwxyz0123456789" with a
// cryptographically secure source (local API tokens).
std::string RandStringBytesRmndr(std::size_t n);

// Provider key of a mail address: "gmail", "yahoo", "hotmail", "outlook" for
// the providers' main ".com" domains (any letter case), else "other". The
// address must have exactly one "@", else the error "Invalid Email".
framework::Result<std::string> GetDomainFromEmailAddress(std::string_view address);

// Unix seconds of a time written in a strptime layout (the cloud's layout is
// the configuration's CrvTimeFormat). The whole text must match; a numeric
// zone or "Z" is applied. Fails with kind Invalid otherwise.
framework::Result<int64_t> ParseTime(std::string_view text, const std::string& layout);

// The `length` characters from character `start` (UTF-8 characters; a byte that
// is not valid UTF-8 counts as one). Both are clamped to the text; negative
// values count as 0.
std::string MultibyteSubstr(std::string_view text, int64_t start, int64_t length);

// The JSON text of a value with '<', '>' and '&' inside strings written as
// \u escapes (invalid UTF-8 replaced), so the text is safe inside an HTML page.
std::string HtmlSafeJson(const nlohmann::ordered_json& value);

// Distinct file names for the files of one folder, given in the order they
// are asked for: a name not given out yet is given as it is, else the first
// free of "name (2).ext", "name (3).ext", ... (a name without an extension,
// or with a leading dot only, gets the number at its end). A name once given
// stays taken. Each name costs amortised constant time: the numbering of a
// name goes on from where it last stopped (every number below it is taken for
// good), so N parts of one name cost N steps, not N * N / 2.
class FreeFileNames {
public:
    std::string Take(const std::string& name);

private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, uint64_t> next_;  // per name asked for: the number to try next
};

}  // namespace lib
