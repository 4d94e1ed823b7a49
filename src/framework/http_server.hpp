#pragma once
// The local HTTP server: plain HTTP/1.1 on one address, with keep-alive.
//
// Design. One event loop (an Asio io_context) is shared by every connection
// and run by a small fixed set of I/O threads (two); the I/O threads only
// accept, read, parse and write, they never run a handler. Handlers may block
// for minutes (cloud calls, SMTP), so each parsed request is handed to a
// worker thread; a slow handler never holds up another connection's
// request. A worker that has answered keeps the connection for a couple of
// milliseconds: when the next request is already there, has no body and is
// of the same kind (below), it serves it at once (a busy keep-alive client
// costs no hand-over per request); otherwise the connection goes back to the
// event loop. Sockets are non-blocking, so a worker never waits on a slow
// client.
//
// Two kinds of requests. The admission check looks at each request's header
// before its body is read: it may refuse it there (a request that needs a
// sign-in and proves none is answered without a byte of its body read), and
// it says whether the header proved a sign-in. What the server holds for
// requests (handlers, body memory) is shared out so that the user's own
// requests always find some: the anonymous ones together may hold only a
// share of each bound (SharedBound, http_bounds.hpp), and room that comes
// free goes to signed-in requests first.
//
// Handlers. At most maxHandlers run at once, the anonymous ones at most
// anonymousHandlers of them, so that threads and the descriptors a handler
// uses (the OpenPGP tool's pipes, the database, mail and cloud connections)
// stay bounded whatever clients do; HandlerBoundFor keeps them well inside
// the descriptor reserve. A whole request waits for a handler of its kind in
// line (signed-in ones first) for at most headerLimit; past that it is
// answered 503. The user's own requests are few at once (a browser opens a
// handful of connections to a host), so the signed-in share leaves room for
// them even while some run for minutes (an SMTP send, a cloud call); what
// the anonymous share leaves waiting is another local user's, or a page's
// own before its sign-in. Websocket callbacks run on a few threads of their
// own and count against neither.
//
// Bodies. A body beyond kMaxHeaderBytes is read only once it has room in the
// bodies' bound: bodyMemory bytes held at once by all requests, the
// anonymous ones at most anonymousBodyMemory. It asks for its announced size
// (a chunked body asks in steps as it grows, and is answered 503 when a step
// has no room); until it has room nothing of it is read (no leave to send it
// either), and it waits for room at most headerLimit before it is answered
// 503. A gzip body takes room for what it may decode to as well
// (InflationLimit: a ratio of its size, within kMaxBodyBytes; beyond that
// 413). The room is held until the answer is written. Smaller bodies need no
// room: every connection may hold that much of an unfinished header anyway,
// which the connection bound bounds.
//
// Connections. At most maxConnections connections are open at once,
// websockets and idle keep-alive connections included. The bound follows the
// process's descriptor limit (ConnectionBoundFor), which start-up raises to
// the hard limit first (RaiseDescriptorLimit). When the bound is reached and
// another client is waiting to connect, one open connection is closed to make
// room for it:
//   - first the one that has waited longest without a request: it has not
//     sent a byte yet, or its header is still coming, or it is kept alive
//     between requests, or it is closing after a refusal; one whose socket
//     already holds a whole header (a request about to be read) is passed
//     over;
//   - when none of those is left, a connection whose body is coming or
//     waits for room: the slowest first (bytes a second since its body
//     began; of equally slow ones, such as those that have sent nothing of
//     it yet, the one whose body began first).
// A connection whose request is whole (in line for a handler or in one),
// whose answer is being written, or that is a websocket is never closed for
// room; while every open connection is of these, a new client waits in the
// listen queue until one ends or becomes one that may be closed. When the
// process runs out of descriptors below the bound, a connection is closed in
// the same way; with none to close, a waiting client is answered 503 and
// closed (one descriptor is kept in reserve for that). When no worker thread
// can be made the request is answered 503. Nothing of this ends the process.
//
// Per request: the header (at most kMaxHeaderBytes, else 431) is read first and
// shown to the admission check; then the body (up to kMaxBodyBytes, else 413,
// announced larger: at once; gzip bodies decoded, forms parsed); a malformed
// request, two Host fields or a NUL in the path answer 400; every refusal
// closes the connection after its answer. "Expect: 100-continue" gets leave
// to send the body after admission and once the body has room.
//
// Time limits, each a total that a trickle of bytes does not extend:
//   - a new connection sends its first byte within idleLimit;
//   - a request header arrives whole within headerLimit, counted from the
//     connection's first byte, or on keep-alive from the end of the previous
//     answer (so a keep-alive connection stays idle at most that long);
//   - a body of n bytes (the announced length; a chunked one counts as
//     kMaxBodyBytes) arrives within headerLimit + n / minTransferRate from the
//     moment it has room, and an answer of n bytes is written within the same;
//   - a whole request waits for a handler, and a body for room, at most
//     headerLimit;
//   - a refused client is read and dropped for at most two seconds.
// A connection past its limit is ended. A handler has no time limit. Websocket
// connections are not reaped; their callbacks run one at a time on a worker
// thread.
//
// Stop. An orderly stop takes no new connection and no new request: requests
// whose handler runs finish, and their answers are written (the connection
// then closes), within the caller's deadline (WaitStopped); requests in line
// for a handler are answered 503, since they never ran; everything else
// (idle connections, headers and bodies still coming, websockets) is shut
// down at once. The wire library stays inside http_server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http.hpp"

namespace framework {

// The largest request header block the server reads.
inline constexpr std::size_t kMaxHeaderBytes = 64u * 1024u;
// The default ceiling on open connections; the descriptor limit may set a
// lower bound (ConnectionBoundFor). Each connection may hold up to
// kMaxHeaderBytes of an unfinished header, so this also bounds that memory.
inline constexpr std::size_t kDefaultMaxConnections = 16384;
// The default handler bound (see HandlerBoundFor), and the anonymous
// requests' share of it: a quarter.
inline constexpr std::size_t kDefaultMaxHandlers = 32;
inline constexpr std::size_t kDefaultAnonymousHandlers = kDefaultMaxHandlers / 4;
// The default bound on request bodies held in memory at once, and the
// anonymous requests' share: one body of the largest size.
inline constexpr std::size_t kDefaultBodyMemory = 256u * 1024u * 1024u;
inline constexpr std::size_t kDefaultAnonymousBodyMemory = kMaxBodyBytes;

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
// The handler bound of such a process: an eighth of that reserve (so at
// least 8), at most kDefaultMaxHandlers, so that the handlers at work, each with a
// few descriptors of its own (a database connection, a tool run's pipes, a
// mail or cloud connection), leave most of the reserve to the program's own
// work.
std::size_t HandlerBoundFor(std::size_t descriptors);

// Looks at a request whose header was read (no body yet: `body`, `form` and
// `files` are empty) and says what it is: Refused, with the response it
// wrote, or the kind it goes on as. Runs on an I/O thread: it must not block.
using AdmissionCheck = std::function<Admission(const Request&, Response&)>;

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
    // Handlers that run at once, and the anonymous requests' share of them.
    std::size_t maxHandlers = kDefaultMaxHandlers;
    std::size_t anonymousHandlers = kDefaultAnonymousHandlers;
    // Bytes of request bodies held in memory at once, and the anonymous
    // requests' share of them.
    std::size_t bodyMemory = kDefaultBodyMemory;
    std::size_t anonymousBodyMemory = kDefaultAnonymousBodyMemory;
    // Threads that run the event loop; 0: two, or one on a one-core machine.
    std::size_t ioThreads = 0;
    AdmissionCheck admit;  // none: every request goes on as an anonymous one
    // The time limits and the speed of bodies are counted on this clock;
    // none: the steady clock. A test's fake clock moves only when the test
    // moves it.
    std::shared_ptr<const Clock> clock;
};

using RequestHandler = std::function<void(Request&, Response&)>;

class HttpServer {
public:
    HttpServer(ServerOptions options, RequestHandler handler);
    // Stops the server and waits until every connection has ended.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; an error when the address or port cannot be bound,
    // or the connection bound, the handler bound or its anonymous share is 0.
    Status Listen();
    // The bound port (after Listen).
    uint16_t Port() const;
    // Serves connections until Stop; call after Listen. Returns once every
    // connection has ended, no handler runs any more and every thread of the
    // server (I/O and workers) has been joined.
    void Serve();
    // Begins the orderly stop described above and returns without waiting:
    // Serve returns once the handlers under way have answered and their
    // answers are written. Safe from any thread, also more than once.
    void Stop();
    // Waits up to `bound` until Serve has returned (at once when it is not
    // running); true when it has. For a shutdown with a time limit: a
    // handler that blocks longer keeps Serve (and its thread) running.
    bool WaitStopped(std::chrono::milliseconds bound) const;
    // Connections currently open (for tests and diagnostics).
    size_t OpenConnections() const;
    // Requests waiting in line for a handler or for room for their body (for
    // tests and diagnostics).
    size_t WaitingRequests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace framework
