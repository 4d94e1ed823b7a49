#pragma once
// The local HTTP server: plain HTTP/1.1 on one address, with keep-alive.
//
// Design. One event loop (an Asio io_context) is shared by every connection
// and run by a small fixed set of I/O threads (two); the I/O threads only
// accept, read, parse and write, they never run a handler. Handlers may block
// for minutes (cloud calls, SMTP), so each parsed request is handed to a
// worker pool whose threads are made on demand and end after a while idle. A
// connection has at most one request in a handler at a time, so the pool
// never needs more threads than the connection bound and a slow handler never
// holds up another connection's request. A worker that has answered keeps the
// connection for a couple of milliseconds: when the next request is already
// there it serves it at once (a busy keep-alive client costs no hand-over per
// request); otherwise the connection goes back to the event loop. Sockets are
// non-blocking, so a worker never waits on a slow client.
//
// Bounds. At most maxConnections connections are open at once, websockets
// included; while that many are open no further one is accepted, so a new
// client waits in the listen queue until one ends. When the process runs out
// of descriptors a waiting client is answered 503 and closed (one descriptor
// is kept in reserve for that); when no worker thread can be made the request
// is answered 503. Nothing of this ends the process.
//
// Per request: the header (at most kMaxHeaderBytes, else 431) is read first and
// shown to the admission check, which may refuse it before its body is read;
// then the body (up to kMaxBodyBytes, else 413; gzip bodies decoded, forms
// parsed); a malformed request, two Host fields or a NUL in the path answer
// 400; every refusal closes the connection after its answer. "Expect:
// 100-continue" gets leave to send the body after admission.
//
// A read or write that does not finish within the idle limit (a keep-alive
// connection with no next request, a client that stalls mid-request or stops
// reading its answer) ends the connection. Websocket connections are not
// reaped; their callbacks run one at a time on a worker thread. The wire
// library stays inside http_server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/error.hpp"
#include "framework/http.hpp"

namespace framework {

// The largest request header block the server reads.
inline constexpr std::size_t kMaxHeaderBytes = 64u * 1024u;
// The default bound on open connections.
inline constexpr std::size_t kDefaultMaxConnections = 512;

// Looks at a request whose header was read (no body yet: `body`, `form` and
// `files` are empty) and answers true to let it go on; false refuses it with
// the response it wrote. Runs on an I/O thread: it must not block.
using AdmissionCheck = std::function<bool(const Request&, Response&)>;

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port chosen by the system
    std::chrono::milliseconds idleLimit{30000};
    std::size_t maxConnections = kDefaultMaxConnections;
    // Threads that run the event loop; 0: two, or one on a one-core machine.
    std::size_t ioThreads = 0;
    AdmissionCheck admit;  // none: every request goes on
};

using RequestHandler = std::function<void(Request&, Response&)>;

class HttpServer {
public:
    HttpServer(ServerOptions options, RequestHandler handler);
    // Stops the server and waits until every connection has ended.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; an error when the address or port cannot be bound or
    // the connection bound is 0.
    Status Listen();
    // The bound port (after Listen).
    uint16_t Port() const;
    // Serves connections until Stop; call after Listen. Returns once every
    // connection has ended, no handler runs any more and every thread of the
    // server (I/O and workers) has been joined.
    void Serve();
    // Closes the listener and shuts down every open connection's socket
    // (their blocked reads and writes end at once; websockets hear their
    // close), then returns without waiting: Serve returns once the handlers
    // under way have answered. No new connection is accepted and no further
    // request handled. Safe from any thread, also more than once.
    void Stop();
    // Waits up to `bound` until Serve has returned (at once when it is not
    // running); true when it has. For a shutdown with a time limit: a
    // handler that blocks longer keeps Serve (and its thread) running.
    bool WaitStopped(std::chrono::milliseconds bound) const;
    // Connections currently open (for tests and diagnostics).
    size_t OpenConnections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace framework
