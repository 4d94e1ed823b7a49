#include "framework/http_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/clock.hpp"

#include "framework/raw_http_client.hpp"
#include "test_support.hpp"

namespace {

using testing_support::Gate;
using testing_support::RawClient;
using testing_support::RawRequest;

std::string Gzip(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// An idle limit no test outlasts: a connection that ends did so for its
// own reason, never because it sat idle.
constexpr std::chrono::minutes kNeverIdle{10};

// The upgrade request of a websocket to "/ws".
std::string WebSocketUpgrade() {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sends the upgrade request and reads the handshake's answer: true on 101.
bool OpenWebSocket(RawClient& c) {
    if (!c.Send(WebSocketUpgrade())) return false;
    auto hs = c.Read();
    return hs && hs->status == 101;
}

// Sends a masked text frame of two letters and reads the unmasked answer
// frame; its text, or "" when the connection ended first.
std::string EchoOverWebSocket(testing_support::RawClient& c, const char text[2]) {
    std::string frame = {'\x81', '\x82', '\x01', '\x02', '\x03', '\x04'};
    frame += static_cast<char>(text[0] ^ 1);
    frame += static_cast<char>(text[1] ^ 2);
    c.Buffer().clear();
    if (!c.Send(frame)) return "";
    while (c.Buffer().size() < 9 && c.Fill(20000)) {
    }
    if (c.Buffer().size() < 9 || c.Buffer().substr(0, 2) != std::string("\x81\x07")) return "";
    return c.Buffer().substr(2, 7);
}

// Answers with what the server made of the request.
void Echo(framework::Request& req, framework::Response& res) {
    if (req.path == "/ws") {
        res.AcceptWebSocket({nullptr,
                             [](const std::shared_ptr<framework::WebSocket>& ws, const std::string& text) {
                                 (void)ws->WriteText("echo:" + text);
                             },
                             nullptr});
        return;
    }
    std::string out =
        req.method + "|" + req.path + "|q=" + req.query.Get("q") + "|a=" + req.form.Get("a") + "|body=" + req.body;
    for (const auto& f : req.files) out += "|file " + f.field + " " + f.filename + " " + f.data;
    res.Text(200, out);
}

// A server serving on a thread of its own until destruction.
class Running {
public:
    Running(framework::ServerOptions options, framework::RequestHandler handler)
        : server(std::move(options), std::move(handler)) {
        ok = server.Listen().has_value();
        port = server.Port();
        if (ok) thread_ = std::thread([this] { server.Serve(); });
    }
    ~Running() {
        server.Stop();
        if (thread_.joinable()) thread_.join();
    }
    framework::HttpServer server;
    bool ok = false;
    uint16_t port = 0;

private:
    std::thread thread_;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        framework::ServerOptions options;
        options.idleLimit = kNeverIdle;
        options.headerLimit = kNeverIdle;
        running_ = std::make_unique<Running>(options, Echo);
        ASSERT_TRUE(running_->ok);
        server_ = &running_->server;
        port_ = running_->port;
    }
    void TearDown() override { running_.reset(); }
    std::unique_ptr<Running> running_;
    framework::HttpServer* server_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawClient c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(RawRequest("GET", "/a%20b?q=x+y%2B", port_)));
    auto r1 = c.Read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    EXPECT_EQ(r1->body, "GET|/a b|q=x y+|a=|body=");
    ASSERT_TRUE(c.Send(RawRequest("HEAD", "/h", port_)));
    auto r2 = c.Read(5000, true);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->headers["content-length"], std::to_string(std::string("HEAD|/h|q=|a=|body=").size()));
    ASSERT_TRUE(c.Send(RawRequest("GET", "/again", port_)));
    auto r3 = c.Read();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->body, "GET|/again|q=|a=|body=");
}

TEST_F(HttpServerTest, GzipBodyIsDecodedAndFormParsedWithRawBodyKept) {
    RawClient c(port_);
    std::string body = Gzip("a=1%262&b=2");
    ASSERT_TRUE(c.Send(RawRequest(
        "POST", "/f", port_, "Content-Type: application/x-www-form-urlencoded\r\nContent-Encoding: gzip\r\n", body)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST|/f|q=|a=1&2|body=a=1%262&b=2");

    ASSERT_TRUE(c.Send(RawRequest("POST", "/f", port_, "Content-Encoding: gzip\r\n", "not gzip")));
    auto bad = c.Read();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(HttpServerTest, FormsAreParsedForEveryVerbButGetAndHead) {
    RawClient c(port_);
    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfield value\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"k.asc\"\r\n"
        "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n";
    ASSERT_TRUE(
        c.Send(RawRequest("PUT", "/m", port_, "Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "PUT|/m|q=|a=field value|body=|file up k.asc line1\r\nline2");

    ASSERT_TRUE(c.Send(RawRequest("GET", "/g", port_,
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: 3\r\n",
                                  "a=1")));
    auto g = c.Read();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, "GET|/g|q=|a=|body=a=1");
}

TEST_F(HttpServerTest, ExpectContinueGetsLeaveToSendTheBody) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    auto proceed = c.Read();
    ASSERT_TRUE(proceed);
    EXPECT_EQ(proceed->status, 100);
    ASSERT_TRUE(c.Send("abc"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST|/e|q=|a=|body=abc");
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefused) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(framework::kMaxBodyBytes + 1) + "\r\n\r\nabc"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
}

// Idle and stalled connections end; a websocket that was idle longer than
// they were is still served. The plain connections opened after the
// websocket's last frame, so their end shows that its idle time has passed
// the limit too: no sleep decides anything.
TEST(HttpServer, IdleAndStalledConnectionsAreClosedButNotAWebSocket) {
    framework::ServerOptions options;
    options.idleLimit = std::chrono::milliseconds(200);
    options.headerLimit = std::chrono::milliseconds(200);
    Running running(options, Echo);
    ASSERT_TRUE(running.ok);
    RawClient ws(running.port);
    ASSERT_TRUE(OpenWebSocket(ws));
    ASSERT_EQ(EchoOverWebSocket(ws, "hi"), "echo:hi");

    RawClient idle(running.port);
    RawClient stalled(running.port);
    ASSERT_TRUE(stalled.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(stalled.WaitClosed());
    EXPECT_TRUE(testing_support::WaitFor([&] { return running.server.OpenConnections() == 1; }));
    EXPECT_EQ(EchoOverWebSocket(ws, "up"), "echo:up");
    EXPECT_EQ(running.server.OpenConnections(), 1u);
}

TEST_F(HttpServerTest, WebSocketUpgradeHandsTheConnectionToTheHandlers) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(WebSocketUpgrade()));
    auto hs = c.Read();
    ASSERT_TRUE(hs);
    ASSERT_EQ(hs->status, 101);
    EXPECT_EQ(hs->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A masked text frame "hi"; the answer is an unmasked text frame "echo:hi".
    EXPECT_EQ(EchoOverWebSocket(c, "hi"), "echo:hi");
    EXPECT_EQ(server_->OpenConnections(), 1u);
}

// The open handler runs before the handshake's answer leaves: a client that
// holds an open websocket finds what the handler set up in place, and what
// the handler wrote or asked for (a close) follows the answer in order.
TEST(HttpServer, TheOpenHandlerHasRunWhenTheClientHoldsTheWebSocket) {
    struct Row {
        const char* name;
        bool close;         // the open handler closes instead of writing
        std::string frame;  // the first frame after the handshake
    };
    const Row rows[] = {
        {"written", false, std::string("\x81\x05hello")},
        {"closed", true, std::string("\x88\x02\x03\xe8")},  // close, code 1000
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> opened{0}, closed{0};
        auto handlers = std::make_shared<framework::WebSocketHandlers>();
        handlers->onOpen = [&](const std::shared_ptr<framework::WebSocket>& ws) {
            if (row.close) {
                ws->Close();
            } else {
                (void)ws->WriteTextAsync("hello");
            }
            ++opened;
        };
        handlers->onClose = [&](const std::shared_ptr<framework::WebSocket>&) { ++closed; };
        framework::ServerOptions options;
        options.idleLimit = kNeverIdle;
        Running running(options,
                        [&](framework::Request&, framework::Response& res) { res.AcceptWebSocket(*handlers); });
        ASSERT_TRUE(running.ok);
        {
            RawClient c(running.port);
            ASSERT_TRUE(OpenWebSocket(c));
            EXPECT_EQ(opened.load(), 1) << "the handshake answer came before the open handler ended";
            while (c.Buffer().size() < row.frame.size() && c.Fill(20000)) {
            }
            EXPECT_EQ(c.Buffer().substr(0, row.frame.size()), row.frame);
        }
        // The client is gone: the handlers hear of the end once.
        EXPECT_TRUE(testing_support::WaitFor([&] { return closed.load() == 1; }));
    }
}

TEST_F(HttpServerTest, MalformedAndOversizedRequestsAreAnsweredThenClosed) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"encoded NUL in the path", "GET /static/a%00.js HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"raw NUL in the path", std::string("GET /a") + '\0' + "b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"header over the limit",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(framework::kMaxHeaderBytes, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.Send(c.bytes)) << c.name;
        auto r = client.Read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->headers["connection"], "close") << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
}

TEST(HttpServer, RefusalByTheAdmissionCheckComesBeforeTheBodyIsRead) {
    std::atomic<int> handled{0};
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.admit = [](const framework::Request& req, framework::Response& res) {
        if (req.path != "/refused") return framework::Admission::Anonymous;
        EXPECT_EQ(req.body, "");
        res.Text(403, "Forbidden");
        return framework::Admission::Refused;
    };
    Running running(options, [&](framework::Request&, framework::Response& res) {
        ++handled;
        res.Text(200, "ok");
    });
    ASSERT_TRUE(running.ok);
    struct Case {
        const char* name;
        const char* request;
    } cases[] = {
        // The body is announced but never sent: the answer must not wait for it.
        {"body not sent", "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\npartial"},
        // Refused instead of invited to send the body.
        {"asks leave", "POST /refused HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(running.port);
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        auto r = client.Read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 403) << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
    EXPECT_EQ(handled, 0);
    RawClient fine(running.port);
    ASSERT_TRUE(fine.Send(RawRequest("GET", "/other", running.port)));
    auto r3 = fine.Read();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 200);
}

// A handler that blocks holds up neither the event loop nor other clients.
TEST(HttpServer, ABlockedHandlerDoesNotHoldUpOtherConnections) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int blocked = 0;
    framework::ServerOptions options;
    options.ioThreads = 1;
    Running running(options, [&](framework::Request& req, framework::Response& res) {
        if (req.path == "/block") {
            std::unique_lock lock(mutex);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        res.Text(200, req.path);
    });
    ASSERT_TRUE(running.ok);
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(std::make_unique<RawClient>(running.port));
        ASSERT_TRUE(stuck.back()->Send(RawRequest("GET", "/block", running.port)));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocked == 4; }));
    }
    RawClient other(running.port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(other.Send(RawRequest("GET", "/free", running.port)));
        auto r = other.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "/free");
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (auto& c : stuck) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "/block");
    }
}

// Answers like Echo, but a request for "/block" waits at the gate first.
framework::RequestHandler BlockingEcho(Gate& gate) {
    return [&gate](framework::Request& req, framework::Response& res) {
        if (req.path == "/block") gate.Pass();
        Echo(req, res);
    };
}

// At the bound, while every open connection is a websocket or has its
// request in a handler, a further client waits, unanswered, in the listen
// queue until one ends.
TEST(HttpServer, AtTheBoundAClientWaitsWhileNoOpenConnectionMayMakeRoom) {
    Gate gate;
    framework::ServerOptions options;
    options.maxConnections = 2;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    Running running(options, BlockingEcho(gate));
    ASSERT_TRUE(running.ok);
    auto ws = std::make_unique<RawClient>(running.port);
    ASSERT_TRUE(OpenWebSocket(*ws));
    RawClient busy(running.port);
    ASSERT_TRUE(busy.Send(RawRequest("GET", "/block", running.port)));
    ASSERT_TRUE(gate.WaitArrived(1));

    RawClient waiting(running.port);
    ASSERT_TRUE(waiting.Connected());
    ASSERT_TRUE(waiting.Send(RawRequest("GET", "/waiting", running.port)));
    // The websocket is served after the waiting request was sent, yet the
    // waiting one gets nothing.
    ASSERT_EQ(EchoOverWebSocket(*ws, "hi"), "echo:hi");
    EXPECT_FALSE(waiting.Fill(0));
    EXPECT_EQ(running.server.OpenConnections(), 2u);

    ws.reset();
    auto r = waiting.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET|/waiting|q=|a=|body=");
    gate.Open();
    ASSERT_TRUE(busy.Read());
}

// At the bound a newcomer is served at once: the connection that has waited
// longest without a complete request is closed for it, one whose body is
// still coming only when no other is left; websockets and requests in a
// handler stay. With none left to close, the newcomer waits until a handler
// has answered and its connection, now idle, makes room.
TEST(HttpServer, AtTheBoundTheConnectionWaitingLongestWithoutARequestMakesRoom) {
    Gate gate;
    framework::ServerOptions options;
    options.maxConnections = 4;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    Running running(options, BlockingEcho(gate));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;

    RawClient ws(port);
    ASSERT_TRUE(OpenWebSocket(ws));
    // The oldest: its header is read and admitted (the leave to send the
    // body shows it), its body is still coming.
    RawClient body(port);
    ASSERT_TRUE(body.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n"));
    auto proceed = body.Read();
    ASSERT_TRUE(proceed);
    ASSERT_EQ(proceed->status, 100);
    ASSERT_TRUE(body.Send("abc"));
    RawClient half(port);
    ASSERT_TRUE(half.Send("GET /half HTTP/1.1\r\nHost: x\r\n"));
    RawClient idle(port);
    ASSERT_TRUE(idle.Send(RawRequest("GET", "/idle", port)));
    ASSERT_TRUE(idle.Read());
    ASSERT_EQ(running.server.OpenConnections(), 4u);

    // Each newcomer is answered; the one closed for it is named in order.
    RawClient first(port);
    ASSERT_TRUE(first.Send(RawRequest("GET", "/first", port)));
    ASSERT_TRUE(first.Read());
    EXPECT_TRUE(half.WaitClosed()) << "the header that never ended goes first";
    ASSERT_TRUE(first.Send(RawRequest("GET", "/block", port)));
    ASSERT_TRUE(gate.WaitArrived(1));

    RawClient second(port);
    ASSERT_TRUE(second.Send(RawRequest("GET", "/second", port)));
    ASSERT_TRUE(second.Read());
    EXPECT_TRUE(idle.WaitClosed()) << "then the idle keep-alive connection";
    ASSERT_TRUE(second.Send(RawRequest("GET", "/block", port)));
    ASSERT_TRUE(gate.WaitArrived(2));

    RawClient third(port);
    ASSERT_TRUE(third.Send(RawRequest("GET", "/third", port)));
    ASSERT_TRUE(third.Read());
    EXPECT_TRUE(body.WaitClosed()) << "the upload under way only when no other is left";
    ASSERT_TRUE(third.Send(RawRequest("GET", "/block", port)));
    ASSERT_TRUE(gate.WaitArrived(3));

    // Now every open connection is a websocket or in a handler.
    RawClient fourth(port);
    ASSERT_TRUE(fourth.Send(RawRequest("GET", "/fourth", port)));
    ASSERT_EQ(EchoOverWebSocket(ws, "hi"), "echo:hi");
    EXPECT_FALSE(fourth.Fill(0));
    gate.Open();
    for (RawClient* c : {&first, &second, &third}) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "GET|/block|q=|a=|body=");
    }
    auto r = fourth.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET|/fourth|q=|a=|body=");
    EXPECT_EQ(EchoOverWebSocket(ws, "up"), "echo:up");
    EXPECT_LE(running.server.OpenConnections(), 4u);
}

// Sends one byte at a time, one every 20 ms, until the server closes the
// connection (true) or the guard has passed.
bool TrickleUntilClosed(RawClient& c, const std::string& bytes, std::chrono::seconds guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (!c.Send(std::string(1, bytes[i % bytes.size()]))) return true;
        if (c.WaitClosed(20)) return true;
    }
    return false;
}

// Every limit on a request is a total that a trickle of bytes does not
// extend, and a client that does not read its answer is ended too. The idle
// limit is out of reach here: only the header limit and the transfer rate
// end these connections.
TEST(HttpServer, ATrickleOfBytesDoesNotExtendTheLimitsOfARequest) {
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = std::chrono::milliseconds(300);
    options.minTransferRate = 1u << 30;
    Running running(options, [](framework::Request& req, framework::Response& res) {
        res.Text(200, req.path == "/big" ? std::string(16u << 20, 'x') : "ok");
    });
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    {
        SCOPED_TRACE("a header that never ends");
        RawClient c(port);
        ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        EXPECT_TRUE(TrickleUntilClosed(c, "a", std::chrono::seconds(20)));
    }
    {
        SCOPED_TRACE("a body that trickles");
        RawClient c(port);
        ASSERT_TRUE(c.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
        EXPECT_TRUE(TrickleUntilClosed(c, "a", std::chrono::seconds(20)));
    }
    {
        SCOPED_TRACE("a keep-alive connection idle after its answer");
        RawClient c(port);
        ASSERT_TRUE(c.Send(RawRequest("GET", "/first", port)));
        ASSERT_TRUE(c.Read());
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        SCOPED_TRACE("an answer nobody reads");
        RawClient c(port);
        ASSERT_TRUE(c.Send(RawRequest("GET", "/big", port)));
        EXPECT_TRUE(testing_support::WaitFor([&] { return running.server.OpenConnections() == 0; }));
    }
}

// The bound leaves the program's other descriptors room, and start-up can
// raise the soft limit to the hard one.
TEST(HttpServer, TheConnectionBoundFollowsTheDescriptorLimit) {
    struct Row {
        const char* name;
        std::size_t descriptors, ceiling, bound;
    };
    const Row rows[] = {
        {"a small limit keeps 64 for the rest", 256, 16384, 192},
        {"a quarter is kept", 1024, 16384, 768},
        {"at most 1024 are kept", 20000, 65536, 18976},
        {"the ceiling", 20000, 4096, 4096},
        {"never none", 40, 16384, 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(framework::ConnectionBoundFor(row.descriptors, row.ceiling), row.bound) << row.name;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_max, 128u);
    rlimit lowered = saved;
    lowered.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::size_t raised = framework::RaiseDescriptorLimit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(raised, static_cast<std::size_t>(now.rlim_cur));
}

// The handlers at work, a few descriptors each, keep well inside the
// reserve that the connection bound leaves.
TEST(HttpServer, TheHandlerBoundKeepsWellInsideTheDescriptorReserve) {
    struct Row {
        const char* name;
        std::size_t descriptors, handlers;
    };
    const Row rows[] = {
        {"the smallest reserve", 256, 8},
        {"a tiny limit keeps the smallest reserve", 40, 8},
        {"a quarter of 1024", 1024, 32},
        {"at most the default", 20000, framework::kDefaultMaxHandlers},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(framework::HandlerBoundFor(row.descriptors), row.handlers) << row.name;
        const std::size_t reserve = row.descriptors - framework::ConnectionBoundFor(row.descriptors, 1u << 20);
        if (row.descriptors >= 256) {
            EXPECT_LE(row.handlers * 8, reserve) << row.name;
        }
    }
}

TEST_F(HttpServerTest, WebSocketHandlersOnAPlainRequestAnswer400) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(RawRequest("GET", "/ws", port_)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

// Handlers that wait until the test lets each of them go, by its path.
class Holds {
public:
    // Waits until `name` is let go; records its arrival.
    void Pass(const std::string& name) {
        std::unique_lock lock(mutex_);
        arrived_.push_back(name);
        changed_.notify_all();
        changed_.wait(lock, [&] { return all_ || released_.count(name); });
    }
    void Release(const std::string& name) {
        std::lock_guard lock(mutex_);
        released_.insert(name);
        changed_.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }
    // True once `name` has arrived (false after a guard against a hang).
    bool WaitArrived(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return Has(name); });
    }
    std::vector<std::string> Arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    bool Has(const std::string& name) const {
        return std::find(arrived_.begin(), arrived_.end(), name) != arrived_.end();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> arrived_;
    std::set<std::string> released_;
    bool all_ = false;
};

// A request to "/hold/<name>" waits in its handler until released; any
// other answers at once. Requests under "/user" count as signed in.
framework::RequestHandler Holding(Holds& holds) {
    return [&holds](framework::Request& req, framework::Response& res) {
        std::string name = req.path.substr(req.path.rfind('/') + 1);
        if (req.path.find("/hold/") != std::string::npos) holds.Pass(name);
        res.Text(200, name + ":" + std::to_string(req.body.size()));
    };
}
framework::Admission UserOrNot(const framework::Request& req, framework::Response&) {
    return req.path.rfind("/user", 0) == 0 ? framework::Admission::SignedIn : framework::Admission::Anonymous;
}

// Waits until `n` requests wait in line (false after a guard against a hang).
bool WaitInLine(const framework::HttpServer& server, size_t n) {
    return testing_support::WaitFor([&] { return server.WaitingRequests() == n; });
}

// At most maxHandlers handlers run at once, the anonymous ones at most their
// share: however many anonymous requests wait, the user's requests run, and
// a handler slot that comes free goes to a waiting user's request first.
TEST(HttpServer, HandlersAreBoundedAndAnonymousOnesKeepToTheirShare) {
    Holds holds;
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    options.maxHandlers = 3;
    options.anonymousHandlers = 1;
    options.admit = UserOrNot;
    Running running(options, Holding(holds));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    std::map<std::string, std::unique_ptr<RawClient>> clients;
    auto send = [&](const std::string& path) {
        auto name = path.substr(path.rfind('/') + 1);
        clients[name] = std::make_unique<RawClient>(port);
        return clients[name]->Send(RawRequest("GET", path, port));
    };
    ASSERT_TRUE(send("/hold/a1"));
    ASSERT_TRUE(holds.WaitArrived("a1"));
    ASSERT_TRUE(send("/hold/a2"));
    ASSERT_TRUE(WaitInLine(running.server, 1));
    ASSERT_TRUE(send("/user/hold/u1"));
    ASSERT_TRUE(send("/user/hold/u2"));
    ASSERT_TRUE(holds.WaitArrived("u1"));
    ASSERT_TRUE(holds.WaitArrived("u2"));
    // Every handler is taken: the user's third request waits too.
    ASSERT_TRUE(send("/user/hold/u3"));
    ASSERT_TRUE(WaitInLine(running.server, 2));
    auto arrived = holds.Arrived();
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"a1", "u1", "u2"}));

    // The anonymous slot that comes free goes to the user's request.
    holds.Release("a1");
    ASSERT_TRUE(holds.WaitArrived("u3"));
    EXPECT_EQ(running.server.WaitingRequests(), 1u);
    // A user's slot that comes free: the anonymous one now has its share.
    holds.Release("u1");
    ASSERT_TRUE(holds.WaitArrived("a2"));
    holds.ReleaseAll();
    for (const char* name : {"a1", "a2", "u1", "u2", "u3"}) {
        auto r = clients[name]->Read();
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->status, 200) << name;
    }
}

// A busy keep-alive client does not keep its handler while others wait for
// one: after each answer it takes its turn in line.
TEST(HttpServer, ABusyConnectionTakesItsTurnWhenOthersWaitForAHandler) {
    Holds holds;
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    options.maxHandlers = 1;
    options.anonymousHandlers = 1;
    Running running(options, Holding(holds));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    RawClient busy(port);
    ASSERT_TRUE(busy.Send(RawRequest("GET", "/hold/a1", port) + RawRequest("GET", "/hold/a2", port) +
                          RawRequest("GET", "/hold/a3", port)));
    ASSERT_TRUE(holds.WaitArrived("a1"));
    RawClient other(port);
    ASSERT_TRUE(other.Send(RawRequest("GET", "/hold/b", port)));
    ASSERT_TRUE(WaitInLine(running.server, 1));
    holds.ReleaseAll();
    for (const char* name : {"a1", "a2", "a3"}) {
        auto r = busy.Read();
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->body, std::string(name) + ":0");
    }
    ASSERT_TRUE(other.Read());
    EXPECT_EQ(holds.Arrived(), (std::vector<std::string>{"a1", "b", "a2", "a3"}));
}

// A request that found no handler, or a body that found no room, within the
// header limit is answered 503 and closed; those that ran are answered.
TEST(HttpServer, WaitingPastTheHeaderLimitIsAnswered503) {
    Holds holds;
    auto clock = std::make_shared<framework::FakeClock>(1000);
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = std::chrono::seconds(5);
    options.maxHandlers = 1;
    options.anonymousHandlers = 1;
    options.bodyMemory = 200 * 1024;
    options.anonymousBodyMemory = 100 * 1024;
    options.clock = clock;
    Running running(options, Holding(holds));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    RawClient held(port);
    ASSERT_TRUE(held.Send(RawRequest("POST", "/hold/held", port, "", std::string(80 * 1024, 'x'))));
    ASSERT_TRUE(holds.WaitArrived("held"));
    RawClient noHandler(port);
    ASSERT_TRUE(noHandler.Send(RawRequest("GET", "/other", port)));
    RawClient noRoom(port);
    ASSERT_TRUE(noRoom.Send("POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 80000\r\n\r\n"));
    ASSERT_TRUE(WaitInLine(running.server, 2));

    clock->Advance(std::chrono::seconds(6));
    for (RawClient* c : {&noHandler, &noRoom}) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_TRUE(c->WaitClosed());
    }
    holds.ReleaseAll();
    auto r = held.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held:81920");
}

// A body beyond what every connection may hold anyway is read only once it
// has room in the bodies' bound: an anonymous one within the anonymous
// share, the user's within the whole. Until then it gets no leave to send.
TEST(HttpServer, BodiesWaitForRoomAndAnonymousOnesKeepToTheirShare) {
    Holds holds;
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    options.bodyMemory = 300 * 1024;
    options.anonymousBodyMemory = 200 * 1024;
    options.admit = UserOrNot;
    Running running(options, Holding(holds));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    auto asksLeave = [&](RawClient& c, const std::string& path, size_t size) {
        return c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                      std::to_string(size) + "\r\n\r\n");
    };
    RawClient first(port);
    ASSERT_TRUE(first.Send(RawRequest("POST", "/hold/first", port, "", std::string(150 * 1024, 'a'))));
    ASSERT_TRUE(holds.WaitArrived("first"));

    RawClient anonymous(port);
    ASSERT_TRUE(asksLeave(anonymous, "/second", 100 * 1024));
    ASSERT_TRUE(WaitInLine(running.server, 1));
    // The user's body fits in what the anonymous ones may not take.
    RawClient user(port);
    ASSERT_TRUE(asksLeave(user, "/user/third", 140 * 1024));
    auto leave = user.Read();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->status, 100);
    ASSERT_TRUE(user.Send(std::string(140 * 1024, 'u')));
    auto served = user.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "third:143360");
    // Still no leave for the anonymous body: the first holds its room.
    EXPECT_EQ(running.server.WaitingRequests(), 1u);

    holds.Release("first");
    ASSERT_TRUE(first.Read());
    auto late = anonymous.Read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 100);
    ASSERT_TRUE(anonymous.Send(std::string(100 * 1024, 'b')));
    auto second = anonymous.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "second:102400");
}

// A gzip body decodes to at most a ratio of its size (at least the floor,
// at most the request bound): beyond that it is refused with 413 before it
// has taken more memory.
TEST(HttpServer, AGzipBodyDecodesWithinItsRatio) {
    std::string varied;
    for (int i = 0; varied.size() < 300 * 1024; ++i) varied += "field" + std::to_string(i * 7919 % 100003) + "&";
    struct Case {
        const char* name;
        std::string decoded;
        int status;
    } cases[] = {
        {"text that shrinks a few times", varied, 200},
        {"a run of zeros under the floor", std::string(1u << 20, '\0'), 200},
        {"a run of zeros past the ratio", std::string(8u << 20, '\0'), 413},
    };
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    Running running(options, Echo);
    ASSERT_TRUE(running.ok);
    for (const auto& c : cases) {
        RawClient client(running.port);
        std::string body = Gzip(c.decoded);
        ASSERT_TRUE(client.Send(RawRequest("POST", "/z", running.port, "Content-Encoding: gzip\r\n", body))) << c.name;
        auto r = client.Read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_TRUE(r->body == "POST|/z|q=|a=|body=" + c.decoded) << c.name;
        }
    }
}

TEST(DecodeGzip, HoldsToItsLimitAndTellsTooLargeFromMalformed) {
    const std::string text(300000, 'x');
    struct Case {
        const char* name;
        std::string body;
        size_t limit;
        std::optional<framework::ErrorKind> error;
    } cases[] = {
        {"within the limit", Gzip(text), text.size(), std::nullopt},
        {"one byte over", Gzip(text), text.size() - 1, framework::ErrorKind::TooLarge},
        // The size it names serves only to size the buffer: zlib checks it.
        {"a trailer that misstates the size",
         [&] {
             std::string g = Gzip(text);
             g[g.size() - 4] = 1, g[g.size() - 3] = 0, g[g.size() - 2] = 0, g[g.size() - 1] = 0;
             return g;
         }(),
         text.size(), framework::ErrorKind::Invalid},
        {"not gzip", "plain text", 1000, framework::ErrorKind::Invalid},
        {"cut short", Gzip(text).substr(0, 100), text.size(), framework::ErrorKind::Invalid},
    };
    for (auto& c : cases) {
        std::string body = c.body;
        auto decoded = framework::DecodeGzip(body, c.limit);
        if (!c.error) {
            EXPECT_TRUE(decoded.has_value()) << c.name;
            EXPECT_TRUE(body == text) << c.name;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_TRUE(decoded.error().Is(*c.error)) << c.name;
        }
    }
    struct Limit {
        const char* name;
        size_t compressed, limit;
    } limits[] = {
        {"the floor", 10, framework::kInflationFloor},
        {"the ratio", 100000, 100000 * framework::kMaxInflationRatio},
        {"the request bound", 10u << 20, framework::kMaxBodyBytes},
    };
    for (const auto& l : limits) EXPECT_EQ(framework::InflationLimit(l.compressed), l.limit) << l.name;
}

// True once the server has read everything the client sent: nothing waits
// in the server's socket of that connection (the kernel's table of TCP
// sockets).
bool ServerReadAll(uint16_t serverPort, const RawClient& client) {
    char local[16], remote[16];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", client.LocalPort());
    return testing_support::WaitFor([&] {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, from, to, state, queues;
            fields >> slot >> from >> to >> state >> queues;
            if (from.ends_with(local) && to.ends_with(remote)) return queues.substr(queues.find(':') + 1) == "00000000";
        }
        return false;
    });
}

// At the bound, with no connection left that waits without a request, the
// body that comes slowest (bytes a second) makes room, not the oldest: an
// upload that began first and moves stays while one that has sent nothing
// goes; of bodies equally slow the one that began first goes.
TEST(HttpServer, AtTheBoundTheSlowestBodyMakesRoom) {
    Holds holds;
    auto clock = std::make_shared<framework::FakeClock>(1000);
    framework::ServerOptions options;
    options.maxConnections = 4;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    options.clock = clock;
    Running running(options, Holding(holds));
    ASSERT_TRUE(running.ok);
    const uint16_t port = running.port;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    auto beginBody = [&](RawClient& c) {
        if (!c.Send(head)) return false;
        auto leave = c.Read();
        return leave && leave->status == 100;
    };
    // The oldest moves: two of its five bytes have come.
    RawClient moving(port);
    ASSERT_TRUE(beginBody(moving));
    ASSERT_TRUE(moving.Send("12"));
    ASSERT_TRUE(ServerReadAll(port, moving));
    clock->Advance(std::chrono::seconds(30));
    RawClient stalledFirst(port);
    ASSERT_TRUE(beginBody(stalledFirst));
    clock->Advance(std::chrono::seconds(30));
    RawClient stalledLater(port);
    ASSERT_TRUE(beginBody(stalledLater));
    clock->Advance(std::chrono::seconds(30));
    // The fourth connection's request is in a handler: it may not make room.
    RawClient busy(port);
    ASSERT_TRUE(busy.Send(RawRequest("GET", "/hold/busy", port)));
    ASSERT_TRUE(holds.WaitArrived("busy"));

    // Each newcomer's request stays in a handler, so that only bodies are
    // left to make room for the next.
    RawClient first(port);
    ASSERT_TRUE(first.Send(RawRequest("GET", "/hold/first", port)));
    ASSERT_TRUE(holds.WaitArrived("first"));
    EXPECT_TRUE(stalledFirst.WaitClosed()) << "of two bodies that sent nothing, the one that began first";
    RawClient second(port);
    ASSERT_TRUE(second.Send(RawRequest("GET", "/hold/second", port)));
    ASSERT_TRUE(holds.WaitArrived("second"));
    EXPECT_TRUE(stalledLater.WaitClosed());
    ASSERT_TRUE(moving.Send("345"));
    auto uploaded = moving.Read();
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->body, "upload:5");
    holds.ReleaseAll();
    for (RawClient* c : {&busy, &first, &second}) ASSERT_TRUE(c->Read());
}

// An orderly stop: a request in a handler finishes and its answer is written
// (then the connection closes); one waiting for a handler is answered 503;
// an idle connection is closed; nothing new is accepted.
TEST(HttpServer, AStopLetsTheHandlersUnderWayAnswer) {
    Holds holds;
    framework::ServerOptions options;
    options.idleLimit = kNeverIdle;
    options.headerLimit = kNeverIdle;
    options.maxHandlers = 1;
    options.anonymousHandlers = 1;
    framework::HttpServer server(options, Holding(holds));
    ASSERT_TRUE(server.Listen().has_value());
    const uint16_t port = server.Port();
    std::thread serving([&] { server.Serve(); });
    RawClient idle(port);
    ASSERT_TRUE(idle.Send(RawRequest("GET", "/idle", port)));
    ASSERT_TRUE(idle.Read());
    RawClient running(port);
    ASSERT_TRUE(running.Send(RawRequest("POST", "/hold/running", port, "", "payload")));
    ASSERT_TRUE(holds.WaitArrived("running"));
    RawClient waiting(port);
    ASSERT_TRUE(waiting.Send(RawRequest("GET", "/waiting", port)));
    ASSERT_TRUE(WaitInLine(server, 1));

    server.Stop();
    EXPECT_TRUE(idle.WaitClosed());
    auto refused = waiting.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(server.WaitStopped(std::chrono::milliseconds(0)));
    RawClient late(port);
    EXPECT_FALSE(late.Connected() && late.Send(RawRequest("GET", "/late", port)) && late.Read(2000));

    holds.ReleaseAll();
    auto answered = running.Read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "running:7");
    EXPECT_EQ(answered->headers["connection"], "close");
    EXPECT_TRUE(running.WaitClosed());
    EXPECT_TRUE(server.WaitStopped(std::chrono::seconds(20)));
    serving.join();
}

}  // namespace
