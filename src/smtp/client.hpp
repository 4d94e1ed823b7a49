#pragma once
// The SMTP client (RFC 5321) of the mail module: one Client per connection to
// a mail submission server, and the two procedures built on it, SendMail and
// ValidateSMTPConnection. Every connection serves one procedure and is closed
// at its end.
//
// Security (SendOptions): no TLS at all, on any port; TLS that accepts any
// certificate; or, by default, TLS with the certificate chain checked against
// TLS.CaFile of the configuration (the system's roots when empty) and the host
// name checked against the certificate. The caller reads these from the
// server's security type (lib/security_type.hpp). With TLS the port decides how
// it starts: "465" means TLS from the first byte, any other port STARTTLS,
// which the server must offer; a server that does not is refused before
// anything else is sent.
//
// Nothing of the dialogue is logged: AUTH lines carry secrets.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/error.hpp"
#include "smtp/message.hpp"
#include "smtp/sasl.hpp"
#include "smtp/transport.hpp"

namespace smtp {

// Time limits of one connection.
struct Timeouts {
    Millis Connect{30'000};   // name lookup aside: the TCP connection, then the TLS handshake
    Millis Command{120'000};  // each reply (no more than this per line) and each write
    Millis DataEnd{600'000};  // the reply after the end of the message data (RFC 5321 4.5.3.2.6)
    Millis Quit{10'000};      // the reply to QUIT
};

// One reply: its code and its lines' texts joined by line feeds.
struct Reply {
    int Code = 0;
    std::string Text;
};

class Client;

// Writes the message text after DATA with SMTP transparency (RFC 5321
// 4.5.2): a line that starts with "." gets another "." in front, a bare line
// feed goes out as CRLF, and Close adds the missing final line end before the
// line "." and reads the server's 250.
class DataWriter {
public:
    framework::Status Write(std::string_view bytes);
    framework::Status Close();

private:
    friend class Client;
    explicit DataWriter(Client* client) : client_(client) {}
    framework::Status Flush();

    enum class State { Begin, BeginLine, Cr, Data };
    Client* client_;
    State state_ = State::Begin;
    std::string pending_;
};

class Client {
public:
    // Reads the server's greeting, which must be a 220 reply; on failure the
    // transport is closed and the error returned. `host` is the name the
    // certificate is checked against after STARTTLS.
    static framework::Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<Transport> transport, std::string host,
                                                                Timeouts limits = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sets the name sent with EHLO/HELO ("localhost" otherwise) and runs the
    // greeting exchange; only before any other command.
    framework::Status Hello(const std::string& localName);
    // STARTTLS, the TLS handshake, then EHLO again (the extensions are replaced).
    framework::Status StartTLS(const TlsOptions& tls);
    // Whether the connection runs over TLS.
    bool TLSConnectionState() const;
    framework::Status Verify(const std::string& address);
    // AUTH with the SASL client. A refusal sends "*" and QUIT before it
    // returns (ErrorKind::Unauthorized); a connection failure returns at once.
    framework::Status Auth(const SaslClient& sasl);
    // MAIL FROM, with BODY=8BITMIME when the server lists "8BITMIME".
    framework::Status Mail(const std::string& from);
    // RCPT TO; any 25x reply accepts.
    framework::Status Rcpt(const std::string& to);
    // DATA; the writer takes the message text.
    framework::Result<DataWriter> Data();
    // (true, parameters) when the last EHLO listed the keyword (asked in upper case).
    std::pair<bool, std::string> Extension(const std::string& name);
    framework::Status Reset();
    // QUIT; closes the connection on a 221.
    framework::Status Quit();
    void Close();

private:
    friend class DataWriter;
    Client(std::unique_ptr<Transport> transport, std::string host, Timeouts limits);

    framework::Status HelloOnce();
    framework::Status Ehlo();
    framework::Status Helo();
    framework::Result<Reply> ReadReply(int expect, Millis limit);
    framework::Result<Reply> Cmd(int expect, const std::string& line, Millis limit);
    framework::Result<Reply> Cmd(int expect, const std::string& line) { return Cmd(expect, line, limits_.Command); }

    std::unique_ptr<Transport> transport_;
    Timeouts limits_;
    std::string serverName_;
    std::optional<std::map<std::string, std::string>> ext_;
    std::string localName_ = "localhost";
    bool didHello_ = false;
    framework::Status helloError_;
};

// "host:port" (or "[v6]:port") split in two.
framework::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// A client over a new TCP connection to "host:port" opened by `dialer`.
framework::Result<std::unique_ptr<Client>> Dial(Dialer& dialer, const std::string& address,
                                                const Timeouts& limits = {});
// A client over a new TLS connection: the handshake runs before the greeting.
framework::Result<std::unique_ptr<Client>> DialTLS(Dialer& dialer, const std::string& address,
                                                   bool acceptAnyCertificate, const std::string& caFile,
                                                   const Timeouts& limits = {});

// What the procedures take besides their arguments.
struct SendOptions {
    bool Tls = true;                      // false: no TLS at all, whatever the port
    bool AcceptAnyCertificate = false;    // TLS without any check of the certificate
    std::string ImplicitTlsPort = "465";  // the port on which TLS starts at once
    Timeouts Limits;
    std::optional<std::string> CaFile;              // nullopt: TLS.CaFile of the configuration
    std::shared_ptr<Dialer> ConnectWith;            // what opens the connection; null: a TcpDialer
    std::shared_ptr<const framework::Clock> Clock;  // the time of the Date header; null: the system clock
};

// Connects, secures, authenticates (when `auth` is given and the server lists
// AUTH), sends MAIL FROM `from`, RCPT TO each of `to` in order, then the
// message (EncryptedBytes when IsEncrypted, else Bytes). Success once the
// server accepted the data with 250: a failing QUIT after that changes
// nothing. The first error otherwise.
framework::Status SendMail(const std::string& address, const SaslClient* auth, const std::string& from,
                           const std::vector<std::string>& to, const Message& message, const SendOptions& options = {});

// The steps of SendMail up to and including authentication, then QUIT, whose
// outcome is the result.
framework::Status ValidateSMTPConnection(const std::string& address, const SaslClient* auth,
                                         const SendOptions& options = {});

}  // namespace smtp
