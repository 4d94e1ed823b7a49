// Latency of the signed-in user's guarded GET while another process holds
// many slow connections to the local server: each sends an unfinished request
// header, one more byte every 5 s, and opens a new connection at once when
// the server cuts it. The user's GETs (bearer token and session cookie, as the
// browser sends them) go one every 50 ms, each on a new connection, which is
// where a client meets the connection bound. Target: p99 under 1 s with
// 2,500 slow connections.
//
// A GET without an answer after 10 s counts as timed out (its time is then
// at least 10 s), and the measuring stops after 120 s whatever it has.
// BENCH_SLOW_CLIENTS (2500), BENCH_REQUESTS (200) and BENCH_DRIP_MS (5000)
// override the defaults; BENCH_MAX_CONNECTIONS lowers the connection bound
// below the slow connections, so that room is made for every newcomer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "framework/app.hpp"
#include "framework/controller.hpp"
#include "framework/db.hpp"
#include "framework/http_server.hpp"
#include "framework/log.hpp"
#include "models/engine/engine.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "signed_in.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

int64_t Ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void RaiseOwnLimit() {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

// A blocking connect to the loopback port; -1 when it fails.
int Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// ---- the other process: slow connections --------------------------------

struct Slow {
    int fd = -1;
    int64_t nextByte = 0;
};

// Runs in the forked child: reads the port from `in`, opens `count` slow
// connections, writes "R" to `out` once all are open, and keeps them (and
// their replacements) until `in` closes; then writes the number of
// connections the server cut and exits.
[[noreturn]] void SlowClients(int in, int out, int count, int dripMs) {
    RaiseOwnLimit();
    int port = 0;
    if (::read(in, &port, sizeof port) != sizeof port) _exit(1);
    const std::string head = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    std::vector<Slow> conns(static_cast<size_t>(count));
    long cut = 0;
    auto open = [&](Slow& s, int64_t now, int64_t offset) {
        s.fd = Dial(port);
        if (s.fd < 0 || !SendAll(s.fd, head)) {
            if (s.fd >= 0) ::close(s.fd);
            s.fd = -1;
            s.nextByte = now + 100;  // tried again shortly
            return;
        }
        ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
        s.nextByte = now + offset;
    };
    int64_t start = Ms(Clock::now());
    for (int i = 0; i < count; ++i) open(conns[static_cast<size_t>(i)], start, dripMs * (i + 1) / count);
    int opened = 0;
    for (auto& s : conns) opened += s.fd >= 0;
    std::fprintf(stderr, "  slow clients: %d of %d open\n", opened, count);
    (void)!::write(out, "R", 1);

    std::vector<pollfd> fds;
    for (;;) {
        int64_t now = Ms(Clock::now());
        fds.clear();
        fds.push_back({in, POLLIN, 0});
        for (auto& s : conns) fds.push_back({s.fd, POLLIN, 0});  // -1 is skipped
        if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;  // the parent is done
        now = Ms(Clock::now());
        for (size_t i = 0; i < conns.size(); ++i) {
            Slow& s = conns[i];
            bool ended = false;
            if (s.fd >= 0 && fds[i + 1].revents) {
                char buf[4096];
                ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!ended && s.fd >= 0 && now >= s.nextByte) {
                ended = ::send(s.fd, "a", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN;
                s.nextByte = now + dripMs;
            }
            if (ended) {
                ::close(s.fd);
                s.fd = -1;
                ++cut;
                open(s, now, dripMs);
            } else if (s.fd < 0 && now >= s.nextByte) {
                open(s, now, dripMs);
            }
        }
    }
    (void)!::write(out, &cut, sizeof cut);
    _exit(0);
}

// ---- the user's GET ------------------------------------------------------

// One GET on a new connection; its time in ms, or nullopt when no whole
// answer with status 200 came within `limitMs`.
std::optional<double> TimedGet(int port, const std::string& request, int limitMs) {
    auto start = Clock::now();
    auto left = [&] {
        return limitMs -
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    int fd = Dial(port);
    if (fd < 0) return std::nullopt;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string answer;
    bool ok = SendAll(fd, request);
    while (ok) {
        auto end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = answer.find("Content-Length: ");
            if (cl != std::string::npos && cl < end &&
                answer.size() >= end + 4 + std::strtoul(answer.c_str() + cl + 16, nullptr, 10))
                break;
        }
        int wait = left();
        pollfd p{fd, POLLIN, 0};
        if (wait <= 0 || ::poll(&p, 1, wait) <= 0) {
            ok = false;
            break;
        }
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok || answer.rfind("HTTP/1.1 200 ", 0) != 0) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class VersionController : public framework::Controller {
public:
    static constexpr const char* kName = "VersionController";
    void GetAll() { ServeJSON(nlohmann::ordered_json{{"version", "1.0.1"}, {"latest", "1.0.1"}, {"update", false}}); }
};

}  // namespace

int main() {
    const int slowCount = EnvInt("BENCH_SLOW_CLIENTS", 2500);
    const int requests = EnvInt("BENCH_REQUESTS", 200);
    const int dripMs = EnvInt("BENCH_DRIP_MS", 5000);
    constexpr int kGetLimitMs = 10000;
    constexpr int kRunLimitMs = 120000;

    // The slow clients' process is forked first, while this one has no
    // other thread.
    int toChild[2], fromChild[2];
    bench::Check(::pipe2(toChild, O_CLOEXEC) == 0 && ::pipe2(fromChild, O_CLOEXEC) == 0, "pipes");
    pid_t child = fork();
    bench::Check(child >= 0, "fork");
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        SlowClients(toChild[0], fromChild[1], slowCount, dripMs);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    fs::path dir = bench::MakeTempDir("corvane-bench-slow");
    logs::SetConsole(false);
    framework::orm::RegisterModel<models::OauthAccessToken>();
    bench::Check(framework::db::RegisterDatabase("default", framework::db::FileUri(dir / "crv_db.sqlite")) &&
                     framework::orm::SyncSchema(),
                 "database");
    models::Engine engine;
    const models::OauthAccessToken token = bench::StoreSignIn(engine.Clock());

    framework::App app;
    app.SetServices(&engine);
    app.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
    (void)app.Routes().Add("GET", "/api/version", VersionController::kName, "GetAll",
                           framework::Bind<VersionController>(&VersionController::GetAll));
    // Served as the program serves it: its connection bound, the admission
    // check on the header.
    framework::ServerOptions options;
    options.maxConnections = framework::ConnectionBoundFor(
        framework::RaiseDescriptorLimit(),
        static_cast<size_t>(EnvInt("BENCH_MAX_CONNECTIONS", static_cast<int>(framework::kDefaultMaxConnections))));
    options.admit = [&app](const framework::Request& req, framework::Response& res) { return app.Admit(req, res); };
    framework::HttpServer server(options,
                                 [&app](framework::Request& req, framework::Response& res) { app.Handle(req, res); });
    bench::Check(server.Listen().has_value(), "listen");
    int port = server.Port();
    app.SetPort(port);
    rest_api_auth::InstallFilters(app, port, [](const std::string&) { return std::string(); });
    std::thread serving([&] { server.Serve(); });

    // The session cookie of a first request, kept as a browser keeps it.
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string auth = "Authorization: Bearer " + token.ClientToken + "\r\n";
    std::string cookie;
    {
        int fd = Dial(port);
        bench::Check(
            fd >= 0 && SendAll(fd, "GET /api/version HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n"),
            "first request");
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
        auto at = answer.find("Set-Cookie: ");
        bench::Check(answer.rfind("HTTP/1.1 200 ", 0) == 0 && at != std::string::npos, "guarded route passes");
        cookie = answer.substr(at + 12, answer.find_first_of(";\r", at) - at - 12);
    }
    const std::string request = "GET /api/version HTTP/1.1\r\n" + host + auth + "Cookie: " + cookie + "\r\n\r\n";

    bench::Check(::write(toChild[1], &port, sizeof port) == sizeof port, "port to the slow clients");
    char ready = 0;
    bench::Check(::read(fromChild[0], &ready, 1) == 1 && ready == 'R', "slow clients ready");

    std::cout << "guarded GET /api/version on a new connection every 50 ms, " << requests << " of them, while "
              << slowCount << " slow connections drip a header byte every " << dripMs << " ms (bound "
              << options.maxConnections << " connections)\n";
    std::vector<double> times;
    int timedOut = 0;
    auto runStart = Clock::now();
    for (int i = 0; i < requests; ++i) {
        auto slot = runStart + std::chrono::milliseconds(50 * i);
        std::this_thread::sleep_until(slot);
        if (Clock::now() - runStart > std::chrono::milliseconds(kRunLimitMs)) break;
        if (auto t = TimedGet(port, request, kGetLimitMs)) {
            times.push_back(*t);
        } else {
            ++timedOut;
            times.push_back(kGetLimitMs);
        }
    }
    ::close(toChild[1]);
    long cut = 0;
    (void)!::read(fromChild[0], &cut, sizeof cut);
    waitpid(child, nullptr, 0);
    server.Stop();
    serving.join();

    std::sort(times.begin(), times.end());
    bench::Check(!times.empty(), "some measurement");
    double p50 = times[times.size() / 2];
    double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    std::printf("  %zu GETs measured, %d without an answer within %d ms\n", times.size(), timedOut, kGetLimitMs);
    std::printf("  p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99, times.back());
    std::printf("  slow connections cut by the server meanwhile: %ld\n", cut);
    std::printf("  p99 %s the 1 s target\n", timedOut == 0 && p99 < 1000 ? "meets" : "misses");
    framework::db::UnregisterDatabase("default");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
