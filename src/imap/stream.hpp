#pragma once
// The socket-level seam under the IMAP client: a byte Stream, and the Dialer
// that opens one. Every Client reads and writes through a Stream, so tests can
// put a scripted server (tests/unit/imap/fake_stream.hpp) or a stalled one in
// place of the network. The real Dialer (TcpDialer) is a TCP connection with
// OpenSSL (framework/net): with TLS the chain and the host name are verified
// during the handshake, before the greeting is read and long before any
// LOGIN or AUTHENTICATE.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "framework/net.hpp"

namespace imap {

using Millis = framework::net::Millis;
using TlsOptions = framework::net::TlsOptions;

class Stream {
public:
    virtual ~Stream() = default;
    // Writes all the bytes within `limit`.
    virtual framework::Status Write(std::string_view bytes, Millis limit) = 0;
    // Up to `size` bytes as soon as any arrive; 0 at the end of the stream; an
    // error (kind Unavailable) when nothing came within `limit`.
    virtual framework::Result<size_t> Read(char* data, size_t size, Millis limit) = 0;

    enum class Ready { Data, Woken, TimedOut };
    // Waits until bytes (or the end of the stream) can be read, the descriptor
    // `wakeFd` becomes readable (-1: none), or `limit` passes. Reads nothing.
    virtual framework::Result<Ready> Wait(int wakeFd, Millis limit) = 0;
    virtual void Close() = 0;
};

class Dialer {
public:
    virtual ~Dialer() = default;
    // A connection to host:port; with `tls`, TLS from the first byte.
    virtual framework::Result<std::unique_ptr<Stream>> Dial(const std::string& host, const std::string& port,
                                                            const std::optional<TlsOptions>& tls, Millis limit) = 0;
};

// TCP with OpenSSL. `addresses` maps host names to the address to connect to
// instead of asking the resolver (tests reach "imap.gmail.com" on 127.0.0.1
// this way); the TLS check still uses the name that was dialled.
class TcpDialer final : public Dialer {
public:
    explicit TcpDialer(std::map<std::string, std::string> addresses = {}) : addresses_(std::move(addresses)) {}
    framework::Result<std::unique_ptr<Stream>> Dial(const std::string& host, const std::string& port,
                                                    const std::optional<TlsOptions>& tls, Millis limit) override;

private:
    std::map<std::string, std::string> addresses_;
};

}  // namespace imap
