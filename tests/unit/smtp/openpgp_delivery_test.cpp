// Encrypted, signed-and-encrypted and signed messages made with our OpenPGP
// tool, delivered over SMTP to aiosmtpd, then read the standard way: Python's
// email package takes the stored message apart and GnuPG decrypts and checks
// what it holds.
#include <gtest/gtest.h>

#include "lib/netpgp/netpgp.hpp"
#include "smtp/client.hpp"
#include "smtp/inner_message.hpp"
#include "smtp/smtp_standin.hpp"

namespace {

using testing_support::RunCommand;
using testing_support::SmtpStandin;

const std::string kFixtureKeyPass = "fixture-passphrase";
const std::string kSignerKeyId = "05FA5E8A4DF1E39F";
const std::string kRecipientKeyId = "0B124102FA710371";
// The length is given because the text holds a zero byte after the first 9; without it the string
// would end there. Zero, control and non-ASCII bytes show whether an attachment survives
// unchanged.
const std::string kPdf = std::string("%PDF-1.4\n\x00\x01\x02\xff binary", 20);

std::filesystem::path FixtureKeyPath(const char* name) {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "keys" / name;
}

std::filesystem::path BuiltToolPath() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    // An unset variable becomes an empty directory, since a path cannot be built from a null
    // pointer; the tool is then looked for relative to the working directory.
    return std::filesystem::path(bin ? bin : "") / netpgp::getNetPGPCommand();
}

// Gives each test two separate key stores, one for our tool and one for GnuPG, with the same two
// secret keys in both. What one program encrypts or signs, the other can therefore decrypt and
// verify.
class OpenPgpDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_PEER(std::filesystem::exists(BuiltToolPath()), "the OpenPGP tool (CORVANE_BIN_DIR)");
        CORVANE_REQUIRE_PEER(std::filesystem::exists("/usr/bin/gpg"), "gnupg");
        CORVANE_REQUIRE_PEER(SmtpStandin::Available(), "python3-aiosmtpd");
        // The variable belongs to the whole process, so it is set before the imports and taken out
        // again in TearDown.
        setenv("NETPGP_HOME", (home_.path() / ".netpgp").c_str(), 1);
        for (const char* key : {"alice-4096-secret.asc", "bob-4096-secret.asc"}) {
            auto imported = netpgp::ImportPrivateKey(tool_, kFixtureKeyPass, FixtureKeyPath(key).string());
            ASSERT_TRUE(imported.has_value()) << imported.error().text;
        }
        std::filesystem::create_directories(gnupg_);
        // GnuPG warns about a home directory that other users can access, so only the owner keeps
        // rights here.
        std::filesystem::permissions(gnupg_, std::filesystem::perms::owner_all);
        // Written before the first gpg call, because the agent reads its options when it starts. A
        // fixed count spares it measuring one for itself.
        std::ofstream(gnupg_ / "gpg-agent.conf") << "s2k-count 65536\n";
        for (const char* key : {"alice-4096-secret.asc", "bob-4096-secret.asc"}) {
            auto run = Gpg({"--import", FixtureKeyPath(key).string()});
            ASSERT_EQ(run.exit_code, 0) << run.err;
        }
    }
    void TearDown() override {
        // gpg leaves its agent running in the background, so it is stopped while its home
        // directory still exists. The directory is missing when SetUp ended early, and then there
        // is no agent to stop.
        if (std::filesystem::exists(gnupg_))
            RunCommand({"/usr/bin/gpgconf", "--kill", "gpg-agent"}, "", {"GNUPGHOME=" + gnupg_.string()});
        unsetenv("NETPGP_HOME");
    }

    testing_support::CommandResult Gpg(std::vector<std::string> args) {
        // Loopback mode takes the passphrase from the command line, so no prompt can block the
        // test. The trust model accepts the freshly imported keys, which nobody has marked as
        // trusted.
        std::vector<std::string> argv{"/usr/bin/gpg",    "--batch",  "--yes",        "--trust-model", "always",
                                      "--pinentry-mode", "loopback", "--passphrase", kFixtureKeyPass};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, "", {"GNUPGHOME=" + gnupg_.string()});
    }

    std::string File(const std::string& name, const std::string& content) {
        auto path = files_.path() / name;
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before the path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    static smtp::Message Letter() {
        smtp::Message m;
        m.From = {"Alice Fixture", "alice@example.org"};
        m.To = {"bob@example.org"};
        m.Subject = "Vertraulich: Grüße";
        m.Body = "<p>Grüße, Bob</p>";
        // The plain text is given already quoted-printable, with ü as C3 BC and ß as C3 9F,
        // whereas the HTML body is plain UTF-8.
        m.TextBody = "Gr=C3=BC=C3=9Fe, Bob";
        m.BodyContentType = "text/html";
        m.IsMixed = true;
        m.AttachBuffer("upload-17.pdf", kPdf, false);
        // The key is the name given to AttachBuffer; the display name is what the recipient sees.
        // The two differ here on purpose of the checks in ExpectInner, which look for the display
        // name.
        m.Attachments["upload-17.pdf"].DisplayName = "Bericht März.pdf";
        m.AttachBuffer("notes.txt", "line one\nline two\n", false);
        m.Attachments["notes.txt"].DisplayName = "notes.txt";
        return m;
    }

    // Delivers the message and returns what Python reads in the stored copy.
    nlohmann::json Deliver(const smtp::Message& m) {
        // The server accepts the same user and password that the client logs in with below. It
        // lives only as long as this call, so the stored message is read before returning.
        SmtpStandin server({"--user", "alice:pw"});
        EXPECT_TRUE(server.Ready());
        auto auth = smtp::NewPlainClient("", "alice", "pw");
        smtp::SendOptions options;
        options.CaFile = server.CaFile();
        auto sent = smtp::SendMail(server.Address(), auth.get(), "alice@example.org", {"bob@example.org"}, m, options);
        EXPECT_TRUE(sent.has_value()) << sent.error().text;
        auto read = testing_support::ReadWithPython({server.Stored()});
        EXPECT_TRUE(read.is_array() && read.size() == 1) << read;
        // ASSERT macros need a void function, so failures are only recorded here and an empty
        // object stands in for a missing reading.
        return read.is_array() && !read.empty() ? read[0] : nlohmann::json::object();
    }

    // gpg's decryption of the delivered message's "encrypted.asc" part.
    testing_support::CommandResult DecryptDelivered(const nlohmann::json& delivered) {
        const auto& parts = delivered["parts"];
        // The count includes the multipart container itself, which comes first; the armoured text
        // is the last of the three. gpg writes the plaintext to its output and what it says about
        // signatures to its error stream.
        EXPECT_EQ(parts.size(), 3u) << parts;
        EXPECT_EQ(parts[0]["content_type"], "multipart/encrypted");
        EXPECT_EQ(parts[2]["filename"], "encrypted.asc");
        return Gpg({"--decrypt", File("encrypted.asc", testing_support::PartData(parts[2]))});
    }

    // The inner entity as a standard reader sees it: the body and both files.
    void ExpectInner(const std::string& inner) {
        auto read = testing_support::ReadWithPython({inner});
        ASSERT_TRUE(read.is_array() && read.size() == 1) << read;
        EXPECT_EQ(read[0]["defects"], nlohmann::json::array());
        const auto& parts = read[0]["parts"];
        // One container, the HTML body and two files. The files follow their stored names, so
        // notes.txt precedes upload-17.pdf, although the display name "Bericht März.pdf" would
        // sort first.
        ASSERT_EQ(parts.size(), 4u) << parts;
        EXPECT_EQ(parts[0]["content_type"], "multipart/mixed");
        EXPECT_EQ(parts[1]["content_type"], "text/html");
        EXPECT_EQ(parts[1]["text"], "<p>Grüße, Bob</p>\n\n");
        EXPECT_EQ(parts[2]["filename"], "notes.txt");
        EXPECT_EQ(testing_support::PartData(parts[2]), "line one\nline two\n");
        EXPECT_EQ(parts[3]["filename"], "Bericht März.pdf");
        EXPECT_EQ(parts[3]["content_type"], "application/pdf");
        EXPECT_EQ(testing_support::PartData(parts[3]), kPdf);
    }

    testing_support::TempHome home_;
    testing_support::TempDir files_;
    // Built from files_, so it must stay declared after it: members are initialised in the order
    // of declaration.
    std::filesystem::path gnupg_ = files_.path() / "gnupg";
    netpgp::ProcessToolRunner tool_{BuiltToolPath()};
};

TEST_F(OpenPgpDelivery, GnuPgDecryptsAnEncryptedMessageAndShowsItsTextAndFiles) {
    smtp::Message m = Letter();
    // The inner entity is made from the letter before the letter is marked as encrypted. The
    // armoured result then goes back into the same message, which still supplies the outer
    // headers.
    auto armoured = netpgp::EncryptString(tool_, kSignerKeyId + "," + kRecipientKeyId, smtp::EncryptMessage(m));
    ASSERT_TRUE(armoured.has_value()) << armoured.error().text;
    m.IsEncrypted = true;
    m.EncryptedParts = *armoured;
    auto delivered = Deliver(m);
    // Encryption covers the inner entity only; the subject stays readable in the outer headers.
    EXPECT_EQ(delivered["headers"]["subject"], "Vertraulich: Grüße");
    auto decrypted = DecryptDelivered(delivered);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    // Nothing was signed, so a signature reported here would mean that the two modes are mixed up.
    EXPECT_EQ(decrypted.err.find("Good signature"), std::string::npos);
    EXPECT_TRUE(decrypted.out.starts_with("Content-Type: multipart/mixed; boundary=\"")) << decrypted.out;
    ExpectInner(decrypted.out);
}

TEST_F(OpenPgpDelivery, GnuPgVerifiesASignedAndEncryptedMessage) {
    smtp::Message m = Letter();
    // The first key signs and needs the passphrase; the comma-separated list names the keys that
    // can decrypt. The signature lies inside the encryption, so one decryption also verifies it.
    auto armoured = netpgp::SignAndEncryptString(tool_, kSignerKeyId, kSignerKeyId + "," + kRecipientKeyId,
                                                 kFixtureKeyPass, smtp::EncryptMessage(m));
    ASSERT_TRUE(armoured.has_value()) << armoured.error().text;
    m.IsEncrypted = true;
    m.EncryptedParts = *armoured;
    auto decrypted = DecryptDelivered(Deliver(m));
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    EXPECT_NE(decrypted.err.find("Good signature from \"Alice Fixture <alice@example.org>\""), std::string::npos)
        << decrypted.err;
    ExpectInner(decrypted.out);
}

TEST_F(OpenPgpDelivery, GnuPgVerifiesTheDetachedSignatureOfASignedMessage) {
    const std::string text = "Hello Bob,\nthe figures are attached.";
    smtp::Message m = Letter();
    // The same text as the signed one, but with the CRLF line end used in mail. It has no equals
    // sign or non-ASCII character, so it reads the same as quoted-printable.
    m.TextBody = "Hello Bob,\r\nthe figures are attached.";
    auto signature = smtp::SignMessage(tool_, text, kSignerKeyId, kFixtureKeyPass);
    ASSERT_TRUE(signature.has_value()) << signature.error().text;
    // The signature travels as an ordinary attachment and covers the plain text alone, not the
    // HTML body or the files. The suffix belongs to the stored file name only; the recipient sees
    // "signature.asc".
    ASSERT_TRUE(m.Attach(File("signature.asc4711", *signature), "signature.asc").has_value());
    auto delivered = Deliver(m);
    const auto& parts = delivered["parts"];
    ASSERT_EQ(parts.size(), 7u) << parts;
    EXPECT_EQ(parts[2]["content_type"], "text/plain");
    // Attachments in the order of their file names: notes.txt, signature.asc4711, upload-17.pdf.
    EXPECT_EQ(parts[5]["content_type"], "application/pgp-signature");
    EXPECT_EQ(parts[5]["filename"], "signature.asc");
    // The part's text ends with the line end that precedes the delimiter; the
    // reader checks the text without trailing white space, as it was signed.
    std::string delivered_text = parts[2]["text"];
    // If the text were nothing but white space, the search would return npos, and adding one wraps
    // to 0, which erases everything.
    delivered_text.erase(delivered_text.find_last_not_of(" \t\r\n") + 1);
    // For a detached signature gpg expects the signature file first and the signed data second.
    auto verified = Gpg({"--verify", File("delivered.sig", testing_support::PartData(parts[5])),
                         File("delivered.txt", delivered_text)});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_NE(verified.err.find("Good signature from \"Alice Fixture <alice@example.org>\""), std::string::npos)
        << verified.err;
}

}  // namespace
