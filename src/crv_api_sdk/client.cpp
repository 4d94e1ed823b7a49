/*
 * Carries out single HTTP exchanges with the cloud and reduces each to an ApiResult. An executor
 * encodes its fields, Call adds the base URL and the limits and sends, Finish turns the answer or
 * the failure into the triple, and MapStatus then puts fixed texts on some statuses. An empty
 * Error is the signal between these steps that an answer came. The three settings are read without
 * a lock, so they must be in place before the first call.
 */
#include "crv_api_sdk/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "framework/http_client.hpp"
#include "framework/text.hpp"

namespace crv_api_sdk {

std::string ApiBaseUrl;
std::string ApiClientId;
std::string ApiClientSecret;

namespace {

constexpr std::chrono::seconds kTimeLimit{300};
// A cloud that does not even accept the connection must not hold a request
// thread for the whole time limit.
constexpr std::chrono::seconds kConnectLimit{30};
constexpr int kMaxRedirects = 10;
// A bound far above any record the cloud sends, so that a broken or hostile
// answer cannot fill the memory.
constexpr std::size_t kMaxAnswerBytes = 64u * 1024u * 1024u;
// Stands in for the status when no answer came. A real 503 from the cloud differs by its empty
// Error.
constexpr int kNoAnswerStatus = 503;

// Diagnostic lines go out whole, one write each, so lines of parallel calls
// never interleave.
void WriteLine(std::FILE* stream, const std::string& text) {
    // One mutex serves both output streams. The line is put together before the lock is taken, so
    // the lock covers only the write and the flush.
    static std::mutex mutex;
    std::string line = text + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::string LocalStamp() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // localtime_r fills the caller's own tm, so parallel calls do not share a buffer as they would
    // with localtime.
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    return stamp;
}

ApiResult Finish(const framework::Result<framework::HttpResponse>& answer) {
    ApiResult result;
    if (!answer) {
        const std::string& failure = answer.error().text;
        WriteLine(stdout, "Crv Server Error");
        WriteLine(stdout, failure);
        // Error must not stay empty here, because the executors and their callers read an empty
        // Error as "an answer came".
        result.Error = failure.empty() ? "no answer" : failure;
        result.StatusCode = kNoAnswerStatus;
        return result;
    }
    result.StatusCode = answer->Status;
    result.Response = answer->Body;
    WriteLine(stderr, LocalStamp() + " api_result.StatusCode: " + std::to_string(answer->Status));
    return result;
}

// Fixed texts of the statuses the executors treat as failures.
void MapStatus(ApiResult& result, bool with_400, bool keep_body) {
    // Stays null for a status that is passed on as it is, success or not, and the result is then
    // left untouched. For example, 422 keeps its body and an empty Error.
    const char* text = nullptr;
    switch (result.StatusCode) {
    case 400: text = with_400 ? "400 Bad Request" : nullptr; break;
    case 404: text = "404 page not found"; break;
    case 500: text = "500 Internal server error"; break;
    default: break;
    }
    if (text == nullptr) return;
    result.Error = text;
    if (!keep_body) result.Response.clear();
}

ApiResult Call(framework::HttpClient& http, const std::string& method, const std::string& path,
               framework::HeaderList headers, std::string body) {
    // Path and base are joined as they are; no slash is added or removed between them.
    framework::HttpRequest request(method, ApiBaseUrl + path, std::move(headers), std::move(body));
    // A bound on connecting and one over the whole exchange; a body cut off
    // after complete headers is kept as far as it was read.
    request.Options.ConnectTimeout = kConnectLimit;
    request.Options.TotalTimeout = kTimeLimit;
    request.Options.MaxRedirects = kMaxRedirects;
    request.Options.MaxBodyBytes = kMaxAnswerBytes;
    request.Options.KeepCutBody = true;
    WriteLine(stdout, "Calling: " + request.Url);
    return Finish(http.Send(request));
}

std::string JsonObjectOfStrings(const std::vector<FormData>& fields) {
    // The map sorts the keys and lets a later value replace an earlier one: the fields b=1, a=2,
    // b=3 become {"a":"3"...} only if a came last, so here they give {"a":"2","b":"3"}.
    std::map<std::string, std::string> members;
    for (const auto& f : fields) members[f.Key] = f.Value;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : members) object[key] = value;
    // The replace handler turns invalid UTF-8 into the replacement character instead of throwing,
    // so the encoding cannot fail on odd input bytes.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

framework::HeaderList BearerHeaders(const std::string& token) {
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
}

}  // namespace

std::string EncodeForm(const std::vector<FormData>& fields) {
    // Pairs are handed on in the caller's order with repeated keys intact, unlike
    // JsonObjectOfStrings, which keeps one value per key.
    framework::HeaderList pairs;
    pairs.reserve(fields.size());
    for (const auto& f : fields) pairs.emplace_back(f.Key, f.Value);
    return framework::FormEncode(std::move(pairs));
}

std::string PasswordDigest(const std::string& password) {
    // Sized for the largest digest OpenSSL offers. SHA-256 sets length to 32, so the result has 64
    // hexadecimal characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr);
    return framework::HexLower(digest, length);
}

ApiResult Execute(framework::HttpClient& http, const std::string& method, const std::string& path,
                  const std::vector<FormData>& fields) {
    std::vector<FormData> form{{"client_id", ApiClientId}, {"client_secret", ApiClientSecret}};
    form.insert(form.end(), fields.begin(), fields.end());
    ApiResult result = Call(http, method, path, {}, EncodeForm(form));
    // Only an answered request is mapped; a failed exchange already holds its own text and status.
    // The flags here include 400 among the failures and drop the body of a mapped status.
    if (result.Error.empty()) MapStatus(result, true, false);
    return result;
}

ApiResult ExecuteJson(framework::HttpClient& http, const std::string& method, const std::string& path,
                      const std::vector<FormData>& fields) {
    ApiResult result = Call(http, method, path, {{"Content-Type", "application/json"}}, JsonObjectOfStrings(fields));
    // Treats 400 as a failure too, but keeps the body so the caller can still read what the cloud
    // said.
    if (result.Error.empty()) MapStatus(result, true, true);
    return result;
}

ApiResult ExecuteAuthJson(framework::HttpClient& http, const std::string& method, const std::string& path,
                          const std::string& token, const std::vector<FormData>& fields) {
    ApiResult result = Call(http, method, path, BearerHeaders(token), JsonObjectOfStrings(fields));
    // 400 is not mapped, so Error stays empty and the caller has to check StatusCode itself.
    if (result.Error.empty()) MapStatus(result, false, true);
    return result;
}

ApiResult ExecuteAuthJsonString(framework::HttpClient& http, const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body) {
    ApiResult result = Call(http, method, path, BearerHeaders(token), body);
    // Same mapping as ExecuteAuthJson. UpdateUser depends on it: a refused update with 400 must
    // come back with its body and no fixed text.
    if (result.Error.empty()) MapStatus(result, false, true);
    return result;
}

}  // namespace crv_api_sdk
