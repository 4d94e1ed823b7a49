#include "framework/http_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/raw_http_client.hpp"
#include "test_support.hpp"

namespace {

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
    std::string out = req.method + "|" + req.path + "|q=" + req.query.Get("q") + "|a=" + req.form.Get("a") +
                      "|body=" + req.body;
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
    ASSERT_TRUE(c.Send(RawRequest("POST", "/f", port_,
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Encoding: gzip\r\n",
                                  body)));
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
    ASSERT_TRUE(c.Send(RawRequest("PUT", "/m", port_, "Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "PUT|/m|q=|a=field value|body=|file up k.asc line1\r\nline2");

    ASSERT_TRUE(c.Send(RawRequest("GET", "/g", port_, "Content-Type: application/x-www-form-urlencoded\r\n"
                                                      "Content-Length: 3\r\n", "a=1")));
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
        bool close;           // the open handler closes instead of writing
        std::string frame;    // the first frame after the handshake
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
        Running running(options, [&](framework::Request&, framework::Response& res) {
            res.AcceptWebSocket(*handlers);
        });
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
        if (req.path != "/refused") return true;
        EXPECT_EQ(req.body, "");
        res.Text(403, "Forbidden");
        return false;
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

// At the bound a further client waits, unanswered, in the listen queue until
// an open connection ends; a websocket counts like any other connection.
TEST(HttpServer, AtTheConnectionBoundNewClientsWaitUntilOneEnds) {
    framework::ServerOptions options;
    options.maxConnections = 2;
    Running running(options, Echo);
    ASSERT_TRUE(running.ok);
    auto ws = std::make_unique<RawClient>(running.port);
    ASSERT_TRUE(OpenWebSocket(*ws));
    RawClient plain(running.port);
    ASSERT_TRUE(plain.Send(RawRequest("GET", "/one", running.port)));
    ASSERT_TRUE(plain.Read());

    RawClient waiting(running.port);
    ASSERT_TRUE(waiting.Connected());
    ASSERT_TRUE(waiting.Send(RawRequest("GET", "/waiting", running.port)));
    // The open connection is served after the waiting request was sent, yet
    // the waiting one gets nothing.
    ASSERT_TRUE(plain.Send(RawRequest("GET", "/two", running.port)));
    ASSERT_TRUE(plain.Read());
    EXPECT_FALSE(waiting.Fill(0));
    EXPECT_EQ(running.server.OpenConnections(), 2u);

    ws.reset();
    auto r = waiting.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET|/waiting|q=|a=|body=");
}

TEST_F(HttpServerTest, WebSocketHandlersOnAPlainRequestAnswer400) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(RawRequest("GET", "/ws", port_)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

}  // namespace
