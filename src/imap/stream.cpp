/*
 * Opens TCP connections, with TLS when asked, and presents each as a Stream. Dial spends one time
 * limit on connecting and the handshake, then moves the socket into a stream that forwards reads
 * and writes to it. Wait adds the ability to interrupt an idle wait through a second descriptor.
 */
#include "imap/stream.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace imap {

namespace {

using framework::ErrorKind;

class SocketStream final : public Stream {
public:
    explicit SocketStream(std::unique_ptr<framework::net::Socket> socket) : socket_(std::move(socket)) {}

    framework::Status Write(std::string_view bytes, Millis limit) override { return socket_->Write(bytes, limit); }
    framework::Result<size_t> Read(char* data, size_t size, Millis limit) override {
        return socket_->Read(data, size, limit);
    }

    framework::Result<Ready> Wait(int wakeFd, Millis limit) override {
        // poll ignores negative descriptors, so a closed socket would otherwise look like silence
        // until the limit.
        if (socket_->Fd() < 0) return framework::Fail("use of closed network connection", ErrorKind::Unavailable);
        // Bytes already held by the socket object are invisible to poll, which could then sleep
        // although a Read would succeed.
        if (socket_->HasBuffered()) return Ready::Data;
        pollfd p[2] = {{socket_->Fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A fixed deadline keeps interrupted polls from restarting the full limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Rounded up, so a remaining 0.4 ms waits 1 ms instead of timing out early. With
            // nothing left, poll still checks once without blocking.
            auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now()).count();
            int rc =
                ::poll(p, wakeFd >= 0 ? 2 : 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return framework::Fail(std::string("poll: ") + std::strerror(errno), ErrorKind::Unavailable);
            if (rc == 0) return Ready::TimedOut;
            // A wake-up wins when both descriptors are ready.
            if (wakeFd >= 0 && p[1].revents != 0) return Ready::Woken;
            // Hang-ups and socket errors count as Data too, leaving the next Read to report them.
            return Ready::Data;
        }
    }

    void Close() override { socket_->Close(); }

private:
    std::unique_ptr<framework::net::Socket> socket_;
};

}  // namespace

framework::Result<std::unique_ptr<Stream>> TcpDialer::Dial(const std::string& host, const std::string& port,
                                                           const std::optional<TlsOptions>& tls, Millis limit) {
    auto mapped = addresses_.find(host);
    const std::string& address = mapped == addresses_.end() ? host : mapped->second;
    auto start = std::chrono::steady_clock::now();
    auto socket = framework::net::Socket::Connect(address, port, limit);
    if (!socket) return framework::Fail(socket.error());
    if (tls) {
        // With a limit of 5000 ms and 1200 ms spent connecting, the handshake gets 3800 ms; it
        // gets at least 1 ms.
        auto left =
            std::max(Millis(1), limit - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
        TlsOptions options = *tls;
        // Uses the dialled name, not the mapped address.
        if (options.ServerName.empty()) options.ServerName = host;
        if (auto started = (*socket)->StartTls(options, left); !started) return framework::Fail(started.error());
    }
    return std::unique_ptr<Stream>(std::make_unique<SocketStream>(std::move(*socket)));
}

}  // namespace imap
