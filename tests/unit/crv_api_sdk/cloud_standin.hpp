#pragma once
// Runs the stand-in cloud service (tests/support/cloud_standin.py) for one
// test and points the cloud client at it: base URL https://127.0.0.1:<port>/,
// the stand-in's test CA as the CA bundle, the given client id and secret.
// The stand-in is stopped and the client settings are cleared on destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/configuration.hpp"
#include "crv_api_sdk/client.hpp"
#include "framework/http_client.hpp"
#include "test_support.hpp"

extern char** environ;

namespace testing_support {

class CloudStandin {
public:
    static std::filesystem::path Script() {
        return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "cloud_standin.py";
    }
    static bool Available() { return std::filesystem::exists(Script()); }

    struct Options {
        bool other_ca = false;
        std::string client_id = "test-client-id";
        std::string client_secret = "test-client-secret";
    };

    CloudStandin() : CloudStandin(Options{}) {}
    explicit CloudStandin(Options options) : options_(std::move(options)) {
        std::vector<std::string> args{"/usr/bin/python3", Script().string(), "--cert-dir", dir_.path().string(),
                                      "--port", "0", "--client-id", options_.client_id, "--client-secret",
                                      options_.client_secret};
        if (options_.other_ca) args.push_back("--other-ca");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        port_ = ReadReadyLine(out[0]);
        close(out[0]);
        if (port_ <= 0) return;

        conf::Configuration.TLS.CaFile = (dir_.path() / "ca.pem").string();
        crv_api_sdk::ApiBaseUrl = BaseUrl();
        crv_api_sdk::ApiClientId = options_.client_id;
        crv_api_sdk::ApiClientSecret = options_.client_secret;
    }

    ~CloudStandin() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        conf::Configuration.TLS.CaFile.clear();
        crv_api_sdk::ApiBaseUrl.clear();
        crv_api_sdk::ApiClientId.clear();
        crv_api_sdk::ApiClientSecret.clear();
    }
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    bool Ready() const { return port_ > 0; }
    int Port() const { return port_; }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const Options& options() const { return options_; }

    // The control endpoints under /__standin/.
    nlohmann::json Requests() { return Control("GET", "requests", ""); }
    nlohmann::json LastRequest() {
        auto all = Requests();
        return all.is_array() && !all.empty() ? all.back() : nlohmann::json::object();
    }
    void Reset() { Control("POST", "reset", "{}"); }
    void Force(const nlohmann::json& force) { Control("POST", "force", force.dump()); }
    nlohmann::json Seed(const nlohmann::json& seed) { return Control("POST", "seed", seed.dump()); }
    nlohmann::json State() { return Control("GET", "state", ""); }

private:
    static int ReadReadyLine(int fd) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c;
            ssize_t n = read(fd, &c, 1);
            if (n <= 0) return -1;
            if (c == '\n') break;
            line += c;
        }
        if (!line.starts_with("READY ")) return -1;
        return std::atoi(line.c_str() + 6);
    }

    nlohmann::json Control(const std::string& method, const std::string& what, const std::string& body) {
        auto answer = framework::CurlHttpClient().Send(
            framework::JsonRequest(method, BaseUrl() + "__standin/" + what, body));
        if (!answer) return nullptr;
        return nlohmann::json::parse(answer->Body, nullptr, false);
    }

    Options options_;
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace testing_support
