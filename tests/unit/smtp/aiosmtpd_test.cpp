// The SMTP client against a real server: aiosmtpd behind the test CA, with
// STARTTLS and implicit TLS, PLAIN and XOAUTH2, and scripted faults. The
// server records every dialogue; the client's lines are checked exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include "smtp/client.hpp"
#include "smtp/smtp_standin.hpp"

namespace {

using testing_support::SmtpStandin;
using Transcript = std::vector<std::string>;

// The envelope recipients, given to SendMail apart from the message: they match Letter's To, Cc
// and Bcc, in that order.
const std::vector<std::string> kRecipients = {"bob@example.org", "carol@example.org", "eve@example.org"};

// A letter made of awkward content: a non-ASCII subject, a line starting with a dot in both
// bodies, and an attachment with bytes that are not text.
smtp::Message Letter() {
    smtp::Message m;
    m.From = {"Ann Example", "ann@example.org"};
    m.To = {"bob@example.org"};
    m.Cc = {"carol@example.org"};
    m.Bcc = {"eve@example.org"};
    m.Subject = "Grüße aus Köln";
    m.Body = "<p>Hallo Bob,</p>\r\n.<p>eine Zeile mit Punkt</p>";
    m.TextBody = "Hallo Bob,\r\n.eine Zeile mit Punkt";
    m.BodyContentType = "text/html";
    // The length is given because the data contains a NUL, at which a plain C string would end: 9
    // bytes up to the newline and 3 after it make 12.
    m.AttachBuffer("report.pdf", std::string("%PDF-1.4\n\x00\x01\xff", 12), false);
    return m;
}

class AgainstAiosmtpd : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_REQUIRE_PEER(SmtpStandin::Available(), "python3-aiosmtpd"); }

    // Options that trust the stand-in's CA; `implicitPort` makes that port the
    // one where TLS starts at once.
    static smtp::SendOptions Trusting(const SmtpStandin& server, bool implicitPort = false) {
        smtp::SendOptions options;
        options.CaFile = server.CaFile();
        if (implicitPort) options.ImplicitTlsPort = server.PortText();
        // A wide limit for the normal cases; tests that wait for a time-out lower it to 300 ms.
        options.Limits.Command = std::chrono::seconds(10);
        return options;
    }
    // The same without TLS, or with TLS that accepts any certificate.
    static smtp::SendOptions Clear(smtp::SendOptions options) {
        // The options arrive by value, so the caller's own copy keeps TLS on and can be used
        // again.
        options.Tls = false;
        return options;
    }
    static smtp::SendOptions AnyCertificate(smtp::SendOptions options) {
        options.AcceptAnyCertificate = true;
        return options;
    }

    // PLAIN joins the three parts with NUL bytes, here an empty identity, the user and the
    // password. Those 12 bytes give the 16 base64 characters in the expected AUTH lines, so
    // changing the credentials means changing these lines too.
    std::unique_ptr<smtp::SaslClient> plain_ = smtp::NewPlainClient("", "user", "secret");
};

TEST_F(AgainstAiosmtpd, StartTlsPlainAuthAndTheWholeMessage) {
    SmtpStandin server({"--user", "user:secret"});
    ASSERT_TRUE(server.Ready());
    smtp::Message m = Letter();
    auto sent = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", kRecipients, m, Trusting(server));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // The second EHLO is required: after STARTTLS the client must forget what the server announced
    // in clear and ask again. AUTH comes after that, so the password travels encrypted. The lines
    // of the message itself are not listed, just the closing dot.
    EXPECT_EQ(
        server.ClientLines(),
        (Transcript{"C: EHLO localhost", "C: STARTTLS", "C: EHLO localhost", "C: AUTH PLAIN AHVzZXIAc2VjcmV0",
                    "C: MAIL FROM:<ann@example.org> BODY=8BITMIME", "C: RCPT TO:<bob@example.org>",
                    "C: RCPT TO:<carol@example.org>", "C: RCPT TO:<eve@example.org>", "C: DATA", "C: .", "C: QUIT"}));
    auto envelope = server.Envelope();
    EXPECT_EQ(envelope["mail_from"], "ann@example.org");
    EXPECT_EQ(envelope["mail_options"], nlohmann::json::array({"BODY=8BITMIME"}));
    EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json(kRecipients));
    EXPECT_EQ(envelope["login"], "user");
    // In SMTP a line holding a single dot ends the data, so a dot at the start of a line is
    // doubled on the wire. The stored message must have it once again, which the HTML check
    // further down confirms.
    EXPECT_NE(server.Wire().find("\r\n..<p>eine Zeile mit Punkt</p>\r\n"), std::string::npos);
    EXPECT_NE(server.Wire().find("\r\n..eine Zeile mit Punkt\r\n"), std::string::npos);

    // Placed after the checks of the dialogue, so these have already run when the need for Python
    // comes up.
    CORVANE_REQUIRE_PEER(testing_support::HavePythonEmail(), "/usr/bin/python3");
    std::string stored = server.Stored();
    EXPECT_EQ(stored.find("eve@example.org"), std::string::npos) << "Bcc stays in the envelope";
    auto read = testing_support::ReadWithPython({stored});
    ASSERT_TRUE(read.is_array() && read.size() == 1);
    EXPECT_EQ(read[0]["defects"], nlohmann::json::array());
    EXPECT_EQ(read[0]["headers"]["subject"], "Grüße aus Köln");
    EXPECT_EQ(read[0]["headers"]["to"], "bob@example.org");
    const auto& parts = read[0]["parts"];
    // The letter supplies three contents, the plain text, the HTML and the PDF, so the count of
    // five includes the multipart containers around them. The HTML is at index 3 and the
    // attachment at 4.
    ASSERT_EQ(parts.size(), 5u) << parts;
    EXPECT_EQ(parts[3]["text"], "<p>Hallo Bob,</p>\n.<p>eine Zeile mit Punkt</p>\n");
    EXPECT_EQ(parts[4]["filename"], "report.pdf");
    // Compared as 12 raw bytes, so an attachment cut off at the NUL or altered in transfer fails.
    EXPECT_EQ(testing_support::PartData(parts[4]), std::string("%PDF-1.4\n\x00\x01\xff", 12));
}

TEST_F(AgainstAiosmtpd, WithoutEightBitMimeTheMailLineHasNoBody) {
    SmtpStandin server({"--user", "user:secret", "--no-8bitmime"});
    ASSERT_TRUE(server.Ready());
    auto sent = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(),
                               Trusting(server));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // Index 4 follows EHLO, STARTTLS, the second EHLO and AUTH. The whole line is compared, so a
    // BODY parameter left at its end would fail.
    EXPECT_EQ(server.ClientLines().at(4), "C: MAIL FROM:<ann@example.org>");
    EXPECT_EQ(server.Envelope()["mail_options"], nlohmann::json::array());
}

TEST_F(AgainstAiosmtpd, ImplicitTlsOnThe465StylePort) {
    SmtpStandin server({"--tls", "implicit", "--user", "user:secret"});
    ASSERT_TRUE(server.Ready());
    auto sent = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(),
                               Trusting(server, true));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // TLS is up before the first command, so there is one EHLO and no STARTTLS.
    EXPECT_EQ(server.ClientLines(), (Transcript{"C: EHLO localhost", "C: AUTH PLAIN AHVzZXIAc2VjcmV0",
                                                "C: MAIL FROM:<ann@example.org> BODY=8BITMIME",
                                                "C: RCPT TO:<bob@example.org>", "C: DATA", "C: .", "C: QUIT"}));
    // Spoken to in clear, the server waits for a TLS handshake and never
    // greets: the greeting's time limit ends the attempt.
    smtp::SendOptions impatient = Trusting(server, true);
    impatient.Limits.Command = std::chrono::milliseconds(300);
    // The port is still set as the implicit TLS port, but Tls being off takes precedence, so the
    // client waits in clear for a greeting.
    auto clear = smtp::ValidateSMTPConnection(server.Address(), plain_.get(), Clear(impatient));
    ASSERT_FALSE(clear.has_value());
    EXPECT_EQ(clear.error().kind, framework::ErrorKind::Unavailable);
}

// Each refusal is followed by a success with the same server, so that the certificate is shown to
// be the one obstacle.
TEST_F(AgainstAiosmtpd, CertificatesAreVerifiedUnlessAnyIsAccepted) {
    SmtpStandin other({"--other-ca", "--user", "user:secret"});
    SmtpStandin otherImplicit({"--other-ca", "--tls", "implicit", "--user", "user:secret"});
    SmtpStandin trusted({"--user", "user:secret"});
    ASSERT_TRUE(other.Ready() && otherImplicit.Ready() && trusted.Ready());

    // The address belongs to one server and the CA file to another, so the chain cannot be
    // verified although both servers work.
    auto refused = smtp::ValidateSMTPConnection(other.Address(), plain_.get(), Trusting(trusted));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text.starts_with("tls: failed to verify certificate:")) << refused.error().text;
    EXPECT_EQ(other.ClientLines(), (Transcript{"C: EHLO localhost", "C: STARTTLS"}))
        << "no AUTH after a bad certificate";

    smtp::SendOptions implicit = Trusting(trusted);
    // Set by hand, because Trusting would take the port from the same server as the CA file, and
    // this case needs the two from different servers.
    implicit.ImplicitTlsPort = otherImplicit.PortText();
    auto refusedImplicit = smtp::ValidateSMTPConnection(otherImplicit.Address(), plain_.get(), implicit);
    ASSERT_FALSE(refusedImplicit.has_value());
    EXPECT_TRUE(refusedImplicit.error().text.starts_with("tls: failed to verify certificate:"));

    // The name must match too: the certificate names 127.0.0.1, not this
    // IPv4-mapped IPv6 form of it.
    auto misnamed =
        smtp::ValidateSMTPConnection("[::ffff:127.0.0.1]:" + trusted.PortText(), plain_.get(), Trusting(trusted));
    ASSERT_FALSE(misnamed.has_value());
    EXPECT_NE(misnamed.error().text.find("mismatch"), std::string::npos) << misnamed.error().text;

    EXPECT_TRUE(
        smtp::ValidateSMTPConnection(other.Address(), plain_.get(), AnyCertificate(Trusting(trusted))).has_value());
    EXPECT_TRUE(
        smtp::ValidateSMTPConnection(otherImplicit.Address(), plain_.get(), AnyCertificate(implicit)).has_value());
    smtp::SendOptions byName = Trusting(trusted);
    // The same server is accepted under the name localhost, so its certificate covers that name as
    // well as 127.0.0.1.
    EXPECT_TRUE(smtp::ValidateSMTPConnection("localhost:" + trusted.PortText(), plain_.get(), byName).has_value());
}

// With TLS wanted, a server that does not offer it must see neither credentials nor mail; with TLS
// switched off by the caller, the same server gets both.
TEST_F(AgainstAiosmtpd, NoStartTlsMeansNoLoginUnlessTlsIsOff) {
    SmtpStandin server({"--tls", "none", "--user", "user:secret"});
    ASSERT_TRUE(server.Ready());
    auto refused = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(),
                                  Trusting(server));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "smtp: the server offers no STARTTLS, so the connection cannot be encrypted");
    // Connections are counted from 1. The dialogue stops after the first EHLO, so no AUTH was sent
    // in clear.
    EXPECT_EQ(server.ClientLines(1), (Transcript{"C: EHLO localhost"}));
    EXPECT_FALSE(server.HasMessage());

    auto sent = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(),
                               Clear(Trusting(server)));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // In the second connection AUTH follows the EHLO directly, without STARTTLS between them.
    EXPECT_EQ(server.ClientLines(2).at(1), "C: AUTH PLAIN AHVzZXIAc2VjcmV0");
    EXPECT_TRUE(server.HasMessage());
}

TEST_F(AgainstAiosmtpd, Xoauth2TokensAndTheRefusalPath) {
    SmtpStandin server({"--token", "ann@example.org:ya29.good"});
    ASSERT_TRUE(server.Ready());
    auto good = smtp::NewXoauth2Client("ann@example.org", "ya29.good");
    auto bad = smtp::NewXoauth2Client("ann@example.org", "ya29.expired");
    EXPECT_TRUE(smtp::ValidateSMTPConnection(server.Address(), good.get(), Trusting(server)).has_value());
    auto refused = smtp::ValidateSMTPConnection(server.Address(), bad.get(), Trusting(server));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "XOAUTH2 authentication error (401)");
    EXPECT_EQ(refused.error().kind, framework::ErrorKind::Unauthorized);
    // The second connection is the refused one; the good token used the first.
    Transcript lines = server.ClientLines(2);
    // The six are EHLO, STARTTLS, EHLO, AUTH, the "*" and QUIT.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[3].starts_with("C: AUTH XOAUTH2 "));
    // A lone "*" is how an SMTP client cancels an authentication exchange. The client answers the
    // server's error challenge with it and then still takes its leave with QUIT.
    EXPECT_EQ(lines[4], "C: *");
    EXPECT_EQ(lines[5], "C: QUIT");

    SmtpStandin passwords({"--user", "user:secret"});
    ASSERT_TRUE(passwords.Ready());
    auto wrong = smtp::NewPlainClient("", "user", "wrong");
    auto denied = smtp::ValidateSMTPConnection(passwords.Address(), wrong.get(), Trusting(passwords));
    ASSERT_FALSE(denied.has_value());
    // For a wrong password the server's reply is passed on word for word, code included.
    EXPECT_EQ(denied.error().text, "535 5.7.8 Authentication credentials invalid");
    EXPECT_EQ(passwords.ClientLines().back(), "C: QUIT");
}

TEST_F(AgainstAiosmtpd, ARefusedRecipientEndsBeforeData) {
    SmtpStandin server({"--user", "user:secret", "--reject-rcpt", "carol@example.org"});
    ASSERT_TRUE(server.Ready());
    auto sent =
        smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", kRecipients, Letter(), Trusting(server));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, "550 5.1.1 No such user here");
    // The recipients are sent in order: bob is accepted, carol is refused and eve is never asked.
    // One refusal therefore stops the mail for all, with no partial delivery.
    EXPECT_EQ(server.ClientLines().back(), "C: RCPT TO:<carol@example.org>");
    EXPECT_FALSE(server.HasMessage());
}

TEST_F(AgainstAiosmtpd, ALostQuitAfterTheDataIsStillADelivery) {
    // The server drops the connection at QUIT, when it has already accepted the data.
    SmtpStandin server({"--user", "user:secret", "--drop-on", "QUIT"});
    ASSERT_TRUE(server.Ready());
    auto sent = smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(),
                               Trusting(server));
    // Reporting a failure here could make a caller send a mail again that has already been
    // delivered.
    EXPECT_TRUE(sent.has_value()) << sent.error().text;
    EXPECT_TRUE(server.HasMessage());
    EXPECT_FALSE(smtp::ValidateSMTPConnection(server.Address(), plain_.get(), Trusting(server)).has_value())
        << "for the login check the QUIT is the result";
}

TEST_F(AgainstAiosmtpd, AStalledServerTimesOut) {
    SmtpStandin server({"--user", "user:secret", "--stall-on", "MAIL"});
    ASSERT_TRUE(server.Ready());
    smtp::SendOptions options = Trusting(server);
    // The lower limit also covers the greeting and the login, which the server answers normally;
    // the stall begins at MAIL.
    options.Limits.Command = std::chrono::milliseconds(300);
    auto sent =
        smtp::SendMail(server.Address(), plain_.get(), "ann@example.org", {"bob@example.org"}, Letter(), options);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, framework::ErrorKind::Unavailable);
    EXPECT_NE(sent.error().text.find("timeout"), std::string::npos) << sent.error().text;
    // After the time-out the client sends nothing more, not even a QUIT, so the MAIL line is the
    // last one recorded.
    EXPECT_EQ(server.ClientLines().back(), "C: MAIL FROM:<ann@example.org> BODY=8BITMIME");
}

TEST_F(AgainstAiosmtpd, AClosedPortIsAQuickError) {
    int port = 0;
    int fd = testing_support::BindLoopback(port, 0);  // bound, not listening: refused
    // The socket stays open until the attempt is over, so no other process can take the port and
    // answer on it. No options are needed, because the connection fails before TLS or a login
    // would matter.
    auto sent = smtp::ValidateSMTPConnection("127.0.0.1:" + std::to_string(port), plain_.get());
    ::close(fd);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, framework::ErrorKind::Unavailable);
    EXPECT_NE(sent.error().text.find("refused"), std::string::npos) << sent.error().text;
}

}  // namespace
