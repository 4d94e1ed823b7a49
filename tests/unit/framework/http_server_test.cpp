#include "framework/http_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "framework/raw_http_client.hpp"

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

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        framework::ServerOptions options;
        options.idleLimit = std::chrono::milliseconds(400);
        server_ = std::make_unique<framework::HttpServer>(options, Echo);
        ASSERT_TRUE(server_->Listen().has_value());
        port_ = server_->Port();
        thread_ = std::thread([this] { server_->Serve(); });
    }
    void TearDown() override {
        server_->Stop();
        thread_.join();
        server_.reset();
    }
    std::unique_ptr<framework::HttpServer> server_;
    std::thread thread_;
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

TEST_F(HttpServerTest, IdleAndStalledConnectionsAreClosed) {
    RawClient idle(port_);
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(idle.ClosedWithin(3000));
    EXPECT_TRUE(stalled.ClosedWithin(3000));
    for (int i = 0; i < 100 && server_->OpenConnections() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(HttpServerTest, WebSocketUpgradeHandsTheConnectionToTheHandlers) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto hs = c.Read();
    ASSERT_TRUE(hs);
    ASSERT_EQ(hs->status, 101);
    EXPECT_EQ(hs->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A masked text frame "hi"; the answer is an unmasked text frame "echo:hi".
    std::string frame = {'\x81', '\x82', '\x01', '\x02', '\x03', '\x04'};
    frame += static_cast<char>('h' ^ 1);
    frame += static_cast<char>('i' ^ 2);
    ASSERT_TRUE(c.Send(frame));
    while (c.Buffer().size() < 9 && c.Fill(3000)) {
    }
    ASSERT_GE(c.Buffer().size(), 9u);
    EXPECT_EQ(c.Buffer().substr(0, 2), std::string("\x81\x07"));
    EXPECT_EQ(c.Buffer().substr(2, 7), "echo:hi");
    // A websocket is not reaped when idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(server_->OpenConnections(), 1u);
}

TEST_F(HttpServerTest, WebSocketHandlersOnAPlainRequestAnswer400) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(RawRequest("GET", "/ws", port_)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

}  // namespace
