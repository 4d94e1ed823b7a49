/*
 * Speaks the client side of SMTP over a Transport: commands go out through Cmd, replies come back
 * through ReadReply, and message text bypasses Cmd by way of DataWriter, which writes to the same
 * transport. HelloOnce runs the greeting exchange at most once and keeps its outcome, so methods
 * that need it can call it freely; the extension list it fills steers Mail, Extension and the
 * session setup. SendMail and ValidateSMTPConnection share OpenSession, and SendMail then needs
 * the order Mail, Rcpt, Data, Write, Close, Quit. Errors come back as values, and destroying the
 * Client closes the transport.
 */
#include "smtp/client.hpp"

#include <cctype>
#include <cstdio>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/base64.hpp"

namespace smtp {

namespace {

using framework::ErrorKind;

// Write flushes once this many bytes are pending. One input byte adds at most two, so the buffer
// never holds more than 65537 bytes before a flush.
constexpr size_t kFlushSize = 64 * 1024;

// Command arguments never carry a line end: it would end the command early
// and start another one.
framework::Status ValidateLine(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return framework::Fail("smtp: A line must not contain CR or LF", ErrorKind::Invalid);
    return {};
}

// A reply with a code other than the expected one: ErrorKind::Other unless
// the caller knows better. Failures of the connection are ErrorKind::Unavailable
// and malformed replies ErrorKind::Invalid.
framework::Error ReplyError(int code, const std::string& text, ErrorKind kind = ErrorKind::Other) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", code);
    return framework::Error(std::string(digits) + " " + text, kind);
}

// The number of digits in `expect` sets how much of the code must agree: 0 takes any code, 2 takes
// 200 to 299, 25 takes 250 to 259, and 250 only itself.
bool CodeMatches(int code, int expect) {
    if (expect <= 0) return true;
    if (expect < 10) return code / 100 == expect;
    if (expect < 100) return code / 10 == expect;
    return code == expect;
}

// The quoted line is cut to 100 bytes, so a server that sends something else entirely cannot flood
// the error text.
framework::Error MalformedReply(const std::string& line) {
    return framework::Error("smtp: malformed reply: " + line.substr(0, 100), ErrorKind::Invalid);
}

}  // namespace

// ----- DataWriter -------------------------------------------------------

framework::Status DataWriter::Write(std::string_view bytes) {
    for (char b : bytes) {
        switch (state_) {
        case State::Begin:
        case State::BeginLine:
            // The extra dot must go in before the byte itself: the server ends the message at a
            // line holding only ".", and strips one leading dot from other lines.
            if (b == '.') pending_ += '.';
            [[fallthrough]];
        case State::Data:
            if (b == '\r') {
                state_ = State::Cr;
            } else if (b == '\n') {
                pending_ += '\r';
                state_ = State::BeginLine;
            } else {
                state_ = State::Data;
            }
            break;
        // After a CR, an LF completes the line end and needs no CR of its own. Any other byte
        // leaves the CR as ordinary data, so a dot right after a lone CR is not doubled; a second
        // CR keeps waiting for its LF.
        case State::Cr:
            state_ = b == '\n' ? State::BeginLine : State::Data;
            if (b == '\r') state_ = State::Cr;
            break;
        }
        pending_ += b;
        if (pending_.size() >= kFlushSize) {
            if (auto sent = Flush(); !sent) return sent;
        }
    }
    return {};
}

framework::Status DataWriter::Flush() {
    if (pending_.empty()) return {};
    // Sent as it stands, with no line end added and no reply read, since the server answers only
    // after the final dot.
    auto sent = client_->transport_->Write(pending_, client_->limits_.Command);
    // Cleared even when the write failed: the bytes are dropped, not kept for a second attempt.
    pending_.clear();
    return sent;
}

// Call it once, after the last Write; a second call would send another "." line. An empty message
// goes out as "\r\n.\r\n".
framework::Status DataWriter::Close() {
    switch (state_) {
    case State::Begin:
    case State::Data: pending_ += "\r\n"; break;
    // The text ended in CR, so LF alone completes the line end; a full CRLF here would leave a
    // stray CR before it.
    case State::Cr: pending_ += '\n'; break;
    case State::BeginLine: break;
    }
    // Must follow a complete line end, which the switch has just ensured, or the dot would count
    // as text of the last line.
    pending_ += ".\r\n";
    state_ = State::BeginLine;
    if (auto sent = Flush(); !sent) return sent;
    auto reply = client_->ReadReply(250, client_->limits_.DataEnd);
    if (!reply) return framework::Fail(reply.error());
    return {};
}

// ----- Client -------------------------------------------------------------

Client::Client(std::unique_ptr<Transport> transport, std::string host, Timeouts limits)
    : transport_(std::move(transport)), limits_(limits), serverName_(std::move(host)) {}

Client::~Client() { Close(); }

framework::Result<std::unique_ptr<Client>> Client::NewClient(std::unique_ptr<Transport> transport, std::string host,
                                                             Timeouts limits) {
    // From here the Client owns the transport, so each later way out releases it.
    std::unique_ptr<Client> client(new Client(std::move(transport), std::move(host), limits));
    auto greeting = client->ReadReply(220, limits.Command);
    if (!greeting) {
        client->Close();
        return framework::Fail(greeting.error());
    }
    return client;
}

// Reads lines until one has a blank after its code or is the bare code. "250-one" followed by "250
// two" gives Code 250 and Text "one\ntwo". The limit applies to each line, not to the whole reply.
framework::Result<Reply> Client::ReadReply(int expect, Millis limit) {
    Reply reply;
    bool first = true;
    while (true) {
        auto line = transport_->ReadLine(limit);
        if (!line) return framework::Fail(line.error());
        if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[1])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[2])) ||
            (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
            return framework::Fail(MalformedReply(*line));
        // Cannot throw, as the first three characters have been checked to be digits.
        int code = std::stoi(line->substr(0, 3));
        if (first) {
            reply.Code = code;
        } else if (code != reply.Code) {
            return framework::Fail(MalformedReply(*line));
        } else {
            reply.Text += '\n';
        }
        first = false;
        if (line->size() > 4) reply.Text += line->substr(4);
        if (line->size() <= 3 || (*line)[3] == ' ') break;
    }
    // Checked only after the last line, so a refused reply is read whole and the next command does
    // not meet its leftovers. The caller then gets only the error; one that must tell codes apart
    // passes 0.
    if (!CodeMatches(reply.Code, expect)) return framework::Fail(ReplyError(reply.Code, reply.Text));
    return reply;
}

// Adds the line end without looking for one inside `line`, so methods that put an address or host
// name into it call ValidateLine first. `limit` covers only the reply; the write has the Command
// limit.
framework::Result<Reply> Client::Cmd(int expect, const std::string& line, Millis limit) {
    if (auto sent = transport_->Write(line + "\r\n", limits_.Command); !sent) return framework::Fail(sent.error());
    return ReadReply(expect, limit);
}

framework::Status Client::HelloOnce() {
    // Set before the exchange, so a failed greeting is not retried: later calls return the stored
    // error without sending anything.
    if (!didHello_) {
        didHello_ = true;
        // HELO is the answer to a server that refuses EHLO; after a broken
        // or silent connection it would only wait a second time.
        if (auto ehlo = Ehlo(); !ehlo) helloError_ = ehlo.error().Is(ErrorKind::Other) ? Helo() : ehlo;
    }
    return helloError_;
}

// The reply text "mx\nSIZE 100\nSTARTTLS" gives the entries SIZE = "100" and STARTTLS = "". A
// repeated keyword keeps its last parameters.
framework::Status Client::Ehlo() {
    auto reply = Cmd(250, "EHLO " + localName_);
    if (!reply) return framework::Fail(reply.error());
    std::map<std::string, std::string> ext;
    size_t start = reply->Text.find('\n');
    // The first line is the server's greeting text; each further line is a
    // keyword and, after its first blank, its parameters.
    while (start != std::string::npos) {
        size_t end = reply->Text.find('\n', start + 1);
        std::string line = reply->Text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        size_t blank = line.find(' ');
        if (blank == std::string::npos) ext[line] = "";
        else ext[line.substr(0, blank)] = line.substr(blank + 1);
        start = end;
    }
    // Replaced as a whole and only after a good reply, so no keyword of an earlier EHLO lingers
    // beside the new ones.
    ext_ = std::move(ext);
    return {};
}

framework::Status Client::Helo() {
    // An empty optional marks a session without extensions: Extension then answers false to every
    // name and Mail adds no BODY parameter.
    ext_.reset();
    auto reply = Cmd(250, "HELO " + localName_);
    if (!reply) return framework::Fail(reply.error());
    return {};
}

framework::Status Client::Hello(const std::string& localName) {
    if (auto ok = ValidateLine(localName); !ok) return ok;
    // Any method that went through HelloOnce counts, Extension included, because the server has
    // already been told the old name.
    if (didHello_) return framework::Fail("smtp: Hello called after other methods", ErrorKind::Invalid);
    localName_ = localName;
    return HelloOnce();
}

framework::Status Client::StartTLS(const TlsOptions& tls) {
    if (auto hello = HelloOnce(); !hello) return hello;
    if (auto reply = Cmd(220, "STARTTLS"); !reply) return framework::Fail(reply.error());
    if (auto secured = transport_->StartTls(tls, limits_.Connect); !secured) return secured;
    // Calls Ehlo directly, since HelloOnce would return its stored result without sending. What
    // the server listed before the handshake was unprotected and may differ from what it offers
    // now.
    return Ehlo();
}

bool Client::TLSConnectionState() const { return transport_ && transport_->IsTls(); }

framework::Status Client::Verify(const std::string& address) {
    if (auto ok = ValidateLine(address); !ok) return ok;
    if (auto hello = HelloOnce(); !hello) return hello;
    // Only 250 passes; a 252, with which a server declines to confirm the address, comes back as
    // an error.
    if (auto reply = Cmd(250, "VRFY " + address); !reply) return framework::Fail(reply.error());
    return {};
}

framework::Status Client::Auth(const SaslClient& sasl) {
    if (auto hello = HelloOnce(); !hello) return hello;
    auto start = sasl.Start();
    if (!start) {
        (void)Quit();
        return framework::Fail(start.error());
    }
    std::string line = "AUTH " + start->Mechanism;
    if (!start->InitialResponse.empty()) line += " " + lib::Base64Encode(start->InitialResponse);
    // Expects 0 because 235, 334 and a refusal each take a different path below; with a fixed code
    // ReadReply would turn the others into plain errors.
    auto reply = Cmd(0, line);
    // Abandons the exchange: "*" (answered by 501), then QUIT.
    auto abort = [&](framework::Error error) -> framework::Status {
        (void)Cmd(501, "*");
        (void)Quit();
        return framework::Fail(std::move(error));
    };
    while (true) {
        // The connection failed or the reply was malformed, so neither "*" nor QUIT is sent.
        if (!reply) return framework::Fail(reply.error());
        if (reply->Code == 235) return {};
        if (reply->Code != 334) return abort(ReplyError(reply->Code, reply->Text, ErrorKind::Unauthorized));
        // A 334 carries the challenge in Base64. It is decoded for the SASL client, whose answer
        // is encoded again and sent as a line of its own, without a command word.
        auto challenge = lib::Base64Decode(reply->Text);
        if (!challenge) return abort(framework::Error("smtp: " + challenge.error().text, ErrorKind::Unauthorized));
        auto next = sasl.Next(*challenge);
        if (!next) return abort(next.error());
        if (!next->has_value()) return {};
        reply = Cmd(0, lib::Base64Encode(**next));
    }
}

framework::Status Client::Mail(const std::string& from) {
    if (auto ok = ValidateLine(from); !ok) return ok;
    if (auto hello = HelloOnce(); !hello) return hello;
    std::string line = "MAIL FROM:<" + from + ">";
    // Read after HelloOnce, which fills the list on first use. An empty `from` gives "MAIL
    // FROM:<>", the null sender.
    if (ext_ && ext_->contains("8BITMIME")) line += " BODY=8BITMIME";
    if (auto reply = Cmd(250, line); !reply) return framework::Fail(reply.error());
    return {};
}

framework::Status Client::Rcpt(const std::string& to) {
    if (auto ok = ValidateLine(to); !ok) return ok;
    // No HelloOnce here: RCPT makes sense only after Mail, which has run it. The 25 also accepts
    // 251, a recipient the server will forward.
    if (auto reply = Cmd(25, "RCPT TO:<" + to + ">"); !reply) return framework::Fail(reply.error());
    return {};
}

framework::Result<DataWriter> Client::Data() {
    if (auto reply = Cmd(354, "DATA"); !reply) return framework::Fail(reply.error());
    // The writer keeps a plain pointer to this Client and must not outlive it. Until its Close, no
    // other command may be sent, as the server would take it for message text.
    return DataWriter(this);
}

std::pair<bool, std::string> Client::Extension(const std::string& name) {
    // A failed greeting looks the same as a missing extension, so a caller who needs the
    // difference runs Hello first.
    if (!HelloOnce() || !ext_) return {false, {}};
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto it = ext_->find(upper);
    if (it == ext_->end()) return {false, {}};
    return {true, it->second};
}

framework::Status Client::Reset() {
    if (auto hello = HelloOnce(); !hello) return hello;
    if (auto reply = Cmd(250, "RSET"); !reply) return framework::Fail(reply.error());
    return {};
}

framework::Status Client::Quit() {
    // On a fresh connection this sends EHLO before QUIT. If the greeting failed, or the answer is
    // not 221, the connection stays open until Close or the destructor.
    if (auto hello = HelloOnce(); !hello) return hello;
    if (auto reply = Cmd(221, "QUIT", limits_.Quit); !reply) return framework::Fail(reply.error());
    Close();
    return {};
}

void Client::Close() {
    if (transport_) transport_->Close();
}

// ----- module functions ---------------------------------------------------

framework::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
    if (address.starts_with("[")) {
        size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return framework::Fail("address " + address + ": missing port in address", ErrorKind::Invalid);
        return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
    }
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return framework::Fail("address " + address + ": missing port in address", ErrorKind::Invalid);
    return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

framework::Result<std::unique_ptr<Client>> Dial(Dialer& dialer, const std::string& address, const Timeouts& limits) {
    auto parts = SplitHostPort(address);
    if (!parts) return framework::Fail(parts.error());
    auto transport = dialer.Dial(parts->first, parts->second, limits.Connect);
    if (!transport) return framework::Fail(transport.error());
    return Client::NewClient(std::move(*transport), parts->first, limits);
}

framework::Result<std::unique_ptr<Client>> DialTLS(Dialer& dialer, const std::string& address,
                                                   bool acceptAnyCertificate, const std::string& caFile,
                                                   const Timeouts& limits) {
    auto parts = SplitHostPort(address);
    if (!parts) return framework::Fail(parts.error());
    auto transport = dialer.Dial(parts->first, parts->second, limits.Connect);
    if (!transport) return framework::Fail(transport.error());
    TlsOptions tls{parts->first, acceptAnyCertificate, caFile};
    // The server expects TLS from the first byte, so the handshake must precede NewClient, which
    // waits for the greeting. No Client owns the transport yet, hence the explicit Close on
    // failure.
    if (auto secured = (*transport)->StartTls(tls, limits.Connect); !secured) {
        (*transport)->Close();
        return framework::Fail(secured.error());
    }
    return Client::NewClient(std::move(*transport), parts->first, limits);
}

namespace {

// What both procedures do first: connect, greet, secure, authenticate.
framework::Result<std::unique_ptr<Client>> OpenSession(const std::string& address, const SaslClient* auth,
                                                       const SendOptions& options) {
    const bool plain = !options.Tls;
    const bool acceptAny = options.AcceptAnyCertificate;
    const std::string caFile = options.CaFile.value_or(conf::Configuration.TLS.CaFile);
    auto parts = SplitHostPort(address);
    if (!parts) return framework::Fail(parts.error());
    const std::shared_ptr<Dialer> dialer = options.ConnectWith ? options.ConnectWith : std::make_shared<TcpDialer>();
    // Ports are compared as text. With Tls off, even the implicit TLS port gets a plain
    // connection.
    auto client = !plain && parts->second == options.ImplicitTlsPort
                      ? DialTLS(*dialer, address, acceptAny, caFile, options.Limits)
                      : Dial(*dialer, address, options.Limits);
    if (!client) return client;
    Client& c = **client;
    // Run explicitly so that a failed greeting is reported as such, and not as a missing STARTTLS
    // by Extension below.
    if (auto hello = c.Hello("localhost"); !hello) return framework::Fail(hello.error());
    if (!plain && !c.TLSConnectionState()) {
        if (!c.Extension("STARTTLS").first)
            return framework::Fail("smtp: the server offers no STARTTLS, so the connection cannot be encrypted",
                                   ErrorKind::Unavailable);
        TlsOptions tls{parts->first, acceptAny, caFile};
        if (auto secured = c.StartTLS(tls); !secured) return framework::Fail(secured.error());
    }
    // Asks the list from the latest EHLO, after STARTTLS the encrypted one. If AUTH is not listed,
    // the session goes on without logging in.
    if (auth != nullptr && c.Extension("AUTH").first) {
        if (auto authed = c.Auth(*auth); !authed) return framework::Fail(authed.error());
    }
    return client;
}

}  // namespace

framework::Status SendMail(const std::string& address, const SaslClient* auth, const std::string& from,
                           const std::vector<std::string>& to, const Message& message, const SendOptions& options) {
    const std::shared_ptr<const framework::Clock> clock =
        options.Clock ? options.Clock : std::make_shared<framework::SystemClock>();
    // Built before connecting, so the server is not kept waiting meanwhile.
    const std::string text = message.IsEncrypted ? message.EncryptedBytes(*clock) : message.Bytes(*clock);
    auto client = OpenSession(address, auth, options);
    if (!client) return framework::Fail(client.error());
    Client& c = **client;
    if (auto mail = c.Mail(from); !mail) return mail;
    // The first refused recipient ends the delivery before DATA, so the accepted ones get nothing
    // either.
    for (const std::string& rcpt : to) {
        if (auto accepted = c.Rcpt(rcpt); !accepted) return accepted;
    }
    auto writer = c.Data();
    if (!writer) return framework::Fail(writer.error());
    // A failure here returns without the final ".", so the server cannot mistake the part it
    // received for the whole message.
    if (auto written = writer->Write(text); !written) return written;
    if (auto accepted = writer->Close(); !accepted) return accepted;
    // The server has taken the message: a failing QUIT no longer makes the
    // delivery fail, or the user would send it again.
    if (auto quit = c.Quit(); !quit)
        logs::Warning("SendMail: QUIT failed after the message was accepted:", quit.error());
    logs::Debug("SendMail: message accepted,", text.size(), "bytes,", to.size(), "recipients");
    return {};
}

framework::Status ValidateSMTPConnection(const std::string& address, const SaslClient* auth,
                                         const SendOptions& options) {
    auto client = OpenSession(address, auth, options);
    if (!client) return framework::Fail(client.error());
    // Here a failing QUIT does count, unlike in SendMail, as no message has been handed over.
    return (*client)->Quit();
}

}  // namespace smtp
