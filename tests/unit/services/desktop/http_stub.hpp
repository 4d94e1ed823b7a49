#pragma once
// A tiny HTTP server on 127.0.0.1 and a free port, for the start-up watcher:
// it records the path of every request and answers each with a fixed status,
// or, when silent, reads the request and never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace testing_support {

class HttpStub {
public:
    // `status` 0 means silent.
    explicit HttpStub(int status) : status_(status) {
        listener_ = BindLoopback(port_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HttpStub() {
        stop_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const { return port_; }
    std::vector<std::string> Paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 2000) <= 0) break;
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            auto first = request.find(' ');
            auto second = request.find(' ', first + 1);
            if (first != std::string::npos && second != std::string::npos) {
                std::lock_guard lock(mutex_);
                paths_.push_back(request.substr(first + 1, second - first - 1));
            }
            if (status_ == 0) {
                held_.push_back(fd);
                continue;
            }
            const std::string body = status_ == 200 ? "console.log('app');\n" : "404 page not found\n";
            const std::string reason = status_ == 200 ? "OK" : "Not Found";
            std::string answer = "HTTP/1.1 " + std::to_string(status_) + " " + reason +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
            [[maybe_unused]] ssize_t written = ::write(fd, answer.data(), answer.size());
            ::close(fd);
        }
    }

    int status_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<int> held_;
};

}  // namespace testing_support
