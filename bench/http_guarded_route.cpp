// Throughput and latency of the local server on a guarded API route with a
// valid bearer token (session cookie kept, as a browser does), measured with
// wrk over 64 keep-alive connections; nginx serving a small static file on
// this machine is the ceiling. Rounds of 5 s alternate between the two (three
// rounds each) and the medians are compared. Targets: p99 under 5 ms and at
// least 60% of nginx's requests per second. On a machine shared with other
// work both sides lose to the load: say so with the figures.
//
// Needs wrk and nginx (Debian packages wrk, nginx-light); skips a run whose
// tool is missing. BENCH_SECONDS and BENCH_ROUNDS override 5 s and 3 rounds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "framework/app.hpp"
#include "framework/clock.hpp"
#include "framework/controller.hpp"
#include "framework/db.hpp"
#include "framework/http_server.hpp"
#include "framework/log.hpp"
#include "framework/log_file.hpp"
#include "models/engine/engine.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "signed_in.hpp"

namespace fs = std::filesystem;

namespace {

struct WrkResult {
    double requestsPerSecond = 0;
    std::string median;
    std::string p99;
    std::string raw;
};

std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// A loopback port that nothing listens on at the moment.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool Have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::optional<WrkResult> Wrk(const std::string& url, const std::string& headers, int seconds) {
    std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency " + headers + " " + url + " 2>&1";
    WrkResult r;
    r.raw = Run(cmd);
    std::smatch m;
    if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(r.raw, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.median = m[1];
    if (std::regex_search(r.raw, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
    if (r.requestsPerSecond == 0) return std::nullopt;
    return r;
}

double Millis(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"(([0-9.]+)(us|ms|s))"))) return -1;
    double v = std::stod(m[1]);
    if (m[2] == "us") return v / 1000;
    if (m[2] == "s") return v * 1000;
    return v;
}

class VersionController : public framework::Controller {
public:
    static constexpr const char* kName = "VersionController";
    void GetAll() { ServeJSON(nlohmann::ordered_json{{"version", "1.0.1"}, {"latest", "1.0.1"}, {"update", false}}); }
};

}  // namespace

int main() {
    int seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 5;
    int rounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 3;
    if (!Have("wrk")) {
        std::cout << "wrk not installed: skipped\n";
        return 0;
    }
    fs::path dir = bench::MakeTempDir("corvane-bench");

    // The program's pieces: database with one stored sign-in, sessions, the
    // filters, a route behind the bearer guard, the log file.
    logs::SetConsole(false);
    std::shared_ptr<framework::FileLogSink> logFile;
    if (!std::getenv("BENCH_NO_LOG")) logFile = framework::AddFileLog(dir);
    framework::orm::RegisterModel<models::OauthAccessToken>();
    if (!framework::db::RegisterDatabase("default", framework::db::FileUri(dir / "crv_db.sqlite")) ||
        !framework::orm::SyncSchema()) {
        std::cerr << "database set-up failed\n";
        return 1;
    }
    models::Engine engine;
    const models::OauthAccessToken token = bench::StoreSignIn(engine.Clock());

    framework::App app;
    app.SetServices(&engine);
    app.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
    (void)app.Routes().Add("GET", "/v1/version", VersionController::kName, "GetAll",
                           framework::Bind<VersionController>(&VersionController::GetAll));
    (void)app.Routes().Add("GET", "/api/version", VersionController::kName, "GetAll",
                           framework::Bind<VersionController>(&VersionController::GetAll));
    // Served as the program serves: the admission check runs on the header.
    framework::ServerOptions options;
    options.admit = [&app](const framework::Request& req, framework::Response& res) { return app.Admit(req, res); };
    framework::HttpServer server(options,
                                 [&app](framework::Request& req, framework::Response& res) { app.Handle(req, res); });
    if (!server.Listen()) return 1;
    int port = server.Port();
    app.SetPort(port);
    rest_api_auth::InstallFilters(app, port, [](const std::string&) { return std::string(); });
    std::thread serving([&] { server.Serve(); });

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string auth = "-H 'Authorization: Bearer " + token.ClientToken + "'";
    // The session cookie of a first request, kept like a browser keeps it.
    std::string first = Run("curl -s -i " + auth + " " + base + "/api/version");
    std::smatch m;
    std::string cookie;
    if (std::regex_search(first, m, std::regex(R"(Set-Cookie: ([^;\r\n]+))"))) cookie = m[1];
    if (first.find("200 OK") == std::string::npos || cookie.empty()) {
        std::cerr << "guarded route did not pass:\n" << first << "\n";
        return 1;
    }
    // nginx serves a small static file on a port of its own, side by side.
    pid_t nginxPid = -1;
    std::string nginxUrl;
    if (Have("nginx") || fs::exists("/usr/sbin/nginx")) {
        fs::path root = dir / "nginx";
        fs::create_directories(root / "www");
        std::ofstream(root / "www" / "version.json") << R"({"version":"1.0.1","latest":"1.0.1","update":false})";
        int nginxPort = FreePort();
        std::ofstream(root / "nginx.conf")
            << "worker_processes auto;\ndaemon off;\npid " << (root / "nginx.pid").string() << ";\nerror_log "
            << (root / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
            << "  server { listen 127.0.0.1:" << nginxPort << "; root " << (root / "www").string() << "; }\n}\n";
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        nginxPid = fork();
        if (nginxPid == 0) {
            const char* exe = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
            execlp(exe, exe, "-p", root.c_str(), "-c", (root / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/version.json";
    }

    // Rounds alternate between the two, so that a change in the load of a
    // shared machine falls on both; the medians are compared.
    std::string oursHeaders = auth + " -H 'Cookie: " + cookie + "'";
    // A second of warm-up each: worker threads and database connections are
    // made on first demand, and that is not the steady state.
    (void)Wrk(base + "/api/version", oursHeaders, 1);
    if (nginxPid > 0) (void)Wrk(nginxUrl, "", 1);
    std::vector<WrkResult> ours, nginx;
    std::cout << "guarded route GET /api/version, bearer token, 64 connections, " << rounds << " rounds of " << seconds
              << " s each\n";
    for (int r = 0; r < rounds; ++r) {
        if (auto w = Wrk(base + "/api/version", oursHeaders, seconds)) {
            std::cout << "  round " << r + 1 << " corvane: " << w->requestsPerSecond << " req/s, median " << w->median
                      << ", p99 " << w->p99 << "\n";
            ours.push_back(*w);
        }
        if (nginxPid <= 0) continue;
        if (auto w = Wrk(nginxUrl, "", seconds)) {
            std::cout << "  round " << r + 1 << " nginx (static file): " << w->requestsPerSecond << " req/s, median "
                      << w->median << ", p99 " << w->p99 << "\n";
            nginx.push_back(*w);
        }
    }
    // With BENCH_COMPARE: the same answer without a guard, to see what the
    // filters cost.
    if (std::getenv("BENCH_COMPARE")) {
        if (auto open = Wrk(base + "/v1/version", "", seconds))
            std::cout << "  corvane, same route unguarded: " << open->requestsPerSecond << " req/s, median "
                      << open->median << ", p99 " << open->p99 << "\n";
    }
    server.Stop();
    serving.join();
    if (nginxPid > 0) {
        kill(nginxPid, SIGQUIT);
        waitpid(nginxPid, nullptr, 0);
    }

    if (ours.empty()) {
        std::cerr << "wrk gave no result\n";
        return 1;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto rps = [](const std::vector<WrkResult>& all) {
        std::vector<double> v;
        for (const auto& w : all) v.push_back(w.requestsPerSecond);
        return v;
    };
    auto p99s = [](const std::vector<WrkResult>& all) {
        std::vector<double> v;
        for (const auto& w : all) v.push_back(Millis(w.p99));
        return v;
    };
    double oursRps = median(rps(ours));
    double oursP99 = median(p99s(ours));
    std::cout << "  median corvane: " << oursRps << " req/s, p99 " << oursP99 << " ms\n";
    if (!nginx.empty()) {
        double nginxRps = median(rps(nginx));
        std::cout << "  median nginx: " << nginxRps << " req/s, p99 " << median(p99s(nginx)) << " ms\n"
                  << "  corvane / nginx: " << static_cast<int>(100 * oursRps / nginxRps) << "% (target >= 60%)\n";
    }
    std::cout << "  p99 " << (oursP99 >= 0 && oursP99 < 5 ? "meets" : "misses") << " the 5 ms target\n";
    if (logFile) logs::RemoveSink(logFile);
    framework::db::UnregisterDatabase("default");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
