// The only translation unit of the program that includes Boost.Beast/Asio.
#include "framework/http_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/http_bounds.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "framework/worker_pool.hpp"

namespace framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The threads that run handlers are made as requests come, up to the
// handler bound; those beyond the first kWorkersKept end after kWorkerIdle
// without a request.
constexpr size_t kWorkersKept = 8;
constexpr std::chrono::seconds kWorkerIdle{10};
// Websocket callbacks run on threads of their own, at most this many at once
// (a websocket holds none while it waits for a frame).
constexpr size_t kWebSocketWorkers = 8;
// After a refusal the server reads and drops at most this much of what the
// client still sends (so that closing does not reset the connection before
// the client has read the answer), for at most kLingerTime.
constexpr size_t kLingerBytes = 1u << 20;
constexpr int64_t kLingerMs = 2000;
// What one read of such a drain takes at most: every refused connection may
// be draining at once, so each holds little.
constexpr size_t kDrainChunk = 4096;
// A connection's read buffer above this size is given back between requests.
constexpr size_t kKeptBufferBytes = 64u * 1024u;
// How long a worker that has answered waits for the connection's next request
// before it hands the connection back to the event loop: a client that
// keeps a connection busy keeps its worker, without a hand-over per request.
constexpr std::chrono::milliseconds kStay{2};
// A body up to this size needs no room in the bodies' bound: every
// connection may hold that much of an unfinished header anyway.
constexpr size_t kSmallBody = kMaxHeaderBytes;
// A chunked body, whose size is not announced, takes room in steps of this
// as it grows; a read brings at most kReadPiece.
constexpr size_t kChunkStep = 1u << 20;
constexpr size_t kReadPiece = 64u * 1024u;
// At most this many sockets are peeked at for a whole header waiting in
// them, each time room is made.
constexpr int kMostPeeks = 16;
// Clients taken from the listen queue at once, each time one is accepted.
constexpr int kAcceptBatch = 64;
// A burst of at least this many connections open at once, once over, has
// its memory given back.
constexpr size_t kBurst = 1024;

// Where a connection stands; read under the server's lock to choose what to
// close for room and what to end at a stop.
enum class Phase {
    Waiting,   // no byte yet, its header coming, idle between requests, or lingering after a refusal
    BodyWait,  // header admitted, waiting for room for its body
    Body,      // its body coming
    Queued,    // a whole request, waiting for a handler
    Handling,  // its request in a handler, or its answer being written
    WebSocket,
};

// The result of a websocket frame write: set once, and "websocket closed"
// when the write never ran (the connection or the server ended first).
struct PendingWrite {
    std::promise<Status> promise;
    bool done = false;
    void Set(Status status) {
        if (done) return;
        done = true;
        promise.set_value(std::move(status));
    }
    ~PendingWrite() { Set(Fail("websocket closed")); }
};

class Connection;

}  // namespace

// Everything of the server but its public face; connections refer to it and
// it outlives them (Serve returns only once every connection has ended).
class ServerCore {
public:
    ServerOptions options;
    RequestHandler handler;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    // The acceptor, the timers and the steps of Stop that touch them run on
    // one strand.
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
    tcp::acceptor acceptor{acceptStrand};
    asio::steady_timer acceptRetry{acceptStrand};
    asio::steady_timer reaper{acceptStrand};
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<WorkerPool> webSocketWorkers;
    // The handlers that run at once, and the bodies held in memory at once.
    std::unique_ptr<SharedBound> handlers;
    std::unique_ptr<SharedBound> bodies;
    uint16_t port = 0;
    tcp protocol = tcp::v4();  // the listener's
    int reserveFd = -1;        // given up to accept (and refuse) one client when out of descriptors
    bool shedding = false;

    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;  // guards connections, acceptPaused, evicting, serving, work
    std::condition_variable changed;
    std::list<Connection*> connections;
    // The most connections open at once since memory was last given back.
    size_t mostOpen = 0;
    bool acceptPaused = false;
    // Connections closed to make room that have not ended yet.
    size_t evicting = 0;
    bool serving = false;
    // A client waits at the bound and no open connection could be closed for
    // it: the next connection to start waiting for a request looks again.
    std::atomic<bool> roomWanted{false};
    // Tells the completion of a superseded wait for a client from the
    // current one (acceptStrand only).
    uint64_t clientWait = 0;

    ~ServerCore() {
        if (reserveFd >= 0) ::close(reserveFd);
    }

    Status Listen();
    void Serve();
    void Stop();
    void WaitServed() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !serving; });
    }
    bool WaitServed(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return !serving; });
    }

    // Registry of open connections: Connection's constructor and Release.
    std::list<Connection*>::iterator Register(Connection* c) {
        std::lock_guard lock(mutex);
        connections.push_back(c);
        mostOpen = std::max(mostOpen, connections.size());
        return std::prev(connections.end());
    }
    void Unregister(std::list<Connection*>::iterator where);
    // Milliseconds on the server's clock: the steady clock, or the test's.
    int64_t NowMs() const {
        if (!options.clock) return SteadyMs();
        return std::chrono::duration_cast<std::chrono::milliseconds>(options.clock->Now().time_since_epoch()).count();
    }
    void Arm(std::atomic<int64_t>& deadline) const { deadline = NowMs() + options.idleLimit.count(); }
    // The time a body or an answer of `bytes` may take, in milliseconds.
    int64_t TransferMs(size_t bytes) const {
        return options.headerLimit.count() +
               static_cast<int64_t>(bytes / std::max<size_t>(options.minTransferRate, 1) * 1000 +
                                    bytes % std::max<size_t>(options.minTransferRate, 1) * 1000 /
                                        std::max<size_t>(options.minTransferRate, 1));
    }
    // Called by a connection that has just started waiting for a request.
    void NoteWaiting() {
        if (roomWanted.load() && roomWanted.exchange(false)) asio::post(acceptStrand, [this] { AwaitClient(); });
    }

private:
    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    // Makes a connection of an accepted socket; false when that reached the
    // bound (accepting pauses).
    bool Take(tcp::socket socket);
    void AcceptLater(std::chrono::milliseconds wait);
    void AwaitClient();
    void MakeRoom(uint64_t wait);
    bool EvictLocked();
    void RefuseOneWaiting();
    void ScheduleReap();
    void Reap();
    void RunLoop();
    void EndLocked();
};

namespace {

bool IsHttpError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// What follows a written answer.
enum class After { Read, Close, Linger };

// One accepted connection: HTTP requests one after another, and possibly a
// websocket at the end. While it speaks HTTP it has at most one operation
// under way, and its handler runs on a worker between a read and the next
// read, so one side touches it at a time; as a websocket its handlers run on
// a strand, and its callbacks on the workers.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServerCore& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
        fd = socket_.native_handle();
        where_ = server_.Register(this);
    }
    ~Connection() { Release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A new connection: its first byte is awaited for the idle limit, then
    // its header for the header limit.
    void Start() {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        int64_t now = server_.NowMs();
        Waiting(now);
        // Most clients send their request with the connection: it is read at
        // once, without a round through the event loop.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) {
            headerDue_ = now + server_.options.headerLimit.count();
            return ReadHeader();
        }
        deadline = now + server_.options.idleLimit.count();
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->Disarm();
            if (ec) return self->Close();
            self->headerDue_ = self->server_.NowMs() + self->server_.options.headerLimit.count();
            self->ReadHeader();
        });
    }

    // Read by the reaper, Stop and the eviction under the server's lock.
    int fd = -1;
    std::atomic<int64_t> deadline{0};
    std::atomic<Phase> phase{Phase::Waiting};
    // When the connection started waiting for a request; 0 while it has one.
    std::atomic<int64_t> waitRank{0};
    // Since when its body is coming (or waits for room), and how much of it
    // has come: its speed.
    std::atomic<int64_t> bodyStart{0};
    std::atomic<uint64_t> bodyBytes{0};
    // The wait for room for its body (SharedBound::Cancel).
    std::atomic<uint64_t> waitId{0};
    bool evicted = false;  // under the server's lock

    // Websocket side, called through the handlers' WebSocket object.
    void PostWrite(std::string text, std::shared_ptr<PendingWrite> pending) {
        asio::post(ws_->get_executor(),
                   [self = shared_from_this(), text = std::move(text), pending = std::move(pending)]() mutable {
                       self->Enqueue(std::move(text), std::move(pending));
                   });
    }
    void PostClose() {
        asio::post(ws_->get_executor(), [self = shared_from_this()] {
            if (self->closeSent_ || self->finished_) return;
            self->closeSent_ = true;
            // Before the handshake the close follows it (OnAccepted).
            if (self->open_) self->ws_->async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }
    // Ends the connection at once: a closing handshake would queue behind a
    // write that is stuck, so the socket itself is shut down; the pending
    // write and read then fail.
    void PostAbort() {
        asio::post(ws_->get_executor(), [self = shared_from_this()] {
            self->closeSent_ = true;
            beast::error_code ignored;
            self->Socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

private:
    tcp::socket& Socket() { return ws_ ? ws_->next_layer() : socket_; }
    void Arm() { server_.Arm(deadline); }
    void Disarm() { deadline = 0; }
    // Waiting for a request since `since`: a connection that may make room.
    void Waiting(int64_t since) {
        waitRank = since;
        server_.NoteWaiting();
    }
    // A request is complete (or the connection became a websocket).
    void Busy() { waitRank = 0; }

    // Takes the connection out of the registry (before its descriptor is
    // closed, so the reaper never shuts down a reused descriptor) and gives
    // back the room its body held.
    void Release() {
        if (released_) return;
        released_ = true;
        GiveBackRoom();
        server_.Unregister(where_);
    }

    void Close() {
        Disarm();
        Release();
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Socket().close(ignored);
    }

    // ---- HTTP ----
    //
    // The socket is non-blocking. A worker that has answered a request keeps
    // the connection for the next one while that arrives within kStay, can
    // be read at once, has no body, is of the kind of the worker's handler
    // slot and no other request waits for a handler; otherwise (and on the
    // I/O threads) reads and writes are asynchronous and their completions
    // come on an I/O thread.

    void NewRequest() {
        request_ = Request();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        parser_->body_limit(kMaxBodyBytes);
    }

    void ReadHeader() {
        if (server_.stopping) return Close();
        NewRequest();
        AwaitHeader();
    }

    // Reads (the rest of) the header asynchronously, until headerDue_.
    void AwaitHeader() {
        deadline = headerDue_;
        bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->Disarm();
            if (ec) return self->Failed(ec);
            self->HeaderDone();
        });
    }

    // The header is read: the request is refused, or its body is read, or
    // it waits for a handler.
    void HeaderDone() {
        switch (Examine()) {
        case Next::Answered: return;
        case Next::Body: return BeginBody();
        case Next::Handler: return Dispatch();
        }
    }

    void Failed(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return Refuse(413, "Request Entity Too Large");
        if (!IsHttpError(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
            return Close();
        Refuse(400, "Bad Request");
    }

    enum class Next { Answered, Body, Handler };

    // Fills the request from its header and runs the checks: the request is
    // refused (answered), or has a body to read, or is whole.
    Next Examine() {
        auto& raw = parser_->get();
        request_.method = std::string(raw.method_string());
        request_.target = std::string(raw.target());
        int hosts = 0;
        for (const auto& field : raw) {
            if (field.name() == bhttp::field::host) ++hosts;
            request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
        }
        request_.webSocketUpgrade = websocket::is_upgrade(raw);
        keepAlive_ = raw.keep_alive();
        version_ = raw.version();
        ParseTarget(request_);
        // Which Host counts would be a guess, and a NUL cuts names short
        // further in.
        if (hosts > 1 || request_.path.find('\0') != std::string::npos) {
            Refuse(400, "Bad Request");
            return Next::Answered;
        }
        kind_ = Admission::Anonymous;
        if (server_.options.admit) {
            Response refusal;
            kind_ = server_.options.admit(request_, refusal);
            if (kind_ == Admission::Refused) {
                Answer(std::move(refusal), After::Linger);
                return Next::Answered;
            }
        }
        if (parser_->is_done()) return Next::Handler;
        auto length = parser_->content_length();
        if (length && *length > kMaxBodyBytes) {
            Refuse(413, "Request Entity Too Large");
            return Next::Answered;
        }
        return Next::Body;
    }

    // A body is to come. Beyond kSmallBody it needs room in the bodies'
    // bound first (its announced size; a chunked one takes room as it
    // grows): until it has that, nothing of it is read.
    void BeginBody() {
        int64_t now = server_.NowMs();
        bodyBytes = 0;
        bodyStart = now;
        waitId = 0;
        phase = Phase::BodyWait;
        // From here on it may be closed to make room.
        server_.NoteWaiting();
        auto length = parser_->content_length();
        const size_t need = length ? static_cast<size_t>(*length) : 0;
        if (need > kSmallBody) {
            auto granted = [self = shared_from_this(), need](bool taken) {
                asio::post(self->socket_.get_executor(), [self, need, taken] {
                    if (!taken) return self->Unavailable();
                    self->Hold(need);
                    self->BodyAdmitted();
                });
            };
            switch (server_.bodies->Take(kind_, need, now + server_.options.headerLimit.count(), std::move(granted),
                                         &waitId)) {
            case SharedBound::Outcome::Waiting: return;
            case SharedBound::Outcome::Never: return Unavailable();
            case SharedBound::Outcome::Taken: Hold(need); break;
            }
        }
        BodyAdmitted();
    }

    void Hold(size_t bytes) {
        held_ += bytes;
        heldKind_ = kind_;
    }

    // Gives back the room the request's body took (once it is gone).
    void GiveBackRoom() {
        if (held_ == 0) return;
        server_.bodies->Give(heldKind_, held_);
        held_ = 0;
    }

    // The body may come: its time follows its announced size.
    void BodyAdmitted() {
        if (server_.stopping) return Close();
        phase = Phase::Body;
        int64_t now = server_.NowMs();
        bodyStart = now;
        auto length = parser_->content_length();
        bodyDue_ = now + server_.TransferMs(length ? static_cast<size_t>(*length) : kMaxBodyBytes);
        if (parser_->get()[bhttp::field::expect] == "100-continue") {
            // The client waits for leave to send its body.
            continue_ = {bhttp::status::continue_, version_};
            deadline = bodyDue_;
            bhttp::async_write(socket_, continue_, [self = shared_from_this()](beast::error_code ec, size_t) {
                self->Disarm();
                if (ec) return self->Close();
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    // Reads the body piece by piece (its speed counts when room is made),
    // then hands the request on.
    void ReadBody() {
        if (parser_->is_done()) return Dispatch();
        if (!parser_->content_length() && parser_->get().body().size() + kReadPiece > kSmallBody + held_) {
            if (!server_.bodies->TryTake(kind_, kChunkStep)) return Unavailable();
            Hold(kChunkStep);
        }
        deadline = bodyDue_;
        bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->Disarm();
            self->bodyBytes += n;
            if (ec) return self->Failed(ec);
            self->ReadBody();
        });
    }

    // The request is whole: it runs once a handler slot of its kind is free,
    // waiting for one at most the header limit; past that it is answered 503.
    void Dispatch() {
        Busy();
        phase = Phase::Queued;
        auto granted = [self = shared_from_this()](bool taken) {
            if (taken) return self->RunHandler();
            asio::post(self->socket_.get_executor(), [self] { self->Unavailable(); });
        };
        switch (server_.handlers->Take(kind_, 1, server_.NowMs() + server_.options.headerLimit.count(),
                                       std::move(granted))) {
        case SharedBound::Outcome::Waiting: return;
        case SharedBound::Outcome::Never: return Unavailable();
        case SharedBound::Outcome::Taken: return RunHandler();
        }
    }

    // Holds a handler slot of the request's kind: a worker serves it.
    void RunHandler() {
        phase = Phase::Handling;
        const Admission slot = kind_;
        if (server_.workers->Run([self = shared_from_this(), slot] { self->Work(slot); })) return;
        server_.handlers->Give(slot, 1);
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Unavailable(); });
    }

    // No room or no handler for the request in time, or the server stops:
    // 503, then the connection closes.
    void Unavailable() {
        if (server_.stopping && phase.load() != Phase::Queued) return Close();
        Refuse(503, "Service Unavailable");
    }

    // On a worker holding a handler slot of kind `slot`: serves the request
    // read, and the next ones while they come quickly and fit the slot; then
    // gives the slot back.
    void Work(Admission slot) {
        do {
            request_.body = std::move(parser_->get().body());
            if (!Serve()) break;
        } while (NextRequestHere(slot));
        server_.handlers->Give(slot, 1);
    }

    // Runs the handler and answers. True when the answer is written and the
    // connection waits for its next request.
    bool Serve() {
        Busy();
        phase = Phase::Handling;
        bool bad = false;
        if (EqualsNoCase(request_.headers.Get("Content-Encoding"), "gzip") && !request_.body.empty()) {
            // What the body decodes to needs room of its own.
            const size_t limit = InflationLimit(request_.body.size());
            if (!server_.bodies->TryTake(kind_, limit)) {
                Refuse(503, "Service Unavailable");
                return false;
            }
            Hold(limit);
            auto decoded = DecodeGzip(request_.body, limit);
            if (!decoded && decoded.error().Is(ErrorKind::TooLarge)) {
                Refuse(413, "Request Entity Too Large");
                return false;
            }
            bad = !decoded.has_value();
        }
        if (!bad) bad = !ParseBody(request_).has_value();
        if (bad) {
            Refuse(400, "Bad Request");
            return false;
        }
        Response response;
        try {
            server_.handler(request_, response);
        } catch (const std::exception& e) {
            logs::CountedError("request handling failed:", request_.path, e.what());
            response = Response();
            response.Text(500, "Internal Server Error");
        }
        if (response.webSocket) {
            if (request_.webSocketUpgrade) {
                UpgradeToWebSocket(std::move(response));
                return false;
            }
            response = Response();
            response.Text(400, "Bad Request");
        }
        return Answer(std::move(response), keepAlive_ ? After::Read : After::Close);
    }

    // On a worker, after an answer: reads the next request when it arrives
    // within kStay. True when a whole request without a body was read whose
    // kind fits the worker's slot; otherwise the connection went on by
    // itself (back to the I/O threads, in line for a handler, or answered
    // and closed).
    bool NextRequestHere(Admission slot) {
        if (server_.stopping) {
            Close();
            return false;
        }
        NewRequest();
        // Others wait for a handler: this connection takes its turn in line
        // behind them instead of keeping the slot.
        if (server_.handlers->Waiting() > 0) {
            AwaitHeader();
            return false;
        }
        if (buffer_.size() == 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kStay.count())) <= 0) {
                AwaitHeader();
                return false;
            }
        }
        beast::error_code ec;
        bhttp::read_header(socket_, buffer_, *parser_, ec);
        if (ec == asio::error::would_block) {
            AwaitHeader();
            return false;
        }
        if (ec) {
            Failed(ec);
            return false;
        }
        switch (Examine()) {
        case Next::Answered: return false;
        case Next::Body: BeginBody(); return false;
        case Next::Handler:
            if (kind_ == slot) {
                Busy();
                phase = Phase::Handling;
                return true;
            }
            Dispatch();
            return false;
        }
        return false;
    }

    void Refuse(int status, std::string text) {
        Response r;
        r.Text(status, std::move(text));
        Answer(std::move(r), After::Linger);
    }

    // Writes the answer, as far as the socket takes it at once, then goes
    // on asynchronously. True when it was written whole and the connection
    // is to read its next request (the caller reads it).
    bool Answer(Response response, After after) {
        // A stopping server reads no more requests, and lingers for none.
        if (after != After::Close && server_.stopping) after = After::Close;
        phase = Phase::Handling;
        Busy();
        res_ = {};
        res_.version(version_);
        res_.result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers.Items()) res_.insert(name, value);
        res_.keep_alive(after == After::Read);
        if (request_.method == "HEAD") {
            res_.content_length(response.body.size());
        } else {
            res_.body() = std::move(response.body);
            res_.prepare_payload();
        }
        writer_.emplace(res_);
        beast::error_code ec;
        bhttp::write(socket_, *writer_, ec);
        if (ec == asio::error::would_block) {
            deadline = server_.NowMs() + server_.TransferMs(res_.body().size());
            bhttp::async_write(socket_, *writer_, [self = shared_from_this(), after](beast::error_code wec, size_t) {
                self->Disarm();
                if (self->Written(wec, after)) self->ReadHeader();
            });
            return false;
        }
        return Written(ec, after);
    }

    // True when the connection is to read its next request.
    bool Written(beast::error_code ec, After after) {
        // An idle connection keeps no large request or answer.
        writer_.reset();
        res_ = {};
        request_ = Request();
        parser_.reset();
        GiveBackRoom();
        if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
        if (ec || after == After::Close) {
            Close();
            return false;
        }
        if (after == After::Linger) {
            Linger();
            return false;
        }
        // Keep-alive: the next header is due within the header limit from
        // here, and meanwhile the connection may make room.
        int64_t now = server_.NowMs();
        headerDue_ = now + server_.options.headerLimit.count();
        phase = Phase::Waiting;
        Waiting(now);
        return true;
    }

    // After a refusal: no more answers; what the client still sends is read
    // and dropped for a short while, then the connection closes.
    void Linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        // What was read of the refused request is not needed any more.
        buffer_.clear();
        buffer_.shrink_to_fit();
        int64_t now = server_.NowMs();
        deadline = now + std::min<int64_t>(kLingerMs, server_.options.idleLimit.count());
        phase = Phase::Waiting;
        Waiting(now);
        Drain();
    }
    void Drain() {
        socket_.async_read_some(buffer_.prepare(kDrainChunk),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kLingerBytes) return self->Close();
                                    self->Drain();
                                });
    }

    // ---- websocket ----

    // On a worker. From here on the connection has a read and a write under
    // way at once, so its handlers run on a strand of their own: the socket
    // moves onto one.
    void UpgradeToWebSocket(Response response) {
        beast::error_code ec;
        auto protocol = socket_.local_endpoint(ec).protocol();
        tcp::socket onStrand(asio::make_strand(server_.ioc));
        if (!ec) onStrand.assign(protocol, socket_.release(ec), ec);
        if (ec) return Close();
        ws_.emplace(std::move(onStrand));
        phase = Phase::WebSocket;
        asio::post(ws_->get_executor(),
                   [self = shared_from_this(), response = std::move(response)] { self->AcceptWebSocket(response); });
    }

    void AcceptWebSocket(const Response& response) {
        Headers extra = response.headers;
        ws_->set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
            for (const auto& [name, value] : extra.Items()) res.set(name, value);
        }));
        handlers_ = response.webSocket;
        parser_->get().body().clear();
        OpenThenAccept();
    }

    // The open handler runs before the handshake's answer is sent: once the
    // client holds an open websocket, whatever the handler set up for it (a
    // subscription to events) is in place, and frames the handler or others
    // write meanwhile wait in order until the handshake is done.
    void OpenThenAccept();

    void Accept() {
        Arm();
        ws_->async_accept(parser_->get(), [self = shared_from_this()](beast::error_code ec) {
            self->Disarm();
            self->OnAccepted(ec);
        });
    }

    void OnAccepted(beast::error_code ec) {
        if (ec) {
            // The handlers heard of the open: they hear of the end too.
            failed_ = true;
            FailWrites();
            return WebSocketEnded();
        }
        open_ = true;
        if (closeSent_)
            ws_->async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
        if (!writes_.empty()) WriteNext();
        ReadFrame();
    }

    // Runs a websocket callback on a worker; a callback that throws is logged.
    template <class F>
    void Callback(const char* which, F&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            logs::Error("websocket", which, "handler failed:", e.what());
        }
    }

    void ReadFrame() {
        reading_ = true;
        ws_->async_read(frames_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnFrame(ec); });
    }

    void OnFrame(beast::error_code ec) {
        reading_ = false;
        if (ec) return WebSocketEnded();
        std::string text = beast::buffers_to_string(frames_.data());
        frames_.consume(frames_.size());
        if (!handlers_->onMessage) return ReadFrame();
        bool taken = server_.webSocketWorkers->Run([self = shared_from_this(), text = std::move(text)] {
            self->Callback("message", [&] { self->handlers_->onMessage(self->facade_, text); });
            asio::post(self->ws_->get_executor(), [self] { self->ReadFrame(); });
        });
        if (!taken) WebSocketEnded();
    }

    void Enqueue(std::string text, std::shared_ptr<PendingWrite> pending) {
        if (!ws_ || closeSent_ || failed_ || ended_) return pending->Set(Fail("websocket closed"));
        writes_.emplace_back(std::move(text), std::move(pending));
        if (writes_.size() == 1 && open_) WriteNext();
    }

    void WriteNext() {
        ws_->text(true);
        ws_->async_write(asio::buffer(writes_.front().first),
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); });
    }

    void OnWritten(beast::error_code ec) {
        auto done = std::move(writes_.front().second);
        writes_.pop_front();
        if (ec) {
            failed_ = true;
            done->Set(Fail("websocket write failed: " + ec.message()));
            FailWrites();
            beast::error_code ignored;
            Socket().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            done->Set(Status{});
            if (!writes_.empty()) WriteNext();
        }
        if (ended_ && writes_.empty() && !reading_) Finish();
    }

    void FailWrites() {
        while (!writes_.empty()) {
            writes_.front().second->Set(Fail("websocket closed"));
            writes_.pop_front();
        }
    }

    // The read side ended (the peer closed, Close or Abort, or Stop): once the
    // write under way is done too, the handlers hear of it.
    void WebSocketEnded() {
        ended_ = true;
        if (writes_.size() > 1) {
            auto current = std::move(writes_.front());
            writes_.pop_front();
            FailWrites();
            writes_.push_back(std::move(current));
        }
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (writes_.empty()) Finish();
    }

    void Finish() {
        if (finished_) return;
        finished_ = true;
        bool taken = server_.webSocketWorkers->Run([self = shared_from_this()] {
            if (self->handlers_->onClose) self->Callback("close", [&] { self->handlers_->onClose(self->facade_); });
            asio::post(self->ws_->get_executor(), [self] { self->Close(); });
        });
        if (!taken) {
            logs::Error("http server: websocket closed without its close handler");
            Close();
        }
    }

    ServerCore& server_;
    tcp::socket socket_;
    std::list<Connection*>::iterator where_;
    bool released_ = false;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Request request_;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    int64_t headerDue_ = 0;  // the whole header is due by then
    int64_t bodyDue_ = 0;    // and the whole body by then
    bhttp::response<bhttp::string_body> res_;
    std::optional<bhttp::response_serializer<bhttp::string_body>> writer_;
    bhttp::response<bhttp::empty_body> continue_;
    size_t drained_ = 0;
    // The kind of the request under way, and the room its body holds in the
    // bodies' bound (taken for heldKind_).
    Admission kind_ = Admission::Anonymous;
    size_t held_ = 0;
    Admission heldKind_ = Admission::Anonymous;

    // Websocket state; touched on the strand only.
    std::optional<websocket::stream<tcp::socket>> ws_;
    std::shared_ptr<WebSocketHandlers> handlers_;
    std::shared_ptr<WebSocket> facade_;
    beast::flat_buffer frames_;
    std::deque<std::pair<std::string, std::shared_ptr<PendingWrite>>> writes_;
    bool reading_ = false;
    bool open_ = false;  // the handshake's answer is sent
    bool closeSent_ = false;
    bool failed_ = false;
    bool ended_ = false;
    bool finished_ = false;
};

// What the websocket handlers hold: it does not keep the connection open, so
// a handle kept after the end answers "websocket closed".
class BeastWebSocket : public WebSocket {
public:
    explicit BeastWebSocket(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}

    std::future<Status> WriteTextAsync(std::string text) override {
        auto pending = std::make_shared<PendingWrite>();
        auto result = pending->promise.get_future();
        if (auto c = conn_.lock()) c->PostWrite(std::move(text), std::move(pending));
        return result;
    }
    void Close() override {
        if (auto c = conn_.lock()) c->PostClose();
    }
    void Abort() override {
        if (auto c = conn_.lock()) c->PostAbort();
    }

private:
    std::weak_ptr<Connection> conn_;
};

void Connection::OpenThenAccept() {
    facade_ = std::make_shared<BeastWebSocket>(weak_from_this());
    if (!handlers_->onOpen) return Accept();
    bool taken = server_.webSocketWorkers->Run([self = shared_from_this()] {
        self->Callback("open", [&] { self->handlers_->onOpen(self->facade_); });
        asio::post(self->ws_->get_executor(), [self] { self->Accept(); });
    });
    if (!taken) Close();
}

}  // namespace

void ServerCore::Unregister(std::list<Connection*>::iterator where) {
    bool resume = false;
    {
        std::lock_guard lock(mutex);
        if ((*where)->evicted) --evicting;
        connections.erase(where);
        if (acceptPaused && !stopping && connections.size() < options.maxConnections) {
            acceptPaused = false;
            roomWanted = false;
            resume = true;
        }
        if (stopping && connections.empty()) EndLocked();
    }
    changed.notify_all();
    if (resume) asio::post(acceptStrand, [this] { Accept(); });
}

// The last connection of a stop has ended: the event loop runs out of work
// once its timers are gone (mutex held).
void ServerCore::EndLocked() {
    work.reset();
    asio::post(acceptStrand, [this] {
        reaper.cancel();
        acceptRetry.cancel();
    });
}

Status ServerCore::Listen() {
    if (options.maxConnections == 0) return Fail("listen: the connection bound must be at least 1");
    if (options.maxHandlers == 0 || options.anonymousHandlers == 0)
        return Fail("listen: the handler bound and the anonymous requests' share of it must be at least 1");
    beast::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return Fail("listen: bad address " + options.address);
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Asio opens and accepts sockets without close-on-exec: no child of the
    // program may hold the port (the child runner closes what slips through
    // between an accept and its fcntl).
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return Fail("listen tcp " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
    }
    port = acceptor.local_endpoint().port();
    protocol = endpoint.protocol();
    if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return {};
}

void ServerCore::Serve() {
    {
        std::lock_guard lock(mutex);
        serving = true;
    }
    if (!stopping && acceptor.is_open()) {
        asio::post(acceptStrand, [this] {
            Accept();
            ScheduleReap();
        });
    }
    size_t n = options.ioThreads ? options.ioThreads : (std::thread::hardware_concurrency() > 1 ? 2 : 1);
    std::vector<std::thread> more;
    for (size_t i = 1; i < n; ++i) {
        try {
            more.emplace_back([this] { RunLoop(); });
        } catch (const std::system_error& e) {
            logs::Error("http server: fewer I/O threads:", e.what());
            break;
        }
    }
    RunLoop();
    for (auto& t : more) t.join();
    workers->Stop();
    webSocketWorkers->Stop();
    {
        std::lock_guard lock(mutex);
        serving = false;
    }
    changed.notify_all();
}

void ServerCore::RunLoop() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            logs::Error("http server: event loop:", e.what());
        }
    }
}

void ServerCore::Stop() {
    if (stopping.exchange(true)) return;
    asio::post(acceptStrand, [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
    });
    // Requests in line for a handler are answered 503 (they never ran: the
    // client may send them again); bodies waiting for room end.
    handlers->Close();
    bodies->Close();
    std::lock_guard lock(mutex);
    for (auto* c : connections) {
        switch (c->phase.load()) {
        // Its handler finishes and its answer is written, then it closes
        // (the reaper still ends an answer that is not taken in time).
        case Phase::Handling:
        // Ended by the lines' close above.
        case Phase::Queued:
        case Phase::BodyWait: break;
        // No request under way, a body not read whole, a websocket.
        default: ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    if (connections.empty()) EndLocked();
}

void ServerCore::Accept() {
    // Connections get the plain executor: no strand of their own while they
    // speak HTTP.
    acceptor.async_accept(ioc.get_executor(),
                          [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
            if (!shedding)
                logs::CountedWarning(
                    "http server: out of descriptors; connections without a request make room, else "
                    "waiting clients are answered 503");
            shedding = true;
            {
                // A connection without a request makes room; accepting goes
                // on once it has ended.
                std::lock_guard lock(mutex);
                if (evicting > 0 || EvictLocked()) {
                    acceptPaused = true;
                    return;
                }
            }
            if (reserveFd < 0) return AcceptLater(std::chrono::milliseconds(50));
            RefuseOneWaiting();
            return Accept();
        }
        // A client that gave up before it was accepted: go on at once.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) return Accept();
        // Out of memory or buffers, or what else the system says: try again
        // shortly instead of spinning.
        logs::CountedWarning("http server: accept failed:", ec.message());
        return AcceptLater(std::chrono::milliseconds(50));
    }
    shedding = false;
    bool room = Take(std::move(socket));
    // The clients already waiting in the listen queue are taken up at once,
    // a batch at a time: a queue that is full drops new clients (they try
    // again only a second later), so it is kept short.
    for (int i = 1; room && i < kAcceptBatch; ++i) {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // None waits, or an error that the next accept reports.
        if (fd < 0) break;
        tcp::socket next(ioc);
        beast::error_code assigned;
        next.assign(protocol, fd, assigned);
        if (assigned) {
            ::close(fd);
            break;
        }
        room = Take(std::move(next));
    }
    // When full, the next client waits in the listen queue until one ends,
    // or until a connection without a request is closed for it.
    if (room) {
        Accept();
    } else {
        AwaitClient();
    }
}

bool ServerCore::Take(tcp::socket socket) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    bool full;
    {
        std::lock_guard lock(mutex);
        full = connections.size() >= options.maxConnections;
        if (full) acceptPaused = true;
    }
    conn->Start();
    return !full;
}

void ServerCore::AcceptLater(std::chrono::milliseconds wait) {
    acceptRetry.expires_after(wait);
    acceptRetry.async_wait([this](beast::error_code ec) {
        if (ec || stopping) return;
        Accept();
    });
}

// At the bound: waits until a client is in the listen queue, then makes room
// for it.
void ServerCore::AwaitClient() {
    {
        std::lock_guard lock(mutex);
        if (!acceptPaused || stopping) return;
    }
    uint64_t wait = ++clientWait;
    acceptor.async_wait(tcp::acceptor::wait_read, [this, wait](beast::error_code ec) {
        if (ec || stopping) return;
        MakeRoom(wait);
    });
}

// A client waits at the bound: closes the connection that has waited longest
// without a request; its end resumes accepting. With none, the next
// connection that starts waiting for a request looks again.
void ServerCore::MakeRoom(uint64_t wait) {
    bool resume = false;
    {
        std::lock_guard lock(mutex);
        // A wait that a later pause superseded, or accepting went on already.
        if (wait != clientWait || !acceptPaused || stopping) return;
        if (connections.size() < options.maxConnections) {
            acceptPaused = false;
            roomWanted = false;
            resume = true;
        } else if (evicting == 0) {
            // Asked for before the search, so that a connection that starts
            // waiting meanwhile is either found or sees the request.
            roomWanted = true;
            if (EvictLocked()) roomWanted = false;
        }
    }
    if (resume) Accept();
}

namespace {

// True when the socket holds a whole request header that was not read yet:
// a request the event loop is about to take up.
bool HeaderWaitsIn(int fd) {
    thread_local std::vector<char> peek(kMaxHeaderBytes);
    ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(peek.data(), static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

// Shuts down one connection to make room (mutex held); false when none may
// be closed. First the one that has waited longest without a request (no
// byte yet, a header still coming, idle, lingering after a refusal), passing
// over one whose socket already holds a whole header; then, when none is
// left, the body that comes slowest (bytes a second since it began; of
// equally slow ones, such as those none of whose bytes came yet, the one
// that began first). A request in line for a handler or in one, an answer
// being written and a websocket are never closed for room.
bool ServerCore::EvictLocked() {
    const int64_t now = NowMs();
    std::vector<Connection*> passed;
    Connection* victim = nullptr;
    const auto isPassed = [&](Connection* c) { return std::find(passed.begin(), passed.end(), c) != passed.end(); };
    for (int peeks = 0; !victim && peeks < kMostPeeks; ++peeks) {
        Connection* oldest = nullptr;
        int64_t oldestRank = 0;
        for (auto* c : connections) {
            int64_t rank = c->waitRank.load();
            if (rank == 0 || c->evicted || c->phase.load() != Phase::Waiting || isPassed(c)) continue;
            if (!oldest || rank < oldestRank) {
                oldest = c;
                oldestRank = rank;
            }
        }
        if (!oldest) break;
        if (HeaderWaitsIn(oldest->fd)) {
            passed.push_back(oldest);
        } else {
            victim = oldest;
        }
    }
    for (int tries = 0; !victim && tries < kMostPeeks; ++tries) {
        Connection* slowest = nullptr;
        double slowestRate = 0;
        int64_t slowestStart = 0;
        for (auto* c : connections) {
            Phase phase = c->phase.load();
            if (c->evicted || (phase != Phase::Body && phase != Phase::BodyWait) || isPassed(c)) continue;
            const int64_t start = c->bodyStart.load();
            const double rate =
                static_cast<double>(c->bodyBytes.load()) / static_cast<double>(std::max<int64_t>(1, now - start));
            if (!slowest || rate < slowestRate || (rate == slowestRate && start < slowestStart)) {
                slowest = c;
                slowestRate = rate;
                slowestStart = start;
            }
        }
        if (!slowest) break;
        // One waiting for room has no read to fail: its wait ends instead.
        // When that wait was just granted (or not begun), it is passed over.
        if (slowest->phase.load() == Phase::BodyWait && !bodies->Cancel(slowest->waitId.load())) {
            passed.push_back(slowest);
        } else {
            victim = slowest;
        }
    }
    if (!victim) return false;
    victim->evicted = true;
    ++evicting;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
}

// Frees the reserve descriptor, accepts one waiting client with it, answers
// 503 and closes, then takes the reserve back.
void ServerCore::RefuseOneWaiting() {
    ::close(reserveFd);
    reserveFd = -1;
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        char drop[4096];
        for (int i = 0; i < 16 && ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
        }
        static constexpr char kAnswer[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";
        (void)!::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ServerCore::ScheduleReap() {
    auto period = std::clamp<std::chrono::milliseconds>(std::min(options.idleLimit, options.headerLimit) / 4,
                                                        std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    reaper.expires_after(period);
    reaper.async_wait([this](beast::error_code ec) {
        if (ec) return;
        Reap();
        {
            // A stop ends the reaper with its last connection; until then
            // it still ends answers that are not taken in time.
            std::lock_guard lock(mutex);
            if (stopping && connections.empty()) return;
        }
        ScheduleReap();
    });
}

void ServerCore::Reap() {
    int64_t now = NowMs();
    // Requests that waited for a handler, or bodies for room, past their
    // time are answered 503.
    handlers->Expire(now);
    bodies->Expire(now);
    bool giveBack = false;
    {
        std::lock_guard lock(mutex);
        for (auto* c : connections) {
            int64_t d = c->deadline.load();
            if (d != 0 && now > d) {
                ::shutdown(c->fd, SHUT_RDWR);
                c->deadline = 0;
            }
        }
        // A burst of connections is over: the memory they held (many small
        // pieces, which the allocator keeps for reuse) goes back to the
        // system.
        if (mostOpen >= kBurst && connections.size() <= mostOpen / 4) {
            mostOpen = connections.size();
            giveBack = true;
        }
    }
    if (giveBack) ::malloc_trim(0);
}

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        // An unlimited hard limit is not a value the kernel takes as soft.
        if (raised.rlim_max == RLIM_INFINITY) raised.rlim_cur = rlim_t{1} << 20;
        else raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

namespace {
std::size_t DescriptorReserve(std::size_t descriptors) { return std::clamp<std::size_t>(descriptors / 4, 64, 1024); }
}  // namespace

std::size_t ConnectionBoundFor(std::size_t descriptors, std::size_t ceiling) {
    std::size_t reserve = DescriptorReserve(descriptors);
    std::size_t bound = descriptors > reserve ? descriptors - reserve : 1;
    return std::max<std::size_t>(1, std::min(bound, ceiling));
}

std::size_t HandlerBoundFor(std::size_t descriptors) {
    return std::min<std::size_t>(DescriptorReserve(descriptors) / 8, kDefaultMaxHandlers);
}

struct HttpServer::Impl : ServerCore {};

HttpServer::HttpServer(ServerOptions options, RequestHandler handler) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
    const auto& o = impl_->options;
    impl_->workers = std::make_unique<WorkerPool>(
        nullptr, WorkerPool::Limits{std::max<size_t>(o.maxHandlers, 1), kWorkersKept, kWorkerIdle});
    impl_->webSocketWorkers =
        std::make_unique<WorkerPool>(nullptr, WorkerPool::Limits{kWebSocketWorkers, 1, kWorkerIdle});
    impl_->handlers = std::make_unique<SharedBound>(o.maxHandlers, o.anonymousHandlers);
    impl_->bodies = std::make_unique<SharedBound>(o.bodyMemory, o.anonymousBodyMemory);
}

HttpServer::~HttpServer() {
    impl_->Stop();
    impl_->WaitServed();
}

Status HttpServer::Listen() { return impl_->Listen(); }
uint16_t HttpServer::Port() const { return impl_->port; }
void HttpServer::Serve() { impl_->Serve(); }
void HttpServer::Stop() { impl_->Stop(); }
bool HttpServer::WaitStopped(std::chrono::milliseconds bound) const { return impl_->WaitServed(bound); }

size_t HttpServer::OpenConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

size_t HttpServer::WaitingRequests() const { return impl_->handlers->Waiting() + impl_->bodies->Waiting(); }

}  // namespace framework
