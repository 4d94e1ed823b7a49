// Opening encrypted messages: the decrypted text read as a MIME entity in the
// shapes standard mail programs and this program write, the signer check,
// the attachment rows and files, and what a failure leaves.
#include "models/messages/email_decryption.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <tuple>

#include "framework/files.hpp"
#include "mime/message_parser.hpp"
#include "models/messages/signature_check.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/users_fixture.hpp"

namespace {

using testing_support::FakeToolRunner;

// This program's own inner form: a version line, blank lines, the
// multipart/mixed header line with no blank line after it.
const std::string kOwnForm =
    "Version: GnuPG v1\r\n\r\n\r\n"
    "Content-Type: multipart/mixed; boundary=\"B0u\";\r\n"
    "--B0u\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello</p>\r\n"
    "\r\n\r\n--B0u\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"=?UTF-8?B?csOpc3Vtw6kucGRm?=\"\r\n\r\n"
    "JVBERi0xLjQK\r\n"
    "\r\n--B0u--\r\n";

// A standard client's entity: alternative body with a quoted-printable
// Latin-1 text part, and a base64 attachment.
const std::string kStandardMixed =
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Gr=FC=DFe\r\n"
    "--inner\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<b>Gr=C3=BC=C3=9Fe</b>\r\n"
    "--inner--\r\n"
    "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
    "filename=\"notes.txt\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nbm90ZXM=\r\n"
    "--outer--\r\n";

// Sign-then-encrypt of standard clients: a multipart/signed inside.
const std::string kSignedInside =
    "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
    "boundary=\"sig\"\r\n\r\n"
    "--sig\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Signed =E2=9C=93\r\n"
    "--sig\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
    "-----BEGIN PGP SIGNATURE-----\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n"
    "--sig--\r\n";

// The same signed entity with an unsigned part beside it: the shown text is
// the unsigned one, so the signature inside proves nothing.
const std::string kSignedBesideUnsigned = "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n" +
                                          kSignedInside +
                                          "\r\n--mix\r\nContent-Type: text/plain\r\n\r\nUnsigned words\r\n--mix--\r\n";

class EmailDecryptionTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        AddUser(100, "Ann", "Owner", "ann@ex.com");
        AddUser(200, "Bob", "Sender", "bob@ex.com");
        AddUser(300, "Eve", "Other", "eve@ex.com");
        Account(200, "bob@ex.com");
        Account(300, "eve@ex.com");
        Key(200, "B0B0B0B0B0B0B0B0");
        Key(300, "EEEEEEEEEEEEEEEE");
        encrypted_ = (mailDir_ / "encrypted.asc").string();
        std::ofstream(encrypted_) << "-----BEGIN PGP MESSAGE-----\nxx\n-----END PGP MESSAGE-----\n";
        email_.Identifier = "MSG0000000000000001";
        email_.FromEmailAddress = "bob@ex.com";
        email_.EncryptedDataFileName = encrypted_;
        email_.CrvUserId = 100;
        email_.IsSigned = 1;
        ASSERT_TRUE(models::AddCrvEmail(email_));
    }
    void Account(int64_t crvId, const std::string& address) {
        models::EmailAccount a;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = crvId;
        ASSERT_TRUE(models::AddEmailAccount(a));
    }
    void Key(int64_t crvId, const std::string& keyId) {
        models::PgpKey k;
        k.PgpKeyCrvUserId = crvId;
        k.KeyId = keyId;
        k.KeyType = "public";
        k.Purpose = "email";
        k.IsActive = 1;
        ASSERT_TRUE(models::AddPgpKey(k));
    }
    // The tool: "--decrypt" writes `text` and ends with `code`; "--verify"
    // reports a good signature by `verifyKey`.
    void Tool(std::string text, int code, std::string decryptOut = {}, std::string verifyKey = {}) {
        seen_.clear();
        runner_ = std::make_shared<FakeToolRunner>([=, this](const std::vector<std::string>& args) {
            // The names of the memory files, while they are open.
            for (const auto& arg : args)
                if (arg.starts_with("/dev/fd/")) seen_.emplace_back(args.front(), FakeToolRunner::FileName(arg));
            if (args.front() == "--decrypt") {
                if (code == 2) return FakeToolRunner::Exited(2, "", "bad passphrase\n");
                FakeToolRunner::WriteOutput(args, text);
                return FakeToolRunner::Exited(code, decryptOut);
            }
            if (args.front() == "--verify" && !verifyKey.empty())
                return FakeToolRunner::Exited(0,
                                              "Good signature for x made now\nSigner's KeyID: \"" + verifyKey + "\"\n");
            return FakeToolRunner::Exited(1, "", "no\n");
        });
        routed_.reset();  // the previous fake goes first
        routed_.emplace(Tools(), runner_);
    }
    std::vector<models::EmailAttachment> Rows() {
        framework::orm::ListArgs args;
        args.query = {{"EmailId", std::to_string(email_.Id)}};
        args.limit = -1;
        return framework::orm::List<models::EmailAttachment>(args).value_or(std::vector<models::EmailAttachment>{});
    }
    static std::string Good(const std::string& keyId) {
        return "Good signature for file made now\nSigner's KeyID: \"" + keyId + "\"\n";
    }

    std::string encrypted_;
    models::CrvEmail email_;
    std::shared_ptr<FakeToolRunner> runner_;
    std::optional<testing_support::RoutedTool> routed_;
    // (command, name) of each memory file the tool was handed.
    std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(EmailDecryptionTest, ShapesOfTheDecryptedText) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
        bool html;
        std::vector<std::pair<std::string, std::string>> attachments;
    } cases[] = {
        {"own form", kOwnForm, "<p>Hello</p>\r\n\r\n", true, {{"r\xc3\xa9sum\xc3\xa9.pdf", "%PDF-1.4\n"}}},
        {"standard mixed",
         kStandardMixed,
         "<b>Gr\xc3\xbc\xc3\x9f"
         "e</b>",
         true,
         {{"notes.txt", "notes"}}},
        {"single latin-1 part",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\nCaf=E9\r\n",
         "Caf\xc3\xa9\r\n",
         false,
         {}},
        {"signed inside", kSignedInside, "Signed \xe2\x9c\x93", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = models::ReadDecryptedText(c.text);
        ASSERT_TRUE(parts) << parts.error().text;
        EXPECT_EQ(c.html ? parts->Html : parts->Plain, c.body);
        EXPECT_EQ(parts->Attachments, c.attachments);
    }
    EXPECT_EQ(models::ReadDecryptedText("just some lines\nof text\n").error().text, models::kNotMimeEntity);
    EXPECT_EQ(models::ReadDecryptedText(
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                  "Content-Disposition: attachment\r\nContent-Type: application/octet-stream\r\n\r\nxx\r\n--b--\r\n")
                  .error()
                  .text,
              models::kFileNameParseFailed);
    // The signed part's exact bytes and the signature come out for the check,
    // only when the signed entity is the whole decrypted entity.
    auto signedParts = models::ReadDecryptedText(kSignedInside);
    ASSERT_TRUE(signedParts->Signature);
    EXPECT_TRUE(signedParts->Signature->first.starts_with("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_TRUE(signedParts->Signature->second.starts_with("-----BEGIN PGP SIGNATURE-----"));
    auto beside = models::ReadDecryptedText(kSignedBesideUnsigned);
    EXPECT_FALSE(beside->Signature);
    EXPECT_EQ(beside->Plain, "Unsigned words");
    EXPECT_TRUE(beside->Attachments.empty());
}

// A decrypted text of more parts than the parser hands on keeps those within
// the bound, and says that it left some out.
TEST_F(EmailDecryptionTest, PartsPastTheParserBoundAreLeftOutAndSaidSo) {
    auto text = [](size_t attachments) {
        std::string out = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
        for (size_t i = 0; i < attachments; ++i)
            out +=
                "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"a.bin\"\r\n\r\nx\r\n";
        return out + "--b--\r\n";
    };
    auto within = models::ReadDecryptedText(text(mime::kMaxLeaves));
    ASSERT_TRUE(within);
    EXPECT_EQ(within->Attachments.size(), mime::kMaxLeaves);
    EXPECT_FALSE(within->PartsLeftOut);
    auto past = models::ReadDecryptedText(text(30'000));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->Attachments.size(), mime::kMaxLeaves);
    EXPECT_TRUE(past->PartsLeftOut);
}

TEST_F(EmailDecryptionTest, AttachmentsAreStoredPrivatelyAndKeptWhenOpenedAgain) {
    Tool(kOwnForm, 0);
    auto body = models::DecryptEmailBody(TheEngine().Tool(), email_, "pass");
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(body->Text, "<p>Hello</p>\r\n\r\n");
    EXPECT_TRUE(body->IsHtml);
    // The decrypted text went into a memory file, never into a folder, bounded
    // by the floor of the clear text's bound (the stored message is small).
    const auto calls = runner_->Calls();
    const auto& args = calls.front().args;
    EXPECT_TRUE(FakeToolRunner::ValueOf(args, "--output").starts_with("/dev/fd/"));
    EXPECT_EQ(seen_, (std::vector<std::pair<std::string, std::string>>{{"--decrypt", "decryptedtext.asc"}}));
    EXPECT_EQ(FakeToolRunner::ValueOf(args, "--max-output"), "1048576");
    EXPECT_TRUE(TempFilesLeft().empty());

    auto stored = models::GetCrvEmailById(email_.Id);
    EXPECT_EQ(stored->IsDownloaded, 1);
    EXPECT_EQ(stored->HasAttachments, 1);
    EXPECT_EQ(stored->IsVerified, 0);  // exit code 0: no signature to count
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "r\xc3\xa9sum\xc3\xa9.pdf");
    EXPECT_EQ(rows[0].CrvUserId, 100);
    EXPECT_TRUE(rows[0].XAttachmentId.empty());
    EXPECT_TRUE(rows[0].AttachmentPath.starts_with((mailDir_ / "attachment" / email_.Identifier).string()));
    EXPECT_EQ(framework::ReadWholeFile(rows[0].AttachmentPath).value_or(""), "%PDF-1.4\n");
    struct stat st {};
    ASSERT_EQ(::stat(rows[0].AttachmentPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Opened again: the same row and file, so earlier links keep working.
    auto again = *models::GetCrvEmailById(email_.Id);
    ASSERT_TRUE(models::DecryptEmailBody(TheEngine().Tool(), again, "pass"));
    auto rowsAgain = Rows();
    ASSERT_EQ(rowsAgain.size(), 1u);
    EXPECT_EQ(rowsAgain[0].Id, rows[0].Id);
    EXPECT_EQ(rowsAgain[0].AttachmentPath, rows[0].AttachmentPath);

    // Removing the message removes its decrypted files with it.
    ASSERT_TRUE(models::RemoveStoredCrvEmail(again));
    EXPECT_FALSE(std::filesystem::exists(rows[0].AttachmentPath));
}

TEST_F(EmailDecryptionTest, VerifiedOnlyForTheSendersStoredKey) {
    struct Case {
        const char* name;
        int code;
        std::string text;
        std::string decryptOut;
        std::string verifyKey;
        int64_t verified;
        int64_t storedBefore = 0;
        std::string contentType = "multipart/encrypted; protocol=\"application/pgp-encrypted\"";
        std::string sender = "bob@ex.com";
    } cases[] = {
        {"no signature", 0, kOwnForm, "", "", 0},
        {"good signature by the sender's key", 140, kOwnForm, Good("B0B0B0B0B0B0B0B0"), "", 1},
        {"good signature by another contact's key", 140, kOwnForm, Good("EEEEEEEEEEEEEEEE"), "", 0},
        {"unknown signer", 139, kOwnForm, "", "", 0},
        {"signed inside, sender's key", 0, kSignedInside, "", "B0B0B0B0B0B0B0B0", 1},
        {"signed inside, another key", 0, kSignedInside, "", "EEEEEEEEEEEEEEEE", 0},
        {"signed entity beside an unsigned part, sender's key", 0, kSignedBesideUnsigned, "", "B0B0B0B0B0B0B0B0", 0},
        {"signed beside unsigned, the whole text signed by the sender", 140, kSignedBesideUnsigned,
         Good("B0B0B0B0B0B0B0B0"), "", 1},
        // A verdict stored earlier is judged anew; the download's verdict on a
        // signature over the ciphertext stands.
        {"stored verdict that this opening does not confirm", 0, kSignedBesideUnsigned, "", "B0B0B0B0B0B0B0B0", 0, 1},
        {"stored verdict over the ciphertext", 0, kOwnForm, "", "", 1, 1, " Multipart/Signed; protocol=\"x\""},
        // The sender's address in another ASCII case is the same address.
        {"good signature, the sender's address in capitals", 140, kOwnForm, Good("B0B0B0B0B0B0B0B0"), "", 1, 0,
         "multipart/encrypted", "BOB@Ex.Com"},
        {"signed inside, the sender's address in capitals", 0, kSignedInside, "", "B0B0B0B0B0B0B0B0", 1, 0,
         "multipart/encrypted", "BOB@Ex.Com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tool(c.text, c.code, c.decryptOut, c.verifyKey);
        models::CrvEmail e = email_;
        e.IsVerified = c.storedBefore;
        e.ContentType = c.contentType;
        e.FromEmailAddress = c.sender;
        ASSERT_TRUE(models::UpdateCrvEmailById(e));
        ASSERT_TRUE(models::DecryptEmailBody(TheEngine().Tool(), e, "pass"));
        EXPECT_EQ(e.IsVerified, c.verified);
        EXPECT_EQ(models::GetCrvEmailById(email_.Id)->IsVerified, c.verified);
        // The decrypted signed part reaches the tool only through memory files.
        for (const auto& call : runner_->Calls()) {
            if (call.args.front() != "--verify") continue;
            ASSERT_EQ(call.args.size(), 3u);
            for (size_t i = 1; i < call.args.size(); ++i) EXPECT_TRUE(call.args[i].starts_with("/dev/fd/"));
        }
        for (const auto& [command, name] : seen_) {
            if (command != "--verify") continue;
            EXPECT_TRUE(name == "detached_signature.txt" || name == "verify_input.txt") << name;
        }
        EXPECT_TRUE(TempFilesLeft().empty());
        // Back to unverified for the next row.
        ASSERT_TRUE(models::UpdateCrvEmailById(email_));
    }
}

TEST_F(EmailDecryptionTest, AFailedDecryptionStoresNothing) {
    Tool(kOwnForm, 2);
    models::CrvEmail e = email_;
    auto body = models::DecryptEmailBody(TheEngine().Tool(), e, "wrong");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, "bad passphrase\n");
    auto stored = models::GetCrvEmailById(email_.Id);
    EXPECT_EQ(stored->IsDownloaded, 0);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(TempFilesLeft().empty());
    // The passphrase reaches the tool only as the value after "--passphrase".
    EXPECT_EQ(FakeToolRunner::ValueOf(runner_->Calls().front().args, "--passphrase"), "wrong");

    Tool("plain lines\n", 0);
    EXPECT_EQ(models::DecryptEmailBody(TheEngine().Tool(), e, "pass").error().text, models::kNotMimeEntity);
    EXPECT_EQ(models::GetCrvEmailById(email_.Id)->IsDownloaded, 0);
}

// A signature part that holds nothing verifies nothing, whatever the tool
// would say of the text alone: the tool is run only with the signature and
// the text, each in a memory file.
TEST_F(EmailDecryptionTest, ASignaturePartWithoutASignatureVerifiesNothing) {
    const std::string clearSigned =
        "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nPay 10 EUR.\n-----BEGIN PGP SIGNATURE-----\n\n"
        "AAAA\n-----END PGP SIGNATURE-----\n";
    struct Row {
        const char* name;
        std::string signature;
        bool runsTheTool;
    } rows[] = {
        {"empty", "", false},
        {"white space alone", " \r\n\t\r\n", false},
        {"some text", "not a signature", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A tool that would call anything good.
        Tool(kOwnForm, 0, "", "B0B0B0B0B0B0B0B0");
        const auto message = models::VerifySignedMessage(TheEngine().Tool(), clearSigned, row.signature, "bob@ex.com");
        const auto bytes = models::VerifySignedBytes(TheEngine().Tool(), clearSigned, row.signature, "bob@ex.com");
        if (!row.runsTheTool) {
            ASSERT_FALSE(message);
            ASSERT_FALSE(bytes);
            EXPECT_EQ(message.error().text, models::kInvalidSignature);
            EXPECT_EQ(bytes.error().text, models::kInvalidSignature);
            EXPECT_TRUE(runner_->Calls().empty());
            continue;
        }
        const auto calls = runner_->Calls();
        ASSERT_EQ(calls.size(), 2u);
        for (const auto& call : calls) EXPECT_EQ(call.args.size(), 3u);
        EXPECT_EQ(seen_, (std::vector<std::pair<std::string, std::string>>{{"--verify", "detached_signature.txt"},
                                                                           {"--verify", "verify_input.txt"},
                                                                           {"--verify", "detached_signature.txt"},
                                                                           {"--verify", "verify_input.txt"}}));
    }
    EXPECT_TRUE(TempFilesLeft().empty());
}

// At start the private folder keeps only the uploads that a signed-in
// user's page may still send; what a cut-short opening or check left there,
// files no row names and the uploads of users without a sign-in go.
TEST_F(EmailDecryptionTest, StartUpEmptiesThePrivateFolderOfLeftovers) {
    models::OauthAccessToken signIn;
    signIn.ResourceOwnerId = 100;
    signIn.ClientToken = "token of ann";
    ASSERT_TRUE(models::AddOauthAccessToken(signIn));
    const auto dir = mailDir_ / "tmp";
    std::filesystem::create_directories(dir);
    auto upload = [&](const std::string& name, int64_t owner) {
        std::ofstream(dir / name) << "bytes of " << name;
        models::EmailAttachment row;
        row.FileName = name;
        row.AttachmentPath = (dir / name).string();
        row.CrvUserId = owner;
        EXPECT_TRUE(models::AddEmailAttachment(row));
    };
    upload("ann's report.pdf123", 100);
    upload("bob's report.pdf456", 200);
    for (const char* leftover :
         {"decryptedtext.asc1234567", "verify_input.txt42", "detached_signature.txt7", "upload cut short.pdf9"})
        std::ofstream(dir / leftover) << "clear text";

    models::RemoveLeftoverPrivateFiles();
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{"ann's report.pdf123"});
    framework::orm::ListArgs args;
    args.query = {{"EmailId", "0"}};
    args.limit = -1;
    auto uploads = framework::orm::List<models::EmailAttachment>(args);
    ASSERT_TRUE(uploads);
    ASSERT_EQ(uploads->size(), 1u);
    EXPECT_EQ((*uploads)[0].CrvUserId, 100);
}

// The clear text is bounded by the size of the stored encrypted text; the
// tool's refusal past the bound fails the opening, and nothing is stored.
TEST_F(EmailDecryptionTest, AClearTextPastItsBoundIsRefused) {
    std::ofstream(encrypted_, std::ios::trunc) << std::string(20000, 'x');
    Tool(kOwnForm, netpgp::kDecryptOutputOverBound);
    models::CrvEmail e = email_;
    auto body = models::DecryptEmailBody(TheEngine().Tool(), e, "pass");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, models::kClearTextOverBound);
    EXPECT_EQ(FakeToolRunner::ValueOf(runner_->Calls().front().args, "--max-output"), "2000000");
    EXPECT_EQ(models::GetCrvEmailById(email_.Id)->IsDownloaded, 0);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(TempFilesLeft().empty());
}

}  // namespace

namespace {

// Through the real OpenPGP tool with a key ring of the test's own.
class EmailDecryptionToolTest : public EmailDecryptionTest {
protected:
    void SetUp() override {
        EmailDecryptionTest::SetUp();
        CORVANE_REQUIRE_PEER(std::filesystem::exists(users_test::ToolPath()), "the OpenPGP tool");
        routed_.reset();
        routed_.emplace(Tools(), std::make_shared<netpgp::ProcessToolRunner>(users_test::ToolPath()));
    }
    std::string MakeKey(const std::string& passphrase, const std::string& userId) {
        auto out = netpgp::ExecuteCommand(
            TheEngine().Tool(), {"--generate-key", "--numbits", "2048", "--s2k-mode", "3", "--s2k-count", "65536",
                                 "--passphrase", passphrase, "--userid", userId, "--generate-subkeys-too"});
        EXPECT_TRUE(out.has_value());
        auto keys = netpgp::findKeyDataFromOutput(out.value_or(""));
        return keys.empty() ? "" : keys.front().KeyId;
    }
};

TEST_F(EmailDecryptionToolTest, RightAndWrongPassphraseAndWhoSigned) {
    const std::string ann = MakeKey("ann pass", "Ann <ann@ex.com>");
    const std::string bob = MakeKey("bob pass", "Bob <bob@ex.com>");
    const std::string eve = MakeKey("eve pass", "Eve <eve@ex.com>");
    Key(200, bob);
    Key(300, eve);
    for (const auto& [signer, passphrase, verified] :
         {std::tuple{bob, "bob pass", 1}, std::tuple{eve, "eve pass", 0}}) {
        SCOPED_TRACE(signer == bob ? "signed by the sender" : "signed by another contact");
        auto armoured = netpgp::SignAndEncryptString(TheEngine().Tool(), signer, ann, passphrase, kOwnForm);
        ASSERT_TRUE(armoured) << armoured.error().text;
        std::ofstream(encrypted_, std::ios::trunc) << *armoured;
        ASSERT_TRUE(models::UpdateCrvEmailById(email_));

        models::CrvEmail e = email_;
        EXPECT_FALSE(models::DecryptEmailBody(TheEngine().Tool(), e, "wrong"));
        EXPECT_EQ(models::GetCrvEmailById(email_.Id)->IsDownloaded, 0);
        auto body = models::DecryptEmailBody(TheEngine().Tool(), e, "ann pass");
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(body->Text, "<p>Hello</p>\r\n\r\n");
        EXPECT_EQ(e.IsVerified, verified);
        ASSERT_EQ(Rows().size(), 1u);
        EXPECT_EQ(framework::ReadWholeFile(Rows()[0].AttachmentPath).value_or(""), "%PDF-1.4\n");
    }
}

}  // namespace
