/*
 * Connects over TCP and serves an SMTP conversation line by line. Dial wraps a connected socket in
 * a SocketTransport, which owns it and closes it on destruction. Writes go straight to the socket,
 * while ReadLine gathers input in buffer_ and cuts lines from it, so StartTls and Close must take
 * account of what is left there.
 */
#include "smtp/transport.hpp"

namespace smtp {

namespace {

using framework::ErrorKind;

// Lines longer than this are no SMTP reply (RFC 5321 allows 512 octets).
constexpr size_t kMaxLine = 64 * 1024;

// A TCP connection with OpenSSL for TLS (framework/net), read line by line.
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(std::unique_ptr<framework::net::Socket> socket) : socket_(std::move(socket)) {}
    ~SocketTransport() override { Close(); }
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    framework::Status Write(std::string_view bytes, Millis limit) override { return socket_->Write(bytes, limit); }

    framework::Result<std::string> ReadLine(Millis limit) override {
        while (true) {
            // One read may bring several lines. "250-a\r\n250 b\r\n" gives "250-a" now and "250 b"
            // on the next call, without touching the socket.
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Reached only when buffer_ holds no LF, so it bounds one unfinished line, not the sum
            // of waiting lines.
            if (buffer_.size() > kMaxLine) return framework::Fail("smtp: reply line too long", ErrorKind::Invalid);
            char chunk[16384];
            // The limit applies to each read, not to the whole line.
            auto got = socket_->Read(chunk, sizeof chunk, limit);
            if (!got) return framework::Fail(got.error());
            if (*got == 0) return framework::Fail("EOF: the server closed the connection", ErrorKind::Unavailable);
            buffer_.append(chunk, *got);
        }
    }

    framework::Status StartTls(const TlsOptions& tls, Millis limit) override {
        if (socket_->IsTls()) return framework::Fail("smtp: TLS is already in use", ErrorKind::Invalid);
        // Bytes already read came unencrypted; kept, they would later pass as replies from the TLS
        // session.
        if (!buffer_.empty())
            return framework::Fail("smtp: the server sent data before the TLS handshake", ErrorKind::Invalid);
        return socket_->StartTls(tls, limit);
    }

    bool IsTls() const override { return socket_->IsTls(); }

    void Close() override {
        socket_->Close();
        // Lines not yet fetched are dropped, so ReadLine cannot return them after closing.
        buffer_.clear();
    }

private:
    std::unique_ptr<framework::net::Socket> socket_;
    std::string buffer_;
};

}  // namespace

framework::Result<std::unique_ptr<Transport>> TcpDialer::Dial(const std::string& host, const std::string& port,
                                                              Millis limit) {
    auto socket = framework::net::Socket::Connect(host, port, limit);
    if (!socket) return framework::Fail(socket.error());
    return std::unique_ptr<Transport>(std::make_unique<SocketTransport>(std::move(*socket)));
}

}  // namespace smtp
