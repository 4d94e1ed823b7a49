#pragma once
// The local HTTP server: plain HTTP/1.1 on one address, one thread per
// connection with keep-alive. It reads a request (body up to kMaxBodyBytes,
// gzip bodies decoded, forms parsed), hands it to one handler callback and
// writes the answer. A handler that answers with Response::AcceptWebSocket on
// a websocket upgrade request gets the connection as a WebSocket (see
// http.hpp); the connection's thread then serves that websocket.
//
// A read or write that makes no progress within the idle limit (a keep-alive
// connection with no next request, a client that stalls mid-request or stops
// reading its answer) is ended by a reaper thread that shuts the socket down.
// Websocket connections are not reaped. The wire library stays inside
// http_server.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/error.hpp"
#include "framework/http.hpp"

namespace framework {

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port chosen by the system
    std::chrono::milliseconds idleLimit{30000};
};

using RequestHandler = std::function<void(Request&, Response&)>;

class HttpServer {
public:
    HttpServer(ServerOptions options, RequestHandler handler);
    // Stops the server and waits until every connection thread has ended.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; an error when the address or port cannot be bound.
    Status Listen();
    // The bound port (after Listen).
    uint16_t Port() const;
    // Accepts connections until Stop; call after Listen.
    void Serve();
    // Closes the listener and every open connection; Serve returns. Safe from
    // any thread, also more than once.
    void Stop();
    // Connections currently open (for tests and diagnostics).
    size_t OpenConnections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace framework
