// The HTTP client (libcurl) against peers on loopback: what goes
// on the wire, how answers, cut answers, redirects and bounds come back, and
// how it ends an exchange that gets no answer.
#include "framework/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "framework/raw_http_peer.hpp"
#include "models/runtime/feed_standin.hpp"
#include "test_support.hpp"

namespace {

using framework::ErrorKind;
using framework::HttpRequest;
using framework::HttpResponse;
using testing_support::RawHttpPeer;
using namespace std::chrono_literals;

// The zero length ends the answer, so a client need not wait for the connection to close.
const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Each call builds a client of its own, without a CA source, so no connection or setting carries
// over from one request to the next.
framework::Result<HttpResponse> Send(const HttpRequest& request) { return framework::CurlHttpClient().Send(request); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One peer serves all rows. Each row builds a request, sends it, and looks for fragments in the
// raw bytes the peer received; the absent fragments catch headers that the client would add on its
// own.
TEST(HttpClient, RequestsGoOutAsAsked) {
    RawHttpPeer peer(kEmpty200);
    struct Row {
        const char* name;
        // A function rather than a finished request, because the URL holds the peer's port, which
        // is known only once the peer runs.
        std::function<HttpRequest(const std::string& url)> make;
        std::vector<std::string> present;  // lines (or the body at the end) that must be there
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {"GET without a body",
         [](auto url) { return HttpRequest("GET", url); },
         {"GET /p HTTP/1.1\r\n", "Host: 127.0.0.1:"},
         {"Content-Length", "Content-Type", "Expect"}},
        {"POST announces an empty body",
         [](auto url) { return HttpRequest("POST", url); },
         {"POST /p HTTP/1.1\r\n", "Content-Length: 0\r\n"},
         {"Content-Type", "Expect"}},
        {"PUT with headers and a body, no type added",
         [](auto url) {
             // The expected text joins both header lines in one fragment, so it checks their order
             // and that nothing comes between them.
             return HttpRequest("PUT", url, {{"X-A", "1"}, {"Authorization", "Bearer t"}}, "abc");
         },
         {"PUT /p HTTP/1.1\r\n", "X-A: 1\r\nAuthorization: Bearer t\r\n", "Content-Length: 3\r\n", "\r\n\r\nabc"},
         {"Content-Type", "Expect"}},
        {"GET and DELETE carry a body they are given",
         [](auto url) { return HttpRequest("DELETE", url, {}, "{}"); },
         {"DELETE /p HTTP/1.1\r\n", "Content-Length: 2\r\n", "\r\n\r\n{}"},
         {"Content-Type"}},
        {"a header with an empty value",
         [](auto url) {
             return HttpRequest("GET", url, {{"X-Empty", ""}});
         },
         {"X-Empty:"},
         {}},
        {"JSON with any method",
         [](auto url) { return framework::JsonRequest("PATCH", url, R"({"a":1})"); },
         {"PATCH /p HTTP/1.1\r\n", "Content-Type: application/json\r\n", "\r\n\r\n{\"a\":1}"},
         {}},
        {"form POST: keys sorted, escaped",
         [](auto url) {
             // Sorting goes by key alone: the two b fields keep the order given, hence b=2 before
             // b=1. A space becomes +, while a real + becomes %2B, so the two stay distinct;
             // brackets and @ are escaped too.
             return framework::FormPost(url,
                                        {{"username", "a b+c@x.org"}, {"b", "2"}, {"user[email]", "x"}, {"b", "1"}},
                                        {{"Authorization", "Basic eA=="}});
         },
         {"POST /p HTTP/1.1\r\n", "Content-Type: application/x-www-form-urlencoded\r\nAuthorization: Basic eA==\r\n",
          "\r\n\r\nb=2&b=1&user%5Bemail%5D=x&username=a+b%2Bc%40x.org"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The peer keeps the requests of earlier rows, so the count is taken before sending;
        // exactly one more afterwards also rules out a silent retry.
        size_t before = peer.Requests().size();
        auto answer = Send(row.make(peer.Url("/p")));
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->Status, 200);
        auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        // Refers into the local copy of the list, which lives until the end of this iteration.
        const std::string& raw = requests.back();
        for (const auto& part : row.present) EXPECT_TRUE(Has(raw, part)) << part << " in\n" << raw;
        for (const auto& part : row.absent) EXPECT_FALSE(Has(raw, part)) << part << " in\n" << raw;
    }
}

// Each row pairs a scripted answer with options and states either the error kind or the status,
// body and cut flag expected. The checks after the table cover header lookup and one exact error
// text.
TEST(HttpClient, AnswersCutAnswersAndBounds) {
    struct Row {
        const char* name;
        std::string answer;
        std::function<void(framework::HttpOptions&)> options;
        // When set, the row ends after the error checks, and its status, body and cut values are
        // not looked at.
        std::optional<ErrorKind> fails;  // none: an answer
        int status;
        std::string body;
        bool cut;
    };
    auto none = [](framework::HttpOptions&) {};
    // The rows around this bound use bodies of 1000 and 1001 bytes: the first still fits, the
    // second fails.
    auto bound = [](framework::HttpOptions& o) { o.MaxBodyBytes = 1000; };
    const std::string chunk(600, 'c');
    // Chunk sizes are hexadecimal: 258 is 600 bytes. Each chunk alone fits the bound of 1000, but
    // both make 1200, and with no length announced the excess shows only while the body arrives.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
                                chunk + "\r\n0\r\n\r\n";
    const Row rows[] = {
        {"any status is an answer, with its headers",
         "HTTP/1.1 404 Not Found\r\nX-Thing:  v \r\nContent-Length: 4\r\n\r\ngone", none, std::nullopt, 404, "gone",
         false},
        {"a redirect is returned as it is", "HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", none,
         std::nullopt, 302, "", false},
        {"an interim answer is skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         none, std::nullopt, 200, "ok", false},
        {"closed inside the headers: no answer", "HTTP/1.1 200 OK\r\nContent-Type: application/js", none,
         ErrorKind::Unavailable, 0, "", false},
        {"a body cut off fails", "HTTP/1.1 422 X\r\nContent-Length: 10\r\n\r\n01234", none, ErrorKind::Unavailable, 0,
         "", false},
        {"a body cut off is kept when asked", "HTTP/1.1 422 X\r\nContent-Length: 10\r\n\r\n01234",
         [](framework::HttpOptions& o) { o.KeepCutBody = true; }, std::nullopt, 422, "01234", true},
        {"a body at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), bound,
         std::nullopt, 200, std::string(1000, 'b'), false},
        {"an announced body past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'),
         bound, ErrorKind::TooLarge, 0, "", false},
        {"a chunked body past the bound", chunked, bound, ErrorKind::TooLarge, 0, "", false},
        {"a dropped body has no bound", chunked,
         [](framework::HttpOptions& o) {
             // The 1200 bytes of the chunked answer far exceed this bound, yet the exchange
             // succeeds with status 200 and an empty body, since nothing is kept.
             o.MaxBodyBytes = 10;
             o.DropBody = true;
         },
         std::nullopt, 200, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The answer is fixed when the peer is built, so each row needs its own peer.
        RawHttpPeer peer(row.answer);
        HttpRequest request("GET", peer.Url());
        // Changes the request in place, so it has to run before the send.
        row.options(request.Options);
        auto answer = Send(request);
        if (row.fails) {
            ASSERT_FALSE(answer) << answer->Status;
            EXPECT_EQ(answer.error().kind, *row.fails) << answer.error().text;
            EXPECT_FALSE(answer.error().text.empty());
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->Status, row.status);
        EXPECT_EQ(answer->Body, row.body);
        EXPECT_EQ(answer->Cut, row.cut);
    }
    // The name is sent as Location and looked up as location, so the lookup must ignore case. The
    // blanks around v must be gone from the value.
    RawHttpPeer headers("HTTP/1.1 302 Found\r\nLocation: /else\r\nX-Thing:  v \r\nContent-Length: 0\r\n\r\n");
    auto answer = Send(HttpRequest("GET", headers.Url()));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->Headers.Get("location"), "/else");
    EXPECT_EQ(answer->Headers.Get("X-Thing"), "v");

    // The table checks only the kind of this failure; here the text matters, as it tells an answer
    // cut inside its headers from other failures.
    RawHttpPeer early("HTTP/1.1 200 OK\r\nContent-Type: application/js");
    auto closed = Send(HttpRequest("GET", early.Url()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "the connection closed before the answer's headers ended");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    // The peers are built from the end of the chain backwards, because each redirect has to
    // contain the address of the next one: twoHops leads to hop, and hop to target.
    RawHttpPeer target("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
    RawHttpPeer hop("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.Url("/t") +
                    "\r\nContent-Length: 0\r\n\r\n");
    RawHttpPeer twoHops("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + hop.Url() + "\r\nContent-Length: 0\r\n\r\n");

    HttpRequest request("POST", hop.Url(), {}, "payload");
    // With the default options the 307 itself comes back, and the target sees no request.
    auto kept = Send(request);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->Status, 307);
    EXPECT_TRUE(target.Requests().empty());

    // One redirect is just enough for hop to target. A 307 keeps the method and the body, so the
    // target must receive the same POST with its payload.
    request.Options.MaxRedirects = 1;
    auto followed = Send(request);
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->Status, 200);
    EXPECT_EQ(followed->Body, "there");
    // Exactly one request in total: the first send, which was not to follow, added none.
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_TRUE(target.Requests()[0].starts_with("POST /t HTTP/1.1\r\n")) << target.Requests()[0];
    EXPECT_TRUE(target.Requests()[0].ends_with("\r\n\r\npayload"));

    // The limit of 1 still applies, but this chain needs two redirects. Running out of them is an
    // error, not an answer with the last 307.
    request.Url = twoHops.Url();
    auto tooMany = Send(request);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind, ErrorKind::Unavailable) << tooMany.error().text;
}

// Separates a URL the client will not use (Invalid) from a usable one whose peer cannot be reached
// (Unavailable).
TEST(HttpClient, UrlsItRefusesAndPeersThatAreNotThere) {
    RawHttpPeer peer(kEmpty200);
    struct Row {
        const char* name;
        std::string url;
        bool httpsOnly;
        ErrorKind kind;
    };
    const Row rows[] = {
        {"nobody listens", "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/", false,
         ErrorKind::Unavailable},
        {"not a URL", "not a url ", false, ErrorKind::Invalid},
        {"another scheme", "file:///etc/hostname", false, ErrorKind::Invalid},
        {"plain HTTP when HTTPS only", peer.Url(), true, ErrorKind::Invalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request("GET", row.url);
        request.Options.HttpsOnly = row.httpsOnly;
        auto answer = Send(request);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, row.kind) << answer.error().text;
        EXPECT_FALSE(answer.error().text.empty());
    }
    // The row with HTTPS only names this running peer, so an empty list proves the refusal came
    // before anything was sent.
    EXPECT_TRUE(peer.Requests().empty());
}

// A peer that never answers: only the time-out (or a stop request) can end
// the exchange, so its outcome proves which one did, whatever the machine's
// load.
TEST(HttpClient, APeerThatNeverAnswersEndsAtTheTotalTimeOut) {
    RawHttpPeer silent("");
    HttpRequest request("GET", silent.Url());
    // Far shorter than a test run would tolerate as a hang, and the error text must name the
    // time-out as the reason.
    request.Options.TotalTimeout = 200ms;
    auto answer = Send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Unavailable);
    EXPECT_TRUE(Has(answer.error().text, "timed out")) << answer.error().text;
}

TEST(HttpClient, AStopRequestEndsAPendingExchange) {
    RawHttpPeer silent("");
    std::stop_source stop;
    HttpRequest request("GET", silent.Url());
    request.Options.TotalTimeout = {};  // no time-out: the stop alone can end it
    request.Options.Stop = stop.get_token();
    // Filled by the sender thread and read here only after the join, which makes the access free
    // of a race without a lock.
    std::optional<framework::Result<HttpResponse>> answer;
    std::thread sender([&] { answer = Send(request); });
    // Waits until the peer has the request, so that the stop hits an exchange under way and not
    // one yet to begin. The result is kept and asserted after the join: leaving the test with the
    // thread still joinable would end the process through std::terminate.
    const bool arrived = testing_support::WaitFor([&] { return silent.Requests().size() == 1; });
    stop.request_stop();
    sender.join();
    ASSERT_TRUE(arrived);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().text, "the request was stopped");
    EXPECT_EQ(answer->error().kind, ErrorKind::Unavailable);
}

// Sets an environment variable for the lifetime of the object.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        // Copied into a string before the change, since setenv or unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable for the scope, which differs from setting it to an
        // empty text.
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        // An empty optional means the variable did not exist before, so it is removed again rather
        // than left empty.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // The pointer is kept without a copy, so the name must outlive the object; the callers here
    // pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClient, TheEnvironmentProxyIsUsedOnlyWhenAskedAndNeverForLoopback) {
    RawHttpPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
    RawHttpPeer target("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
    // The proxy and the target answer with different bodies, so each row's body tells which of
    // them served it. The other three variables are removed so that the settings of the machine
    // running the test cannot change the route.
    EnvScope http("http_proxy", proxy.Url().c_str());
    EnvScope upper("HTTP_PROXY", nullptr);
    EnvScope noProxy("no_proxy", nullptr);
    EnvScope noProxyUpper("NO_PROXY", nullptr);
    struct Row {
        const char* name;
        std::string url;
        bool fromEnvironment;
        const char* body;
    };
    // The localhost row needs the target's port by itself, because it spells the host differently
    // from the peer's own URL.
    const std::string port = std::to_string(target.port());
    const Row rows[] = {
        {"direct unless asked", target.Url(), false, "direct"},
        {"another host through the proxy", "http://corvane.test/x", true, "proxy"},
        {"127.0.0.1 directly", target.Url(), true, "direct"},
        {"localhost directly", "http://localhost:" + port + "/", true, "direct"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest request("GET", row.url);
        request.Options.ProxyFromEnvironment = row.fromEnvironment;
        auto answer = Send(request);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->Body, row.body);
    }
    // Of the four rows one went through the proxy. Its request line holds the whole URL instead of
    // a path, which is the form HTTP uses towards a proxy.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests()[0].starts_with("GET http://corvane.test/x HTTP/1.1\r\n")) << proxy.Requests()[0];
}

// The peer's certificate comes from a test CA. The same request is sent with that CA named, then
// with the source emptied, then by a client that has no source.
TEST(HttpClient, HttpsPeersAreVerifiedAgainstTheCaFileOrTheSystemRoots) {
    testing_support::TempDir dir;
    testing_support::FeedStandin peer(dir.path() / "pki");
    ASSERT_GT(peer.port(), 0);
    HttpRequest request("GET", peer.Url());
    request.Options.HttpsOnly = true;
    std::string caFile = peer.caFile;
    // The lambda captures the string by reference, so clearing it later changes what this same
    // client gets at its next request. The string must therefore outlive the client's last send.
    framework::CurlHttpClient client([&caFile] { return caFile; });
    auto answer = client.Send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->Status, 200);
    EXPECT_TRUE(Has(answer->Body, "<updates"));
    // The source is asked at each request: empty, the system roots apply,
    // and they do not know the test CA.
    caFile.clear();
    // The client has already reached this peer once; the refusal shows that the earlier success,
    // or a connection left from it, does not stand in for a new check.
    auto refused = client.Send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
    EXPECT_FALSE(Send(request)) << "a client without a source trusts the system roots only";
}

}  // namespace
