#include "framework/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "framework/text.hpp"

namespace framework {

namespace {

// What the callbacks learn about the exchange in progress. A complete header
// block of a final answer means an answer came, even if its body breaks off.
struct Progress {
    bool following = false;  // redirects are followed: a 3xx with Location is not final
    bool dropBody = false;
    std::size_t limit = 0;
    std::stop_token stop;

    std::string body;
    Headers headers;
    long code = 0;
    bool location = false;
    bool finalHeaders = false;
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Progress*>(user);
    const size_t n = size * count;
    if (p->dropBody) return n;
    if (p->body.size() + n > p->limit) {
        p->tooLarge = true;
        return 0;  // ends the transfer
    }
    p->body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Progress*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer (interim, redirect or final) starts.
        p->finalHeaders = false;
        p->location = false;
        p->headers = Headers();
        auto blank = line.find(' ');
        p->code = blank == std::string_view::npos ? 0 : std::strtol(line.data() + blank + 1, nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        const bool interim = p->code >= 100 && p->code < 200;
        const bool redirect = p->following && p->code >= 300 && p->code < 400 && p->location;
        p->finalHeaders = !interim && !redirect;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = TrimChars(line.substr(colon + 1), " \t\r\n");
        if (EqualsNoCase(name, "location")) p->location = true;
        p->headers.Add(std::string(name), std::string(value));
    }
    return n;
}

int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Progress*>(user)->stop.stop_requested() ? 1 : 0;
}

// Environment proxies, with loopback addresses always reached directly.
std::string NoProxyList() {
    const char* env = std::getenv("no_proxy");
    if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
    std::string list = env != nullptr ? env : "";
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    return list + "localhost,127.0.0.0/8,::1";
}

curl_slist* HeaderLines(const HeaderList& headers, bool withBody) {
    curl_slist* lines = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : headers) {
        hasContentType = hasContentType || EqualsNoCase(name, "Content-Type");
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        lines = curl_slist_append(lines, line.c_str());
    }
    // libcurl would add a form Content-Type to every body and a 100-continue
    // handshake to larger ones; a request carries exactly the headers asked for.
    if (withBody && !hasContentType) lines = curl_slist_append(lines, "Content-Type:");
    lines = curl_slist_append(lines, "Expect:");
    return lines;
}

// Where the request goes and how: the protocols, proxies, time limits,
// redirects, the bound on the body and the certificate checks.
void SetConnection(CURL* curl, const std::string& url, const HttpOptions& options, const std::string& noProxy,
                   const std::string& caFile) {
    const char* protocols = options.HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (options.ProxyFromEnvironment) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (options.ConnectTimeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeout.count()));
    if (options.TotalTimeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.TotalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.MaxRedirects > 0 ? 1L : 0L);
    if (options.MaxRedirects > 0) curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.MaxRedirects));
    if (!options.DropBody)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.MaxBodyBytes));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
        // The configured bundle replaces the system roots (and spares every
        // call the loading of the system's certificate folder).
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
}

// The request's header lines, and the callbacks that collect the answer into
// `progress` (and end the exchange when its stop token is raised).
void CollectAnswer(CURL* curl, Progress& progress, char* error, curl_slist* headers) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
    if (progress.stop.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    }
}

// A body goes with every method that has one (GET included); an empty body
// is announced as "Content-Length: 0" only where the method expects a body.
void SetMethodAndBody(CURL* curl, const HttpRequest& request, bool withBody) {
    if (withBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.c_str());
    }
    if (request.Method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "GET" && !withBody) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.Method != "POST") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
}

// The answer of a finished exchange, or what went wrong.
Result<HttpResponse> Outcome(CURLcode code, long status, Progress& progress, const HttpOptions& options,
                             const char* error) {
    auto transportText = [&] { return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)); };
    if (progress.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return Fail("the answer's body is larger than " + std::to_string(options.MaxBodyBytes) + " bytes",
                    ErrorKind::TooLarge);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && options.Stop.stop_requested())
        return Fail("the request was stopped", ErrorKind::Unavailable);
    // An answer counts once its header block is complete; libcurl takes a
    // connection closed inside the headers for a finished answer.
    if (progress.finalHeaders && status > 0 && (code == CURLE_OK || options.KeepCutBody)) {
        HttpResponse response;
        response.Status = static_cast<int>(status);
        response.Headers = std::move(progress.headers);
        response.Body = std::move(progress.body);
        response.Cut = code != CURLE_OK;
        return response;
    }
    if (code == CURLE_OK)
        return Fail("the connection closed before the answer's headers ended", ErrorKind::Unavailable);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
        return Fail(transportText(), ErrorKind::Invalid);
    return Fail(transportText(), ErrorKind::Unavailable);
}

}  // namespace

void InitHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpClient::CurlHttpClient(CaFileSource caFile) : caFile_(std::move(caFile)) { InitHttpClient(); }

Result<HttpResponse> CurlHttpClient::Send(const HttpRequest& request) {
    const HttpOptions& options = request.Options;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Fail("cannot create an HTTP client");

    Progress progress;
    progress.following = options.MaxRedirects > 0;
    progress.dropBody = options.DropBody;
    progress.limit = options.MaxBodyBytes;
    progress.stop = options.Stop;
    char error[CURL_ERROR_SIZE] = {0};
    const bool expectsBody = request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH";
    const bool withBody = !request.Body.empty() || expectsBody;
    curl_slist* headers = HeaderLines(request.Headers, withBody);
    const std::string noProxy = options.ProxyFromEnvironment ? NoProxyList() : std::string();
    const std::string caFile = caFile_ ? caFile_() : std::string();

    SetConnection(curl, request.Url, options, noProxy, caFile);
    CollectAnswer(curl, progress, error, headers);
    SetMethodAndBody(curl, request, withBody);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return Outcome(code, status, progress, options, error);
}

std::string FormEncode(HeaderList fields) {
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        out += QueryEscape(key);
        out += '=';
        out += QueryEscape(value);
    }
    return out;
}

HttpRequest FormPost(std::string url, HeaderList fields, HeaderList headers) {
    HttpRequest request("POST", std::move(url));
    request.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    for (auto& h : headers) request.Headers.push_back(std::move(h));
    request.Body = FormEncode(std::move(fields));
    return request;
}

HttpRequest JsonRequest(std::string method, std::string url, std::string json, HeaderList headers) {
    HttpRequest request(std::move(method), std::move(url));
    request.Headers.emplace_back("Content-Type", "application/json");
    for (auto& h : headers) request.Headers.push_back(std::move(h));
    request.Body = std::move(json);
    return request;
}

}  // namespace framework
