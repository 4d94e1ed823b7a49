// The only translation unit of the program that includes Boost.Beast/Asio.
#include "framework/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "framework/log.hpp"
#include "framework/text.hpp"

namespace framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One open connection as the reaper and Stop see it: its socket descriptor
// and the time by which the current read or write must finish (0: none).
struct Connection {
    int fd = -1;
    std::atomic<int64_t> deadline{0};
};

// A websocket served by its connection's thread. Writes from other threads are
// posted onto the connection's io_context and waited for.
class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket(asio::io_context& ioc, websocket::stream<tcp::socket>& ws) : ioc_(ioc), ws_(ws) {}

    std::future<Status> WriteTextAsync(std::string text) override {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        std::lock_guard lock(mutex_);
        if (closed_) {
            done->set_value(Fail("websocket closed"));
            return result;
        }
        // From the connection's own callbacks the write is queued, not awaited.
        if (ioc_.get_executor().running_in_this_thread()) {
            auto queued = std::make_shared<std::promise<Status>>();
            asio::post(ioc_, [self = shared_from_this(), text = std::move(text), queued]() mutable {
                self->Enqueue(std::move(text), std::move(queued));
            });
            done->set_value(Status{});
            return result;
        }
        asio::post(ioc_, [self = shared_from_this(), text = std::move(text), done]() mutable {
            self->Enqueue(std::move(text), std::move(done));
        });
        return result;
    }

    void Close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        asio::post(ioc_, [self = shared_from_this()] {
            if (self->closing_) return;
            self->closing_ = true;
            self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        });
    }

    // Ends the connection at once: a closing handshake would queue behind the
    // write that is stuck, so the socket itself is shut down; the pending
    // write and read then fail and the connection thread finishes.
    void Abort() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        asio::post(ioc_, [self = shared_from_this()] {
            self->closing_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    // Runs on the connection thread once the io_context has no more work.
    void Finish() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        while (!queue_.empty()) {
            queue_.front().second->set_value(Fail("websocket closed"));
            queue_.pop_front();
        }
    }

    // Rejects what was posted after the connection ended.
    void Drain() {
        ioc_.restart();
        ioc_.poll();
    }

private:
    void Enqueue(std::string text, std::shared_ptr<std::promise<Status>> done) {
        if (closing_ || failed_) {
            done->set_value(Fail("websocket closed"));
            return;
        }
        queue_.emplace_back(std::move(text), std::move(done));
        if (queue_.size() == 1) WriteNext();
    }

    void WriteNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(queue_.front().first),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            auto done = std::move(self->queue_.front().second);
                            self->queue_.pop_front();
                            if (ec) {
                                self->failed_ = true;
                                done->set_value(Fail("websocket write failed: " + ec.message()));
                                while (!self->queue_.empty()) {
                                    self->queue_.front().second->set_value(Fail("websocket closed"));
                                    self->queue_.pop_front();
                                }
                                beast::error_code ignored;
                                beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
                                return;
                            }
                            done->set_value(Status{});
                            if (!self->queue_.empty()) self->WriteNext();
                        });
    }

    asio::io_context& ioc_;
    websocket::stream<tcp::socket>& ws_;
    std::mutex mutex_;
    bool closed_ = false;
    // Touched only on the connection thread.
    bool closing_ = false;
    bool failed_ = false;
    std::deque<std::pair<std::string, std::shared_ptr<std::promise<Status>>>> queue_;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    ServerOptions options;
    RequestHandler handler;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;

    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;  // guards connections and the reaper's wake-up
    std::condition_variable changed;
    std::list<std::shared_ptr<Connection>> connections;
    size_t threads = 0;  // connection threads still running

    Status Listen() {
        beast::error_code ec;
        auto address = asio::ip::make_address(options.address, ec);
        if (ec) return Fail("listen: bad address " + options.address);
        tcp::endpoint endpoint(address, options.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            beast::error_code ignored;
            acceptor.close(ignored);
            return Fail("listen tcp " + options.address + ":" + std::to_string(options.port) + ": " +
                        ec.message());
        }
        port = acceptor.local_endpoint().port();
        return {};
    }

    void Serve() {
        std::thread reaper([self = shared_from_this()] { self->Reap(); });
        while (!stopping) {
            auto connIoc = std::make_shared<asio::io_context>(1);
            tcp::socket socket(*connIoc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (stopping) break;
            if (ec) {
                // Out of descriptors or an aborted handshake: try again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            auto conn = std::make_shared<Connection>();
            conn->fd = socket.native_handle();
            {
                std::lock_guard lock(mutex);
                connections.push_back(conn);
                ++threads;
            }
            std::thread([self = shared_from_this(), connIoc, conn, s = std::move(socket)]() mutable {
                self->RunConnection(*connIoc, std::move(s), conn);
                std::lock_guard lock(self->mutex);
                --self->threads;
                self->changed.notify_all();
            }).detach();
        }
        beast::error_code ignored;
        acceptor.close(ignored);
        {
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
        reaper.join();
    }

    void Stop() {
        if (stopping.exchange(true)) return;
        std::lock_guard lock(mutex);
        if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
        changed.notify_all();
    }

    void WaitForThreads() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return threads == 0; });
    }

    void Reap() {
        auto period = std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(50), std::min<std::chrono::milliseconds>(options.idleLimit / 4, std::chrono::seconds(1)));
        std::unique_lock lock(mutex);
        while (!stopping) {
            changed.wait_for(lock, period);
            int64_t now = NowMs();
            for (auto& c : connections) {
                int64_t d = c->deadline.load();
                if (d != 0 && now > d) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    c->deadline = 0;
                }
            }
        }
    }

    void Forget(const std::shared_ptr<Connection>& conn) {
        std::lock_guard lock(mutex);
        connections.remove(conn);
    }

    void Arm(Connection& conn) { conn.deadline = NowMs() + options.idleLimit.count(); }

    template <class Stream>
    static bool WritePlain(Stream& socket, unsigned version, unsigned status, const std::string& text) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.body() = text;
        res.prepare_payload();
        beast::error_code ec;
        bhttp::write(socket, res, ec);
        return !ec;
    }

    void RunConnection(asio::io_context& connIoc, tcp::socket socket, std::shared_ptr<Connection> conn) {
        beast::flat_buffer buffer;
        while (!stopping) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(kMaxBodyBytes);
            parser.header_limit(64 * 1024);
            beast::error_code ec;
            Arm(*conn);
            bhttp::read_header(socket, buffer, parser, ec);
            if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
                // The client waits for leave to send its body.
                bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, parser.get().version()};
                bhttp::write(socket, proceed, ec);
            }
            if (!ec) bhttp::read(socket, buffer, parser, ec);
            conn->deadline = 0;
            if (ec == bhttp::error::body_limit) {
                Arm(*conn);
                WritePlain(socket, parser.get().version(), 413, "Request Entity Too Large");
                break;
            }
            if (ec) break;
            auto& raw = parser.get();
            Request request;
            request.method = std::string(raw.method_string());
            request.target = std::string(raw.target());
            for (const auto& field : raw)
                request.headers.Add(std::string(field.name_string()), std::string(field.value()));
            request.webSocketUpgrade = websocket::is_upgrade(raw);
            request.body = std::move(raw.body());
            bool keepAlive = raw.keep_alive();
            unsigned version = raw.version();
            bool bad = false;
            if (EqualsNoCase(request.headers.Get("Content-Encoding"), "gzip") && !request.body.empty())
                bad = !DecodeGzip(request.body).has_value();
            ParseTarget(request);
            if (!bad) bad = !ParseBody(request).has_value();
            if (bad) {
                Arm(*conn);
                WritePlain(socket, version, 400, "Bad Request");
                break;
            }

            Response response;
            try {
                handler(request, response);
            } catch (const std::exception& e) {
                logs::Error("request handling failed:", request.path, e.what());
                response = Response();
                response.Text(500, "Internal Server Error");
            }

            if (response.webSocket) {
                if (request.webSocketUpgrade) {
                    raw.body().clear();
                    RunWebSocket(connIoc, std::move(socket), conn, raw, response);
                    Forget(conn);
                    return;
                }
                response = Response();
                response.Text(400, "Bad Request");
            }

            bhttp::response<bhttp::string_body> res;
            res.version(version);
            res.result(static_cast<unsigned>(response.status));
            for (const auto& [name, value] : response.headers.Items()) res.insert(name, value);
            res.keep_alive(keepAlive);
            if (request.method == "HEAD") {
                res.content_length(response.body.size());
            } else {
                res.body() = std::move(response.body);
                res.prepare_payload();
            }
            Arm(*conn);
            bhttp::write(socket, res, ec);
            conn->deadline = 0;
            if (ec || !keepAlive) break;
        }
        Forget(conn);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }

    void RunWebSocket(asio::io_context& connIoc, tcp::socket socket, const std::shared_ptr<Connection>& conn,
                      bhttp::request<bhttp::string_body>& raw, const Response& response) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        Headers extra = response.headers;
        ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
            for (const auto& [name, value] : extra.Items()) res.set(name, value);
        }));
        beast::error_code ec;
        Arm(*conn);
        ws.accept(raw, ec);
        conn->deadline = 0;
        if (ec) return;
        const WebSocketHandlers& handlers = *response.webSocket;
        auto session = std::make_shared<BeastWebSocket>(connIoc, ws);
        if (handlers.onOpen) handlers.onOpen(session);
        beast::flat_buffer buffer;
        std::function<void()> readNext = [&] {
            ws.async_read(buffer, [&](beast::error_code rec, size_t) {
                if (rec) return;
                std::string text = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                if (handlers.onMessage) handlers.onMessage(session, text);
                readNext();
            });
        };
        readNext();
        connIoc.run();
        session->Finish();
        session->Drain();
        if (handlers.onClose) handlers.onClose(session);
        Forget(conn);
        beast::error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
    }
};

HttpServer::HttpServer(ServerOptions options, RequestHandler handler) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() {
    impl_->Stop();
    impl_->WaitForThreads();
}

Status HttpServer::Listen() { return impl_->Listen(); }
uint16_t HttpServer::Port() const { return impl_->port; }
void HttpServer::Serve() { impl_->Serve(); }
void HttpServer::Stop() { impl_->Stop(); }

size_t HttpServer::OpenConnections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

}  // namespace framework
