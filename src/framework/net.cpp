/*
 * Opens TCP connections, moves bytes over them in plain form or through OpenSSL, and turns system
 * and TLS failures into Status or Result errors. Descriptors are non-blocking: a call is tried
 * first, and when it would block, WaitReady polls until the operation's deadline. Connect yields a
 * Socket in plain mode; StartTls attaches an SSL object to the same descriptor, and from then on
 * Read and Write go through TlsStep instead of recv and send. A small custom BIO links OpenSSL to
 * the descriptor and passes on "would block" as a retry flag. Close releases the TLS objects and
 * then the descriptor.
 */
#include "framework/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace framework::net {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left becomes 1 and poll still sleeps, where rounding down would give 0 and
// report a timeout early. A passed deadline gives 0, which makes poll check once without waiting.
// The cap of 1 << 30 keeps the cast to int within range.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// For error texts: 30000 ms reads "30 s", while 1500 ms is no whole number of seconds and reads
// "1500 ms".
std::string SecondsText(Millis limit) {
    auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits until the descriptor is ready for `events` or the deadline passes.
Status WaitReady(int fd, short events, Clock::time_point deadline, Millis limit) {
    while (true) {
        pollfd p{fd, events, 0};
        // The time left is computed again on each turn, so a wait interrupted by a signal (EINTR)
        // goes on with what remains instead of starting the full limit afresh.
        int rc = ::poll(&p, 1, RemainingMs(deadline));
        // An error or hang-up on the descriptor also counts as ready; the caller's next call on
        // the descriptor then reports what happened.
        if (rc > 0) return {};
        if (rc == 0) return Fail("i/o timeout: no progress within " + SecondsText(limit), ErrorKind::Unavailable);
        if (errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno), ErrorKind::Unavailable);
    }
}

// The latest OpenSSL error as text, and the queue cleared.
std::string OpenSslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Writes go through send(MSG_NOSIGNAL): a peer that closed the connection
// must give an error, never a SIGPIPE that ends the process. OpenSSL's own
// socket BIO writes with write(2), hence this small BIO of our own.
int BioWrite(BIO* bio, const char* data, int size) {
    // StartTls stores the descriptor itself, as an integer, in the BIO's data pointer; there is no
    // object behind it to dereference or free.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full send buffer
    // would look like a fatal SSL_ERROR_SYSCALL and end the session instead of leading to a poll.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
    // As in BioWrite: the flag turns an empty receive buffer into WANT_READ, so the TLS loops wait
    // for input.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as a failure, so
// flush must answer 1 although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    // Built once, on first use, and shared by all TLS sessions for the life of the process; the
    // language makes this initialisation safe when several threads arrive together.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// Connects one socket to one address within the deadline.
Result<int> ConnectOne(const addrinfo* ai, Clock::time_point deadline, Millis limit) {
    // Non-blocking from the start, so that connect returns at once and the deadline is kept by
    // poll. SOCK_CLOEXEC keeps the descriptor from leaking into programs the process executes.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno), ErrorKind::Unavailable);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(std::string("connect: ") + std::strerror(err), ErrorKind::Unavailable);
    }
    // A non-zero result here means EINPROGRESS. The socket becomes writable when the attempt ends,
    // whether it succeeded or not, so SO_ERROR has to be read to tell the two apart.
    if (rc != 0) {
        if (auto ready = WaitReady(fd, POLLOUT, deadline, limit); !ready) {
            ::close(fd);
            return Fail(ready.error());
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return Fail(std::string("connect: ") + std::strerror(err), ErrorKind::Unavailable);
        }
    }
    // Turns off Nagle's algorithm, so a short command is sent without waiting for earlier data to
    // be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// inet_pton wants the bare address and nothing else: "::1" is a literal, while "[::1]" and
// "localhost" are not.
bool IsIpLiteral(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, const std::string& port, Millis limit) {
    const std::string where = "dial tcp " + host + ":" + port + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return Fail(where + "lookup: " + ::gai_strerror(rc), ErrorKind::Unavailable);
    // Starts after the lookup and is shared by all the addresses: with a limit of 10 s, if the
    // first address uses up 7 s, the next has 3 s left.
    auto deadline = Clock::now() + limit;
    Error last("no address", ErrorKind::Unavailable);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto fd = ConnectOne(ai, deadline, limit);
        if (fd) {
            ::freeaddrinfo(found);
            // The constructor is private, so std::make_unique can't be used here.
            return std::unique_ptr<Socket>(new Socket(*fd));
        }
        // When no address answers, the caller sees the error of the last one tried.
        last = fd.error();
        if (RemainingMs(deadline) == 0) break;
    }
    ::freeaddrinfo(found);
    return Fail(where + last.text, last.kind);
}

Socket::~Socket() { Close(); }

// A single deadline covers the whole buffer, however many partial sends it takes. An error may
// come after part of the bytes has gone out, so repeating the same Write could send that part
// twice.
Status Socket::Write(std::string_view bytes, Millis limit) {
    if (fd_ < 0) return Fail("use of closed network connection", ErrorKind::Unavailable);
    auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        size_t sent = 0;
        if (ssl_) {
            // TlsStep may repeat this call after a wait, and OpenSSL expects a repeated write to
            // have the same buffer and length. That holds because bytes is shortened only after
            // the step has succeeded.
            auto moved =
                TlsStep([&](size_t* n) { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), n); }, deadline, limit);
            if (!moved) return Fail(moved.error());
            // Zero is TlsStep's sign that the peer has ended the session; without this check the
            // loop would go on without progress.
            if (*moved == 0) return Fail("write: the peer closed the connection", ErrorKind::Unavailable);
            sent = *moved;
        } else {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return Fail(std::string("write: ") + std::strerror(errno), ErrorKind::Unavailable);
                if (auto ready = WaitReady(fd_, POLLOUT, deadline, limit); !ready) return Fail(ready.error());
                continue;
            }
            sent = static_cast<size_t>(n);
        }
        bytes.remove_prefix(sent);
    }
    return {};
}

Result<size_t> Socket::Read(char* data, size_t size, Millis limit) {
    if (fd_ < 0) return Fail("use of closed network connection", ErrorKind::Unavailable);
    auto deadline = Clock::now() + limit;
    if (ssl_) return TlsStep([&](size_t* n) { return SSL_read_ex(ssl_, data, size, n); }, deadline, limit);
    while (true) {
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Fail(std::string("read: ") + std::strerror(errno), ErrorKind::Unavailable);
        if (auto ready = WaitReady(fd_, POLLIN, deadline, limit); !ready) return Fail(ready.error());
    }
}

// One SSL call retried until it moves bytes; 0 means the peer ended TLS.
template <class Call>
Result<size_t> Socket::TlsStep(Call call, Clock::time_point deadline, Millis limit) {
    while (true) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // operation could make this call's outcome look like a failure.
        ERR_clear_error();
        size_t moved = 0;
        int rc = call(&moved);
        if (rc == 1) return moved;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        // The direction to wait for comes from OpenSSL, not from the kind of call: a TLS read may
        // have to send first, and a write may have to receive.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto ready = WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limit); !ready)
                return Fail(ready.error());
            continue;
        }
        // With an empty queue the failure came from the socket. A vanished or reset connection
        // becomes 0, which Write turns into an error and Read passes on as the end of the stream.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return size_t{0};
            return Fail(std::string("tls: ") + std::strerror(errno), ErrorKind::Unavailable);
        }
        return Fail("tls: " + OpenSslErrorText(), ErrorKind::Unavailable);
    }
}

// Sets up the context, the session with its BIO, and the name check, in that order, then drives
// the handshake. Once SSL_new has succeeded, ssl_ stays set even if a later step fails: IsTls() is
// then true, another StartTls is refused, and Close releases the objects.
Status Socket::StartTls(const TlsOptions& tls, Millis limit) {
    if (fd_ < 0) return Fail("use of closed network connection", ErrorKind::Unavailable);
    if (ssl_) return Fail("tls: TLS is already in use", ErrorKind::Invalid);
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Fail("tls: " + OpenSslErrorText());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (tls.AcceptAnyCertificate) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        int loaded = tls.CaFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                        : SSL_CTX_load_verify_locations(ctx_, tls.CaFile.c_str(), nullptr);
        if (loaded != 1) return Fail("tls: cannot load the CA bundle " + tls.CaFile + ": " + OpenSslErrorText());
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Fail("tls: " + OpenSslErrorText());
    BIO* bio = BIO_new(SocketMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // Passing one BIO for both directions hands over a single reference, so SSL_free releases it.
    // The descriptor stays with the Socket, since the BIO method has no destroy step that would
    // close it.
    SSL_set_bio(ssl_, bio, bio);
    bool ip = IsIpLiteral(tls.ServerName);
    // SNI carries host names only, so an address literal is left out.
    if (!ip && !tls.ServerName.empty()) SSL_set_tlsext_host_name(ssl_, tls.ServerName.c_str());
    if (!tls.AcceptAnyCertificate) {
        // A valid chain alone doesn't show that the certificate belongs to this host, so a missing
        // name is refused before any handshake byte is sent.
        if (tls.ServerName.empty()) return Fail("tls: no server name to check the certificate against");
        // An address is compared with the certificate's IP entries, a host name with its DNS
        // names.
        int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), tls.ServerName.c_str())
                       : SSL_set1_host(ssl_, tls.ServerName.c_str());
        if (named != 1) return Fail("tls: cannot check the server name " + tls.ServerName);
    }
    auto deadline = Clock::now() + limit;
    while (true) {
        ERR_clear_error();
        int rc = SSL_connect(ssl_);
        if (rc == 1) return {};
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto ready = WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limit); !ready)
                return Fail("tls: handshake: " + ready.error().text, ErrorKind::Unavailable);
            continue;
        }
        // A refused certificate also surfaces as a general handshake failure, so the verification
        // result is looked at first to give it its own kind, Unauthorized.
        long verify = SSL_get_verify_result(ssl_);
        if (!tls.AcceptAnyCertificate && verify != X509_V_OK)
            return Fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify),
                        ErrorKind::Unauthorized);
        std::string why = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                              ? std::string("the peer closed the connection")
                              : OpenSslErrorText();
        return Fail("tls: handshake failed: " + why, ErrorKind::Unavailable);
    }
}

bool Socket::HasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

// Each member is reset after its release, so a second call, or the destructor after an explicit
// Close, does nothing. SSL_free sends no TLS close alert; the peer just sees the connection end.
void Socket::Close() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace framework::net
