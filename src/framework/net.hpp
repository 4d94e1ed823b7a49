#pragma once
// One TCP connection that can be moved to TLS once: the byte stream under the
// mail clients (SMTP, IMAP). Every operation takes a time limit, so a stalled
// peer can never hold a thread for longer than that. TLS is OpenSSL with the
// certificate chain and the host name verified during the handshake, before
// any byte of the protocol is read or written over it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/error.hpp"

// OpenSSL's handles, kept opaque here.
struct ssl_st;
struct ssl_ctx_st;

namespace framework::net {

using Millis = std::chrono::milliseconds;

// How a TLS session is set up and what it verifies.
struct TlsOptions {
    std::string ServerName;             // verified against the certificate, and sent as SNI when not an IP literal
    bool AcceptAnyCertificate = false;  // no chain or host check at all
    std::string CaFile;                 // the CA bundle to trust; empty: the system's roots
};

class Socket {
public:
    // A TCP connection to host (a name or an address) and port (a number or
    // a service name), within `limit` for the name lookup aside. Errors have
    // the kind Unavailable and start with "dial tcp host:port: ".
    static Result<std::unique_ptr<Socket>> Connect(const std::string& host, const std::string& port, Millis limit);

    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Writes all the bytes. A peer that closed the connection gives an error,
    // never a SIGPIPE.
    Status Write(std::string_view bytes, Millis limit);
    // Up to `size` bytes as soon as any arrive; 0 at the end of the stream.
    Result<size_t> Read(char* data, size_t size, Millis limit);
    // Runs the TLS handshake now. A refused certificate is ErrorKind::Unauthorized.
    Status StartTls(const TlsOptions& tls, Millis limit);
    bool IsTls() const { return ssl_ != nullptr; }
    // Whether TLS holds decrypted bytes not yet read (poll on Fd() would miss them).
    bool HasBuffered() const;
    // The descriptor, for waiting on it; -1 once closed.
    int Fd() const { return fd_; }
    void Close();

private:
    explicit Socket(int fd) : fd_(fd) {}
    template <class Call>
    Result<size_t> TlsStep(Call call, std::chrono::steady_clock::time_point deadline, Millis limit);

    int fd_ = -1;
    ::ssl_ctx_st* ctx_ = nullptr;
    ::ssl_st* ssl_ = nullptr;
};

// Whether the text is an IPv4 or IPv6 address literal.
bool IsIpLiteral(const std::string& host);

}  // namespace framework::net
