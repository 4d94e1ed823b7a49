#pragma once
// A plain-HTTP peer on 127.0.0.1 and a free port, for tests of the HTTP
// client and its callers. It takes one connection after the other, reads each
// request whole (its headers and a Content-Length body), records its bytes and
// writes the answer the test's function makes of them, then closes. An empty
// answer means silence: the connection is held open unanswered until the peer
// is destroyed (a server that never answers).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace testing_support {

class RawHttpPeer {
public:
    using Answer = std::function<std::string(const std::string& request)>;

    explicit RawHttpPeer(Answer answer) : answer_(std::move(answer)) {
        listener_ = BindLoopback(port_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    // The same bytes for every request ("" for silence).
    explicit RawHttpPeer(std::string answer)
        : RawHttpPeer(Answer([answer = std::move(answer)](const std::string&) { return answer; })) {}
    ~RawHttpPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The bytes of every request read so far, in arrival order.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The request targets ("/a?b") of every request read so far.
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const auto& request : Requests()) {
            auto first = request.find(' ');
            auto second = request.find(' ', first + 1);
            if (first != std::string::npos && second != std::string::npos)
                paths.push_back(request.substr(first + 1, second - first - 1));
        }
        return paths;
    }

private:
    static bool Complete(const std::string& request) {
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        auto at = request.find("Content-Length: ");
        size_t length = at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + 16));
        return request.size() >= end + 4 + length;
    }

    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request;
            char buf[4096];
            while (!stop_ && !Complete(request)) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 50) == 0) continue;
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const std::string answer = answer_(request);
            if (answer.empty()) {
                held_.push_back(fd);
                continue;
            }
            [[maybe_unused]] ssize_t written = ::write(fd, answer.data(), answer.size());
            ::close(fd);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

}  // namespace testing_support
