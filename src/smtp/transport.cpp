#include "smtp/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace smtp {

namespace {

using framework::ErrorKind;
using Clock = std::chrono::steady_clock;

// Lines longer than this are no SMTP reply (RFC 5321 allows 512 octets).
constexpr size_t kMaxLine = 64 * 1024;

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string SecondsText(Millis limit) {
    auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits until the descriptor is ready for `events` or the deadline passes.
framework::Status WaitReady(int fd, short events, Clock::time_point deadline, Millis limit) {
    while (true) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, RemainingMs(deadline));
        if (rc > 0) return {};
        if (rc == 0) return framework::Fail("i/o timeout: no progress within " + SecondsText(limit),
                                            ErrorKind::Unavailable);
        if (errno != EINTR) return framework::Fail(std::string("poll: ") + std::strerror(errno), ErrorKind::Unavailable);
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
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

bool IsIpLiteral(const std::string& host) {
    in6_addr v6;
    in_addr v4;
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

class SocketTransport final : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override { Close(); }
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    framework::Status Write(std::string_view bytes, Millis limit) override {
        if (fd_ < 0) return framework::Fail("use of closed network connection", ErrorKind::Unavailable);
        auto deadline = Clock::now() + limit;
        while (!bytes.empty()) {
            auto sent = ssl_ ? WriteTls(bytes, deadline, limit) : WritePlain(bytes, deadline, limit);
            if (!sent) return framework::Fail(sent.error());
            bytes.remove_prefix(*sent);
        }
        return {};
    }

    framework::Result<std::string> ReadLine(Millis limit) override {
        if (fd_ < 0) return framework::Fail("use of closed network connection", ErrorKind::Unavailable);
        auto deadline = Clock::now() + limit;
        while (true) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer_.size() > kMaxLine) return framework::Fail("smtp: reply line too long", ErrorKind::Invalid);
            char chunk[16384];
            auto got = ssl_ ? ReadTls(chunk, sizeof chunk, deadline, limit)
                            : ReadPlain(chunk, sizeof chunk, deadline, limit);
            if (!got) return framework::Fail(got.error());
            if (*got == 0) return framework::Fail("EOF: the server closed the connection", ErrorKind::Unavailable);
            buffer_.append(chunk, *got);
        }
    }

    framework::Status StartTls(const TlsOptions& tls, Millis limit) override {
        if (fd_ < 0) return framework::Fail("use of closed network connection", ErrorKind::Unavailable);
        if (ssl_) return framework::Fail("smtp: TLS is already in use", ErrorKind::Invalid);
        if (!buffer_.empty())
            return framework::Fail("smtp: the server sent data before the TLS handshake", ErrorKind::Invalid);
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return framework::Fail("tls: " + OpenSslErrorText());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (tls.AcceptAnyCertificate) {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
            int loaded = tls.CaFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                            : SSL_CTX_load_verify_locations(ctx_, tls.CaFile.c_str(), nullptr);
            if (loaded != 1) return framework::Fail("tls: cannot load the CA bundle " + tls.CaFile + ": " +
                                                    OpenSslErrorText());
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_) return framework::Fail("tls: " + OpenSslErrorText());
        BIO* bio = BIO_new(SocketMethod());
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
        SSL_set_bio(ssl_, bio, bio);
        bool ip = IsIpLiteral(tls.ServerName);
        if (!ip && !tls.ServerName.empty()) SSL_set_tlsext_host_name(ssl_, tls.ServerName.c_str());
        if (!tls.AcceptAnyCertificate) {
            int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), tls.ServerName.c_str())
                           : SSL_set1_host(ssl_, tls.ServerName.c_str());
            if (named != 1) return framework::Fail("tls: cannot check the server name " + tls.ServerName);
        }
        auto deadline = Clock::now() + limit;
        while (true) {
            ERR_clear_error();
            int rc = SSL_connect(ssl_);
            if (rc == 1) return {};
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (auto ready = WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limit);
                    !ready)
                    return framework::Fail("tls: handshake: " + ready.error().text, ErrorKind::Unavailable);
                continue;
            }
            long verify = SSL_get_verify_result(ssl_);
            if (!tls.AcceptAnyCertificate && verify != X509_V_OK)
                return framework::Fail(std::string("tls: failed to verify certificate: ") +
                                           X509_verify_cert_error_string(verify),
                                       ErrorKind::Unauthorized);
            std::string why = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                  ? std::string("the server closed the connection")
                                  : OpenSslErrorText();
            return framework::Fail("tls: handshake failed: " + why, ErrorKind::Unavailable);
        }
    }

    bool IsTls() const override { return ssl_ != nullptr; }

    void Close() override {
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
        buffer_.clear();
    }

private:
    framework::Result<size_t> WritePlain(std::string_view bytes, Clock::time_point deadline, Millis limit) {
        while (true) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return framework::Fail(std::string("write: ") + std::strerror(errno), ErrorKind::Unavailable);
            if (auto ready = WaitReady(fd_, POLLOUT, deadline, limit); !ready) return framework::Fail(ready.error());
        }
    }

    framework::Result<size_t> ReadPlain(char* data, size_t size, Clock::time_point deadline, Millis limit) {
        while (true) {
            ssize_t n = ::recv(fd_, data, size, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return framework::Fail(std::string("read: ") + std::strerror(errno), ErrorKind::Unavailable);
            if (auto ready = WaitReady(fd_, POLLIN, deadline, limit); !ready) return framework::Fail(ready.error());
        }
    }

    // One SSL call retried until it moves bytes; 0 means the peer ended TLS.
    template <class Call>
    framework::Result<size_t> TlsStep(Call call, Clock::time_point deadline, Millis limit) {
        while (true) {
            ERR_clear_error();
            size_t moved = 0;
            int rc = call(&moved);
            if (rc == 1) return moved;
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (auto ready = WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limit);
                    !ready)
                    return framework::Fail(ready.error());
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return size_t{0};
                return framework::Fail(std::string("tls: ") + std::strerror(errno), ErrorKind::Unavailable);
            }
            return framework::Fail("tls: " + OpenSslErrorText(), ErrorKind::Unavailable);
        }
    }

    framework::Result<size_t> WriteTls(std::string_view bytes, Clock::time_point deadline, Millis limit) {
        auto moved = TlsStep([&](size_t* n) { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), n); }, deadline,
                             limit);
        if (moved && *moved == 0) return framework::Fail("write: the server closed the connection",
                                                         ErrorKind::Unavailable);
        return moved;
    }

    framework::Result<size_t> ReadTls(char* data, size_t size, Clock::time_point deadline, Millis limit) {
        return TlsStep([&](size_t* n) { return SSL_read_ex(ssl_, data, size, n); }, deadline, limit);
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// Connects one socket to one address within the deadline.
framework::Result<int> ConnectOne(const addrinfo* ai, Clock::time_point deadline, Millis limit) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return framework::Fail(std::string("socket: ") + std::strerror(errno), ErrorKind::Unavailable);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        int err = errno;
        ::close(fd);
        return framework::Fail(std::string("connect: ") + std::strerror(err), ErrorKind::Unavailable);
    }
    if (rc != 0) {
        if (auto ready = WaitReady(fd, POLLOUT, deadline, limit); !ready) {
            ::close(fd);
            return framework::Fail(ready.error());
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return framework::Fail(std::string("connect: ") + std::strerror(err), ErrorKind::Unavailable);
        }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::mutex& DialerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Dialer>& DialerSlot() {
    static std::shared_ptr<Dialer> dialer = std::make_shared<TcpDialer>();
    return dialer;
}

}  // namespace

framework::Result<std::unique_ptr<Transport>> TcpDialer::Dial(const std::string& host, const std::string& port,
                                                              Millis limit) {
    const std::string where = "dial tcp " + host + ":" + port + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return framework::Fail(where + "lookup: " + ::gai_strerror(rc), ErrorKind::Unavailable);
    auto deadline = Clock::now() + limit;
    framework::Error last("no address", ErrorKind::Unavailable);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto fd = ConnectOne(ai, deadline, limit);
        if (fd) {
            ::freeaddrinfo(found);
            return std::unique_ptr<Transport>(std::make_unique<SocketTransport>(*fd));
        }
        last = fd.error();
        if (RemainingMs(deadline) == 0) break;
    }
    ::freeaddrinfo(found);
    return framework::Fail(where + last.text, last.kind);
}

std::shared_ptr<Dialer> CurrentDialer() {
    std::lock_guard lock(DialerMutex());
    return DialerSlot();
}

std::shared_ptr<Dialer> SetDialer(std::shared_ptr<Dialer> dialer) {
    std::lock_guard lock(DialerMutex());
    auto previous = DialerSlot();
    DialerSlot() = dialer ? std::move(dialer) : std::make_shared<TcpDialer>();
    return previous;
}

}  // namespace smtp
