#pragma once
// The byte stream under the SMTP client, and the seam that opens it.
//
// A Transport is one TCP connection that can be moved to TLS once. Every
// operation has a time limit, so a stalled server can never hold a thread for
// longer than that. The real Transport (TcpDialer) is framework/net's socket
// with OpenSSL; the caller hands the client its Dialer (SendOptions), so a
// test hands one whose transports replay a transcript.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "framework/net.hpp"

namespace smtp {

using Millis = framework::net::Millis;
using TlsOptions = framework::net::TlsOptions;

class Transport {
public:
    virtual ~Transport() = default;
    // Writes all the bytes.
    virtual framework::Status Write(std::string_view bytes, Millis limit) = 0;
    // The next line without its line end (LF or CRLF). An end of stream
    // before a line end is an error (ErrorKind::Unavailable).
    virtual framework::Result<std::string> ReadLine(Millis limit) = 0;
    // Runs the TLS handshake on the connection now. Refused when the peer has
    // already sent bytes that were not read: they would be taken as protected
    // data although they came before TLS.
    virtual framework::Status StartTls(const TlsOptions& tls, Millis limit) = 0;
    virtual bool IsTls() const = 0;
    virtual void Close() = 0;
};

class Dialer {
public:
    virtual ~Dialer() = default;
    // A plain TCP connection to host and port (a number or a service name).
    virtual framework::Result<std::unique_ptr<Transport>> Dial(const std::string& host, const std::string& port,
                                                               Millis limit) = 0;
};

// TCP sockets with OpenSSL for TLS.
class TcpDialer final : public Dialer {
public:
    framework::Result<std::unique_ptr<Transport>> Dial(const std::string& host, const std::string& port,
                                                       Millis limit) override;
};

}  // namespace smtp
