/*
 * Tests the WebSocket handshake rules and the write time-out of an upgraded connection. The first
 * test hands requests built by one helper straight to AcceptableHandshake, with no network
 * involved. The second runs a real server on its own thread, takes the opened socket out of the
 * open handler through a promise, and writes to a client that never reads. Both rest on the
 * framework's request and server types, and the second needs Listen, Serve, Stop and join in that
 * order.
 */
#include "controllers/websocket_controller.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/http_server.hpp"
#include "framework/raw_http_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

// Builds a request that passes by itself. The extra headers are applied last, so a case names just
// the header in which it differs.
framework::Request Handshake(std::vector<std::pair<std::string, std::string>> extra = {}) {
    framework::Request r;
    r.method = "GET";
    r.webSocketUpgrade = true;
    r.headers.Set("Connection", "keep-alive, Upgrade");
    r.headers.Set("Upgrade", "websocket");
    r.headers.Set("Sec-WebSocket-Version", "13");
    // 24 base64 characters ending in two pads carry 16 bytes (6 * 3 - 2), the nonce length the
    // protocol requires. The "short key" row has 8 characters with one pad, so 5 bytes.
    r.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    for (auto& [k, v] : extra) r.headers.Set(k, v);
    return r;
}

}  // namespace

TEST(WebSocketControllerTest, HandshakeRulesCompareTheOriginWithTheServerItself) {
    struct Case {
        const char* name;
        framework::Request request;
        bool accepted;
    };
    auto noUpgrade = Handshake();
    noUpgrade.webSocketUpgrade = false;
    const std::vector<Case> cases = {
        {"no origin", Handshake(), true},
        {"localhost", Handshake({{"Origin", "http://localhost:59269"}}), true},
        {"loopback", Handshake({{"Origin", "http://127.0.0.1:59269"}}), true},
        {"ipv6 loopback", Handshake({{"Origin", "http://[::1]:59269"}}), true},
        {"letter case", Handshake({{"Origin", "HTTP://LOCALHOST:59269"}}), true},
        {"rebound host", Handshake({{"Origin", "http://evil.example:59269"}, {"Host", "evil.example:59269"}}), false},
        {"other port", Handshake({{"Origin", "http://localhost:1"}}), false},
        {"https", Handshake({{"Origin", "https://localhost:59269"}}), false},
        {"null origin", Handshake({{"Origin", "null"}}), false},
        {"path in origin", Handshake({{"Origin", "http://localhost:59269/x"}}), false},
        {"version 8", Handshake({{"Sec-WebSocket-Version", "8"}}), false},
        {"short key", Handshake({{"Sec-WebSocket-Key", "c2hvcnQ="}}), false},
        {"no upgrade", noUpgrade, false},
    };
    // 59269 stands for the server's own port. The "rebound host" row is refused although Origin
    // and Host agree, so matching each other is not enough.
    for (const auto& c : cases) EXPECT_EQ(controllers::AcceptableHandshake(c.request, 59269), c.accepted) << c.name;
}

// A peer that stopped reading: a frame write gives up after its time-out and
// ends the connection, so the hub can drop the client.
TEST(WebSocketControllerTest, AWriteToAPeerThatStoppedReadingTimesOutAndEndsTheConnection) {
    std::promise<std::shared_ptr<framework::WebSocket>> opened;
    framework::HttpServer server({}, [&](framework::Request&, framework::Response& res) {
        res.AcceptWebSocket(
            {[&](const std::shared_ptr<framework::WebSocket>& ws) { opened.set_value(ws); }, nullptr, nullptr});
    });
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { server.Serve(); });
    {
        testing_support::RawClient client(server.Port());
        ASSERT_TRUE(
            client.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        auto future = opened.get_future();
        // The bounded wait turns a handshake that never opens into a failure instead of a hang.
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        auto ws = future.get();
        // Far more than the socket buffers hold; the client never reads, so
        // only the time-out can end the write: its text shows that it did.
        const std::string frame(8u * 1024u * 1024u, 'x');
        auto written = ws->WriteText(frame, 300ms);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().text, "websocket write timed out");
        // The client is still in scope here, so its destructor cannot be what closed the
        // connection.
        EXPECT_TRUE(testing_support::WaitFor([&] { return server.OpenConnections() == 0; }, 5s));
    }
    // Stop must come before join, which waits for Serve to return.
    server.Stop();
    serving.join();
}
