#pragma once
// The one channel to the maker's cloud REST API: three process-wide settings
// and four request executors. Every executor makes exactly one HTTPS exchange
// (no retry, no shared connection) and returns an ApiResult triple; none
// throws. The exchange goes through the HTTP client the caller hands in
// (framework/http_client.hpp: the engine's in the program, a fake in unit
// tests): no proxy, the server certificate verified as that client does, 30 s
// to connect and 300 s over the whole exchange, at most 10 redirects
// followed, a body cut off after complete headers kept as far as it was read.
//
// The executors write a few diagnostic lines to standard output ("Calling: "
// and the URL; "Crv Server Error" and the failure text when no answer came)
// and one line to standard error ("api_result.StatusCode: " and the status).
// Those lines never carry a body, a token or the client secret.
#include <string>
#include <vector>

#include "framework/http_client.hpp"

namespace crv_api_sdk {

// Set once at start-up from the configuration group CrvRestApi, before any
// thread that calls the cloud exists; only read afterwards. A request URL is
// ApiBaseUrl directly followed by the operation's path.
extern std::string ApiBaseUrl;
extern std::string ApiClientId;
extern std::string ApiClientSecret;

// One request field.
struct FormData {
    std::string Key;
    std::string Value;
};

// The result triple of every executor.
struct ApiResult {
    std::string Error;     // empty, the transport failure text, or a fixed status text
    int StatusCode = 0;    // the received status, 503 when no answer came
    std::string Response;  // the body as received
};

// ---- Executors ------------------------------------------------------------

// HTML form: client_id and client_secret first, then the fields; encoded with
// the keys in ascending byte order. No Content-Type header, no bearer token.
// 400, 404 and 500 give their fixed text and drop the body.
ApiResult Execute(framework::HttpClient& http, const std::string& method, const std::string& path,
                  const std::vector<FormData>& fields);
// JSON object of strings (ascending keys, the last value of a repeated key),
// Content-Type application/json. 400, 404 and 500 give their fixed text.
ApiResult ExecuteJson(framework::HttpClient& http, const std::string& method, const std::string& path,
                      const std::vector<FormData>& fields);
// As ExecuteJson ("{}" without fields) plus "Authorization: Bearer <token>".
// 404 and 500 give their fixed text; 400 is returned like any status.
ApiResult ExecuteAuthJson(framework::HttpClient& http, const std::string& method, const std::string& path,
                          const std::string& token, const std::vector<FormData>& fields);
// The caller's bytes unchanged (possibly none), headers as ExecuteAuthJson.
ApiResult ExecuteAuthJsonString(framework::HttpClient& http, const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body);

// ---- Helpers used by the executors and their callers ----------------------

// application/x-www-form-urlencoded text of the pairs, keys in ascending byte
// order (stable: values of one key keep their order).
std::string EncodeForm(const std::vector<FormData>& fields);
// Lower-case hexadecimal SHA-256 of the bytes: what the cloud receives in
// place of an account password.
std::string PasswordDigest(const std::string& password);

}  // namespace crv_api_sdk
