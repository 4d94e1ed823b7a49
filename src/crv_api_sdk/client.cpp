#include "crv_api_sdk/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "conf/configuration.hpp"
#include "framework/http.hpp"
#include "framework/text.hpp"

namespace crv_api_sdk {

std::string ApiBaseUrl;
std::string ApiClientId;
std::string ApiClientSecret;

namespace {

constexpr long kTimeLimitSeconds = 300;
constexpr long kMaxRedirects = 10;
constexpr int kNoAnswerStatus = 503;

// Diagnostic lines go out whole, one write each, so lines of parallel calls
// never interleave.
void WriteLine(std::FILE* stream, const std::string& text) {
    static std::mutex mutex;
    std::string line = text + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::string LocalStamp() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    return stamp;
}

std::mutex& TransportMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<HttpTransport>& TransportSlot() {
    static std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
    return transport;
}

// What the header callback learns about the answer in progress. A complete
// header block of a final answer means an answer was obtained even if the
// body breaks off later.
struct Progress {
    std::string body;
    long code = 0;
    bool location = false;
    bool final_headers = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Progress*>(user)->body.append(data, size * count);
    return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Progress*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        p->final_headers = false;
        p->location = false;
        auto blank = line.find(' ');
        p->code = blank == std::string_view::npos ? 0 : std::strtol(line.data() + blank + 1, nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        bool interim = p->code >= 100 && p->code < 200;
        bool redirect = p->code >= 300 && p->code < 400 && p->location;
        p->final_headers = !interim && !redirect;
    } else if (line.size() >= 9) {
        if (framework::EqualsNoCase(line.substr(0, 9), "location:")) p->location = true;
    }
    return size * count;
}

ApiResult Finish(const HttpExchange& exchange) {
    ApiResult result;
    if (!exchange.Answered) {
        WriteLine(stdout, "Crv Server Error");
        WriteLine(stdout, exchange.Failure);
        result.Error = exchange.Failure.empty() ? "no answer" : exchange.Failure;
        result.StatusCode = kNoAnswerStatus;
        return result;
    }
    result.StatusCode = exchange.Status;
    result.Response = exchange.Body;
    WriteLine(stderr, LocalStamp() + " api_result.StatusCode: " + std::to_string(exchange.Status));
    return result;
}

// Fixed texts of the statuses the executors treat as failures.
void MapStatus(ApiResult& result, bool with_400, bool keep_body) {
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

ApiResult Call(const std::string& method, const std::string& path,
               std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    HttpRequest request{method, ApiBaseUrl + path, std::move(headers), std::move(body)};
    WriteLine(stdout, "Calling: " + request.Url);
    return Finish(Transport()->Send(request));
}

std::string JsonObjectOfStrings(const std::vector<FormData>& fields) {
    std::map<std::string, std::string> members;
    for (const auto& f : fields) members[f.Key] = f.Value;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> BearerHeaders(const std::string& token) {
    return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
}

}  // namespace

CurlTransport::CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpExchange CurlTransport::Send(const HttpRequest& request) {
    HttpExchange exchange;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        exchange.Failure = "cannot create an HTTP client";
        return exchange;
    }
    Progress progress;
    char error[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.Headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    bool has_content_type = std::any_of(request.Headers.begin(), request.Headers.end(),
                                        [](const auto& h) { return h.first == "Content-Type"; });
    // libcurl would add a form Content-Type to every body and a 100-continue
    // handshake to larger ones; the requests carry exactly the headers asked for.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeLimitSeconds);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& ca_file = conf::Configuration.TLS.CaFile;
    if (!ca_file.empty()) {
        // The configured bundle replaces the system roots (and spares every
        // call the loading of the system's certificate folder).
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);

    // A body goes with every method that has one (GET included); an empty body
    // is announced as "Content-Length: 0" only where the method expects a body.
    bool expects_body = request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH";
    if (!request.Body.empty() || expects_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.c_str());
    }
    if (request.Method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    // An answer counts once its header block is complete; libcurl takes a
    // connection closed inside the headers for a finished answer.
    if (progress.final_headers && status > 0) {
        exchange.Answered = true;
        exchange.Status = static_cast<int>(status);
        exchange.Body = std::move(progress.body);
        return exchange;
    }
    if (code == CURLE_OK) {
        exchange.Failure = "the connection closed before the answer's headers ended";
    } else {
        exchange.Failure = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
    }
    return exchange;
}

std::shared_ptr<HttpTransport> Transport() {
    std::lock_guard lock(TransportMutex());
    return TransportSlot();
}

std::shared_ptr<HttpTransport> SetTransport(std::shared_ptr<HttpTransport> transport) {
    std::lock_guard lock(TransportMutex());
    std::swap(TransportSlot(), transport);
    return transport;
}

std::string EncodeForm(const std::vector<FormData>& fields) {
    std::vector<FormData> sorted = fields;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FormData& a, const FormData& b) { return a.Key < b.Key; });
    std::string out;
    for (const auto& f : sorted) {
        if (!out.empty()) out += '&';
        out += framework::QueryEscape(f.Key);
        out += '=';
        out += framework::QueryEscape(f.Value);
    }
    return out;
}

std::string PasswordDigest(const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr);
    return framework::HexLower(digest, length);
}

ApiResult Execute(const std::string& method, const std::string& path,
                  const std::vector<FormData>& fields) {
    std::vector<FormData> form{{"client_id", ApiClientId}, {"client_secret", ApiClientSecret}};
    form.insert(form.end(), fields.begin(), fields.end());
    ApiResult result = Call(method, path, {}, EncodeForm(form));
    if (result.Error.empty()) MapStatus(result, true, false);
    return result;
}

ApiResult ExecuteJson(const std::string& method, const std::string& path,
                      const std::vector<FormData>& fields) {
    ApiResult result = Call(method, path, {{"Content-Type", "application/json"}},
                            JsonObjectOfStrings(fields));
    if (result.Error.empty()) MapStatus(result, true, true);
    return result;
}

ApiResult ExecuteAuthJson(const std::string& method, const std::string& path,
                          const std::string& token, const std::vector<FormData>& fields) {
    ApiResult result = Call(method, path, BearerHeaders(token), JsonObjectOfStrings(fields));
    if (result.Error.empty()) MapStatus(result, false, true);
    return result;
}

ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body) {
    ApiResult result = Call(method, path, BearerHeaders(token), body);
    if (result.Error.empty()) MapStatus(result, false, true);
    return result;
}

}  // namespace crv_api_sdk
