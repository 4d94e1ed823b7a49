#pragma once
// The HTTP client, for every outbound HTTP(S) call: the cloud API, the update
// feed, the tray's start-up watcher, OAuth providers and the autoconfig
// lookup. A seam: callers are handed an HttpClient, which is libcurl
// (CurlHttpClient, made at start-up and owned by the engine) in the program
// and a scripted fake in unit tests (tests/unit/framework/fake_http_client.hpp).
//
// Every exchange is made on a fresh connection (nothing is shared between
// calls: no pooled connection, no cookies) and is bounded: a connect time and
// a total time, a limit on the answer's body. Redirects are not followed
// unless the request asks for them. HTTPS peers are verified against the
// system's trusted roots or, when the client's CA source names a bundle (the
// program's reads TLS.CaFile of the configuration), against that bundle alone. Only http and https URLs are
// taken. Nothing is written to any stream or log: the caller decides what to
// say, and a request's headers and body (tokens, secrets) never leave it.
//
// Usage:
//
//   #include "framework/http_client.hpp"
//
//   // GET over HTTPS only, the answer bounded to 1 MB:
//   framework::HttpRequest request("GET", url);
//   request.Options.HttpsOnly = true;
//   request.Options.MaxBodyBytes = 1u << 20;
//   auto answer = http.Send(request);   // http: the framework::HttpClient& handed in
//   if (!answer) return framework::Fail(answer.error());  // no answer: see Send
//   if (answer->Status != 200) ...                        // any status is an answer
//   Use(answer->Body, answer->Headers.Get("Content-Type"));
//
//   // An HTML form POST (keys in ascending order) with a bearer token:
//   auto token = http.Send(framework::FormPost(
//       tokenUrl, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}},
//       {{"Authorization", "Bearer " + access}}));
//
//   // A JSON body with any method:
//   http.Send(framework::JsonRequest("PATCH", url, body.dump()));
//
// In a unit test, a testing_support::FakeHttpClient is handed in instead: it
// records every request and answers as the test says.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "framework/error.hpp"
#include "framework/http.hpp"

namespace framework {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The default bound on an answer's body.
inline constexpr std::size_t kDefaultMaxAnswerBytes = 16u * 1024u * 1024u;

// How one exchange is made.
struct HttpOptions {
    // Bound on connecting (TCP and TLS); 0: only the total bound applies.
    std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
    // Bound on the whole exchange, redirects and the body included; 0: none.
    std::chrono::milliseconds TotalTimeout = std::chrono::seconds(60);
    // Redirect answers followed in a row; 0 returns a redirect as the answer.
    int MaxRedirects = 0;
    // A larger body ends the exchange with an error of kind TooLarge.
    std::size_t MaxBodyBytes = kDefaultMaxAnswerBytes;
    // Read the body and drop it (no bound applies): for callers that need the
    // status only.
    bool DropBody = false;
    // Refuse every URL but https, redirects included.
    bool HttpsOnly = false;
    // Use the proxy that the environment names (http_proxy, https_proxy,
    // no_proxy); loopback addresses and "localhost" are always reached
    // directly. Off: every connection is direct.
    bool ProxyFromEnvironment = false;
    // A body that breaks off after a complete header block: answer with the
    // part read (HttpResponse::Cut) instead of failing.
    bool KeepCutBody = false;
    // A stop request ends the exchange early, as a failure.
    std::stop_token Stop;
};

struct HttpRequest {
    explicit HttpRequest(std::string method = "GET", std::string url = {}, HeaderList headers = {},
                         std::string body = {})
        : Method(std::move(method)), Url(std::move(url)), Headers(std::move(headers)), Body(std::move(body)) {}

    std::string Method;  // GET, POST, PUT, DELETE, PATCH, ... sent as given
    std::string Url;
    // Sent as given, in this order. No Content-Type is added: a body goes with
    // the type its caller names, or none.
    HeaderList Headers;
    // Sent when not empty; POST, PUT and PATCH announce even an empty one.
    std::string Body;
    HttpOptions Options;
};

struct HttpResponse {
    int Status = 0;
    framework::Headers Headers;  // of the final answer
    std::string Body;            // as received (empty with DropBody)
    bool Cut = false;            // the body broke off (only with KeepCutBody)
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // One exchange. Every complete answer is returned, whatever its status.
    // An error when none came: kind Unavailable (no connection, TLS refused,
    // time-out, stopped, the connection closed early; the text is the
    // transport's own), Invalid (a URL that does not parse or that the
    // request's options refuse), TooLarge (the body passed MaxBodyBytes).
    virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

// Where a CurlHttpClient verifies HTTPS peers: the path of a CA bundle that
// replaces the system roots when it gives a non-empty text. Asked on every
// request, so a changed setting counts at once; called from any thread that
// sends.
using CaFileSource = std::function<std::string()>;

// libcurl. Holds nothing between calls but its CA source; any number of
// threads may send at once.
class CurlHttpClient final : public HttpClient {
public:
    // No source: the system's trusted roots.
    explicit CurlHttpClient(CaFileSource caFile = {});
    Result<HttpResponse> Send(const HttpRequest& request) override;

private:
    CaFileSource caFile_;
};

// libcurl's process-wide set-up. Runs once; call it on the main thread before
// other threads make requests (creating a CurlHttpClient calls it too).
void InitHttpClient();

// ---- Request builders -----------------------------------------------------

// application/x-www-form-urlencoded text of the pairs: keys in ascending byte
// order (the values of one key keep their order), QueryEscape on both sides.
std::string FormEncode(HeaderList fields);
// POST of an HTML form: the encoded fields with Content-Type
// "application/x-www-form-urlencoded", then the given headers.
HttpRequest FormPost(std::string url, HeaderList fields, HeaderList headers = {});
// Any method with a JSON body: Content-Type "application/json", then the
// given headers.
HttpRequest JsonRequest(std::string method, std::string url, std::string json, HeaderList headers = {});

}  // namespace framework
