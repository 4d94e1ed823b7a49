#pragma once
// The update-feed stand-in (tests/support/update_feed_standin.py) as a child
// process: an HTTPS server behind the test CA, its "READY <port>" line read.
// It also serves the HTTP client's tests as a plain HTTPS peer.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conf/configuration.hpp"

namespace testing_support {

class FeedStandin {
public:
    explicit FeedStandin(const std::filesystem::path& certDir, const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/update_feed_standin.py";
            std::vector<std::string> args = {"/usr/bin/python3", script, "--cert-dir", certDir.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        std::array<char, 128> line{};
        if (f && fgets(line.data(), line.size(), f)) std::sscanf(line.data(), "READY %d", &port_);
        if (f) fclose(f);
        caFile = (certDir / "ca.pem").string();
    }
    ~FeedStandin() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FeedStandin(const FeedStandin&) = delete;
    FeedStandin& operator=(const FeedStandin&) = delete;

    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/updates.xml"; }
    int port() const { return port_; }
    std::string caFile;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Sets the configuration's CA bundle (TLS.CaFile) for the lifetime of the
// object.
class CaFileScope {
public:
    explicit CaFileScope(std::string file) : old_(conf::Configuration.TLS.CaFile) {
        conf::Configuration.TLS.CaFile = std::move(file);
    }
    ~CaFileScope() { conf::Configuration.TLS.CaFile = old_; }
    CaFileScope(const CaFileScope&) = delete;
    CaFileScope& operator=(const CaFileScope&) = delete;

private:
    std::string old_;
};

}  // namespace testing_support
