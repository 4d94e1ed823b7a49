/*
 * Talks to a server on the loopback address byte by byte, so a test controls exactly what is sent.
 * RawRequest builds the text, Send writes it, and Read takes one response from the front of
 * buffer_. Bytes beyond that response stay in buffer_ for the next Read, which lets several
 * responses share one connection.
 */
#pragma once
// A plain-socket HTTP/1.1 client for tests of the server itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect doesn't throw; it leaves fd_ at -1, so callers check Connected() before
        // sending.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Connected() const { return fd_ >= 0; }
    // The client's own port (0 when not connected).
    uint16_t LocalPort() const {
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
        return ntohs(addr.sin_port);
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return instead of a SIGPIPE that would end the test
            // process.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one response; nullopt when the connection ends first or nothing
    // arrives within timeoutMs. head: the answer to a HEAD request (no body).
    std::optional<RawResponse> Read(int timeoutMs = 5000, bool head = false) {
        size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(timeoutMs)) return std::nullopt;
        RawResponse r;
        std::string head_block = buffer_.substr(0, headerEnd);
        size_t lineEnd = head_block.find("\r\n");
        std::string status = head_block.substr(0, lineEnd);
        // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
        r.status = std::stoi(status.substr(9, 3));
        size_t pos = lineEnd == std::string::npos ? head_block.size() : lineEnd + 2;
        while (pos < head_block.size()) {
            size_t e = head_block.find("\r\n", pos);
            // The last header line has no CRLF left, because the block was cut just before the
            // blank line.
            if (e == std::string::npos) e = head_block.size();
            std::string line = head_block.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Values of a repeated header are joined with a newline, which can't occur inside a
            // value, so a test can still tell them apart.
            if (r.headers.count(name)) r.headers[name] += "\n" + value;
            else r.headers[name] = value;
            pos = e + 2;
        }
        buffer_.erase(0, headerEnd + 4);
        // Without a Content-Length the body is taken as empty, and whatever follows stays in
        // buffer_.
        size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // The answer to HEAD may state a length without sending a body. After a 101 the bytes
        // belong to the new protocol and are left for Buffer().
        if (head || r.status == 101) length = 0;
        while (buffer_.size() < length)
            if (!Fill(timeoutMs)) return std::nullopt;
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // Reads until the server closes the connection (true), keeping what
    // arrives. The limit only guards against a hang: false means the
    // connection was still open after that long.
    bool WaitClosed(int guardMs = 20000) {
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, guardMs) <= 0) return false;
            char c[4096];
            ssize_t n = ::recv(fd_, c, sizeof c, 0);
            // An error such as a connection reset counts as closed, just like an orderly end.
            if (n <= 0) return true;
            buffer_.append(c, static_cast<size_t>(n));
        }
    }

    std::string& Buffer() { return buffer_; }
    // Appends what one recv delivers. The timeout covers this single wait, so a response arriving
    // in pieces may take longer in total. A timeout, a close and an error all give false.
    bool Fill(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char c[65536];
        ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return false;
        buffer_.append(c, static_cast<size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// "GET /x HTTP/1.1" with a Host header for the port and optional extras.
inline std::string RawRequest(const std::string& method, const std::string& target, uint16_t port,
                              const std::string& extraHeaders = "", const std::string& body = "") {
    // extraHeaders is inserted as it stands, so each header in it must end with its own CRLF. POST
    // and PUT state a length even for an empty body, as "Content-Length: 0".
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    r += extraHeaders;
    if (!body.empty() || method == "POST" || method == "PUT")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

}  // namespace testing_support
