// The SMTP dialogue against scripted servers: every line the client sends,
// in order, for the procedures and for the data writer.
#include "smtp/client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "lib/base64.hpp"
#include "smtp/transcript_transport.hpp"
#include "test_support.hpp"

namespace {

using Script = std::vector<std::string>;
using testing_support::TranscriptDialer;

// Greeting and the first EHLO with the given extension lines.
Script Greet(std::vector<std::string> extensions) {
    // The first EHLO has a fixed place in the script. Extensions given here are those the server
    // offers before any STARTTLS; the list after the handshake comes from a second EHLO reply in
    // the script.
    Script s{"S: 220 mx.example.org ESMTP", "C: EHLO localhost"};
    // With no extensions the host line is the whole reply, so it takes "250 " with a space. A
    // hyphen would announce further lines and leave the client reading for them.
    if (extensions.empty()) {
        s.push_back("S: 250 mx.example.org");
        return s;
    }
    s.push_back("S: 250-mx.example.org");
    // SMTP marks the last line of a reply by a space after the code. {"STARTTLS", "8BITMIME"}
    // gives "S: 250-STARTTLS" and then "S: 250 8BITMIME".
    for (size_t i = 0; i < extensions.size(); ++i)
        s.push_back((i + 1 < extensions.size() ? "S: 250-" : "S: 250 ") + extensions[i]);
    return s;
}

// Joins script pieces in the order given, which is the order of the dialogue. Since it takes a
// list of scripts, shared pieces such as kQuit and literal lists in braces can be mixed in one
// call.
Script Cat(std::initializer_list<Script> parts) {
    Script out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The upgrade and the second EHLO that must follow it, because extensions learned before the
// handshake no longer count. This second reply lists 8BITMIME and AUTH, so a row may greet with
// STARTTLS alone and still expect AUTH and BODY=8BITMIME.
const Script kStartTls = {
    "C: STARTTLS",     "S: 220 go ahead",        "TLS", "C: EHLO localhost", "S: 250-mx.example.org",
    "S: 250-8BITMIME", "S: 250 AUTH PLAIN LOGIN"};
// base64 of "\0user\0secret"
const Script kAuthPlain = {"C: AUTH PLAIN AHVzZXIAc2VjcmV0", "S: 235 2.7.0 Authentication successful"};
// Fits sessions whose latest EHLO reply lists 8BITMIME; without that the client sends a bare MAIL
// FROM and the row spells out its own envelope. The 251 reply to the second RCPT must count as
// acceptance just like 250.
const Script kEnvelope = {"C: MAIL FROM:<ann@example.org> BODY=8BITMIME",
                          "S: 250 OK",
                          "C: RCPT TO:<bob@example.org>",
                          "S: 250 OK",
                          "C: RCPT TO:<carol@example.org>",
                          "S: 251 2.1.5 will forward"};
// "C: <data>" stands for the whole block the client sends after 354, up to and including the final
// dot. Its bytes are compared separately through the transport's Data().
const Script kData = {"C: DATA", "S: 354 End data with <CR><LF>.<CR><LF>", "C: <data>", "S: 250 OK queued"};
const Script kQuit = {"C: QUIT", "S: 221 Bye"};

// The second body line begins with a dot, so sending this message exercises dot-stuffing. To names
// bob alone although the tests send to bob and carol: the envelope follows the recipient list
// passed to SendMail, not this header.
smtp::Message Note() {
    smtp::Message m;
    m.From = {"Ann", "ann@example.org"};
    m.To = {"bob@example.org"};
    m.Subject = "s";
    m.Body = "<p>x</p>\r\n.hidden line";
    m.TextBody = "x";
    m.BodyContentType = "text/html";
    return m;
}

// What the caller asks of TLS.
enum class Tls { Verified, AnyCertificate, Off };

// Turns the three cases into two flags: Verified gives Tls true and AcceptAnyCertificate false,
// AnyCertificate gives true and true, Off gives false and false. Accepting any certificate without
// TLS cannot be expressed.
smtp::SendOptions Secured(Tls tls) {
    smtp::SendOptions options;
    options.Tls = tls != Tls::Off;
    options.AcceptAnyCertificate = tls == Tls::AnyCertificate;
    return options;
}

// One session: what is called, what the server says and how it must end. The rows are filled by
// position, so moving a field means reordering every row.
struct Row {
    const char* name;
    // Host and port. The port matters to the dialogue: with TLS wanted, 465 begins the handshake
    // before the greeting, while 587 and 25 go through STARTTLS.
    std::string address;
    Tls security;
    enum { Send, Validate } procedure;
    enum { None, Plain, Xoauth2 } auth;
    // Holds the client's lines as well as the server's, plus events: "TLS" for a handshake, "TLS!"
    // for one failing with the text after it, "DROP" for a lost connection and "STALL" for
    // silence.
    Script script;
    std::string error;  // empty: success
};

// Hands ownership to the caller, which passes the raw pointer on and so has to keep the result
// alive until the procedure returns.
std::unique_ptr<smtp::SaslClient> AuthOf(const Row& r) {
    // The empty first argument is the authorization identity. It leaves the leading NUL in
    // "\0user\0secret", which is what kAuthPlain encodes.
    if (r.auth == Row::Plain) return smtp::NewPlainClient("", "user", "secret");
    if (r.auth == Row::Xoauth2) return smtp::NewXoauth2Client("user@example.org", "ya29.token");
    return nullptr;
}

// Runs every row on its own scripted connection and checks three things: the exact error text,
// that the dialogue was played to its end and closed, and that no credential reached the log.
TEST(SmtpProcedures, FollowTheScriptedDialogue) {
    // Expected when TLS is wanted and the server cannot upgrade, whether its EHLO reply lacks
    // STARTTLS or EHLO was refused and HELO used instead. The client then stops before credentials
    // or mail go out unencrypted.
    const std::string noStartTls = "smtp: the server offers no STARTTLS, so the connection cannot be encrypted";
    // A script that ends early states that the client stops there: after a failed handshake or a
    // refused recipient there is no QUIT. After a refused AUTH the client sends "*" and QUIT, yet
    // reports the first refusal, so the 535 row expects the 535 text and not the later 501. A
    // reply of several lines keeps its code once and joins the texts: "550-5.1.1 No such user" and
    // "550 5.1.1 here" become "550 5.1.1 No such user\n5.1.1 here".
    const Row rows[] = {
        {"starttls, PLAIN, 8BITMIME, recipients in order, 251 accepted, QUIT", "mx.example.org:587", Tls::Verified,
         Row::Send, Row::Plain, Cat({Greet({"STARTTLS", "8BITMIME"}), kStartTls, kAuthPlain, kEnvelope, kData, kQuit}),
         ""},
        {"a failing QUIT after the accepted data is still a delivery", "mx.example.org:587", Tls::Verified, Row::Send,
         Row::Plain, Cat({Greet({"STARTTLS"}), kStartTls, kAuthPlain, kEnvelope, kData, {"C: QUIT", "DROP"}}), ""},
        {"lower-case 8bitmime and no AUTH: plain MAIL FROM, no AUTH command", "mx.example.org:587", Tls::Verified,
         Row::Send, Row::Plain,
         Cat({Greet({"STARTTLS"}),
              {"C: STARTTLS", "S: 220 go", "TLS", "C: EHLO localhost", "S: 250-mx", "S: 250 8bitmime",
               "C: MAIL FROM:<ann@example.org>", "S: 250 OK", "C: RCPT TO:<bob@example.org>", "S: 250 OK",
               "C: RCPT TO:<carol@example.org>", "S: 250 OK"},
              kData,
              kQuit}),
         ""},
        {"AUTH without our mechanism still gets our AUTH", "mx.example.org:587", Tls::Verified, Row::Validate,
         Row::Plain,
         Cat({Greet({"STARTTLS"}),
              {"C: STARTTLS", "S: 220 go", "TLS", "C: EHLO localhost", "S: 250-mx", "S: 250 AUTH CRAM-MD5"},
              kAuthPlain,
              kQuit}),
         ""},
        {"no STARTTLS offered: nothing after EHLO", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Greet({"8BITMIME", "AUTH PLAIN"}), noStartTls},
        {"EHLO refused, HELO accepted: no STARTTLS either",
         "mx.example.org:25",
         Tls::Verified,
         Row::Send,
         Row::Plain,
         {"S: 220 old", "C: EHLO localhost", "S: 502 5.5.1 not implemented", "C: HELO localhost", "S: 250 old"},
         noStartTls},
        {"plain: HELO only, no AUTH, delivered", "mx.example.org:25", Tls::Off, Row::Send, Row::Plain,
         Cat({{"S: 220 old", "C: EHLO localhost", "S: 500 what", "C: HELO localhost", "S: 250 old",
               "C: MAIL FROM:<ann@example.org>", "S: 250 OK", "C: RCPT TO:<bob@example.org>", "S: 250 OK",
               "C: RCPT TO:<carol@example.org>", "S: 250 OK"},
              kData,
              kQuit}),
         ""},
        {"plain on 465 never starts TLS", "mx.example.org:465", Tls::Off, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS", "AUTH PLAIN"}), kAuthPlain, kQuit}), ""},
        {"465 starts TLS before the greeting", "mx.example.org:465", Tls::AnyCertificate, Row::Validate, Row::Plain,
         Cat({{"TLS"}, Greet({"AUTH PLAIN"}), kAuthPlain, kQuit}), ""},
        {"465 TLS failure: nothing is sent",
         "mx.example.org:465",
         Tls::Verified,
         Row::Validate,
         Row::Plain,
         {"TLS! tls: failed to verify certificate: self-signed certificate"},
         "tls: failed to verify certificate: self-signed certificate"},
        {"STARTTLS handshake failure: no AUTH, no QUIT", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS", "AUTH PLAIN"}), {"C: STARTTLS", "S: 220 go", "TLS! tls: handshake failed"}}),
         "tls: handshake failed"},
        {"STARTTLS refused by the server", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS"}), {"C: STARTTLS", "S: 454 4.7.0 TLS not available"}}), "454 4.7.0 TLS not available"},
        {"535 to AUTH: \"*\" and QUIT, then the error", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              {"C: AUTH PLAIN AHVzZXIAc2VjcmV0", "S: 535 5.7.8 Authentication credentials invalid", "C: *",
               "S: 501 5.5.2 what", "C: QUIT", "S: 221 Bye"}}),
         "535 5.7.8 Authentication credentials invalid"},
        {"PLAIN refuses a challenge", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              {"C: AUTH PLAIN AHVzZXIAc2VjcmV0", "S: 334 ", "C: *", "S: 501 aborted", "C: QUIT", "S: 221 Bye"}}),
         "sasl: unexpected server challenge"},
        {"XOAUTH2 accepted", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Xoauth2,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              {"C: AUTH XOAUTH2 " + lib::Base64Encode("user=user@example.org\x01"
                                                      "auth=Bearer ya29.token\x01\x01"),
               "S: 235 2.7.0 Accepted"},
              kQuit}),
         ""},
        {"XOAUTH2 challenge carries the status", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Xoauth2,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              {"C: AUTH XOAUTH2 " + lib::Base64Encode("user=user@example.org\x01"
                                                      "auth=Bearer ya29.token\x01\x01"),
               "S: 334 " + lib::Base64Encode(R"({"status":"401","schemes":"bearer","scope":"https://mail"})"), "C: *",
               "S: 501 5.7.0 Auth aborted", "C: QUIT", "S: 221 Bye"}}),
         "XOAUTH2 authentication error (401)"},
        {"connection lost during AUTH: no \"*\", no QUIT", "mx.example.org:587", Tls::Verified, Row::Validate,
         Row::Plain, Cat({Greet({"STARTTLS"}), kStartTls, {"C: AUTH PLAIN AHVzZXIAc2VjcmV0", "DROP"}}),
         "EOF: the server closed the connection"},
        {"550 for the second of three recipients ends before DATA", "mx.example.org:587", Tls::Verified, Row::Send,
         Row::Plain,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              kAuthPlain,
              {"C: MAIL FROM:<ann@example.org> BODY=8BITMIME", "S: 250 OK", "C: RCPT TO:<bob@example.org>", "S: 250 OK",
               "C: RCPT TO:<carol@example.org>", "S: 550-5.1.1 No such user", "S: 550 5.1.1 here"}}),
         "550 5.1.1 No such user\n5.1.1 here"},
        {"data refused after the dot", "mx.example.org:587", Tls::Verified, Row::Send, Row::Plain,
         Cat({Greet({"STARTTLS"}),
              kStartTls,
              kAuthPlain,
              kEnvelope,
              {"C: DATA", "S: 354 go", "C: <data>", "S: 552 5.3.4 Message too big"}}),
         "552 5.3.4 Message too big"},
        {"Validate: a failing QUIT is the result", "mx.example.org:587", Tls::Verified, Row::Validate, Row::Plain,
         Cat({Greet({"STARTTLS"}), kStartTls, kAuthPlain, {"C: QUIT", "S: 451 4.3.0 try later"}}),
         "451 4.3.0 try later"},
        {"greeting other than 220",
         "mx.example.org:587",
         Tls::Verified,
         Row::Validate,
         Row::Plain,
         {"S: 554 5.3.2 go away"},
         "554 5.3.2 go away"},
        {"malformed reply",
         "mx.example.org:587",
         Tls::Verified,
         Row::Validate,
         Row::Plain,
         {"S: hello there"},
         "smtp: malformed reply: hello there"},
        {"a silent server times out",
         "mx.example.org:587",
         Tls::Verified,
         Row::Validate,
         Row::Plain,
         {"S: 220 hi", "C: EHLO localhost", "STALL"},
         "i/o timeout: no progress"},
        {"no address port",
         "mx.example.org",
         Tls::Verified,
         Row::Validate,
         Row::Plain,
         {},
         "address mx.example.org: missing port in address"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Has to exist before the procedure runs, so that the lines logged during the dialogue are
        // there for the credential checks below.
        testing_support::LogCapture log;
        // The dialer takes one script for each connection. A row expects a single connection, so
        // its script is number 0, the index used with Transport() below.
        auto dialer = std::make_shared<TranscriptDialer>(std::vector<Script>{r.script});
        auto auth = AuthOf(r);
        smtp::SendOptions options = Secured(r.security);
        options.CaFile = "/ca.pem";
        options.ConnectWith = dialer;
        // The two procedures differ in how they treat QUIT. For SendMail the message is already
        // accepted by then, so a dropped QUIT is still success; for ValidateSMTPConnection a 451
        // to QUIT is the result.
        auto result = r.procedure == Row::Send
                          ? smtp::SendMail(r.address, auth.get(), "ann@example.org",
                                           {"bob@example.org", "carol@example.org"}, Note(), options)
                          : smtp::ValidateSMTPConnection(r.address, auth.get(), options);
        // Success is mapped to the empty string, so one comparison covers both outcomes and a
        // failure prints the actual text beside the expected one.
        EXPECT_EQ(result.has_value() ? std::string() : result.error().text, r.error);
        // There may be no transport: the address without a port fails with an empty script, and
        // then there is no dialogue or closing to check.
        if (auto t = dialer->Transport(0)) {
            EXPECT_TRUE(t->Finished()) << t->Report();
            EXPECT_TRUE(t->Closed()) << "the connection is closed on every way out";
        }
        for (const auto& line : log.Lines()) {
            // The encoded form needs a check of its own, because a log line holding the raw AUTH
            // command would not contain the word "secret".
            EXPECT_EQ(line.find("AHVzZXIAc2VjcmV0"), std::string::npos) << line;
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("ya29"), std::string::npos) << line;
        }
    }
}

// Checks what the transport is told at the handshake: server name, certificate rule and CA file
// must arrive unchanged whether TLS starts at once or through STARTTLS.
TEST(SmtpProcedures, CertificateRulesFollowTheOptions) {
    struct TlsRow {
        const char* name;
        Tls security;
        std::string port;
        // True when the handshake comes before the greeting, which the rows pair with port 465.
        bool implicit;
        bool acceptAny;
    };
    const TlsRow rows[] = {
        {"any certificate, TLS at once on 465", Tls::AnyCertificate, "465", true, true},
        {"any certificate through STARTTLS", Tls::AnyCertificate, "587", false, true},
        {"verified through STARTTLS", Tls::Verified, "587", false, false},
        {"verified, TLS at once on 465", Tls::Verified, "465", true, false},
    };
    for (const TlsRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Neither script has an AUTH line, because the call below passes no SASL client. The
        // server on 465 does offer AUTH PLAIN, so this also shows that an offer alone does not
        // make the client authenticate.
        Script script = r.implicit ? Cat({{"TLS"}, Greet({"AUTH PLAIN"}), kQuit})
                                   : Cat({Greet({"STARTTLS"}),
                                          {"C: STARTTLS", "S: 220 go", "TLS", "C: EHLO localhost", "S: 250 mx"},
                                          kQuit});
        auto dialer = std::make_shared<TranscriptDialer>(std::vector<Script>{script});
        smtp::SendOptions options = Secured(r.security);
        options.CaFile = "/etc/corvane/ca.pem";
        options.ConnectWith = dialer;
        auto result = smtp::ValidateSMTPConnection("mx.example.org:" + r.port, nullptr, options);
        // The streamed text is evaluated only if the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(result.has_value()) << result.error().text;
        auto t = dialer->Transport(0);
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->Finished()) << t->Report();
        // The name for the certificate check is the host without its port, while the dialled
        // address further down keeps it: "mx.example.org" against "mx.example.org:587".
        EXPECT_EQ(t->LastTls().ServerName, "mx.example.org");
        EXPECT_EQ(t->LastTls().AcceptAnyCertificate, r.acceptAny);
        EXPECT_EQ(t->LastTls().CaFile, "/etc/corvane/ca.pem");
        // Comparing the whole list also proves that there was one connection and no second
        // attempt.
        EXPECT_EQ(dialer->Dialled(), std::vector<std::string>{"mx.example.org:" + r.port});
    }
}

// Looks at the bytes of the DATA block, which the table above treats as a single script step, once
// for a clear message and once for an encrypted one.
TEST(SmtpProcedures, TheMessageGoesOutDotStuffedAndEndsWithItsOwnLine) {
    auto dialer = std::make_shared<TranscriptDialer>(
        std::vector<Script>{Cat({Greet({"STARTTLS", "8BITMIME"}), kStartTls, kAuthPlain, kEnvelope, kData, kQuit})});
    // TLS is left at its default here, and the script expects STARTTLS, so the test also fixes
    // encryption as the default.
    smtp::SendOptions options;
    options.ConnectWith = dialer;
    auto auth = smtp::NewPlainClient("", "user", "secret");
    smtp::Message m = Note();
    // Bcc is set on the message but eve is not in the recipient list. The script therefore has no
    // RCPT for her, and her address must not show up in the headers either.
    m.Bcc = {"eve@example.org"};
    ASSERT_TRUE(smtp::SendMail("mx.example.org:587", auth.get(), "ann@example.org",
                               {"bob@example.org", "carol@example.org"}, m, options)
                    .has_value());
    const std::string& data = dialer->Transport(0)->Data();
    // The body's ".hidden line" must travel with a second dot, which the receiver removes. The
    // line end after it comes from the rendering.
    EXPECT_NE(data.find("\r\n..hidden line\r\n"), std::string::npos) << data;
    // The rendered message ends with the closing delimiter's "--" and no line end. The writer adds
    // the CRLF and then the line with the single dot, giving "--\r\n.\r\n".
    EXPECT_TRUE(data.ends_with("--\r\n.\r\n")) << data;
    EXPECT_EQ(data.find("eve@example.org"), std::string::npos);

    // From here SendMail must choose the encrypted rendering. Body and TextBody stay set on
    // purpose: the last check shows that they do not leak into it.
    m.IsEncrypted = true;
    // The line holding just a dot would end the DATA block if it were sent as it is. The text also
    // uses bare line feeds, which have to become CRLF on the wire.
    m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n.\n-----END PGP MESSAGE-----\n";
    // The first script has been played to its end, so the second send needs a new dialer. The SASL
    // client is used again.
    auto again = std::make_shared<TranscriptDialer>(
        std::vector<Script>{Cat({Greet({"STARTTLS", "8BITMIME"}), kStartTls, kAuthPlain, kEnvelope, kData, kQuit})});
    options.ConnectWith = again;
    ASSERT_TRUE(smtp::SendMail("mx.example.org:587", auth.get(), "ann@example.org",
                               {"bob@example.org", "carol@example.org"}, m, options)
                    .has_value());
    const std::string& encrypted = again->Transport(0)->Data();
    EXPECT_NE(encrypted.find("multipart/encrypted"), std::string::npos);
    EXPECT_NE(encrypted.find("\r\n..\r\n-----END PGP MESSAGE-----"), std::string::npos) << encrypted;
    EXPECT_EQ(encrypted.find("hidden line"), std::string::npos);
}

// A client on a fresh scripted connection, greeted and past EHLO.
struct Session {
    // NewClient does not send EHLO. That happens in Hello or in the first call that needs the
    // extensions, which is why the data writer's script goes from the greeting straight to DATA.
    explicit Session(Script script) {
        transport = std::make_shared<testing_support::TranscriptTransport>(std::move(script));
        // The client takes sole ownership of its transport, but the tests want to read the
        // transcript afterwards. This wrapper is what the client owns; it forwards each call to
        // the shared object.
        struct Borrowed final : smtp::Transport {
            std::shared_ptr<testing_support::TranscriptTransport> t;
            framework::Status Write(std::string_view b, smtp::Millis l) override { return t->Write(b, l); }
            framework::Result<std::string> ReadLine(smtp::Millis l) override { return t->ReadLine(l); }
            framework::Status StartTls(const smtp::TlsOptions& o, smtp::Millis l) override { return t->StartTls(o, l); }
            bool IsTls() const override { return t->IsTls(); }
            void Close() override { t->Close(); }
        };
        auto borrowed = std::make_unique<Borrowed>();
        borrowed->t = transport;
        auto made = smtp::Client::NewClient(std::move(borrowed), "mx.example.org");
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be
        // used in a constructor. On failure client stays null, so each test asserts it before use.
        EXPECT_TRUE(made.has_value());
        if (made) client = std::move(*made);
    }
    // Shared with the wrapper inside the client, so Data(), Finished() and Closed() can still be
    // asked after Quit.
    std::shared_ptr<testing_support::TranscriptTransport> transport;
    std::unique_ptr<smtp::Client> client;
};

TEST(SmtpDataWriter, AppliesTransparency) {
    struct Row {
        const char* name;
        // Each string is a separate Write call, which lets a row place the split inside a line
        // end.
        std::vector<std::string> writes;
        std::string wire;
    };
    // The writer has to remember across calls how the last one ended. With "one\r" and then
    // "\n.two", the CR and LF form one line end and the dot is first on its line, giving
    // "one\r\n..two". Close completes an open line before the terminator: "x\r" lacks just the LF,
    // "last line" lacks both. Empty data still gets a line end, hence "\r\n.\r\n".
    const Row rows[] = {
        {"leading dot doubled", {".start\r\nmid.dle\r\n.\r\n"}, "..start\r\nmid.dle\r\n..\r\n.\r\n"},
        {"bare line feeds become CRLF", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
        {"missing final line end added", {"last line"}, "last line\r\n.\r\n"},
        {"CR at the very end completed", {"x\r"}, "x\r\n.\r\n"},
        {"dot after a line end split across writes", {"one\r", "\n.two"}, "one\r\n..two\r\n.\r\n"},
        {"empty data", {}, "\r\n.\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Session s({"S: 220 hi", "C: DATA", "S: 354 go", "C: <data>", "S: 250 OK"});
        ASSERT_TRUE(s.client);
        auto writer = s.client->Data();
        ASSERT_TRUE(writer.has_value());
        for (const auto& w : r.writes) ASSERT_TRUE(writer->Write(w).has_value());
        // Close sends the terminator and takes the server's final reply, so wire and script are
        // complete only after it.
        ASSERT_TRUE(writer->Close().has_value()) << s.transport->Report();
        EXPECT_EQ(s.transport->Data(), r.wire);
        EXPECT_TRUE(s.transport->Finished()) << s.transport->Report();
    }
}

TEST(SmtpClient, CommandsAndTheirRules) {
    // The lines for EHLO come first because the first Extension call sends it. Calls that are
    // refused locally have no line here, so the script also proves that they put nothing on the
    // wire.
    Session s(Cat({Greet({"SIZE 1000", "AUTH PLAIN LOGIN", "8BITMIME"}),
                   {"C: VRFY bob", "S: 252 cannot verify", "C: RSET", "S: 250 OK", "C: QUIT", "S: 221 Bye"}}));
    ASSERT_TRUE(s.client);
    // Extension names match without regard to case, and the text after the name is returned as the
    // parameter: "SIZE 1000" gives "1000". An extension without a parameter gives an empty string.
    EXPECT_EQ(s.client->Extension("size"), (std::pair<bool, std::string>{true, "1000"}));
    EXPECT_EQ(s.client->Extension("8bitmime"), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(s.client->Extension("STARTTLS"), (std::pair<bool, std::string>{false, ""}));
    // The Extension calls above have already sent EHLO, so the name can no longer be changed. This
    // must stay after them.
    auto late = s.client->Hello("other");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text, "smtp: Hello called after other methods");
    // A 252 is an error for Verify even though it is a 2xx reply, whereas RCPT accepts 251.
    EXPECT_EQ(s.client->Verify("bob").error().text, "252 cannot verify");
    // A line break inside an argument would put a second command on the wire. It is refused before
    // sending, in MAIL and RCPT alike, and the session stays usable: RSET still succeeds
    // afterwards.
    EXPECT_EQ(s.client->Mail("a@x.org\r\nRCPT TO:<b@x.org>").error().text, "smtp: A line must not contain CR or LF");
    EXPECT_EQ(s.client->Rcpt("b@x.org\n").error().kind, framework::ErrorKind::Invalid);
    EXPECT_TRUE(s.client->Reset().has_value());
    EXPECT_FALSE(s.client->TLSConnectionState());
    EXPECT_TRUE(s.client->Quit().has_value());
    EXPECT_TRUE(s.transport->Finished()) << s.transport->Report();
    // Quit closes the connection by itself; nothing here calls Close.
    EXPECT_TRUE(s.transport->Closed());
}

// The chosen name must be used again in the HELO that follows a refused EHLO, and Hello reports
// success for the fallback. Asking for an extension then answers false without another command, as
// the finished script shows.
TEST(SmtpClient, HelloSetsTheNameAndAfterHeloNoExtensionIsKnown) {
    Session s({"S: 220 hi", "C: EHLO client.example.org", "S: 502 no", "C: HELO client.example.org", "S: 250 hi"});
    ASSERT_TRUE(s.client);
    EXPECT_TRUE(s.client->Hello("client.example.org").has_value());
    EXPECT_FALSE(s.client->Extension("8BITMIME").first);
    EXPECT_TRUE(s.transport->Finished()) << s.transport->Report();
}

}  // namespace
