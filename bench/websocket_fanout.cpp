// Fan-out of the push-event hub over real websocket connections: the HTTP
// server and the engine's hub as the program runs them, 50 clients on
// loopback sockets, 10,000 events published from 4 threads. Reports the
// events per second delivered to every client and the publish-to-receive
// latency (p50, p99, max). Every client proves the one stored sign-in, whose
// user the events are for.
// Target: p99 under 20 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "controllers/websocket_controller.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/http_server.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "models/engine/engine.hpp"
#include "models/store/oauth_access_token.hpp"
#include "websocket_service/events.hpp"
#include "websocket_service/hub.hpp"

namespace {

constexpr int kClients = 50;
// Must divide evenly by kProducers: each producer publishes kEvents / kProducers events (10000 / 4
// = 2500), while each reader waits for exactly kEvents frames and would block on a shortfall.
constexpr int kEvents = 10000;
constexpr int kProducers = 4;
constexpr int64_t kUser = 1;
constexpr const char* kToken = "bench-local-access-token";

// A database in a fresh temporary folder holding the one sign-in; false when
// it cannot be made.
bool StoreSignIn(const models::Engine& engine) {
    // A writable array, because mkdtemp replaces the X's in place with the name of the folder it
    // creates.
    char folder[] = "/tmp/corvane-bench-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    framework::orm::RegisterModel<models::OauthAccessToken>();
    if (!framework::db::RegisterDatabase(framework::db::kDefaultAlias,
                                         framework::db::FileUri(std::filesystem::path(folder) / "bench.sqlite")))
        return false;
    if (!framework::orm::SyncSchema()) return false;
    models::OauthAccessToken row;
    // The same user that main publishes to, and below it the same token that each client sends in
    // its URL; a mismatch would leave the clients without their events.
    row.ResourceOwnerId = kUser;
    row.ServerToken = "bench-cloud-token";
    row.ClientToken = kToken;
    row.CreatedAt = engine.Clock().NowUnix();
    row.ExpiresIn = 3600;
    return models::AddOauthAccessToken(row).has_value();
}

int64_t NowNs() {
    // A monotonic clock: publisher and reader run in one process, so their times can be
    // subtracted, and setting the system time can't distort a latency.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A websocket client on a plain socket: handshake, then unmasked server
// frames read one by one.
class Client {
public:
    // Returns only once the server has answered the upgrade; a failed connect, short send or
    // refused handshake aborts the whole run.
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req = "GET /websocket?access_token=" + std::string(kToken) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
        // Read the 101 answer up to the blank line.
        std::string head;
        // Reads one byte at a time, past buf_, so that frames sent right behind the answer stay in
        // the socket for Fill.
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) std::abort();
            head += c;
        }
        if (head.find(" 101 ") == std::string::npos) std::abort();
    }
    ~Client() { ::close(fd_); }

    // The payload of the next text frame; empty on a closed connection.
    std::string NextFrame() {
        unsigned char h[2];
        if (!Fill(h, 2)) return {};
        // The low seven bits hold the length itself up to 125; 126 means that two length bytes
        // follow, 127 that eight do, high byte first. Bytes 0x01 0x2C after a 126 give 300.
        uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            if (!Fill(e, 2)) return {};
            len = (uint64_t(e[0]) << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            if (!Fill(e, 8)) return {};
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        std::string payload(len, '\0');
        if (len && !Fill(reinterpret_cast<unsigned char*>(payload.data()), len)) return {};
        return payload;
    }

private:
    // Copies exactly n bytes, calling recv only when the buffer is used up, so one recv can serve
    // many frames and one frame can span several. With 30 bytes buffered and n = 50, it takes 30,
    // receives again and takes 20. False when the connection closes or fails.
    bool Fill(unsigned char* out, size_t n) {
        while (n) {
            if (pos_ == end_) {
                ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
                if (got <= 0) return false;
                pos_ = 0;
                end_ = static_cast<size_t>(got);
            }
            size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buf_ + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }
    int fd_ = -1;
    unsigned char buf_[65536];
    // Bytes from pos_ up to end_ are received but not yet read. They carry over to the next frame,
    // so a client may be read by one thread at a time.
    size_t pos_ = 0, end_ = 0;
};

}  // namespace

int main() {
    logs::SetConsole(false);
    models::Engine engine;
    if (!StoreSignIn(engine)) return 3;
    auto& app = framework::TheApp();
    app.SetServices(&engine);
    app.Routes().Add("GET", "/websocket", "WebSocketController", "Connect",
                     framework::Bind<controllers::WebSocketController>(&controllers::WebSocketController::Connect));
    framework::HttpServer server({},
                                 [&app](framework::Request& req, framework::Response& res) { app.Handle(req, res); });
    // Listening comes before the port is read and before any client connects; Serve then runs on
    // its own thread, since main goes on to drive the clients.
    if (!server.Listen()) return 1;
    app.SetPort(server.Port());
    std::thread serving([&] { server.Serve(); });
    engine.Hub().Start();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(server.Port()));
    // Every client sees the join frames of itself and of those after it.
    for (int i = 0; i < kClients; ++i)
        for (int j = i; j < kClients; ++j)
            if (clients[i]->NextFrame() != "\"\"\n") return 2;

    // Sized before the threads start; each reader appends only to its own entry, so no lock is
    // needed, and main reads them after the joins.
    std::vector<std::vector<int64_t>> latencies(kClients);
    std::vector<std::thread> readers;
    std::atomic<int64_t> lastReceive{0};
    for (int i = 0; i < kClients; ++i) {
        readers.emplace_back([&, i] {
            auto& mine = latencies[i];
            mine.reserve(kEvents);
            for (int n = 0; n < kEvents; ++n) {
                std::string f = clients[i]->NextFrame();
                // Taken before the parsing below, so that its cost stays out of this frame's
                // latency.
                int64_t now = NowNs();
                // {"data":<ns>,"type":"BENCH"}\n
                auto colon = f.find(':');
                // The first colon is the one after "data", and stoll stops at the comma behind the
                // number.
                mine.push_back(now - std::stoll(f.substr(colon + 1)));
            }
            int64_t now = NowNs(), seen = lastReceive.load();
            // Keeps the latest finish time of all readers. A failed exchange reloads seen, so the
            // loop ends once this time is stored or a later one is already there.
            while (now > seen && !lastReceive.compare_exchange_weak(seen, now)) {
            }
        });
    }

    int64_t start = NowNs();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each event carries the time read just before its publish call. Producers don't pause
        // between events, so the latency includes time spent queued behind earlier ones.
        producers.emplace_back([&hub = engine.Hub()] {
            for (int n = 0; n < kEvents / kProducers; ++n)
                websocket_service::PublishApplicationEvent(hub, kUser, "BENCH", websocket_service::Json(NowNs()));
        });
    }
    for (auto& t : producers) t.join();
    for (auto& t : readers) t.join();
    // Runs from just before the first producer starts until the slowest reader has its last frame.
    double seconds = double(lastReceive.load() - start) / 1e9;

    std::vector<int64_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Needs the sorted list. The index is rounded down: of 500,000 samples, p99 is at 494,999 and
    // 1.0 gives the last. Nanoseconds become milliseconds.
    auto pct = [&](double q) { return double(all[size_t(q * double(all.size() - 1))]) / 1e6; };
    std::printf("websocket fan-out (real sockets, in-process server and hub): %d clients, %d events from %d threads\n",
                kClients, kEvents, kProducers);
    std::printf("  delivered to all clients: %.0f events/s (%.0f frames/s) in %.3f s\n", kEvents / seconds,
                double(kEvents) * kClients / seconds, seconds);
    std::printf("  publish-to-receive latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms: %s)\n",
                pct(0.50), pct(0.99), pct(1.0), pct(0.99) < 20.0 ? "met" : "MISSED");
    clients.clear();
    server.Stop();
    serving.join();
    // _Exit neither flushes stdio nor runs destructors, so the report must be flushed first. The
    // exit code is 0 even when the target is missed.
    std::fflush(stdout);
    std::_Exit(0);
}
