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
// and idle keep-alive connections included. The bound follows the process's
// descriptor limit (ConnectionBoundFor), which start-up raises to the hard
// limit first (RaiseDescriptorLimit). When the bound is reached and another
// client is waiting to connect, the open connection that has waited longest
// without a complete request is closed to make room for it, so that a client
// with a request is never kept waiting by clients without one. A connection
// waits without a complete request, and may be closed for a newcomer, while:
//   - it has not sent a byte yet, or its request header is still coming;
//   - it is kept alive between requests, with no request under way;
//   - it is closing after a refusal;
//   - its body is still coming (a complete header, admitted): these go only
//     when none of the kinds above is left, so that an upload under way is
//     not cut for a client that has sent nothing yet.
// A connection whose request is in a handler or whose answer is being
// written, and a websocket, is never closed for a newcomer; while every open
// connection is of these, a new client waits in the listen queue until one
// ends or becomes one that may be closed. When the process runs out of
// descriptors below the bound, the connection that has waited longest
// without a request is closed in the same way; with none to close, a waiting
// client is answered 503 and closed (one descriptor is kept in reserve for
// that). When no worker thread can be made the request is answered 503.
// Nothing of this ends the process.
//
// Per request: the header (at most kMaxHeaderBytes, else 431) is read first and
// shown to the admission check, which may refuse it before its body is read;
// then the body (up to kMaxBodyBytes, else 413; gzip bodies decoded, forms
// parsed); a malformed request, two Host fields or a NUL in the path answer
// 400; every refusal closes the connection after its answer. "Expect:
// 100-continue" gets leave to send the body after admission.
//
// Time limits, each a total that a trickle of bytes does not extend:
//   - a new connection sends its first byte within idleLimit;
//   - a request header arrives whole within headerLimit, counted from the
//     connection's first byte, or on keep-alive from the end of the previous
//     answer (so a keep-alive connection stays idle at most that long);
//   - a body of n bytes (the announced length; a chunked one counts as
//     kMaxBodyBytes) arrives within headerLimit + n / minTransferRate from the
//     end of its header, and an answer of n bytes is written within the same;
//   - a refused client is read and dropped for at most two seconds.
// A connection past its limit is ended. Websocket connections are not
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
// The default ceiling on open connections; the descriptor limit may set a
// lower bound (ConnectionBoundFor). Each connection may hold up to
// kMaxHeaderBytes of an unfinished header, so this also bounds that memory.
inline constexpr std::size_t kDefaultMaxConnections = 16384;

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard one;
// returns the soft limit in force afterwards. Every descriptor the program
// waits on goes through poll or epoll, never select, so descriptors above
// 1023 are fine.
std::size_t RaiseDescriptorLimit();

// The connection bound of a process that may hold `descriptors` open: what
// is left after a reserve for the program's other descriptors (the database
// and its journal, IMAP and SMTP connections, the OpenPGP tool's pipes, the
// log, the event loops), and at most `ceiling`; at least 1. The reserve is a
// quarter of the limit, at least 64 and at most 1024.
std::size_t ConnectionBoundFor(std::size_t descriptors, std::size_t ceiling);

// Looks at a request whose header was read (no body yet: `body`, `form` and
// `files` are empty) and answers true to let it go on; false refuses it with
// the response it wrote. Runs on an I/O thread: it must not block.
using AdmissionCheck = std::function<bool(const Request&, Response&)>;

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port chosen by the system
    // A new connection's wait for its first byte (see the time limits above).
    std::chrono::milliseconds idleLimit{30000};
    // The whole of a request header.
    std::chrono::milliseconds headerLimit{5000};
    // The slowest a body or an answer may move, in bytes per second.
    std::size_t minTransferRate = 1u << 20;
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
